#!/usr/bin/env bash
# Runs end-to-end suites in the real window: WebKitWebDriver under Xvfb drives
# the program given as $1 (merrowvane-test). The suites are the files named
# after it (relative to this folder), else every *.test.mjs here. Exits 77
# (skipped) with a message when a tool it needs is missing; scripts/setup.sh
# installs them.
set -euo pipefail
APP="${1:?usage: run.sh <path of merrowvane-test> [suite.test.mjs ...]}"
shift
for tool in WebKitWebDriver Xvfb node; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: $tool is not installed (scripts/setup.sh installs webkit2gtk-driver, xvfb and node)"
    exit 77
  fi
done
cd "$(dirname "$0")"
export MERROWVANE_TEST_APP="$APP"
if [ "$#" -eq 0 ]; then set -- *.test.mjs; fi

# A display of our own: the server picks a free number and writes it to fd 3,
# so suites started side by side never race for one.
displayfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$displayfile" 2>/dev/null &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null; rm -f "$displayfile"' EXIT
for _ in $(seq 100); do
  [ -s "$displayfile" ] && break
  sleep 0.1
done
if [ ! -s "$displayfile" ]; then
  echo "Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$displayfile")"
node --test --test-concurrency=1 --test-reporter=spec "$@"
