#!/usr/bin/env bash
# Start-up of a process: a trivial call through the mv-invoke harness against
# /bin/true, side by side in one run, and the shared libraries each call loads.
# Most of a trivial call is the dynamic loader's work: the image codecs,
# librsvg and libcurl are loaded only by the calls that need them.
# Not a test; run it by hand:
#
#   bench/startup_bench.sh [PAIRS]
#
# PAIRS (default 30) runs of each, taking turns; the figures are the medians of
# the wall times and of the per-pair ratios (ours / /bin/true).
# MV_INVOKE names the harness (default: build/mv-invoke of this checkout). The
# harness writes its log into a temporary data folder, removed at the end.
#
# Needs: python3.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
pairs="${1:-30}"
invoke="${MV_INVOKE:-$root/build/mv-invoke}"
[ -x "$invoke" ] || { echo "no harness at $invoke: build the target mv-invoke, or set MV_INVOKE" >&2; exit 1; }

data="$(mktemp -d)"
trap 'rm -rf "$data"' EXIT

XDG_DATA_HOME="$data" python3 - "$invoke" "$pairs" <<'PY'
import os, re, statistics, subprocess, sys, time

invoke, pairs = sys.argv[1], int(sys.argv[2])
calls = {
    "action_call is.dev": [invoke, "action_call", "is.dev", "{}"],
    "config_call ui get_all": [invoke, "config_call", "ui", "get_all", "{}"],
}
true = ["/bin/true"]


def wall(cmd):
    t0 = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return time.perf_counter() - t0


def libraries(cmd):
    env = dict(os.environ, LD_DEBUG="files")
    err = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, check=False).stderr
    return len(set(re.findall(rb"file=(\S+) \[\d+\];  needed by", err)))


print(f"{pairs} pairs, medians; {os.cpu_count()} cores; load {os.getloadavg()[0]:.1f}")
print(f"{'call':28} {'ours ms':>9} {'true ms':>9} {'ratio':>7} {'libraries':>10}")
for name, cmd in calls.items():
    for _ in range(3):  # warm the page cache
        wall(cmd), wall(true)
    ours, ref, ratios = [], [], []
    for _ in range(pairs):
        a, b = wall(cmd), wall(true)
        ours.append(a), ref.append(b), ratios.append(a / b)
    print(f"{name:28} {statistics.median(ours) * 1e3:9.2f} {statistics.median(ref) * 1e3:9.2f} "
          f"{statistics.median(ratios):7.2f} {libraries(cmd):10d}")
PY
