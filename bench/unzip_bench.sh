#!/usr/bin/env bash
# Times `zip.unzip_file` through the mv-invoke harness (a whole call, as a worker
# script makes it) against the unpackers a user would otherwise run, unzip 6.0
# (unzip -q -o) and 7-Zip (7zz x -y), side by side in one run, and prints for
# each case the median wall times and the median of the per-round ratios
# ours / best of the others (goal <= 1.00). Not a test; run it by hand:
#
#   bench/unzip_bench.sh [WORK_DIR] [ROUNDS]
#
# Cases:
#   tree-<method>     a real tree of about 20,000 files (system headers and
#                     shared libraries, about 525 MB) packed with Deflate,
#                     bzip2, LZMA and Zstandard, unpacked into an empty folder
#   tree-overwrite    the Deflate tree unpacked over an earlier extraction of it
#   big-<method>      about 2,000 source files plus one 270 MB text file, per
#                     method: one large entry decides the time
# Every round runs the tools one after the other, the order turning each round,
# each on a page cache with no dirty data left by the one before (sync, untimed).
# A reference that cannot unpack an archive (unzip has no LZMA or Zstandard)
# is left out of that case.
#
# MV_INVOKE names the harness (default: build/mv-invoke of this checkout);
# CASES, a regular expression, picks cases by label (default: all).
# TREE_MB, TREE_FILES and BIG_MB change the sizes (defaults 525, 20000, 270).
# WORK_DIR (default $TMPDIR or /tmp, + merrowvane-unzip-bench) keeps the source
# trees and the archives between runs and serves as the harness's XDG_DATA_HOME;
# remove it when done. ROUNDS defaults to 5. Needs unzip, zip, 7zz (package
# 7zip), zstd and python3.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-${TMPDIR:-/tmp}/merrowvane-unzip-bench}"
rounds="${2:-5}"
tree_mb="${TREE_MB:-525}"
tree_files="${TREE_FILES:-20000}"
big_mb="${BIG_MB:-270}"
invoke="${MV_INVOKE:-$root/build/mv-invoke}"
seven="$(command -v 7zz || true)"

for tool in unzip zip zstd python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
[[ -n "$seven" ]] || { echo "missing 7zz (apt-get install 7zip)" >&2; exit 1; }
if [[ ! -x "$invoke" ]]; then
  echo "no harness at $invoke: build the target mv-invoke, or set MV_INVOKE" >&2
  exit 1
fi

mkdir -p "$work/data"
export XDG_DATA_HOME="$work/data"

# start_tree DIR: fails when a finished DIR is there already, else empties DIR.
start_tree() {
  [[ -e "$1.done" ]] && return 1
  echo "making $1 ..." >&2
  rm -rf "$1"
  mkdir -p "$1"
}

# make_real_tree DIR: header files (sorted, up to the file count less 600), then
# shared libraries until the size is reached.
make_real_tree() {
  local dir="$1"
  start_tree "$dir" || return 0
  python3 - "$dir" "$tree_mb" "$tree_files" <<'EOF'
import os, shutil, sys
out, mb, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
total = mb * 1000 * 1000
def walk(top, keep):
    for d, dirs, names in os.walk(top):
        dirs.sort()
        for n in sorted(names):
            p = os.path.join(d, n)
            if keep(n) and os.path.isfile(p) and not os.path.islink(p) and os.access(p, os.R_OK):
                yield p
written = count = 0
for p in walk("/usr/include", lambda n: True):
    if count >= files - 600 or written >= total // 2:
        break
    dst = os.path.join(out, "src", os.path.relpath(p, "/usr/include"))
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    shutil.copyfile(p, dst)
    written += os.path.getsize(dst)
    count += 1
for p in walk("/usr/lib/x86_64-linux-gnu", lambda n: ".so" in n):
    if written >= total or count >= files:
        break
    dst = os.path.join(out, "lib", os.path.relpath(p, "/usr/lib/x86_64-linux-gnu"))
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    size = min(os.path.getsize(p), total - written)
    with open(p, "rb") as f, open(dst, "wb") as g:
        g.write(f.read(size))
    written += size
    count += 1
print(f"{count} files, {written / 1e6:.0f} MB", file=sys.stderr)
EOF
  touch "$dir.done"
}

# make_big_tree DIR: 2,000 header files and one text file of BIG_MB made of
# header text.
make_big_tree() {
  local dir="$1"
  start_tree "$dir" || return 0
  python3 - "$dir" "$big_mb" <<'EOF'
import os, shutil, sys
out, mb = sys.argv[1], int(sys.argv[2])
paths = []
for d, dirs, names in os.walk("/usr/include"):
    dirs.sort()
    paths += [os.path.join(d, n) for n in sorted(names)]
paths = [p for p in paths if os.path.isfile(p) and not os.path.islink(p) and os.access(p, os.R_OK)]
for p in paths[:2000]:
    dst = os.path.join(out, "src", os.path.relpath(p, "/usr/include"))
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    shutil.copyfile(p, dst)
left = mb * 1000 * 1000
with open(os.path.join(out, "all-headers.txt"), "wb") as g:
    while left > 0:
        for p in paths:
            data = open(p, "rb").read()[:left]
            g.write(data)
            left -= len(data)
            if left == 0:
                break
EOF
  touch "$dir.done"
}

# zstd_zip TREE ZIP: each file compressed by zstd (level 3), packed into a zip here.
zstd_zip() {
  python3 - "$1" "$2" <<'EOF'
import os, struct, subprocess, sys, zlib
tree, out = sys.argv[1], sys.argv[2]
with open(out + ".tmp", "wb") as z:
    central, count = [], 0
    for d, dirs, names in os.walk(tree):
        dirs.sort()
        for n in sorted(names):
            p = os.path.join(d, n)
            name = os.path.relpath(p, tree).encode()
            data = open(p, "rb").read()
            packed = subprocess.run(["zstd", "-q", "-3", "-c"], input=data, stdout=subprocess.PIPE, check=True).stdout
            crc, off = zlib.crc32(data), z.tell()
            z64 = len(data) >= 0xFFFFFFFF or off >= 0xFFFFFFFF
            if z64:
                raise SystemExit("zstd_zip: entries and archives past 4 GiB are not written here")
            z.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 63, 0, 93, 0, 0x5821, crc, len(packed), len(data), len(name), 0) + name)
            z.write(packed)
            central.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x033F, 63, 0, 93, 0, 0x5821, crc, len(packed),
                                       len(data), len(name), 0, 0, 0, 0, 0, off) + name)
            count += 1
    cd = b"".join(central)
    z.write(cd + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(cd), z.tell(), 0))
os.rename(out + ".tmp", out)
EOF
}

make_archive() {
  local kind="$1" tree="$2" zipfile="$3"
  [[ -e "$zipfile" ]] && return
  echo "making $zipfile ..." >&2
  rm -f "$zipfile.tmp"
  case "$kind" in
    deflate) (cd "$tree" && zip -q -r -6 "$zipfile.tmp" .) && mv "$zipfile.tmp" "$zipfile" ;;
    bzip2) (cd "$tree" && "$seven" a -tzip -mm=BZip2 -mx=5 -bso0 -bsp0 "$zipfile.tmp" .) && mv "$zipfile.tmp" "$zipfile" ;;
    lzma) (cd "$tree" && "$seven" a -tzip -mm=LZMA -mx=5 -bso0 -bsp0 "$zipfile.tmp" .) && mv "$zipfile.tmp" "$zipfile" ;;
    zstd) zstd_zip "$tree" "$zipfile" ;;
  esac
}

out="$work/out"
now_us() { local t="$EPOCHREALTIME"; echo "${t/./}"; }

ours() { "$invoke" file_function_command_invoke zip.unzip_file "{\"input_file\":\"$1\",\"output_dir\":\"$out\"}"; }
with_unzip() { unzip -q -o "$1" -d "$out"; }
with_7zz() { "$seven" x -y -bso0 -bsp0 "-o$out" "$1"; }

# prepare MODE ZIP: an empty output folder ("fresh"), or one holding an earlier
# extraction of ZIP ("over"); then the dirty pages are written out, untimed.
prepare() {
  rm -rf "$out"
  mkdir -p "$out"
  if [[ "$1" == over ]]; then unzip -q -o "$2" -d "$out"; fi
  sync
}

# time_us MODE ZIP TOOL: one timed run of TOOL on a prepared output folder.
time_us() {
  prepare "$1" "$2"
  local t0 t1
  t0=$(now_us)
  "$3" "$2" >/dev/null
  t1=$(now_us)
  echo $((t1 - t0))
}

# The answer must be "ok" and the tree the same as the source.
check_same() {
  local mode="$1" zipfile="$2" tree="$3"
  prepare "$mode" "$zipfile"
  local answer
  answer="$(ours "$zipfile")"
  if [[ "$answer" != *'"status":"ok"'* ]]; then
    echo "unexpected answer for $zipfile: ${answer:0:300}" >&2
    exit 1
  fi
  diff -r -q "$tree" "$out" >/dev/null || { echo "unpacked tree differs for $zipfile" >&2; exit 1; }
}

# The references that unpack ZIP to the tree; a reference that fails is left out.
references() {
  local zipfile="$1" tree="$2" ref
  for ref in with_unzip with_7zz; do
    prepare fresh "$zipfile"
    if "$ref" "$zipfile" >/dev/null 2>&1 && diff -r -q "$tree" "$out" >/dev/null 2>&1; then echo "$ref"; fi
  done
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ms() { awk -v x="$1" 'BEGIN { printf "%.0f", x / 1000 }'; }

# run_case LABEL MODE ZIP TREE
run_case() {
  local label="$1" mode="$2" zipfile="$3" tree="$4"
  check_same "$mode" "$zipfile" "$tree"
  local refs
  mapfile -t refs < <(references "$zipfile" "$tree")
  ((${#refs[@]} > 0)) || { echo "$label: no reference unpacks $zipfile" >&2; return; }
  local -A times=()
  local ratios="" r tool t best tools
  for ((r = 0; r < rounds; r++)); do
    tools=(ours "${refs[@]}")
    if ((r % 2)); then tools=("${refs[@]}" ours); fi
    local -A this=()
    for tool in "${tools[@]}"; do
      t=$(time_us "$mode" "$zipfile" "$tool")
      this[$tool]=$t
      times[$tool]+="$t "
    done
    best=""
    for tool in "${refs[@]}"; do
      if [[ -z "$best" || ${this[$tool]} -lt $best ]]; then best=${this[$tool]}; fi
    done
    ratios+="$(awk -v a="${this[ours]}" -v b="$best" 'BEGIN { printf "%.4f", a / b }') "
  done
  local line
  line=$(printf '%-15s %6s' "$label" "$(du -h "$zipfile" | cut -f1)")
  for tool in "${refs[@]}"; do
    line+=$(printf '   %s %6s ms' "${tool#with_}" "$(ms "$(tr ' ' '\n' <<<"${times[$tool]}" | grep . | median)")")
  done
  line+=$(printf '   ours %6s ms' "$(ms "$(tr ' ' '\n' <<<"${times[ours]}" | grep . | median)")")
  line+=$(printf '   ratio %.2f (goal <= 1.00)' "$(tr ' ' '\n' <<<"$ratios" | grep . | median)")
  echo "$line"
}

make_real_tree "$work/tree"
make_big_tree "$work/big"
for kind in deflate bzip2 lzma zstd; do
  make_archive "$kind" "$work/tree" "$work/tree-$kind.zip"
  make_archive "$kind" "$work/big" "$work/big-$kind.zip"
done

echo "harness: $invoke"
echo "unzip:   $(command -v unzip) ($(unzip -v | head -n 1))"
echo "7zz:     $seven ($("$seven" | sed -n 2p))"
echo "tree:    $(find "$work/tree" -type f | wc -l) files, $(du -sh --apparent-size "$work/tree" | cut -f1); big: $(du -sh --apparent-size "$work/big" | cut -f1)"
echo "cpus:    $(nproc); $rounds rounds; medians; ratio = ours / best reference of the same round"
echo

case_filter="${CASES:-.}"
for kind in deflate bzip2 lzma zstd; do
  if [[ "tree-$kind" =~ $case_filter ]]; then run_case "tree-$kind" fresh "$work/tree-$kind.zip" "$work/tree"; fi
done
if [[ tree-overwrite =~ $case_filter ]]; then run_case tree-overwrite over "$work/tree-deflate.zip" "$work/tree"; fi
for kind in deflate bzip2 lzma zstd; do
  if [[ "big-$kind" =~ $case_filter ]]; then run_case "big-$kind" fresh "$work/big-$kind.zip" "$work/big"; fi
done
rm -rf "$out"
