// Start-up order in the real window: the login shell's PATH is looked up in the
// background. The window is shown and the page painted while the lookup still
// runs; the lookup begins by itself (once the start page has loaded), not only
// when a program is asked for; an outside program asked for before it has
// ended waits for it and is found on the login shell's PATH.
//
// The program is started directly (no WebDriver session); a page script of the
// test (MERROWVANE_TEST_PAGE_SCRIPT) reports through the bridge hook test:report,
// which prints "report <JSON>" lines on the program's standard output.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { APP, logText, makeEnvironment, sleep } from "./lib/webdriver.mjs";

// Stands in for the user's login shell: notes when it began, waits until the
// test lets it go, at most 4.5 s (within the 5 s the program gives a login
// shell), then prints the environment with a PATH that holds the probe's folder.
const FAKE_SHELL = `#!/bin/sh
date +%s%3N > "$MV_STARTUP_ROOT/began"
i=0
while [ ! -e "$MV_STARTUP_ROOT/release" ] && [ $i -lt 45 ]; do sleep 0.1; i=$((i + 1)); done
[ -e "$MV_STARTUP_ROOT/release" ] || echo "not released in time" > "$MV_STARTUP_ROOT/gave-up"
echo "PATH=$MV_STARTUP_ROOT/loginbin:/usr/bin:/bin"
echo "HOME=$HOME"
`;

// A program only the login shell's PATH finds; it prints the PATH it was given.
const PROBE = `#!/bin/sh
echo "$PATH"
`;

// Reports the first contentful paint, then, half a second later, asks for the
// probe: the first outside program of the run.
const PAGE_SCRIPT = `(function () {
  var bridge = window.__MERROWVANE__;
  var report = function (value, quit) { return bridge.invoke("test:report", { value: value, quit: !!quit }); };
  var painted = false;
  new PerformanceObserver(function (list) {
    var entries = list.getEntries();
    if (painted || !entries.length) return;
    painted = true;
    report({ paint: performance.timeOrigin + entries[0].startTime });
    setTimeout(function () {
      bridge.invoke("action_call", { action: "shell.mv-startup-probe", params: "{}" }).then(
        function (text) { report({ probe: JSON.parse(text) }, true); },
        function (error) { report({ probe_error: String(error) }, true); });
    }, 500);
  }).observe({ type: "paint", buffered: true });
})();`;

describe("start-up order", () => {
  const { root, env, dataDir } = makeEnvironment();
  after(() => rmSync(root, { recursive: true, force: true }));

  it("shows the window before the login shell's PATH is known, and the first program still gets that PATH", async () => {
    mkdirSync(join(root, "loginbin"), { recursive: true });
    const shell = join(root, "login-shell");
    writeFileSync(shell, FAKE_SHELL);
    chmodSync(shell, 0o755);
    const probe = join(root, "loginbin", "mv-startup-probe");
    writeFileSync(probe, PROBE);
    chmodSync(probe, 0o755);
    const script = join(root, "page.js");
    writeFileSync(script, PAGE_SCRIPT);

    const child = spawn(APP, [], {
      env: { ...env, SHELL: shell, MV_STARTUP_ROOT: root, MERROWVANE_TEST_PAGE_SCRIPT: script },
      stdio: ["ignore", "pipe", "inherit"],
    });
    const reports = [];
    const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
    // Only once the probe has been asked for may the login shell answer, so
    // that the probe has to wait for it.
    const releaseOnceAsked = async () => {
      while (!/ INFO dalvern: CALL ACTION: action: shell\.mv-startup-probe,/.test(logText(dataDir))) {
        if (child.exitCode !== null) return;
        await sleep(50);
      }
      writeFileSync(join(root, "release"), "");
    };
    const done = new Promise((resolve, reject) => {
      let buffer = "";
      child.stdout.on("data", (chunk) => {
        buffer += chunk;
        for (let nl = buffer.indexOf("\n"); nl >= 0; nl = buffer.indexOf("\n")) {
          const line = buffer.slice(0, nl);
          buffer = buffer.slice(nl + 1);
          if (!line.startsWith("report ")) continue;
          const value = JSON.parse(line.slice(7));
          reports.push(value);
          if ("paint" in value) releaseOnceAsked();
          if ("probe" in value || "probe_error" in value) resolve();
        }
      });
      child.once("exit", () => reject(new Error(`the program ended after the reports ${JSON.stringify(reports)}`)));
    });
    const timer = setTimeout(() => child.kill("SIGKILL"), 60000);
    try {
      await done;
    } finally {
      clearTimeout(timer);
    }
    const { code } = await exited;

    assert.equal(reports.length, 2, JSON.stringify(reports));
    assert.ok("paint" in reports[0], `the page painted first: ${JSON.stringify(reports)}`);
    assert.ok(!existsSync(join(root, "gave-up")), "the login shell was still looking when the probe was asked for");
    const began = Number(readFileSync(join(root, "began"), "utf8"));
    assert.ok(
      began < reports[0].paint + 500,
      `the lookup began by itself, not when the probe was asked for (${began - reports[0].paint} ms after the paint)`,
    );
    assert.equal(reports[1].probe_error, undefined, "the probe was found");
    assert.equal(reports[1].probe.status, "ok");
    assert.ok(
      reports[1].probe.content.startsWith(`${join(root, "loginbin")}:`),
      `the probe ran with the login shell's PATH: ${reports[1].probe.content}`,
    );
    assert.equal(code, 0, "the window closed and the program ended normally");
    // The platform facts are gathered while start-up goes on, yet their line
    // is still the second record of the log.
    const lines = logText(dataDir).split("\n");
    assert.match(lines[0], / INFO dalvern: main start$/);
    assert.match(lines[1], / INFO dalvern: Platform: linux /);
  });
});
