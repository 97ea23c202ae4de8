#!/usr/bin/env bash
# Runs the UI's unit tests (Vitest) in the folder $1. Exits 77 (skipped) when
# node or the installed dependencies are missing (scripts/setup.sh runs npm ci).
set -euo pipefail
UI="${1:?usage: run-ui-unit.sh <ui folder>}"
if ! command -v node >/dev/null 2>&1 || [ ! -x "$UI/node_modules/.bin/vitest" ]; then
  echo "SKIPPED: node or the UI's dependencies are missing (run scripts/setup.sh)"
  exit 77
fi
cd "$UI"
exec node_modules/.bin/vitest run
