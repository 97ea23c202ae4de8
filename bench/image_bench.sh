#!/usr/bin/env bash
# Times the back end's image code against the usual command-line tools, side by
# side in one run, and prints the ratios (ours / theirs; below 1 is faster), and
# what the bounds on untrusted images cost: the program's path through the
# decoding worker against the same code run in the driver's own process.
# Not a test; run it by hand:
#
#   bench/image_bench.sh [WORK_DIR] [ROUNDS]
#
# ONLY=svg or ONLY=decode in the environment runs one half.
# 1. SVG to PNG: 50 generated SVG files at a width of 1000 pixels (the height
#    keeps the aspect ratio; both tools get both sides), one process per file,
#    against `rsvg-convert`; then all 50 in one process (a warm worker).
# 2. Decoding a 24-megapixel (6000 x 4000) photo-like JPEG and PNG with
#    load_image, one process per decode, against `djpeg` (libjpeg-turbo-progs)
#    and `pngtopnm` (netpbm), which write the pixels to /dev/null. Each is the
#    wall time of the whole process.
# Each figure is the median of ROUNDS rounds (default 5), the programs taking
# turns within a round.
#
# Needs: cmake, ninja, g++ and the -dev packages of scripts/setup.sh, python3,
# imagemagick, librsvg2-bin, libjpeg-turbo-progs, netpbm, fonts-dejavu-core.
# WORK_DIR (default $TMPDIR or /tmp, + merrowvane-image-bench) keeps the inputs
# and the drivers between runs; remove it when done.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-${TMPDIR:-/tmp}/merrowvane-image-bench}"
rounds="${2:-5}"
only="${ONLY:-}"
run_svg=1 run_decode=1
[ "$only" = decode ] && run_svg=0
[ "$only" = svg ] && run_decode=0
mkdir -p "$work/svg" "$work/out-ours" "$work/out-direct" "$work/out-rsvg"

for tool in cmake ninja rsvg-convert djpeg pngtopnm convert python3 cjpeg; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

# The drivers, built by the project's own CMake files in WORK_DIR/build
# (RelWithDebInfo: -O2), with the worker they start.
build="$work/build"
echo "building the drivers in $build ..."
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DMERROWVANE_BENCH=ON -DMERROWVANE_BUILD_UI=OFF >/dev/null
ninja -C "$build" image_bench image_bench_direct image_workers >/dev/null
bin="$build/bench/image_bench"
direct="$build/bench/image_bench_direct"

# Inputs, made once.
if [ ! -f "$work/svg/list.txt" ]; then
  echo "writing 50 SVG files ..."
  python3 - "$work/svg" <<'PY'
import math, random, sys
out = sys.argv[1]
lines = []
for n in range(50):
    rnd = random.Random(n)
    w, h = rnd.randint(200, 900), rnd.randint(150, 900)
    def colour():
        return "#%02x%02x%02x" % (rnd.randrange(256), rnd.randrange(256), rnd.randrange(256))
    defs, body = [], []
    for g in range(4):
        defs.append(f"<linearGradient id='l{g}' x1='0' y1='0' x2='1' y2='1'><stop offset='0' stop-color='{colour()}'/>"
                    f"<stop offset='1' stop-color='{colour()}' stop-opacity='0.6'/></linearGradient>")
        defs.append(f"<radialGradient id='r{g}'><stop offset='0' stop-color='{colour()}'/>"
                    f"<stop offset='1' stop-color='{colour()}'/></radialGradient>")
    defs.append(f"<clipPath id='c'><circle cx='{w/2}' cy='{h/2}' r='{min(w, h)/2.2}'/></clipPath>")
    if n % 5 == 0:
        defs.append("<filter id='blur'><feGaussianBlur stdDeviation='3'/></filter>")
    for i in range(rnd.randint(60, 260)):
        kind = rnd.randrange(6)
        fill = rnd.choice([colour(), f"url(#l{rnd.randrange(4)})", f"url(#r{rnd.randrange(4)})", "none"])
        style = (f"fill='{fill}' stroke='{colour()}' stroke-width='{rnd.uniform(0.5, 6):.1f}' "
                 f"opacity='{rnd.uniform(0.3, 1):.2f}'")
        if rnd.random() < 0.2:
            style += f" stroke-dasharray='{rnd.randint(2, 12)} {rnd.randint(2, 8)}'"
        x, y = rnd.uniform(0, w), rnd.uniform(0, h)
        if kind == 0:
            body.append(f"<rect x='{x:.1f}' y='{y:.1f}' width='{rnd.uniform(5, w/3):.1f}' height='{rnd.uniform(5, h/3):.1f}' "
                        f"rx='{rnd.uniform(0, 12):.1f}' {style}/>")
        elif kind == 1:
            body.append(f"<circle cx='{x:.1f}' cy='{y:.1f}' r='{rnd.uniform(3, min(w, h)/5):.1f}' {style}/>")
        elif kind == 2:
            body.append(f"<ellipse cx='{x:.1f}' cy='{y:.1f}' rx='{rnd.uniform(3, w/4):.1f}' ry='{rnd.uniform(3, h/4):.1f}' "
                        f"transform='rotate({rnd.randint(0, 359)} {x:.1f} {y:.1f})' {style}/>")
        elif kind == 3:
            d = f"M{x:.1f},{y:.1f}" + "".join(
                f" C{rnd.uniform(0, w):.1f},{rnd.uniform(0, h):.1f} {rnd.uniform(0, w):.1f},{rnd.uniform(0, h):.1f} "
                f"{rnd.uniform(0, w):.1f},{rnd.uniform(0, h):.1f}" for _ in range(rnd.randint(2, 8))) + " Z"
            body.append(f"<path d='{d}' {style}/>")
        elif kind == 4:
            pts = " ".join(f"{rnd.uniform(0, w):.1f},{rnd.uniform(0, h):.1f}" for _ in range(rnd.randint(3, 12)))
            body.append(f"<polygon points='{pts}' {style}/>")
        else:
            body.append(f"<text x='{x:.1f}' y='{y:.1f}' font-family='DejaVu Sans' font-size='{rnd.randint(8, 40)}' "
                        f"fill='{colour()}'>Label {i} of {n}</text>")
    group = "<g clip-path='url(#c)'" + (" filter='url(#blur)'" if n % 5 == 0 else "") + ">"
    half = len(body) // 3
    svg = (f"<svg xmlns='http://www.w3.org/2000/svg' width='{w}' height='{h}' viewBox='0 0 {w} {h}'>"
           f"<defs>{''.join(defs)}</defs>{''.join(body[:half])}{group}{''.join(body[half:])}</g></svg>")
    path = f"{out}/drawing{n:02d}.svg"
    open(path, "w").write(svg)
    lines.append(f"{path} 1000 {round(1000 * h / w)}")
open(f"{out}/list.txt", "w").write("\n".join(lines) + "\n")
PY
fi
if [ ! -f "$work/photo.jpeg" ] || [ ! -f "$work/photo.png" ]; then
  echo "writing the 24-megapixel photo (this takes a while) ..."
  convert -size 1500x1000 -seed 7 plasma:fractal -resize 6000x4000! -attenuate 0.4 +noise Gaussian "$work/photo.ppm"
  cjpeg -quality 90 -outfile "$work/photo.jpeg" "$work/photo.ppm"
  convert "$work/photo.ppm" -define png:compression-level=6 PNG24:"$work/photo.png"
  rm -f "$work/photo.ppm"
fi

now() { date +%s.%N; }
diff_s() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a - b }'; }
median() { python3 -c "import statistics, sys; print(statistics.median(float(v) for v in sys.argv[1:]))" "$@"; }
ratio() { python3 -c "import sys; a, b = map(float, sys.argv[1:]); print(f'{a:10.3f} s {b:10.3f} s   {a / b:6.2f}')" "$1" "$2"; }
# Wall time of one command, its output thrown away.
timed() { local t0 t1; t0=$(now); "$@" >/dev/null; t1=$(now); diff_s "$t1" "$t0"; }
svg_each() {  # driver outdir
  while read -r path w h; do "$1" svg "$path" "$2/$(basename "$path" .svg).png" "$w" "$h"; done <"$work/svg/list.txt"
}
rsvg_each() {
  while read -r path w h; do rsvg-convert -w "$w" -h "$h" -o "$work/out-rsvg/$(basename "$path" .svg).png" "$path"; done \
    <"$work/svg/list.txt"
}

# Warm the caches (files, fonts) once.
if ((run_svg)); then
  svg_each "$bin" "$work/out-ours"
  svg_each "$direct" "$work/out-direct"
  rsvg_each
fi

svg_ours=() svg_direct=() svg_rsvg=() one_ours=() one_direct=()
jpeg_ours=() jpeg_direct=() jpeg_ref=() png_ours=() png_direct=() png_ref=()
for ((r = 1; r <= rounds; r++)); do
  echo "round $r of $rounds ..."
  # The worker's and the in-process runs swap places every round: whichever
  # runs second finds the machine busy with the end of the first.
  if ((r % 2)); then first=ours; else first=direct; fi
  if ((run_svg)); then
    for who in $first $([ $first = ours ] && echo direct || echo ours); do
      if [ $who = ours ]; then
        svg_ours+=("$(timed svg_each "$bin" "$work/out-ours")")
        one_ours+=("$(timed "$bin" svg-all "$work/svg/list.txt" "$work/out-ours")")
      else
        svg_direct+=("$(timed svg_each "$direct" "$work/out-direct")")
        one_direct+=("$(timed "$direct" svg-all "$work/svg/list.txt" "$work/out-direct")")
      fi
    done
    svg_rsvg+=("$(timed rsvg_each)")
  fi
  ((run_decode)) || continue
  for who in $first $([ $first = ours ] && echo direct || echo ours); do
    if [ $who = ours ]; then
      jpeg_ours+=("$(timed "$bin" decode "$work/photo.jpeg")")
      png_ours+=("$(timed "$bin" decode "$work/photo.png")")
    else
      jpeg_direct+=("$(timed "$direct" decode "$work/photo.jpeg")")
      png_direct+=("$(timed "$direct" decode "$work/photo.png")")
    fi
  done
  jpeg_ref+=("$(timed djpeg -outfile /dev/null "$work/photo.jpeg")")
  png_ref+=("$(timed pngtopnm "$work/photo.png")")
done

echo
echo "rsvg-convert: $(rsvg-convert --version); djpeg: libjpeg-turbo $(dpkg-query -W -f '${Version}' libjpeg-turbo-progs 2>/dev/null); pngtopnm: netpbm $(dpkg-query -W -f '${Version}' netpbm 2>/dev/null)"
# row LABEL "OURS TIMES" "REFERENCE TIMES"
row() {
  # shellcheck disable=SC2086
  printf '%-48s %s\n' "$1" "$(ratio "$(median $2)" "$(median $3)")"
}
printf '%-48s %12s %12s %8s\n' "task (median of $rounds)" "ours" "reference" "ratio"
if ((run_svg)); then
  row "50 SVG -> PNG at width 1000 (rsvg-convert)" "${svg_ours[*]}" "${svg_rsvg[*]}"
  row "  same, ours in one process" "${one_ours[*]}" "${svg_rsvg[*]}"
fi
if ((run_decode)); then
  row "decode 24 MP JPEG (djpeg)" "${jpeg_ours[*]}" "${jpeg_ref[*]}"
  row "decode 24 MP PNG (pngtopnm)" "${png_ours[*]}" "${png_ref[*]}"
fi
echo
printf '%-48s %12s %12s %8s\n' "bounds: worker / in-process (median of $rounds)" "worker" "in-process" "ratio"
if ((run_svg)); then
  row "50 SVG -> PNG, one process per file" "${svg_ours[*]}" "${svg_direct[*]}"
  row "50 SVG -> PNG in one process" "${one_ours[*]}" "${one_direct[*]}"
fi
if ((run_decode)); then
  row "decode 24 MP JPEG" "${jpeg_ours[*]}" "${jpeg_direct[*]}"
  row "decode 24 MP PNG" "${png_ours[*]}" "${png_direct[*]}"
fi
