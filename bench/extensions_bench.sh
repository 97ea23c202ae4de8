#!/usr/bin/env bash
# Times get_all_extensions and count_files_and_dirs against `find DIR -type f`
# on a tree of 100,000 files (all in one folder, and spread over 100 folders),
# side by side in one run, and prints the ratios. Not a test; run it by hand:
#
#   bench/extensions_bench.sh [WORK_DIR] [FILES] [ROUNDS]
#
# WORK_DIR (default $TMPDIR or /tmp, + merrowvane-extensions-bench) keeps the
# trees and the driver between runs; remove it when done.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-${TMPDIR:-/tmp}/merrowvane-extensions-bench}"
files="${2:-100000}"
rounds="${3:-7}"

mkdir -p "$work"
bin="$work/extensions_bench"

# The driver links the helpers' own sources, built as the project builds them
# (RelWithDebInfo: -O2), and nothing else of the back end.
sources=(
  "$root/bench/extensions_bench.cpp"
  "$root/src/thelib/file_path.cpp"
  "$root/src/thelib/io/dir_walk.cpp"
  "$root/src/thelib/base/error.cpp" "$root/src/thelib/io/fd.cpp"
  "$root/src/thelib/json.cpp" "$root"/src/thelib/json/*.cpp
  "$root/src/thelib/log/log.cpp"
  "$root/src/thelib/log/logger.cpp"
)
echo "building $bin ..."
# shellcheck disable=SC2046
"${CXX:-g++}" -std=c++20 -O2 -DNDEBUG -I"$root/src" "${sources[@]}" \
  $(pkg-config --cflags --libs fmt glib-2.0 uuid) -pthread -o "$bin"

echo "find: $(command -v find) ($(find --version | head -n 1))"
"$bin" "$work" "$files" "$rounds"
