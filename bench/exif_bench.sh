#!/usr/bin/env bash
# Times reading the capture time (DateTimeOriginal) of 1,000 JPEG files: the
# back end's file.exif.get handler, one call per file in one process, against
# `exiftool -s3 -DateTimeOriginal` given the same 1,000 files in one run. Side
# by side, best of ROUNDS rounds each (default 5), after both answers are checked
# to agree file by file. Prints the times and the ratio (exiftool / ours; the
# goal is at least 10). Not a test; run it by hand:
#
#   bench/exif_bench.sh [WORK_DIR] [ROUNDS]
#
# The files are copies of one 1600 x 1200 photo-like JPEG (about 300 KB) with a
# camera-like EXIF block (written by exiftool, thumbnail included), each copy
# with a capture time of its own.
#
# Needs: g++, pkg-config and the -dev packages of scripts/setup.sh, /usr/bin/python3,
# exiftool (libimage-exiftool-perl) and cjpeg (libjpeg-turbo-progs).
# WORK_DIR (default $TMPDIR or /tmp, + merrowvane-exif-bench) keeps the inputs and
# the driver between runs; remove it when done.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-${TMPDIR:-/tmp}/merrowvane-exif-bench}"
rounds="${2:-5}"
count=1000
mkdir -p "$work/jpeg"

for tool in exiftool cjpeg g++ pkg-config /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

# The driver, built as the project builds its code (RelWithDebInfo: -O2).
bin="$work/exif_bench"
sources=(
  "$root/bench/exif_bench.cpp"
  "$root/src/commands/exif_cmd.cpp" "$root/src/commands/utils.cpp" "$root/src/commands/structures.cpp"
  "$root/src/thelib/formats/exif.cpp" "$root/src/thelib/formats/exif_containers.cpp" "$root/src/thelib/base/error.cpp" "$root/src/thelib/io/fd.cpp" "$root/src/thelib/json.cpp" "$root"/src/thelib/json/*.cpp
  "$root/src/thelib/file_path.cpp" "$root/src/thelib/io/dir_walk.cpp" "$root/src/thelib/log/log.cpp"
  "$root/src/thelib/log/logger.cpp"
)
echo "building $bin ..."
# shellcheck disable=SC2046
"${CXX:-g++}" -std=c++20 -O2 -g -DNDEBUG -DMERROWVANE_VERSION='"bench"' -I"$root/src" "${sources[@]}" \
  $(pkg-config --cflags --libs fmt glib-2.0 gio-2.0 uuid) -pthread -o "$bin"

# Inputs, made once.
if [ ! -f "$work/list.txt" ]; then
  echo "writing $count JPEG files ..."
  /usr/bin/python3 - "$work" <<'PY'
import math, sys
work = sys.argv[1]
w, h = 1600, 1200
rows = []
for y in range(h):
    row = bytearray()
    for x in range(w):
        v = math.sin(x * 0.013) * math.cos(y * 0.011)
        row += bytes((int(127 + 120 * v) & 255, (x * 255 // w) ^ (y & 63), (y * 255 // h + (x * y) % 31) & 255))
    rows.append(bytes(row))
with open(f"{work}/photo.ppm", "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (w, h) + b"".join(rows))
with open(f"{work}/thumb.ppm", "wb") as f:
    f.write(b"P6\n160 120\n255\n" + bytes(160 * 120 * 3))
PY
  cjpeg -quality 85 "$work/photo.ppm" > "$work/photo.jpg"
  cjpeg -quality 75 "$work/thumb.ppm" > "$work/thumb.jpg"
  exiftool -q -overwrite_original -Make="Acme" -Model="Box 1" -Software="bench" -Orientation#=1 \
    -ExposureTime=1/250 -FNumber=2.8 -ISO=200 -FocalLength=35 -LensModel="Acme 35mm" \
    -GPSLatitude=48.85 -GPSLatitudeRef=N -GPSLongitude=2.35 -GPSLongitudeRef=E \
    -CreateDate="2000:01:01 00:00:00" -ModifyDate="2000:01:01 00:00:00" \
    -DateTimeOriginal="1999:12:31 23:59:59" "-ThumbnailImage<=$work/thumb.jpg" "$work/photo.jpg"
  /usr/bin/python3 - "$work" "$count" <<'PY'
import sys
work, count = sys.argv[1], int(sys.argv[2])
data = open(f"{work}/photo.jpg", "rb").read()
marker = b"1999:12:31 23:59:59"
assert data.count(marker) == 1, "the capture time must appear once"
with open(f"{work}/list.txt", "w") as lst:
    for i in range(count):
        stamp = "2024:%02d:%02d %02d:%02d:%02d" % (i % 12 + 1, i % 28 + 1, i % 24, i % 60, (i * 7) % 60)
        path = f"{work}/jpeg/photo-{i:04d}.jpg"
        with open(path, "wb") as f:
            f.write(data.replace(marker, stamp.encode()))
        lst.write(path + "\n")
PY
fi
mapfile -t files < "$work/list.txt"
cat "${files[@]}" > /dev/null  # warm the page cache

now() { date +%s.%N; }

# Both answers must agree, file by file (exiftool prints "YYYY:MM:DD HH:MM:SS").
"$bin" "$work/list.txt" > "$work/ours.tsv"
exiftool -s3 -DateTimeOriginal "${files[@]}" > "$work/exiftool.txt"
/usr/bin/python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
ours = {}
for line in open(f"{work}/ours.tsv"):
    path, text = line.rstrip("\n").split("\t", 1)
    ours[path] = text
theirs, current = {}, None
for line in open(f"{work}/exiftool.txt"):
    line = line.rstrip("\n")
    if line.startswith("======== "):
        current = line[9:]
    elif current is not None and line and not line.startswith(" "):  # not the closing count
        theirs[current] = line
bad = [p for p in ours if ours[p].replace("-", ":") != theirs.get(p)]
if bad or len(ours) != len(theirs):
    sys.exit(f"answers differ for {len(bad)} files (ours {len(ours)}, exiftool {len(theirs)}), e.g. {bad[:3]}")
print(f"answers agree for {len(ours)} files")
PY

: > "$work/times.txt"
for ((r = 1; r <= rounds; r++)); do
  t0=$(now); "$bin" "$work/list.txt" > /dev/null; t1=$(now)
  exiftool -s3 -DateTimeOriginal "${files[@]}" > /dev/null; t2=$(now)
  echo "$t0 $t1 $t2" >> "$work/times.txt"
done
/usr/bin/python3 - "$work/times.txt" "$count" <<'PY'
import sys
rounds = [tuple(map(float, line.split())) for line in open(sys.argv[1])]
ours = [b - a for a, b, _ in rounds]
theirs = [c - b for _, b, c in rounds]
for i, (o, e) in enumerate(zip(ours, theirs), 1):
    print(f"round {i}: ours {o:.3f} s, exiftool {e:.3f} s")
print(f"capture time of {sys.argv[2]} JPEG files, best of {len(rounds)}: ours {min(ours):.3f} s, exiftool {min(theirs):.3f} s")
print(f"ratio exiftool / ours: {min(theirs) / min(ours):.1f}x (goal: at least 10x)")
PY
