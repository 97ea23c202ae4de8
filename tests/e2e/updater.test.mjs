// Self-update and restart in the real window, against a release server on the
// loopback address, with a throwaway minisign key pair made here.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { chmodSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { basename, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { makeKeyPair, minisign } from "./lib/release.mjs";
import { APP, appPid, Driver, logText, makeEnvironment, processState, waitFor, writeSettings } from "./lib/webdriver.mjs";

describe("self-update and restart", () => {
  const program = basename(APP);
  const runMarker = randomUUID();
  const key = makeKeyPair();
  const state = { feed: "none", requests: [] };
  let server;
  let baseUrl;
  let driver;
  let environment;
  let installDir;
  let goodPackage;
  let signature;

  before(async () => {
    environment = makeEnvironment();
    // The UI's own automatic check would race the checks made here.
    writeSettings(environment.dataDir, "ui", { switchAutoUpdate: false });
    // The package: a tar.gz of an install folder holding the program.
    const content = join(environment.root, "package");
    mkdirSync(content);
    writeFileSync(join(content, program), "#!/bin/sh\necho new version\n");
    chmodSync(join(content, program), 0o755);
    writeFileSync(join(content, "VERSION"), "0.7.4\n");
    const tarball = join(environment.root, "package.tar.gz");
    execFileSync("tar", ["-czf", tarball, "-C", content, "."]);
    goodPackage = readFileSync(tarball);
    signature = Buffer.from(minisign(key, goodPackage, "timestamp:1767225600\tfile:merrowvane-0.7.4.tar.gz\tversion:0.7.4")).toString("base64");

    server = createServer((req, res) => {
      state.requests.push({ url: req.url, accept: req.headers.accept });
      if (req.url === "/latest/app.json") {
        if (state.feed === "none") {
          res.writeHead(204);
          return res.end();
        }
        const file = state.feed === "tampered" ? "tampered.tar.gz" : "pkg.tar.gz";
        res.writeHead(200, { "Content-Type": "application/json" });
        return res.end(
          JSON.stringify({
            version: "v0.7.4",
            notes: "Fixes",
            pub_date: "2026-01-01T00:00:00Z",
            platforms: { "linux-x86_64": { url: `${baseUrl}/${file}`, signature } },
          }),
        );
      }
      if (req.url === "/pkg.tar.gz" || req.url === "/tampered.tar.gz") {
        const body = Buffer.from(goodPackage);
        if (req.url === "/tampered.tar.gz") body[body.length - 20] ^= 0xff;
        res.writeHead(200, { "Content-Type": "application/gzip" });
        return res.end(body);
      }
      res.writeHead(404);
      res.end();
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    baseUrl = `http://127.0.0.1:${server.address().port}`;

    installDir = join(environment.root, "install");
    mkdirSync(installDir);
    writeFileSync(join(installDir, program), "#!/bin/sh\necho old version\n");
    chmodSync(join(installDir, program), 0o755);
    writeFileSync(join(installDir, "old.txt"), "old");

    Object.assign(environment.env, {
      MERROWVANE_RELEASE_SERVER: baseUrl,
      MERROWVANE_UPDATE_PUBKEY: key.publicLine,
      MERROWVANE_UPDATE_INSTALL_DIR: installDir,
      MERROWVANE_E2E_RUN: runMarker,
    });
    driver = await Driver.start(environment.env);
    await driver.newSession();
    await waitFor("the channel", () => driver.execute("return typeof window.__MERROWVANE__ === 'object'"));
  });

  after(async () => {
    await driver?.stop();
    await new Promise((resolve) => server.close(resolve));
    if (environment) rmSync(environment.root, { recursive: true, force: true });
  });

  it("finds no update when the feed answers 204, asking for JSON", async () => {
    state.feed = "none";
    assert.deepEqual(await driver.invoke("updater:check"), { ok: true, value: null });
    const asked = state.requests.filter((r) => r.url === "/latest/app.json");
    assert.equal(asked.length, 1);
    assert.equal(asked[0].accept, "application/json");
  });

  it("refuses a package whose signature does not verify and leaves the installation alone", async () => {
    state.feed = "tampered";
    const found = await driver.invoke("updater:check");
    assert.equal(found.ok, true);
    assert.equal(found.value.version, "0.7.4");
    const installed = await driver.invoke("updater:download_and_install", { id: found.value.id });
    assert.deepEqual(installed, {
      ok: false,
      reason: "Failed to verify the update signature: Signature verification failed",
      type: "string",
    });
    assert.deepEqual(readdirSync(installDir).sort(), ["old.txt", program].sort());
    assert.match(readFileSync(join(installDir, program), "utf8"), /old version/);
  });

  it("offers a newer version and installs its verified package", async () => {
    state.feed = "good";
    const found = await driver.invoke("updater:check");
    assert.equal(found.ok, true);
    const { id, ...rest } = found.value;
    assert.equal(typeof id, "number");
    assert.deepEqual(rest, { version: "0.7.4", current_version: "0.7.3", date: "2026-01-01T00:00:00Z", body: "Fixes" });
    assert.deepEqual(await driver.invoke("updater:download_and_install", { id }), { ok: true, value: null });
    assert.deepEqual(readdirSync(installDir).sort(), ["VERSION", program].sort());
    assert.match(readFileSync(join(installDir, program), "utf8"), /new version/);
    // Nothing was left beside the install folder.
    assert.deepEqual(readdirSync(environment.root).filter((n) => n.includes(".update-")), []);
  });

  it("restarts as a new process that the old one's shutdown does not kill", async () => {
    const oldPid = appPid(driver);
    assert.ok(oldPid);
    await driver.invoke("process:restart").catch(() => null);
    await waitFor("the old process to end", () => processState(oldPid) === null || processState(oldPid) === "Z");
    // The new instance: the same program with this run's marker in its environment.
    const fresh = await waitFor("the new process", () => {
      for (const name of readdirSync("/proc")) {
        if (!/^\d+$/.test(name) || Number(name) === oldPid) continue;
        try {
          const cmd = readFileSync(`/proc/${name}/cmdline`, "utf8").split("\0");
          const env = readFileSync(`/proc/${name}/environ`, "utf8");
          if (cmd[0] === APP && env.includes(`MERROWVANE_E2E_RUN=${runMarker}`)) return { pid: Number(name), args: cmd.slice(1) };
        } catch {
          // gone meanwhile
        }
      }
      return null;
    });
    try {
      assert.notEqual(processState(fresh.pid), "Z");
      assert.deepEqual(fresh.args.filter(Boolean), [], "the restart drops the automation flag");
      const stat = readFileSync(`/proc/${fresh.pid}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      assert.notEqual(ppid, oldPid);
      // It runs: a second start line in the log, from a second log file.
      await waitFor("the new process's start lines", () => {
        const files = readdirSync(join(environment.dataDir, "logs")).filter((n) => n.endsWith(".log"));
        return files.length === 2 && (logText(environment.dataDir).match(/ INFO dalvern: main start\n/g) || []).length === 2;
      });
    } finally {
      process.kill(fresh.pid, "SIGKILL");
    }
  });
});
