// A small WebDriver client over fetch, and the start of WebKitWebDriver with the
// application under test (the driver starts the application itself).
import { spawn } from "node:child_process";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const APP = process.env.MERROWVANE_TEST_APP;
export const ORIGIN = "merrowvane://localhost";
export const FIXTURES = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "fixtures");
/** The folder name of this application version's packs (0.7.3). */
export const VERSION_DIR = "v0.7";
/** An address where nothing listens: update checks fail at once instead of reaching the network. */
export const NO_RELEASE_SERVER = "http://127.0.0.1:9";

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, fn, { timeout = 20000, interval = 100 } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await fn();
      if (value) return value;
      last = value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await sleep(interval);
  }
}

/** A fresh data folder and the environment the application runs with. */
export function makeEnvironment(extra = {}) {
  const root = mkdtempSync(join(tmpdir(), "merrowvane-e2e-"));
  const env = {
    ...process.env,
    XDG_DATA_HOME: join(root, "data"),
    XDG_CACHE_HOME: join(root, "cache"),
    NO_AT_BRIDGE: "1",
    WEBKIT_DISABLE_DMABUF_RENDERER: "1",
    MERROWVANE_RELEASE_SERVER: NO_RELEASE_SERVER,
    ...extra,
  };
  return { root, env, dataDir: join(root, "data", "Merrowvane") };
}

/** Writes a settings document (scope "ui" or "file_function") into a data folder before the start. */
export function writeSettings(dataDir, scope, document) {
  const dir = join(dataDir, "settings", "user");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, `${scope}.json`), JSON.stringify(document, null, 2));
}

/** Reads a settings document of a data folder; null when it does not exist. */
export function readSettings(dataDir, scope) {
  const file = join(dataDir, "settings", "user", `${scope}.json`);
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : null;
}

/** Installs a fixture pack folder as the downloaded pack of this version: <data>/<kind>/v0.7. */
export function installPack(dataDir, kind, source) {
  const target = join(dataDir, kind, VERSION_DIR);
  mkdirSync(dirname(target), { recursive: true });
  cpSync(source, target, { recursive: true });
  return target;
}

export function logText(dataDir) {
  const dir = join(dataDir, "logs");
  if (!existsSync(dir)) return "";
  return readdirSync(dir)
    .filter((n) => n.endsWith(".log"))
    .sort()
    .map((n) => readFileSync(join(dir, n), "utf8"))
    .join("");
}

export class Driver {
  static async start(env) {
    const port = await freePort();
    const proc = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", "pipe", "pipe"] });
    let output = "";
    proc.stdout.on("data", (d) => (output += d));
    proc.stderr.on("data", (d) => (output += d));
    const driver = new Driver(`http://127.0.0.1:${port}`, proc, () => output);
    await waitFor("WebKitWebDriver to listen", async () => (await fetch(`${driver.base}/status`)).ok, { timeout: 15000 });
    return driver;
  }

  constructor(base, proc, output) {
    this.base = base;
    this.proc = proc;
    this.output = output;
    this.session = null;
  }

  async request(method, path, body) {
    const res = await fetch(`${this.base}${path}`, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    const json = text ? JSON.parse(text) : {};
    if (!res.ok) {
      const v = json.value || {};
      throw new Error(`${method} ${path}: ${res.status} ${v.error || ""} ${v.message || text}`);
    }
    return json.value;
  }

  async newSession(args = ["--automation"]) {
    const value = await this.request("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: APP, args } } },
    });
    this.session = value.sessionId;
    return value;
  }

  s(path) {
    return `/session/${this.session}${path}`;
  }

  execute(script, args = []) {
    return this.request("POST", this.s("/execute/sync"), { script, args });
  }

  /** Runs an async function body: `args` are its arguments; its promise's value comes back. */
  executeAsync(body, args = []) {
    const script = `const done = arguments[arguments.length - 1];
      (async (...args) => { ${body} })(...Array.prototype.slice.call(arguments, 0, -1))
        .then((value) => done({ ok: true, value }), (reason) => done({ ok: false, reason, type: typeof reason }));`;
    return this.request("POST", this.s("/execute/async"), { script, args });
  }

  /** invoke() of the page's channel: {ok, value} or {ok: false, reason, type}. */
  invoke(cmd, args = {}) {
    return this.executeAsync("return await window.__MERROWVANE__.invoke(args[0], args[1]);", [cmd, args]);
  }

  navigate(url) {
    return this.request("POST", this.s("/url"), { url });
  }

  url() {
    return this.request("GET", this.s("/url"));
  }

  refresh() {
    return this.request("POST", this.s("/refresh"), {});
  }

  /** The WebDriver id of the first element matching a CSS selector. */
  async element(selector) {
    const found = await this.request("POST", this.s("/element"), { using: "css selector", value: selector });
    return Object.values(found)[0];
  }

  /** Clicks the first element matching a CSS selector, as a user would. */
  async click(selector) {
    // React may put a new node in place of the one found, during the lookup or
    // before the click, and a screen just shown may not take clicks for a moment
    // on a busy machine; the user clicks what is there, so look again.
    for (let attempt = 1; ; attempt++) {
      try {
        const id = await this.element(selector);
        return await this.request("POST", this.s(`/element/${id}/click`), {});
      } catch (e) {
        if (attempt < 5 && /stale element reference|element not interactable/.test(e.message)) {
          await sleep(100);
          continue;
        }
        throw new Error(`click on ${selector}: ${e.message}`);
      }
    }
  }

  back() {
    return this.request("POST", this.s("/back"), {});
  }

  windowHandles() {
    return this.request("GET", this.s("/window/handles"));
  }

  closeWindow() {
    return this.request("DELETE", this.s("/window"));
  }

  async deleteSession() {
    if (!this.session) return;
    try {
      await this.request("DELETE", this.s(""));
    } catch {
      // the application may already be gone
    }
    this.session = null;
  }

  async stop() {
    await this.deleteSession();
    if (this.proc.exitCode === null) {
      this.proc.kill("SIGTERM");
      await new Promise((r) => this.proc.once("exit", r));
    }
  }
}

/** The process id of the application the driver started (a direct child of the driver). */
export function appPid(driver) {
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid !== driver.proc.pid) continue;
      const cmdline = readFileSync(`/proc/${name}/cmdline`, "utf8").split("\0");
      if (cmdline[0] === APP || cmdline[0].endsWith("/merrowvane-test")) return Number(name);
    } catch {
      // the process ended while we looked
    }
  }
  return null;
}

/** Direct children of `pid` with their command names. */
export function childrenOf(pid) {
  const out = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const comm = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const [state, ppid] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(ppid) === pid) out.push({ pid: Number(name), name: comm, state });
    } catch {
      // gone
    }
  }
  return out;
}

/** The state letter of a process, or null when it no longer exists. */
export function processState(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).split(" ")[0];
  } catch {
    return null;
  }
}

/** The wall-clock time (ms since the epoch) at which a process started, to about 10 ms. */
export function processStartEpochMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  const startTicks = Number(fields[19]); // field 22 of stat: clock ticks after boot (USER_HZ is 100)
  const now = Date.now();
  const uptimeMs = Number(readFileSync("/proc/uptime", "utf8").split(" ")[0]) * 1000;
  return now - (uptimeMs - startTicks * 10);
}

/** Where the end-to-end run leaves its screenshots: build/e2e-shots/ of the checkout. */
export const SHOTS_DIR = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "build", "e2e-shots");

/**
 * Saves a picture of the window at 1280x800 as build/e2e-shots/<name>.png, for a
 * person to look at. The window is sized first; the picture is taken from the
 * display (the driver's own screenshot is slow and unreliable under Xvfb).
 */
export async function screenshot(driver, name, { settle = 400 } = {}) {
  await driver.request("POST", driver.s("/window/rect"), { x: 0, y: 0, width: 1280, height: 800 });
  await waitFor("the window to take 1280x800", async () => {
    const size = await driver.execute("return [window.innerWidth, window.innerHeight]");
    return size[0] === 1280 && size[1] === 800;
  }, { timeout: 5000 });
  await sleep(settle);
  mkdirSync(SHOTS_DIR, { recursive: true });
  const file = join(SHOTS_DIR, `${name}.png`);
  await new Promise((resolve, reject) => {
    const proc = spawn("import", ["-window", "root", "-crop", "1280x800+0+0", "+repage", file], { stdio: "ignore" });
    proc.once("error", reject);
    proc.once("exit", (code) => (code === 0 ? resolve() : reject(new Error(`import exited with ${code}`))));
  });
  return file;
}
