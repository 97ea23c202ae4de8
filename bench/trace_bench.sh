#!/usr/bin/env bash
# Raster-to-SVG tracing, ours against VTracer (the Node binding @neplex/vectorizer
# from the npm registry), with the same settings (stacked, spline, speckle 4,
# colour precision 6, layer difference 16, corner 60, length 4.0, 10 iterations,
# splice 45, path precision 2), side by side on the same RGBA pixels.
# Not a test; run it by hand:
#
#   bench/trace_bench.sh [WORK_DIR] [ROUNDS]
#
# For every image of a small generated corpus (photo-like, the same with sensor
# noise, flat logo, logo on a transparent background, pixel art, line art, a
# thresholded scan) it prints:
# - time: the best of ROUNDS (default 5) of one trace, pixels in, SVG text out,
#   decoding not included; ours / VTracer (below 1 is faster). Ours runs twice:
#   on every core of the machine and pinned to one core (taskset), since VTracer
#   uses one thread.
# - fidelity: both SVGs rendered at the image's size with our SVG renderer and
#   compared with the source: the share of pixels within 32 on every channel
#   ("agreement"; ours / VTracer, above 1 is more faithful) and the mean absolute
#   difference per channel. Black-and-white traces are compared with the image
#   thresholded as the tracer reads it.
#
# Needs: what scripts/setup.sh installs to build the back end (cmake, ninja,
# g++ and the -dev packages), node and npm
# (the binding is installed into WORK_DIR/vtracer with `npm install`, outside
# the repository), imagemagick, fonts-dejavu-core, util-linux (taskset).
# WORK_DIR (default $TMPDIR or /tmp, + merrowvane-trace-bench) keeps the inputs,
# the binding and the driver between runs; remove it when done.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-${TMPDIR:-/tmp}/merrowvane-trace-bench}"
rounds="${2:-5}"
mkdir -p "$work/img" "$work/out"

for tool in cmake ninja node npm convert taskset; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

# The binding's version can be chosen with VECTORIZER_VERSION (0.1.0 by default).
if [ ! -d "$work/vtracer/node_modules/@neplex/vectorizer" ]; then
  echo "installing @neplex/vectorizer into $work/vtracer ..."
  mkdir -p "$work/vtracer"
  (cd "$work/vtracer" && { [ -f package.json ] || npm init -y >/dev/null; } &&
    npm install --no-audit --no-fund "@neplex/vectorizer@${VECTORIZER_VERSION:-0.1.0}" >/dev/null)
fi
vt_version="$(node -p "require('$work/vtracer/node_modules/@neplex/vectorizer/package.json').version")"

# The driver links the whole back end, built by the project's own CMake files
# in WORK_DIR/build (RelWithDebInfo: -O2): it is compiled and linked the way
# mv-invoke is, with its own source in place of mv-invoke's.
build="$work/build"
bin="$build/trace_bench"
echo "building $bin ..."
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
ninja -C "$build" mv-invoke >/dev/null
compile="$(ninja -C "$build" -t commands mv-invoke | grep -F -- '-c '"$root"'/src/main/invoke_main.cpp' | tail -1)"
link="$(ninja -C "$build" -t commands mv-invoke | tail -1)"
[ -n "$compile" ] && [ -n "$link" ] || { echo "cannot find how mv-invoke is built" >&2; exit 1; }
compile="${compile//"$root/src/main/invoke_main.cpp"/"$root/bench/trace_bench.cpp"}"
compile="${compile//CMakeFiles\/mv-invoke.dir\/src\/main\/invoke_main.cpp.o/trace_bench.o}"
link="${link//CMakeFiles\/mv-invoke.dir\/src\/main\/invoke_main.cpp.o/trace_bench.o}"
link="${link//-o mv-invoke/-o trace_bench}"
(cd "$build" && eval "$compile" && eval "$link")

# The corpus, made once. Every image is at most 1024 pixels wide, so the
# command would trace it at its own size.
img="$work/img"
if [ ! -f "$img/done" ]; then
  echo "writing the corpus ..."
  font=DejaVu-Sans-Bold
  convert -size 1024x768 -seed 7 plasma:fractal -blur 0x1 -alpha opaque PNG32:"$img/photo.png"
  convert -size 640x480 -seed 11 plasma:fractal -blur 0x2 -attenuate 0.6 +noise Gaussian -alpha opaque \
    PNG32:"$img/noisy.png"
  shapes=(-fill '#1f77b4' -draw 'circle 260,300 260,110'
    -fill '#d62728' -draw 'roundrectangle 480,120 900,420 40,40'
    -fill '#2ca02c' -draw 'polygon 120,700 420,460 700,720'
    -fill '#ff7f0e' -draw 'ellipse 800,600 150,90 0,360'
    -fill '#9467bd' -stroke '#222222' -strokewidth 6 -draw 'bezier 520,700 600,450 760,760 980,520'
    -stroke none -fill '#111111' -font "$font" -pointsize 84 -draw "text 80,90 'Merrowvane'")
  convert -size 1024x768 xc:white "${shapes[@]}" PNG32:"$img/logo.png"
  convert -size 1024x768 xc:none "${shapes[@]}" PNG32:"$img/logo-alpha.png"
  convert -size 64x48 -seed 5 xc: +noise Random -scale 1024x768 PNG32:"$img/pixelart.png"
  convert -size 1024x768 xc:white -fill none -stroke black -strokewidth 3 \
    -draw 'circle 300,300 300,100' -draw 'line 50,700 980,60' -draw 'rectangle 600,400 950,700' \
    -strokewidth 1 -draw 'bezier 50,50 400,700 700,0 1000,700' \
    -stroke none -fill black -font DejaVu-Serif -pointsize 40 \
    -draw "text 80,740 'The quick brown fox jumps over the lazy dog 0123456789'" PNG32:"$img/lineart.png"
  convert -size 1024x768 -seed 3 plasma:fractal -blur 0x3 -alpha opaque -colorspace gray -threshold 50% PNG32:"$img/scan.png"
  touch "$img/done"
fi

# name, image, mode
jobs=(
  "photo photo.png color"
  "noisy noisy.png color"
  "logo logo.png color"
  "logo-alpha logo-alpha.png color"
  "pixelart pixelart.png color"
  "lineart lineart.png bw"
  "scan scan.png bw"
  "photo-bw photo.png bw"
)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

echo
echo "VTracer: @neplex/vectorizer $vt_version; node $(node --version); $(nproc) cores"
printf '%-11s %-5s %9s %9s %9s %6s %6s   %9s %9s %6s %8s %7s\n' \
  image mode "ours ms" "1core ms" "vt ms" ratio 1core "agr ours" "agr vt" ratio "mae ours" "mae vt"
fail=0
for job in "${jobs[@]}"; do
  read -r name file mode <<<"$job"
  ours_ms=$("$bin" trace "$img/$file" "$work/out/$name-ours.svg" "$mode" "$rounds")
  one_ms=$(taskset -c 0 "$bin" trace "$img/$file" "$work/out/$name-ours1.svg" "$mode" "$rounds")
  vt_ms=$(node "$root/bench/trace_bench_vtracer.js" "$work/vtracer" "$img/$file" "$work/out/$name-vtracer.svg" "$mode" "$rounds")
  mapfile -t fid < <("$bin" compare "$img/$file" "$mode" "$work/out/$name-ours.svg" "$work/out/$name-vtracer.svg")
  read -r agr_ours mae_ours <<<"${fid[0]}"
  read -r agr_vt mae_vt <<<"${fid[1]}"
  t_ratio=$(ratio "$ours_ms" "$vt_ms")
  t1_ratio=$(ratio "$one_ms" "$vt_ms")
  a_ratio=$(ratio "$agr_ours" "$agr_vt")
  printf '%-11s %-5s %9.1f %9.1f %9.1f %6s %6s   %9.5f %9.5f %6s %8.2f %7.2f\n' \
    "$name" "$mode" "$ours_ms" "$one_ms" "$vt_ms" "$t_ratio" "$t1_ratio" "$agr_ours" "$agr_vt" "$a_ratio" "$mae_ours" "$mae_vt"
  # The targets, on the unrounded figures.
  awk -v o="$ours_ms" -v v="$vt_ms" -v ao="$agr_ours" -v av="$agr_vt" 'BEGIN { exit !(o > v || ao < av) }' && fail=1
done
echo
echo "time ratio = ours / VTracer (target at most 1.00); agreement ratio = ours / VTracer (target at least 1.00)"
((fail)) && echo "some target was missed" || echo "every target met"
