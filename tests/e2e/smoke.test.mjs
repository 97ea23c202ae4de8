// The smoke suite in the real window: WebKitWebDriver starts merrowvane-test
// (the program with its test-only hooks) under Xvfb and drives it.
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import {
  appPid,
  childrenOf,
  Driver,
  logText,
  makeEnvironment,
  ORIGIN,
  processStartEpochMs,
  processState,
  sleep,
  waitFor,
} from "./lib/webdriver.mjs";

// Every route of the UI with an element its page shows and the name of its
// lazily loaded chunk (the chunk file is assets/<Name>-<hash>.js).
const ROUTES = [
  { path: "/", marker: '[data-testid="viewer-page"]', chunk: "Viewer" },
  { path: "/processor", marker: '[data-testid="processor-page"]', chunk: "Processor" },
  { path: "/cleaner", marker: '[data-testid="cleaner-page"]', chunk: "Cleaner" },
  { path: "/settings", marker: '[data-testid="settings-page"]', chunk: "Settings" },
  { path: "/tools", marker: '[data-testid="tools-page"]', chunk: "Tools" },
  { path: "/tasks", marker: '[data-testid="tasks-page"]', chunk: "Tasks" },
  { path: "/no/such/page", marker: '[data-testid="not-found-page"]', chunk: "NotFound" },
];
const SETTINGS = ROUTES.find((r) => r.path === "/settings");

const refusedText = (cmd) => `Command ${cmd} is not allowed for window \`main\``;

describe("the application window", () => {
  const { root, env, dataDir } = makeEnvironment();
  let driver;
  let pid;

  before(async () => {
    driver = await Driver.start(env);
    const started = Date.now();
    await driver.newSession();
    await waitFor("the start page", () => driver.execute(`return !!document.querySelector('${ROUTES[0].marker}')`));
    const shown = Date.now();
    pid = (await driver.invoke("test:pid")).value;
    assert.equal(pid, appPid(driver), "the hook answers the pid of the process the driver started");
    // Start to first paint: from the process's start to the page's first
    // contentful paint and to the start page drawn in its frame (all on the
    // wall clock).
    const paint = await waitFor("a first contentful paint", () =>
      driver.execute(`const e = performance.getEntriesByName("first-contentful-paint")[0];
        return e ? performance.timeOrigin + e.startTime : null;`),
    );
    const page = await waitFor("the start page's first drawing", () =>
      driver.execute(`const e = performance.getEntriesByName("merrowvane:first-page")[0];
        return e ? performance.timeOrigin + e.startTime : null;`),
    );
    const processStart = processStartEpochMs(pid);
    const navigation = await driver.execute("return performance.timeOrigin");
    console.log(
      `start-to-first-paint: ${Math.round(paint - processStart)} ms from the process's start to the first ` +
        `contentful paint (process start to page navigation ${Math.round(navigation - processStart)} ms, ` +
        `navigation to paint ${Math.round(paint - navigation)} ms); the start page was drawn in its frame ` +
        `${Math.round(page - processStart)} ms after the process's start and showed ` +
        `${shown - started} ms after the session request`,
    );
  });

  after(async () => {
    await driver?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  it("loads the start page inside the frame, with the UI's records", async () => {
    assert.equal(await driver.url(), `${ORIGIN}/`);
    assert.equal(await driver.execute("return document.title"), "Merrowvane");
    assert.equal(await driver.execute("return document.documentElement.className"), "dark text-foreground bg-background");
    assert.equal(await driver.execute(`return !!document.querySelector('[aria-label="Main Layout"] ${ROUTES[0].marker}')`), true);
    assert.deepEqual(
      await driver.execute("return ['fileTaskManager', 'toolTasks', 'fileInfos', 'fileProcessor', 'app'].map((k) => typeof window[k])"),
      ["object", "object", "object", "object", "object"],
    );
    await waitFor("the platform query in the log", () => /CALL ACTION: action: env\.platform/.test(logText(dataDir)));
  });

  it("has an inner size of 800 x 600", async () => {
    assert.deepEqual(await driver.execute("return [innerWidth, innerHeight]"), [800, 600]);
    assert.deepEqual(await driver.invoke("window:inner_size"), { ok: true, value: { width: 800, height: 600 } });
    assert.deepEqual(await driver.invoke("window:title"), { ok: true, value: "Merrowvane" });
    assert.deepEqual(await driver.invoke("window:theme"), { ok: true, value: "dark" });
  });

  it("answers the IPC commands and rejects with the plain message text", async () => {
    const set = await driver.invoke("config_call", { scope: "ui", action: "set", params: '{"probe":42}' });
    assert.deepEqual(set, { ok: true, value: '{"probe":42}' });
    const all = await driver.invoke("config_call", { scope: "ui", action: "get_all", params: "{}" });
    assert.equal(all.ok, true);
    assert.equal(JSON.parse(all.value).probe, 42);

    assert.deepEqual(await driver.invoke("action_call", { action: "no.such.command", params: "{}" }), {
      ok: false,
      reason: "Unknown command: no.such.command",
      type: "string",
    });
    assert.deepEqual(await driver.invoke("config_call", { scope: "nope", action: "get_all", params: "{}" }), {
      ok: false,
      reason: "Invalid scope: nope",
      type: "string",
    });
    assert.deepEqual(await driver.invoke("file_function_command_invoke", { command: "shell.ls", params: "{}" }), {
      ok: false,
      reason: "shell command is not allowed",
      type: "string",
    });
    assert.deepEqual(await driver.invoke("no_such_ipc_command"), {
      ok: false,
      reason: "command no_such_ipc_command not found",
      type: "string",
    });
  });

  it("refuses the operations the window holds no grant for, without effect", async () => {
    for (const cmd of ["dialog:message", "dialog:ask", "clipboard:read_text", "clipboard:write_text", "process:exit", "window:maximize", "window:close", "os:hostname"]) {
      assert.deepEqual(await driver.invoke(cmd, { text: "x", title: "t" }), { ok: false, reason: refusedText(cmd), type: "string" }, cmd);
    }
    assert.deepEqual(await driver.invoke("window:is_maximized"), { ok: true, value: false });
    assert.deepEqual(await driver.invoke("fs:read_file"), { ok: false, reason: "Command fs:read_file not found", type: "string" });
    assert.deepEqual(await driver.windowHandles().then((h) => h.length), 1);
  });

  it("answers the granted shell operations", async () => {
    assert.deepEqual(await driver.invoke("app:name"), { ok: true, value: "Merrowvane" });
    assert.deepEqual(await driver.invoke("app:version"), { ok: true, value: "0.7.3" });
    assert.deepEqual(await driver.invoke("os:platform"), { ok: true, value: "linux" });
    assert.deepEqual(await driver.invoke("os:arch"), { ok: true, value: "x86_64" });
    assert.deepEqual(await driver.invoke("os:os_type"), { ok: true, value: "Linux" });
    // Dialogs: the test build answers from a queue instead of showing one.
    await driver.invoke("test:queue_dialog_answer", { answer: "/tmp/picked.png" });
    assert.deepEqual(
      await driver.invoke("dialog:open", { multiple: false, filters: [{ name: "Images", extensions: ["png"] }] }),
      { ok: true, value: "/tmp/picked.png" },
    );
    await driver.invoke("test:queue_dialog_answer", { answer: null });
    assert.deepEqual(await driver.invoke("dialog:save", { defaultPath: "/tmp/out.txt" }), { ok: true, value: null });
  });

  it("delivers a drop onto the window to the UI as paths", async () => {
    const listened = await driver.executeAsync(`
      window.__dropped = [];
      const id = await window.__MERROWVANE__.invoke("event:listen", { event: "drag-drop" });
      window.__MERROWVANE__.listeners.set(id, { event: "drag-drop", handler: (e) => window.__dropped.push(e.payload) });
      return id;`);
    assert.equal(listened.ok, true);
    const paths = ["/tmp/a file.txt", "/tmp/dir/b.png"];
    assert.deepEqual(await driver.invoke("test:drop", { paths, x: 10, y: 20 }), { ok: true, value: null });
    const payload = await waitFor("the drop event", async () => (await driver.execute("return window.__dropped[0] || null")));
    assert.deepEqual(payload, { paths, position: { x: 10, y: 20 } });
    assert.equal(await driver.url(), `${ORIGIN}/`, "the view did not navigate");
  });

  it("serves the bridge inside a hidden worker frame", async () => {
    const answer = await driver.executeAsync(`
      const frame = document.createElement("iframe");
      frame.hidden = true;
      frame.srcdoc = "<!doctype html><html><head></head><body><script>window.ready = true;<\\/script></body></html>";
      const loaded = new Promise((resolve) => frame.addEventListener("load", resolve, { once: true }));
      document.body.appendChild(frame);
      await loaded;
      const w = frame.contentWindow;
      const channel = typeof w.__MERROWVANE__;
      const text = await w.__MERROWVANE__.invoke("action_call", { action: "env.platform", params: "{}" });
      const refused = await w.__MERROWVANE__.invoke("no.such", {}).catch((e) => e);
      frame.remove();
      return { channel, content: JSON.parse(text).content, refused };`);
    assert.deepEqual(answer, { ok: true, value: { channel: "object", content: "linux", refused: "command no.such not found" } });
  });

  it("refuses navigation away from the UI and new windows", async () => {
    await driver.execute(`setTimeout(() => { location.href = "https://example.invalid/"; }, 0); return null;`);
    await sleep(500);
    assert.equal(await driver.url(), `${ORIGIN}/`);
    assert.equal(await driver.execute(`return window.open("${ORIGIN}/settings") === null`), true);
    await sleep(300);
    assert.equal((await driver.windowHandles()).length, 1);
    assert.equal(await driver.execute(`return !!document.querySelector('${ROUTES[0].marker}')`), true);
  });

  it("loads every route's lazy chunk, and a reload on a sub-route gets the start page", async () => {
    // The UI requests the shell served, in order: {path, key}.
    const served = async () => (await driver.invoke("test:served")).value;
    const chunkOf = (key) => /^\/assets\/([A-Za-z]+)-[\w-]+\.js$/.exec(key)?.[1];
    let seen = 0;
    for (const route of ROUTES) {
      if (route.path !== "/") await driver.navigate(`${ORIGIN}${route.path}`);
      await waitFor(`the page of ${route.path}`, () => driver.execute(`return !!document.querySelector('${route.marker}')`));
      const all = await served();
      const fresh = all.slice(seen);
      seen = all.length;
      // The route's path itself is no file: the start page answered it.
      assert.ok(fresh.some((r) => r.path === route.path && r.key === "/index.html"), JSON.stringify(fresh));
      // Its chunk, and no other screen's.
      const screens = fresh.map((r) => chunkOf(r.key)).filter((c) => ROUTES.some((x) => x.chunk === c));
      assert.deepEqual(screens, [route.chunk], `${route.path}: ${JSON.stringify(fresh)}`);
    }
    await driver.navigate(`${ORIGIN}/settings`);
    await waitFor("the settings page", () => driver.execute(`return !!document.querySelector('${SETTINGS.marker}')`));
    seen = (await served()).length;
    await driver.refresh();
    await waitFor("the settings page after the reload", () =>
      driver.execute(`return !!document.querySelector('${SETTINGS.marker}')`),
    );
    const reload = (await served()).slice(seen);
    assert.deepEqual(reload[0], { path: "/settings", key: "/index.html" });
    assert.equal(await driver.execute(`return document.getElementById("root").className`), "overflow-hidden scrollbar-hide");
    assert.equal(await driver.url(), `${ORIGIN}/settings`);
    await driver.navigate(`${ORIGIN}/`);
    await waitFor("the start page", () => driver.execute(`return !!document.querySelector('${ROUTES[0].marker}')`));
  });

  it("writes the start-up lines to the log file", () => {
    const log = logText(dataDir);
    assert.match(log, / INFO dalvern: main start\n/);
    assert.match(log, / INFO dalvern: App version: 0\.7\.3\n/);
    assert.match(log, / INFO dalvern: Platform: linux /);
  });

  it("kills a child started by a command when the window closes", async () => {
    // Not awaited: the command runs until its program ends.
    await driver.execute(
      `window.__MERROWVANE__.invoke("action_call", { action: "shell.sleep", params: JSON.stringify({ arguments: ["30"] }) }).catch(() => {}); return null;`,
    );
    const sleeper = await waitFor("the sleep child", () => childrenOf(pid).find((c) => c.name === "sleep"));
    await driver.closeWindow().catch(() => {});
    await waitFor("the application to end", () => processState(pid) === null || processState(pid) === "Z", { timeout: 20000 });
    await waitFor("the child to be killed", () => processState(sleeper.pid) === null || processState(sleeper.pid) === "Z");
    const log = logText(dataDir);
    assert.match(log, / INFO dalvern: Closing app, kill all child processes\.\.\.\n/);
    assert.match(log, new RegExp(` INFO dalvern: Current process id: ${pid}\\n`));
    assert.match(log, new RegExp(` INFO dalvern: Killed child process: ${sleeper.pid}, sleep\\n`));
    assert.doesNotMatch(log, /Killed child process: \d+, WebKit/);
  });
});
