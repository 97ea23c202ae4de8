#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each briefly (default 10 s)
# from the test fixtures as seeds. Exits non-zero on a finding (crash,
# sanitizer report, write outside the output folder); the input that caused it
# is left in the build folder as crash-*.
#
#   scripts/fuzz_smoke.sh [SECONDS] [TARGET...]
#
# Needs clang and libclang-rt-14-dev (the fuzzer and sanitizer runtimes).
# BUILD_DIR (default build-fuzz) is the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

seconds="${1:-10}"
shift || true
build="${BUILD_DIR:-build-fuzz}"

command -v clang++ >/dev/null || { echo "clang++ not found (apt-get install clang libclang-rt-14-dev)" >&2; exit 1; }

# target -> seed folders (relative to the repository)
declare -A seeds=(
  [zip_fuzz]="tests/fixtures/zip"
  [exif_fuzz]="tests/fixtures/exif"
  [sfnt_fuzz]="tests/fixtures/fonts"
  [png_chunk_fuzz]="tests/fixtures/png/valid tests/fixtures/png/corrupt"
  [image_fuzz_ico]="tests/fixtures/images"
  [image_fuzz_dds]="tests/fixtures/images"
)
decoders=(hdr bmp tga png jpeg tiff webp gif exr qoi)
for d in "${decoders[@]}"; do seeds[image_fuzz_$d]="tests/fixtures/images tests/fixtures/hostile"; done
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(zip_fuzz exif_fuzz sfnt_fuzz png_chunk_fuzz image_fuzz_ico image_fuzz_dds
                                     "${decoders[@]/#/image_fuzz_}")

CC=clang CXX=clang++ cmake -S fuzz -B "$build" -G Ninja -DMERROWVANE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" "${targets[@]}"

for target in "${targets[@]}"; do
  corpus="$build/$target-corpus"
  mkdir -p "$corpus"
  for dir in ${seeds[$target]:-}; do
    find "$root/$dir" -maxdepth 1 -type f -size -256k -exec cp {} "$corpus/" \;
  done
  echo "== $target (${seconds}s)"
  (cd "$build" && "./$target" -max_total_time="$seconds" -max_len=262144 -timeout=10 -rss_limit_mb=4096 \
     -malloc_limit_mb=4096 -print_final_stats=1 "$target-corpus" 2>&1 | tail -n 8)
done
