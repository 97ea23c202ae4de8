#!/usr/bin/env bash
# Times `path.parse_for_task` through the mv-invoke harness (a whole call, as the
# UI makes it: start-up, catalogue load, the selection's walk) against
# `find DIR -type f` on the same tree of 100,000 files, side by side in one run,
# and prints the ratio. Two trees: all files in one folder, and the same number
# spread over 100 folders. Not a test; run it by hand:
#
#   bench/parse_for_task_bench.sh [WORK_DIR] [FILES] [ROUNDS]
#
# MV_INVOKE names the harness (default: build/mv-invoke of this checkout).
# WORK_DIR (default $TMPDIR or /tmp, + merrowvane-parse-bench) keeps the trees
# between runs and serves as the harness's XDG_DATA_HOME, so the user's data
# directory is not touched; remove it when done.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-${TMPDIR:-/tmp}/merrowvane-parse-bench}"
files="${2:-100000}"
rounds="${3:-7}"
invoke="${MV_INVOKE:-$root/build/mv-invoke}"

if [[ ! -x "$invoke" ]]; then
  echo "no harness at $invoke: build the target mv-invoke, or set MV_INVOKE" >&2
  exit 1
fi

mkdir -p "$work/data"
export XDG_DATA_HOME="$work/data"

exts=(jpg PNG txt Md pdf tar.gz cpp H json mp4 WAV docx "" svg rs py ts log csv zip)

# Makes the tree unless a finished one (marked by DIR.done-FILES) is there.
make_tree() {
  local dir="$1" folders="$2"
  [[ -e "$dir.done-$files" ]] && return
  rm -rf "$dir"
  mkdir -p "$dir"
  python3 - "$dir" "$files" "$folders" "${exts[@]}" <<'EOF'
import os, sys
d, n, folders, exts = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]
for i in range(n):
    sub = os.path.join(d, f"d{i % folders}") if folders > 1 else d
    if folders > 1 and i < folders:
        os.mkdir(sub)
    ext = exts[i % len(exts)]
    open(os.path.join(sub, f"file{i:07d}" + (f".{ext}" if ext else "")), "w").close()
EOF
  touch "$dir.done-$files"
}

now_us() { local t="$EPOCHREALTIME"; echo "${t/./}"; }

# Best of $rounds wall-clock times of "$@" (output discarded), in microseconds.
best_us() {
  local best="" t0 t1 dt
  for ((r = 0; r < rounds; r++)); do
    t0=$(now_us)
    "$@" >/dev/null
    t1=$(now_us)
    dt=$((t1 - t0))
    if [[ -z "$best" || $dt -lt $best ]]; then best=$dt; fi
  done
  echo "$best"
}

parse() { "$invoke" action_call path.parse_for_task "{\"input_paths\":[\"$1\"]}"; }

echo "harness: $invoke"
echo "find:    $(command -v find) ($(find --version | head -n 1))"
echo "files:   $files, best of $rounds rounds after one warm-up"
echo

for layout in flat nested; do
  dir="$work/$layout"
  if [[ $layout == flat ]]; then make_tree "$dir" 1; else make_tree "$dir" 100; fi

  # Warm-up (the listings come from the cache afterwards) and a look at the answer.
  find "$dir" -type f >/dev/null
  answer="$(parse "$dir")"
  if [[ "$answer" != *'"is_multiple_files":true'* || "$answer" != *'"/files"'* ]]; then
    echo "unexpected answer for $dir: ${answer:0:300}" >&2
    exit 1
  fi

  find_us=$(best_us find "$dir" -type f)
  parse_us=$(best_us parse "$dir")
  ratio=$(awk -v a="$parse_us" -v b="$find_us" 'BEGIN { printf "%.2f", a / b }')
  printf '%-7s find -type f: %8.1f ms   path.parse_for_task: %8.1f ms   ratio %s (goal <= 1.50)\n' \
    "$layout" "$(awk -v x="$find_us" 'BEGIN { print x / 1000 }')" \
    "$(awk -v x="$parse_us" 'BEGIN { print x / 1000 }')" "$ratio"
done
