#!/usr/bin/env python3
"""Process start to first paint: the application against the floor of any
WebKitGTK application, side by side in one run. Not a test; run it by hand:

    python3 bench/startup_bench.py BUILD_DIR [RUNS]

BUILD_DIR holds merrowvane-test (the program with its test hooks; build it with
the real UI, for instance -DMERROWVANE_UI_DIST=<a built ui folder>, or the time
is that of the placeholder page). RUNS (default 7) counted runs of each, taken
in turn A B A B ... after one warm-up run of each.

Both programs are timed the same way: the wall clock is read just before the
process is started, and the page reports its own first contentful paint
(performance.timeOrigin + the entry's startTime) back through its bridge:
- merrowvane-test runs a page script of this bench (MERROWVANE_TEST_PAGE_SCRIPT)
  that sends the paint time to the test hook test:report, which prints it and
  closes the window;
- the floor is bench/startup_floor.cpp: one GTK window with a web view that
  loads an almost empty page (one character, so that something contentful is
  painted) from a custom scheme, built here with g++ and pkg-config.

Both run with the same environment: an Xvfb display of their own (unless
DISPLAY is set), a fresh data and cache folder, no accessibility bus. The
application looks up the login shell's PATH as it always does (the user's
SHELL); set SHELL to compare without it.

Needs: Xvfb, g++, pkg-config and the -dev packages of GTK 3 and WebKitGTK 4.1.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

REPORTER = """(function () {
  var sent = false;
  new PerformanceObserver(function (list) {
    var entries = list.getEntries();
    if (sent || !entries.length) return;
    sent = true;
    window.__MERROWVANE__.invoke("test:report",
      { value: { paint: performance.timeOrigin + entries[0].startTime }, quit: true });
  }).observe({ type: "paint", buffered: true });
})();
"""


def start_display(work):
    if os.environ.get("DISPLAY"):
        return None, os.environ["DISPLAY"]
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                            pass_fds=(write_end,), stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = os.read(read_end, 32).decode().strip()
    os.close(read_end)
    return xvfb, ":" + number


def build_floor(work):
    binary = os.path.join(work, "startup_floor")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gtk+-3.0", "webkit2gtk-4.1"], check=True,
                           capture_output=True, text=True).stdout.split()
    subprocess.run([os.environ.get("CXX", "g++"), "-std=c++20", "-O2", os.path.join(ROOT, "bench", "startup_floor.cpp"),
                    *flags, "-o", binary], check=True)
    return binary


def one_run(command, env, parse, timeout=60):
    """Milliseconds from just before the start to the reported paint."""
    start = time.time() * 1000
    child = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    deadline = time.monotonic() + timeout
    paint = None
    try:
        for line in child.stdout:
            paint = parse(line)
            if paint is not None or time.monotonic() > deadline:
                break
    finally:
        try:
            child.wait(timeout=10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
    if paint is None:
        raise RuntimeError(f"{command[0]} reported no paint")
    return paint - start


def parse_ours(line):
    if not line.startswith("report "):
        return None
    value = json.loads(line[len("report "):])
    return value.get("paint") if isinstance(value, dict) else None


def parse_floor(line):
    if not line.startswith("first-paint "):
        return None
    return float(line.split()[1])


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    app = os.path.join(build, "merrowvane-test")
    if not os.access(app, os.X_OK):
        print(f"{app} not found: build with -DMERROWVANE_TEST_PROGRAM=ON", file=sys.stderr)
        return 1
    work = tempfile.mkdtemp(prefix="merrowvane-startup-bench-")
    xvfb = None
    try:
        print("building the floor ...")
        floor = build_floor(work)
        script = os.path.join(work, "report.js")
        with open(script, "w") as f:
            f.write(REPORTER)
        xvfb, display = start_display(work)
        base = dict(os.environ, DISPLAY=display, NO_AT_BRIDGE="1", WEBKIT_DISABLE_DMABUF_RENDERER="1",
                    XDG_DATA_HOME=os.path.join(work, "data"), XDG_CACHE_HOME=os.path.join(work, "cache"),
                    MERROWVANE_RELEASE_SERVER="http://127.0.0.1:9")
        ours_env = dict(base, MERROWVANE_TEST_PAGE_SCRIPT=script)
        ours, floors = [], []
        for i in range(runs + 1):
            a = one_run([app], ours_env, parse_ours)
            b = one_run([floor], base, parse_floor)
            if i == 0:
                print(f"warm-up: ours {a:.0f} ms, floor {b:.0f} ms")
                continue
            ours.append(a)
            floors.append(b)
            print(f"run {i}: ours {a:.0f} ms, floor {b:.0f} ms, ratio {a / b:.2f}")
        ratios = [a / b for a, b in zip(ours, floors)]
        print()
        print(f"machine: {os.cpu_count()} processors, load {os.getloadavg()[0]:.1f}; login shell: "
              f"{os.environ.get('SHELL', '(none)')}")
        print(f"process start to first paint, median of {runs}:")
        print(f"  merrowvane  {statistics.median(ours):8.0f} ms  (min {min(ours):.0f}, max {max(ours):.0f})")
        print(f"  floor       {statistics.median(floors):8.0f} ms  (min {min(floors):.0f}, max {max(floors):.0f})")
        print(f"  ratio ours/floor: {statistics.median(ratios):.2f} (median of the pairs; goal <= 1.3)")
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
