#!/usr/bin/env bash
# Side-by-side timings of the file commands against the usual system tools.
#
#   bench/file_cmd_bench.sh [build-dir] [work-dir]
#
# Every command goes through the mv-invoke harness (the same dispatcher the UI
# calls), so each of our timings includes one process start. Each pair runs
# RUNS times (default 3) with a warm page cache; the best time of each counts.
# A ratio above 1 means the command is faster than the tool beside it. This is
# a measurement, never a test: nothing here fails on a slow result.
#
# Needs about 4.5 GiB free in the work directory (default: a fresh folder under
# /tmp, removed at the end). SIZE_MIB (default 1024) and ENTRIES (default
# 100000) change the amounts.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-filecmd}
invoke=$build/mv-invoke
[[ -x $invoke ]] || { echo "mv-invoke not found in $build (ninja -C $build mv-invoke)" >&2; exit 2; }

runs=${RUNS:-3}
size_mib=${SIZE_MIB:-1024}
entries=${ENTRIES:-100000}
if [[ -n ${2:-} ]]; then
    work=$2
    mkdir -p "$work"
else
    work=$(mktemp -d /tmp/mv-file-bench-XXXXXX)
    trap 'rm -rf "$work"' EXIT
fi

# The harness keeps its data directory (logs, settings) out of the user's.
export XDG_DATA_HOME=$work/xdg
export MERROWVANE_LOG=error
mkdir -p "$XDG_DATA_HOME"

now_ns() { date +%s%N; }

# best_ms SETUP COMMAND...: runs SETUP (untimed) then COMMAND, RUNS times;
# prints the best wall time in milliseconds.
best_ms() {
    local setup=$1
    shift
    local best=
    for ((i = 0; i < runs; i++)); do
        eval "$setup"
        local t0 t1
        t0=$(now_ns)
        "$@" >/dev/null
        t1=$(now_ns)
        local ms=$(((t1 - t0) / 1000000))
        if [[ -z $best || $ms -lt $best ]]; then best=$ms; fi
    done
    echo "$best"
}

report() {  # label ours theirs other-label
    local label=$1 ours=$2 theirs=$3 other=$4
    awk -v l="$label" -v o="$ours" -v t="$theirs" -v n="$other" 'BEGIN {
        if (o < 1) o = 1
        printf "%-34s %8d ms   %-22s %8d ms   ratio %5.2fx\n", l, o, n, t, t / o }'
}

invoke() { "$invoke" action_call "$1" "$2"; }

echo "# preparing ${size_mib} MiB of random bytes and a tree of $entries entries in $work"
big=$work/big.bin
head -c "$((size_mib * 1048576))" /dev/urandom >"$big"
cat "$big" >/dev/null

tree=$work/tree
dirs=$((entries / 1000))
files_per_dir=$(((entries - dirs) / dirs))
mkdir -p "$tree"
for ((d = 0; d < dirs; d++)); do
    dir=$tree/d$d
    mkdir -p "$dir"
    (cd "$dir" && seq -f "f%g.dat" 1 "$files_per_dir" | xargs touch)
    printf 'x%.0s' $(seq 1 $((d + 1))) >"$dir/f1.dat"
done
du -sb "$tree" >/dev/null

echo "# best of $runs runs each"

# ---- hashing ----------------------------------------------------------------
ours=$(best_ms : invoke file.hash "{\"input_file\":\"$big\",\"hash_type\":\"sha256\"}")
theirs=$(best_ms : sha256sum "$big")
report "file.hash sha256 ($size_mib MiB)" "$ours" "$theirs" "sha256sum"

ours=$(best_ms : invoke file.hash "{\"input_file\":\"$big\",\"hash_type\":\"md5\"}")
theirs=$(best_ms : md5sum "$big")
report "file.hash md5 ($size_mib MiB)" "$ours" "$theirs" "md5sum"

# The digests must agree with the tools'.
got=$(invoke file.hash "{\"input_file\":\"$big\",\"hash_type\":\"sha256\"}" | sed -n 's/.*"content":"\([0-9a-f]*\)".*/\1/p')
want=$(sha256sum "$big" | cut -d' ' -f1)
[[ $got == "$want" ]] || echo "!! sha256 digests differ: $got vs $want"

# ---- counting -----------------------------------------------------------------
ours=$(best_ms : invoke file.count_files "{\"input_paths\":[\"$tree\"]}")
theirs=$(best_ms : du -sb "$tree")
report "file.count_files ($entries entries)" "$ours" "$theirs" "du -sb"

# ---- copy -------------------------------------------------------------------------
# Over an existing file, through a synced temporary file renamed over it.
copied=$work/copied.bin
cp "$big" "$copied"
ours=$(best_ms : invoke file.copy "{\"input_file\":\"$big\",\"output_file\":\"$copied\"}")
cmp -s "$big" "$copied" || echo "!! the copy differs from the input"
theirs=$(best_ms : cp "$big" "$work/cp.bin")
report "file.copy ($size_mib MiB, synced)" "$ours" "$theirs" "cp"
cp_sync() { cp "$big" "$work/cp.bin" && sync "$work/cp.bin"; }
theirs=$(best_ms : cp_sync)
report "file.copy ($size_mib MiB, synced)" "$ours" "$theirs" "cp + sync FILE"
rm -f "$copied" "$work/cp.bin"

# ---- split and join -----------------------------------------------------------
parts=$work/parts
ref=$work/ref
ours=$(best_ms "rm -rf '$parts'" invoke file.binary.split "{\"input_file\":\"$big\",\"output_dir\":\"$parts\"}")
theirs=$(best_ms "rm -rf '$ref'; mkdir -p '$ref'" split -b 1M -a 4 -d "$big" "$ref/big.bin.")
report "file.binary.split (1 MiB parts)" "$ours" "$theirs" "split -b 1M"
# Our parts are synced before they take their names; split's are not.
split_sync() { split -b 1M -a 4 -d "$big" "$ref/big.bin." && sync -f "$ref"; }
theirs=$(best_ms "rm -rf '$ref'; mkdir -p '$ref'" split_sync)
report "file.binary.split (1 MiB parts)" "$ours" "$theirs" "split + sync -f"

joined=$work/joined.bin
ours=$(best_ms "rm -f '$joined'" invoke file.binary.join "{\"input_file\":\"$parts/big.bin.001\",\"output_file\":\"$joined\"}")
cmp -s "$big" "$joined" || echo "!! joined file differs from the input"
cat_join() { cat "$ref"/big.bin.* >"$work/cat.bin"; }
cat_join_sync() { cat "$ref"/big.bin.* >"$work/cat.bin" && sync "$work/cat.bin"; }
theirs=$(best_ms "rm -f '$work/cat.bin'" cat_join)
report "file.binary.join (synced once)" "$ours" "$theirs" "cat"
theirs=$(best_ms "rm -f '$work/cat.bin'" cat_join_sync)
report "file.binary.join (synced once)" "$ours" "$theirs" "cat + sync FILE"
