#!/usr/bin/env bash
# Times `zip.unzip_file` through the mv-invoke harness (a whole call, as a worker
# script makes it) against the reference unpackers on the same archives, side by
# side in one run, and prints the ratios (ours / theirs; goal <= 1.00):
#   Deflate archive of about 500 MB          vs  unzip 6.0  (unzip -q -o)
#   bzip2, LZMA and Zstandard archives       vs  7zz x      (7zz x -y)
# Not a test; run it by hand:
#
#   bench/unzip_bench.sh [WORK_DIR] [DEFLATE_MB] [OTHER_MB] [ROUNDS]
#
# MV_INVOKE names the harness (default: build/mv-invoke of this checkout).
# WORK_DIR (default $TMPDIR or /tmp, + merrowvane-unzip-bench) keeps the source
# tree and the archives between runs and serves as the harness's XDG_DATA_HOME;
# remove it when done. Needs unzip, zip, 7zz (package 7zip), zstd and python3.
#
# The tree: files made of real system files (/usr/lib, /usr/share) cut into
# pieces: a tenth of the bytes in 2,000 small files, the rest in 10 MB files.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-${TMPDIR:-/tmp}/merrowvane-unzip-bench}"
deflate_mb="${2:-500}"
other_mb="${3:-200}"
rounds="${4:-3}"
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

# make_tree DIR MB: the source tree, unless a finished one is there.
make_tree() {
  local dir="$1" mb="$2"
  [[ -e "$dir.done" ]] && return
  rm -rf "$dir"
  mkdir -p "$dir"
  python3 - "$dir" "$mb" <<'EOF'
import os, sys
out, mb = sys.argv[1], int(sys.argv[2])
total = mb * 1000 * 1000
def sources():
    for top in ("/usr/lib", "/usr/share"):
        for d, _, names in sorted(os.walk(top)):
            for n in sorted(names):
                p = os.path.join(d, n)
                if os.path.isfile(p) and not os.path.islink(p):
                    try:
                        with open(p, "rb") as f:
                            yield f.read()
                    except OSError:
                        pass
src = sources()
pool = bytearray()
def take(n):
    global pool
    while len(pool) < n:
        try:
            pool += next(src)
        except StopIteration:
            pool += pool[: n - len(pool)] or b"\0" * n
    piece, pool = bytes(pool[:n]), pool[n:]
    return piece
small_total, written, i = total // 10, 0, 0
os.makedirs(os.path.join(out, "small"), exist_ok=True)
while written < small_total:
    size = 10_000 + (i * 7919) % 80_000
    sub = os.path.join(out, "small", f"d{i % 20:02d}")
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, f"f{i:05d}.bin"), "wb") as f:
        f.write(take(size))
    written += size
    i += 1
j = 0
while written < total:
    size = min(10_000_000, total - written)
    with open(os.path.join(out, f"large{j:03d}.bin"), "wb") as f:
        f.write(take(size))
    written += size
    j += 1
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
    for d, _, names in sorted(os.walk(tree)):
        for n in sorted(names):
            p = os.path.join(d, n)
            name = os.path.relpath(p, tree).encode()
            data = open(p, "rb").read()
            packed = subprocess.run(["zstd", "-q", "-3", "-c"], input=data, stdout=subprocess.PIPE, check=True).stdout
            crc, off = zlib.crc32(data), z.tell()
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

now_us() { local t="$EPOCHREALTIME"; echo "${t/./}"; }

# Best of $rounds wall-clock times of "$@" into a fresh $out, in microseconds.
out="$work/out"
best_us() {
  local best="" t0 t1 dt
  for ((r = 0; r < rounds; r++)); do
    rm -rf "$out"
    mkdir -p "$out"
    sync
    t0=$(now_us)
    "$@" >/dev/null
    t1=$(now_us)
    dt=$((t1 - t0))
    if [[ -z "$best" || $dt -lt $best ]]; then best=$dt; fi
  done
  echo "$best"
}

ours() { "$invoke" file_function_command_invoke zip.unzip_file "{\"input_file\":\"$1\",\"output_dir\":\"$out\"}"; }
with_unzip() { unzip -q -o "$1" -d "$out"; }
with_7zz() { "$seven" x -y -bso0 -bsp0 "-o$out" "$1"; }

# The answer must be "ok" and the tree the same as the reference's.
check_same() {
  local zipfile="$1" tree="$2"
  rm -rf "$out" && mkdir -p "$out"
  local answer
  answer="$(ours "$zipfile")"
  if [[ "$answer" != *'"status":"ok"'* ]]; then
    echo "unexpected answer for $zipfile: ${answer:0:300}" >&2
    exit 1
  fi
  diff -r -q "$tree" "$out" >/dev/null || { echo "unpacked tree differs for $zipfile" >&2; exit 1; }
}

report() {
  local label="$1" ref_name="$2" ref_us="$3" our_us="$4"
  local ratio
  ratio=$(awk -v a="$our_us" -v b="$ref_us" 'BEGIN { printf "%.2f", a / b }')
  printf '%-8s %-9s %8.1f ms   zip.unzip_file %8.1f ms   ratio %s (goal <= 1.00)\n' "$label" "$ref_name:" \
    "$(awk -v x="$ref_us" 'BEGIN { print x / 1000 }')" "$(awk -v x="$our_us" 'BEGIN { print x / 1000 }')" "$ratio"
}

make_tree "$work/tree-$deflate_mb" "$deflate_mb"
make_tree "$work/tree-$other_mb" "$other_mb"
make_archive deflate "$work/tree-$deflate_mb" "$work/deflate-$deflate_mb.zip"
for kind in bzip2 lzma zstd; do make_archive "$kind" "$work/tree-$other_mb" "$work/$kind-$other_mb.zip"; done

echo "harness: $invoke"
echo "unzip:   $(command -v unzip) ($(unzip -v | head -n 1))"
echo "7zz:     $seven ($("$seven" | sed -n 2p))"
echo "cpus:    $(nproc); best of $rounds rounds; output in $out"
echo

zipfile="$work/deflate-$deflate_mb.zip"
check_same "$zipfile" "$work/tree-$deflate_mb"
printf '%-8s %s, %s MB unpacked\n' deflate "$(du -h "$zipfile" | cut -f1)" "$deflate_mb"
report deflate unzip "$(best_us with_unzip "$zipfile")" "$(best_us ours "$zipfile")"
for kind in bzip2 lzma zstd; do
  zipfile="$work/$kind-$other_mb.zip"
  check_same "$zipfile" "$work/tree-$other_mb"
  printf '%-8s %s, %s MB unpacked\n' "$kind" "$(du -h "$zipfile" | cut -f1)" "$other_mb"
  report "$kind" 7zz "$(best_us with_7zz "$zipfile")" "$(best_us ours "$zipfile")"
done
rm -rf "$out"
