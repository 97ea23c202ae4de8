#!/usr/bin/env bash
# Big tasks through the real window against the shell tools, side by side in
# one run: Hash files, Count files and Rename by pattern (preview) over
# generated folders of small files in nested subfolders (years, months, days),
# driven by WebKitWebDriver as a user drives the window, against
# `find -exec sha256sum {} +`, `du -sb` and a find | sed rename preview.
# Prints per run, then medians: Run to the row's end, Run to the result's first
# rows, the page's worst stall during the run and while the result opens, the
# web process's peak memory, and log bytes per path, with the ratio ours/tool;
# then the longest gaps between the page's animation frames from Run to the
# result's rows and after, and on opening the result again.
# Not a test; run it by hand on a quiet machine (it prints the load):
#
#   bench/tasks_window_bench.sh [build-dir]
#
# build-dir holds merrowvane-test (default build/). Environment:
#   SIZES="10000 50000"  tree sizes;  RUNS=3  runs of each (medians);
#   FUNCTIONS="file.hash.files ..."  a subset;  WORK=<dir>  keep the trees there;
#   ROWS_LIMIT_MS=120000 and MEMORY_LIMIT_MB=6000  when to stop waiting for a
#   result's rows (the window is then closed).
#
# Needs: WebKitWebDriver, Xvfb, node (scripts/setup.sh installs them).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
app="$build/merrowvane-test"
[ -x "$app" ] || { echo "no $app: build the target merrowvane-test" >&2; exit 2; }
for tool in WebKitWebDriver Xvfb node; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/setup.sh)" >&2; exit 2; }
done

displayfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$displayfile" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; rm -f "$displayfile"' EXIT
for _ in $(seq 100); do [ -s "$displayfile" ] && break; sleep 0.1; done
[ -s "$displayfile" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$displayfile")"
export MERROWVANE_TEST_APP="$app"
node "$root/bench/tasks_window_bench.mjs"
