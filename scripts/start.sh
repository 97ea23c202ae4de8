#!/usr/bin/env bash
# Installs everything, builds, and starts the application.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
exec "${BUILD_DIR:-build}/merrowvane" "$@"
