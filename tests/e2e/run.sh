#!/usr/bin/env bash
# Runs the smoke suite in the real window: WebKitWebDriver under Xvfb drives
# the program given as $1 (merrowvane-test). Exits 77 (skipped) with a message
# when a tool it needs is missing; scripts/setup.sh installs them.
set -euo pipefail
APP="${1:?usage: run.sh <path of merrowvane-test>}"
for tool in WebKitWebDriver xvfb-run xauth node; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: $tool is not installed (scripts/setup.sh installs webkit2gtk-driver, xvfb, xauth and node)"
    exit 77
  fi
done
cd "$(dirname "$0")"
export MERROWVANE_TEST_APP="$APP"
exec xvfb-run -a -s "-screen 0 1280x1024x24" \
  node --test --test-concurrency=1 --test-reporter=spec smoke.test.mjs ui.test.mjs updater.test.mjs
