#!/usr/bin/env bash
# Installs everything, builds, and runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
BUILD_DIR="${BUILD_DIR:-build}"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 300
# A brief run of every fuzz target (sanitizers on); a finding fails the run.
scripts/fuzz_smoke.sh "${FUZZ_SECONDS:-10}"
