#!/usr/bin/env bash
# Times the back end's downloader against `curl -o` on one file (1 GiB by
# default) served from a loopback HTTP server, side by side in one run, and
# prints the throughput ratio. Not a test; run it by hand:
#
#   bench/download_bench.sh [WORK_DIR] [SIZE_MIB] [ROUNDS]
#
# WORK_DIR (default $TMPDIR or /tmp, + merrowvane-download-bench) keeps the
# source file and the driver between runs; remove it when done. Needs curl.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-${TMPDIR:-/tmp}/merrowvane-download-bench}"
size_mib="${2:-1024}"
rounds="${3:-5}"

command -v curl >/dev/null || { echo "curl is needed (apt-get install curl)" >&2; exit 1; }
mkdir -p "$work"
bin="$work/download_bench"

# The driver links the downloader and the test server with what they use, built
# as the project builds them (RelWithDebInfo: -O2).
sources=(
  "$root/bench/download_bench.cpp"
  "$root/tests/support/http_server.cpp"
  "$root/src/thelib/download.cpp"
  "$root/src/thelib/compress.cpp" "$root"/src/thelib/compress/*.cpp
  "$root/src/thelib/file_path.cpp"
  "$root/src/thelib/io/dir_walk.cpp"
  "$root/src/thelib/base/error.cpp" "$root/src/thelib/io/fd.cpp"
  "$root/src/thelib/json.cpp" "$root"/src/thelib/json/*.cpp
  "$root/src/thelib/log/log.cpp"
  "$root/src/thelib/log/logger.cpp"
)
echo "building $bin ..."
# shellcheck disable=SC2046
"${CXX:-g++}" -std=c++20 -O2 -DNDEBUG -I"$root/src" -I"$root/tests" "${sources[@]}" \
  $(pkg-config --cflags --libs libcurl fmt glib-2.0 gio-2.0 libcrypto zlib libzstd liblzma libdeflate uuid) \
  -lbz2 -pthread -o "$bin"

echo "curl: $(command -v curl) ($(curl --version | head -n 1))"
"$bin" "$work" "$size_mib" "$rounds"
