#!/usr/bin/env bash
# Builds the zip reader's libFuzzer target with clang and runs it briefly
# (default 20 s) from the zip fixtures as seeds. Exits non-zero on a finding
# (crash, sanitizer report, write outside the output folder); the input that
# caused it is left in the build folder as crash-*.
#
#   scripts/fuzz_smoke.sh [SECONDS]
#
# Needs clang and libclang-rt-14-dev (the fuzzer and sanitizer runtimes).
# BUILD_DIR (default build-fuzz) is the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-20}"
build="${BUILD_DIR:-build-fuzz}"

command -v clang++ >/dev/null || { echo "clang++ not found (apt-get install clang libclang-rt-14-dev)" >&2; exit 1; }

CC=clang CXX=clang++ cmake -S fuzz -B "$build" -G Ninja -DMERROWVANE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" zip_fuzz

corpus="$build/zip-corpus"
mkdir -p "$corpus"
cp tests/fixtures/zip/*.zip "$corpus/"

cd "$build"
./zip_fuzz -max_total_time="$seconds" -max_len=262144 -timeout=10 -rss_limit_mb=4096 -malloc_limit_mb=4096 \
  -print_final_stats=1 zip-corpus 2>&1 | tail -n 25
