#!/usr/bin/env bash
# Times background removal of a 4000 x 3000 photo through the command router:
# the whole command, its steps (decode, preprocessing, inference,
# postprocessing, PNG encode, write) and the peak memory of one call.
# Not a test; run it by hand:
#
#   bench/rmbg_bench.sh [WORK_DIR] [ROUNDS]
#
# The model is the trivial one of the tests (tests/fixtures/onnx/make_models.py,
# "mean.onnx": input float[1, 3, 1024, 1024], the mean over the channels as
# output), so inference costs next to nothing and the figures show the
# pipeline's own work at its largest share. MODEL=/path/to/model.onnx runs
# another model with the same contract instead.
#
# Needs: the -dev packages of scripts/setup.sh, ONNX Runtime from
# scripts/install_onnxruntime.sh, /usr/bin/python3 with python3-onnx and
# python3-numpy. WORK_DIR (default $TMPDIR or /tmp, + merrowvane-rmbg-bench)
# keeps the build, the model and the photo between runs; remove it when done.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-${TMPDIR:-/tmp}/merrowvane-rmbg-bench}"
rounds="${2:-7}"
mkdir -p "$work"

# The driver links the back end as the project builds it (RelWithDebInfo: -O2):
# a small project around the repository's own CMakeLists.txt.
mkdir -p "$work/project"
cat >"$work/project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(rmbg_bench LANGUAGES C CXX)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(BUILD_TESTING OFF CACHE BOOL "" FORCE)
add_subdirectory("$root" merrowvane EXCLUDE_FROM_ALL)
add_executable(rmbg_bench "$root/bench/rmbg_bench.cpp")
target_link_libraries(rmbg_bench PRIVATE merrowvane_core)
CMAKE
echo "building the driver in $work/build ..."
cmake -S "$work/project" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMERROWVANE_ONNXRUNTIME_DIR="$root/third_party/onnxruntime/lib" >"$work/cmake.log"
ninja -C "$work/build" rmbg_bench >"$work/build.log" || { tail -30 "$work/build.log"; exit 1; }

model="${MODEL:-}"
if [ -z "$model" ]; then
  /usr/bin/python3 "$root/tests/fixtures/onnx/make_models.py" "$work/models"
  model="$work/models/mean.onnx"
fi

"$work/build/rmbg_bench" "$model" "$work/run" "$rounds"
