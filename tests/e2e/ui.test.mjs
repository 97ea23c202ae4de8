// The UI in the real window: start-up on an empty data folder and on stored
// settings with installed packs, the catalogue and update timers, navigation,
// and tasks run by the task runner through the real back end.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  Driver,
  FIXTURES,
  installPack,
  logText,
  makeEnvironment,
  ORIGIN,
  readSettings,
  sleep,
  waitFor,
  writeSettings,
} from "./lib/webdriver.mjs";

const PACKS = join(FIXTURES, "ui-packs");
// The packs that ship with the application, read when the data folder has none.
const SHIPPED = join(FIXTURES, "..", "..", "resources");
const RUNNER = "/assets/function-task-taker.js";

const NAV_ENTRIES = [
  "Navigate to Viewer page",
  "Navigate to Processor page",
  "Navigate to Cleaner page",
  "Navigate to Tools",
  "Navigate to Settings",
];

/** A release server on the loopback address that answers nothing new and records what it was asked. */
async function startReleaseServer() {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push({ url: req.url, time: Date.now() });
    if (req.url === "/latest/app.json") {
      res.writeHead(204);
      return res.end();
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { requests, url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

const q = (selector) => JSON.stringify(selector);
const exists = (driver, selector) => driver.execute(`return !!document.querySelector(${q(selector)})`);
const text = (driver, selector) => driver.execute(`return document.querySelector(${q(selector)})?.textContent ?? null`);
const navLabels = (driver) =>
  driver.execute(`return [...document.querySelectorAll('nav[aria-label="Left Navigation"] button')].map((b) => b.getAttribute("aria-label"))`);
const activeEntry = (driver) =>
  driver.execute(`return document.querySelector('nav[aria-label="Left Navigation"] button[data-active="true"]')?.getAttribute("aria-label") ?? null`);

/** The page's start-up marks, in ms on the page's own clock, and its time origin (wall clock). */
async function marks(driver) {
  return driver.execute(`const out = { origin: performance.timeOrigin };
    for (const m of performance.getEntriesByType("mark")) if (m.name.startsWith("merrowvane:")) out[m.name.slice(11)] = m.startTime;
    return out;`);
}

async function showPage(driver, marker) {
  await waitFor(`the page ${marker}`, () => exists(driver, `[data-testid="${marker}"]`));
}

describe("the UI on an empty data folder", () => {
  let environment;
  let release;
  let driver;

  before(async () => {
    release = await startReleaseServer();
    environment = makeEnvironment({ MERROWVANE_RELEASE_SERVER: release.url });
    driver = await Driver.start(environment.env);
    await driver.newSession();
    await showPage(driver, "viewer-page");
  });

  after(async () => {
    await driver?.stop();
    await release?.close();
    if (environment) rmSync(environment.root, { recursive: true, force: true });
  });

  it("draws the frame around the start page, without a Tasks entry and with the shipped translation", async () => {
    assert.deepEqual(await navLabels(driver), NAV_ENTRIES);
    assert.equal(await activeEntry(driver), "Navigate to Viewer page");
    assert.equal(await exists(driver, '[aria-label="Main Layout"] main [data-testid="viewer-page"]'), true);
    assert.equal(await driver.execute(`const c = document.getElementById("function-worker-container");
      return c && c.className === "hidden" && c.children.length === 0`), true);
    // No downloaded translation pack: the shipped one is read, in the browser's
    // language when the pack has it, else in English.
    await waitFor("the translation", () => driver.execute("return !!window.app.translation"));
    const shippedLanguages = JSON.parse(readFileSync(join(SHIPPED, "i18n", "languages.json"), "utf8"));
    const browserLang = await driver.execute("return navigator.language.slice(0, 2).toLowerCase()");
    const code = shippedLanguages.some((l) => l.code === browserLang) ? browserLang : "en";
    const shipped = Object.fromEntries(
      ["app", "file-info", "raw"].map((n) => [n, JSON.parse(readFileSync(join(SHIPPED, "i18n", code, `${n}.json`), "utf8"))]),
    );
    assert.deepEqual(await driver.execute("return window.app.translation"), shipped);
    assert.equal(await text(driver, 'button[aria-label="Navigate to Processor page"]'), shipped.app.nav.process);
    assert.equal(await driver.execute("return document.documentElement.lang"), "");
    const languages = await driver.execute("return { list: [...window.app.languages], error: window.app.languages.error ?? null }");
    assert.deepEqual(languages, { list: shippedLanguages, error: null });
  });

  it("sets the frame's colours and minimum width", async () => {
    const style = await driver.execute(`const v = (n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim();
      return { card: v("--clr-card-bg"), bg: v("--clr-bg"), error: v("--clr-txt-error"), duration: v("--animate-duration").replace(/^\./, "0."),
        widths: [document.documentElement, document.body, document.getElementById("root")].map((e) => getComputedStyle(e).minWidth) }`);
    assert.deepEqual(style, {
      card: "#323232",
      bg: "rgba(0, 0, 0, 0.72)",
      error: "#ce0101",
      duration: "0.8s",
      widths: ["420px", "420px", "420px"],
    });
  });

  it("styles the width classes that pack data names", async () => {
    // The default width of a form field, and others a pack may name, appear in no source file.
    const widths = await driver.execute(`const probe = (cls) => {
        const el = document.createElement("div");
        el.className = cls;
        document.querySelector("main").appendChild(el);
        const s = getComputedStyle(el);
        const out = [s.width, s.maxWidth, s.minWidth];
        el.remove();
        return out;
      };
      const main = document.querySelector("main").clientWidth;
      return { main, fields: probe("w-5/12 max-w-screen-lg min-w-fit"), third: probe("w-1/3"), full: probe("w-full max-w-xs") };`);
    const px = (text) => Number.parseFloat(text);
    assert.ok(Math.abs(px(widths.fields[0]) - (widths.main * 5) / 12) < 1, JSON.stringify(widths));
    assert.deepEqual(widths.fields.slice(1), ["1024px", "fit-content"]);
    assert.ok(Math.abs(px(widths.third[0]) - widths.main / 3) < 1, JSON.stringify(widths));
    assert.deepEqual(widths.full.slice(0, 2), ["320px", "320px"]);
  });

  it("reads both settings documents and leaves the automatic-update default unwritten", async () => {
    await waitFor("the UI settings", () => driver.execute("return window.app.config.ui.switchAutoUpdate === true"));
    assert.deepEqual(await driver.execute("return window.app.config.vanes"), {});
    assert.equal("switchAutoUpdate" in (readSettings(environment.dataDir, "ui") ?? {}), false);
    assert.deepEqual(readSettings(environment.dataDir, "file_function"), {});
  });

  it("loads the catalogues 1 s after start, then the tool catalogue", async () => {
    await waitFor("the tool catalogue", () => driver.execute("return window.app.tools !== null"));
    const m = await marks(driver);
    for (const name of ["load.tools", "load.file.functions"]) {
      const delay = m[name] - m["shell-mounted"];
      assert.ok(delay >= 999 && delay < 2000, `${name} was sent ${delay} ms after the shell mounted`);
    }
    assert.ok(m.tools > m["load.tools"]);
    // The shipped tools, their states not yet probed.
    const tools = await driver.execute("return window.app.tools");
    const shippedTools = (kind, prefix) => readdirSync(join(SHIPPED, "functions", kind)).sort().map((n) => `${prefix}.${n}`);
    assert.deepEqual(tools.exe_names, shippedTools("executables", "tool.exe"));
    assert.deepEqual(tools.model_names, shippedTools("models", "tool.model"));
    assert.deepEqual(Object.keys(tools.items).sort(), [...tools.exe_names, ...tools.model_names].sort());
    for (const item of Object.values(tools.items)) assert.deepEqual([item.available, item.version, item.installing], [null, null, false]);
    const log = logText(environment.dataDir);
    assert.match(log, /CALL ACTION: action: load\.tools, params: \{\}/);
    assert.match(log, /CALL ACTION: action: load\.file\.functions, params: \{\}/);
    assert.match(log, /CALL ACTION: action: tool_data\.get_all_tools, params: \{\}/);
  });

  it("runs the three update checks one after another 5 s after the platform is known", async () => {
    await waitFor("three requests to the release server", () => release.requests.length >= 3, { timeout: 30000 });
    assert.deepEqual(
      release.requests.map((r) => r.url),
      ["/latest/app.json", "/res/functions/for-app-v0.7.json", "/res/i18n/for-app-v0.7.json"],
    );
    const m = await marks(driver);
    const platformKnown = m.origin + m.platform;
    const wait = release.requests[0].time - platformKnown;
    assert.ok(wait >= 4950 && wait < 9000, `the first check came ${Math.round(wait)} ms after the platform answer`);
    // The time of each attempt is stored before its request.
    await waitFor("the stored times", () => {
      const ui = readSettings(environment.dataDir, "ui") ?? {};
      return ["appUpdatesCheckingLastTime", "functionsUpdateLastTime", "i18nUpdateLastTime"].every((k) => typeof ui[k] === "number");
    });
    const ui = readSettings(environment.dataDir, "ui");
    assert.ok(ui.appUpdatesCheckingLastTime <= release.requests[0].time);
    assert.ok(ui.functionsUpdateLastTime <= release.requests[1].time);
    assert.equal("switchAutoUpdate" in ui, false);
    // The failed pack refreshes (404) reach the back end's log.
    await waitFor("the refresh failures in the log", () => /\[FRONTEND\] .*i18n\.update - error/.test(logText(environment.dataDir)));
    assert.match(logText(environment.dataDir), /ERROR dalvern::app::actions: log\.error: .*functions\.update - error/);
  });

  it("navigates every route from the navigation bar, marking the current entry", async () => {
    const steps = [
      ["Navigate to Processor page", "/processor", "processor-page"],
      ["Navigate to Cleaner page", "/cleaner", "cleaner-page"],
      ["Navigate to Tools", "/tools", "tools-page"],
      ["Navigate to Settings", "/settings", "settings-page"],
      ["Navigate to Viewer page", "/", "viewer-page"],
    ];
    for (const [label, path, marker] of steps) {
      await driver.click(`button[aria-label="${label}"]`);
      await showPage(driver, marker);
      assert.equal(await driver.url(), `${ORIGIN}${path}`);
      assert.equal(await activeEntry(driver), label);
    }
  });

  it("shows the Cleaner's placeholder texts as written without a translation", async () => {
    await driver.click('button[aria-label="Navigate to Cleaner page"]');
    await showPage(driver, "cleaner-page");
    assert.deepEqual(await driver.execute(`return [...document.querySelectorAll('[data-testid="cleaner-page"] > *')].map((e) => e.textContent)`), [
      "Coming Soon",
      "This feature is under development and will be available in the next release.",
    ]);
  });

  it("refuses history moves back", async () => {
    await driver.click('button[aria-label="Navigate to Processor page"]');
    await showPage(driver, "processor-page");
    await driver.click('button[aria-label="Navigate to Tools"]');
    await showPage(driver, "tools-page");
    await driver.execute("history.back(); return null");
    await sleep(600);
    assert.equal(await driver.url(), `${ORIGIN}/tools`);
    assert.equal(await exists(driver, '[data-testid="tools-page"]'), true);
  });

  it("blocks the context menu unless the back end is a debug build", async () => {
    const isDebug = JSON.parse((await driver.invoke("action_call", { action: "env.is_debug", params: "{}" })).value).content;
    const prevented = await driver.execute(`const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
      document.querySelector("main").dispatchEvent(e); return e.defaultPrevented`);
    assert.equal(prevented, !isDebug);
  });

  it("shows 404 for a path outside the route table, with a working navigation bar", async () => {
    await driver.navigate(`${ORIGIN}/no/such/page`);
    await showPage(driver, "not-found-page");
    assert.equal(await text(driver, '[data-testid="not-found-page"]'), "404");
    assert.deepEqual(await navLabels(driver), NAV_ENTRIES);
    await driver.click('button[aria-label="Navigate to Viewer page"]');
    await showPage(driver, "viewer-page");
    // The Tasks screen has no entry without tasks but its route works.
    await driver.navigate(`${ORIGIN}/tasks`);
    await showPage(driver, "tasks-page");
    assert.equal(await activeEntry(driver), null);
  });
});

describe("the UI with stored settings and packs, running tasks", () => {
  const storedUi = { lang: "de", switchAutoUpdate: false, appUpdatesCheckingLastTime: 0 };
  const storedVanes = { "file.hash_files": { star: false } };
  let environment;
  let release;
  let driver;
  let work;
  let missing;
  const files = {};

  before(async () => {
    release = await startReleaseServer();
    environment = makeEnvironment({ MERROWVANE_RELEASE_SERVER: release.url });
    writeSettings(environment.dataDir, "ui", storedUi);
    writeSettings(environment.dataDir, "file_function", storedVanes);
    installPack(environment.dataDir, "functions", join(PACKS, "functions"));
    installPack(environment.dataDir, "i18n", join(PACKS, "i18n"));

    work = join(environment.root, "work folder");
    missing = join(environment.root, "missing.txt");
    const content = {
      "a.txt": "alpha\n",
      "sub/b.bin": Buffer.from([0, 1, 2, 250, 251, 252]),
      "sub/deeper/c.txt": "gamma",
    };
    for (const [rel, data] of Object.entries(content)) {
      const path = join(work, rel);
      mkdirSync(join(path, ".."), { recursive: true });
      writeFileSync(path, data);
      files[path] = createHash("sha256").update(data).digest("hex");
    }

    driver = await Driver.start(environment.env);
    await driver.newSession();
    await showPage(driver, "viewer-page");
    await waitFor("the translation", () => driver.execute("return !!window.app.translation"));
    await waitFor("the tool catalogue", () => driver.execute("return window.app.tools !== null"));
  });

  after(async () => {
    await driver?.stop();
    await release?.close();
    if (environment) rmSync(environment.root, { recursive: true, force: true });
  });

  /**
   * Starts a task with the page's own runner and waits for its end. The
   * callbacks do what the Processor does with `running` and `progress`.
   */
  async function runTask({ taskType = "file", functionName, action = "main", params, change = {} }) {
    const answer = await driver.executeAsync(
      `const [taskType, functionName, action, params, change] = args;
      const runner = await import(${q(RUNNER)});
      let definition;
      if (taskType === "tool") {
        definition = window.app.tools.items[functionName];
      } else {
        const text = await window.__MERROWVANE__.invoke("action_call", { action: "path.parse_for_task", params: JSON.stringify({ input_paths: params.input_paths }) });
        definition = JSON.parse(text).content.file_functions.items[functionName];
      }
      definition = { ...definition, ...change };
      const progress = [];
      let frameSeen = false;
      let id = null;
      const t0 = performance.now();
      let startedAt = 0;
      const ended = new Promise((resolve) => {
        const end = (how) => (task) => { task.status.running = false; resolve(how); };
        runner.start_task({
          task_type: taskType, the_function: definition, action_name: action, action_params: params,
          on_task_started: (task) => { task.status.running = true; id = task.task_id; window.__lastTask = task; },
          on_task_progress: ({ task, value, message }) => {
            progress.push([value, message]);
            task.progress = { value, message };
            // The worker runs: its frame is on the page.
            frameSeen ||= !!document.getElementById("function-worker-" + task.task_id)?.querySelector('iframe[aria-label="function-worker-page"][hidden]');
          },
          on_task_error: end("error"),
          on_task_done: end("done"),
        }).then(() => {
          startedAt = performance.now() - t0;
        }, (e) => resolve("start failed: " + e.message));
      });
      const how = await ended;
      const elapsed = performance.now() - t0;
      const table = taskType === "tool" ? window.toolTasks : window.fileTaskManager.tasks;
      const task = id ? table[id] : Object.values(table).at(-1);
      const result = task.result;
      // The "~" forms arrive after the end callback.
      const deadline = performance.now() + 5000;
      while ((result.path_results || []).some((r) => r.src_path && r.rel_src_path === undefined) && performance.now() < deadline) {
        await new Promise((r) => setTimeout(r, 20));
      }
      return {
        how, elapsed, startedAt, frameSeen, progress,
        id: task.task_id,
        inFileTable: !!window.fileTaskManager.tasks[task.task_id],
        inToolTable: !!window.toolTasks[task.task_id],
        holderLeft: !document.getElementById("function-worker-" + task.task_id),
        status: task.status, walk: task.counter.walk, functionName: task.function_name,
        result: JSON.parse(JSON.stringify(result)),
      };`,
      [taskType, functionName, action, params, change],
    );
    assert.equal(answer.ok, true, JSON.stringify(answer));
    return answer.value;
  }

  it("starts in the stored language with the stored settings", async () => {
    assert.deepEqual(await driver.execute("return window.app.config.ui"), storedUi);
    assert.deepEqual(await driver.execute("return window.app.config.vanes"), storedVanes);
    assert.deepEqual(await driver.execute("return [...window.app.languages]"), [
      { code: "en", name: "English" },
      { code: "de", name: "Deutsch" },
    ]);
    await waitFor("the German labels", async () => (await text(driver, 'button[aria-label="Navigate to Viewer page"]')) === "Ansicht");
    assert.equal(await text(driver, 'button[aria-label="Navigate to Settings"]'), "Einstellungen");
    assert.equal(await driver.execute("return document.documentElement.lang"), "");
  });

  it("shows texts from the pack as text, never as markup", async () => {
    await driver.click('button[aria-label="Navigate to Cleaner page"]');
    await showPage(driver, "cleaner-page");
    const page = await driver.execute(`const s = document.querySelector('[data-testid="cleaner-page"]');
      return { texts: [...s.children].map((e) => e.textContent), elements: s.querySelectorAll("img, b").length, injected: window.__injected ?? null }`);
    assert.deepEqual(page, {
      texts: ["Demnächst", '<img src="x" onerror="window.__injected = 1"><b>Diese Funktion</b> kommt bald.'],
      elements: 0,
      injected: null,
    });
  });

  it("loads the tool catalogue with the tools' states reset", async () => {
    const tools = await driver.execute("return window.app.tools");
    // Every tool folder of the pack, sorted.
    const folders = (kind, prefix) => readdirSync(join(PACKS, "functions", kind)).map((n) => `${prefix}.${n}`).sort();
    assert.deepEqual(tools.exe_names, folders("executables", "tool.exe"));
    assert.ok(tools.exe_names.includes("tool.exe.fakever"));
    assert.deepEqual(tools.model_names, folders("models", "tool.model"));
    assert.deepEqual(
      (({ available, version, installing }) => ({ available, version, installing }))(tools.items["tool.exe.fakever"]),
      { available: null, version: null, installing: false },
    );
  });

  it("runs a file function over a folder: per-path results, counters and progress reach the task record", async () => {
    const run = await runTask({ functionName: "file.hash_files", params: { input_paths: [work, missing] } });
    assert.equal(run.how, "done");
    assert.equal(run.frameSeen, true, "the worker ran in a hidden frame of its own");
    assert.equal(run.holderLeft, true, "the frame is removed at the end");
    assert.equal(run.inFileTable, true);
    assert.equal(run.functionName, "file.hash_files");
    assert.deepEqual(run.status, { running: false, result_read_times: 0, result_read: false });

    const byPath = Object.fromEntries(run.result.path_results.map((r) => [r.src_path, r]));
    assert.deepEqual(Object.keys(byPath).sort(), [...Object.keys(files), missing].sort());
    for (const [path, digest] of Object.entries(files)) {
      assert.deepEqual(byPath[path], { status: "ok", src_path: path, dest_paths: [], output: digest, message: "", rel_src_path: path });
    }
    assert.deepEqual(byPath[missing], {
      status: "ignored",
      src_path: missing,
      dest_paths: [],
      output: null,
      message: "Path does not exist",
      rel_src_path: missing,
    });
    assert.deepEqual(run.result.counter, {
      path_not_exist: 1,
      dir: 0,
      file: 3,
      dir_ok: 0,
      file_ok: 3,
      dir_error: 0,
      file_error: 0,
      file_ignored: 0,
    });
    // Two inputs, two entries in the folder, two in sub/, one in sub/deeper/.
    assert.deepEqual(run.walk, { path_index: 7, path_total: 7 });
    assert.deepEqual(run.result.output, { language: "de", files: 3 });
    assert.deepEqual(run.result.displayStatus, { isError: false, isOk: true, errorMessage: "" });
    // The worker translated its first message through the German pack.
    assert.deepEqual(run.progress[0], [0, "2 Pfade werden gehasht"]);
    assert.deepEqual(run.progress.at(-1), [100, "done"]);
    assert.deepEqual(
      run.progress.slice(1, -1).map(([, message]) => message).sort(),
      Object.keys(files).sort(),
    );
    assert.ok(run.progress.slice(1, -1).every(([value]) => value > 0 && value <= 100));
    assert.match(logText(environment.dataDir), /CALL FILE COMMAND: command: file\.hash, params: /);
  });

  it("runs a worker whose text holds a closing script tag", async () => {
    const run = await runTask({ functionName: "file.script_text", params: { input_paths: [work] } });
    assert.equal(run.how, "done");
    const markup = "<p>before</p></script><script>window.broken = true;</script>";
    assert.deepEqual(run.result.output, { markup, length: markup.length });
    assert.equal(await driver.execute("return window.broken ?? null"), null);
  });

  it("fails a worker that never defines main, after about a second of looking", async () => {
    const run = await runTask({ functionName: "file.no_main", params: { input_paths: [work] } });
    assert.equal(run.how, "error");
    const message = "Handler function not found in worker code after max attempts";
    assert.equal(run.result.status, "error");
    assert.equal(run.result.message, message);
    assert.deepEqual(run.result.displayStatus, { isError: true, isOk: false, errorMessage: message });
    assert.ok(run.elapsed - run.startedAt >= 950 && run.elapsed < 10000, `failed after ${run.elapsed} ms`);
    assert.equal(run.holderLeft, true);
  });

  it("fails a main that throws or answers no promise, at once", async () => {
    for (const [name, message] of [
      ["file.throws_at_once", "main failed: Error: thrown at once"],
      ["file.not_a_promise", "main failed: main did not return a promise"],
    ]) {
      const run = await runTask({ functionName: name, params: { input_paths: [work] } });
      assert.equal(run.how, "error", name);
      assert.equal(run.result.message, message);
      assert.equal(run.result.displayStatus.errorMessage, message);
      assert.ok(run.elapsed < 900, `${name} ended after ${run.elapsed} ms`);
    }
  });

  it("fails a running task whose frame leaves the page", async () => {
    const started = await driver.executeAsync(`
      const runner = await import(${q(RUNNER)});
      const text = await window.__MERROWVANE__.invoke("action_call", { action: "path.parse_for_task", params: JSON.stringify({ input_paths: args[0] }) });
      const definition = JSON.parse(text).content.file_functions.items["file.never_ends"];
      window.__ended = null;
      await runner.start_task({ task_type: "file", the_function: definition, action_name: "main", action_params: { input_paths: args[0] },
        on_task_started: (t) => { window.__never = t; },
        on_task_error: (t) => { window.__ended = ["error", t.result.message]; },
        on_task_done: () => { window.__ended = ["done"]; } });
      return window.__never.task_id;`, [[work]]);
    assert.equal(started.ok, true, JSON.stringify(started));
    await waitFor("the worker to run", () => driver.execute('return window.__never.result.output === "started"'));
    await sleep(300);
    assert.equal(await driver.execute("return window.__ended"), null, "the task still runs");
    await driver.execute("document.getElementById(window.__never.worker.containerId).remove(); return null");
    const ended = await waitFor("the task to end", () => driver.execute("return window.__ended"));
    assert.deepEqual(ended, ["error", "The task's worker frame was removed before the task ended"]);
  });

  it("fails the start of a task whose worker script cannot be read", async () => {
    const run = await runTask({
      functionName: "file.hash_files",
      params: { input_paths: [work] },
      change: { worker_file: "/nonexistent/worker.js" },
    });
    assert.equal(run.how, "start failed: Failed to read worker code: File not found: '/nonexistent/worker.js'");
    assert.equal(run.result.message, "Failed to read worker code: File not found: '/nonexistent/worker.js'");
    assert.equal(run.result.displayStatus.isError, true);
  });

  it("answers a tool worker's get_version through the action channel", async () => {
    const run = await runTask({ taskType: "tool", functionName: "tool.exe.fakever", action: "get_version" });
    assert.equal(run.how, "done");
    assert.equal(run.inToolTable, true);
    assert.equal(run.inFileTable, false);
    assert.deepEqual(run.result, {
      status: "ok",
      message: "",
      output: { version: "1.4.2" },
      displayStatus: { isError: false, isOk: true, errorMessage: "" },
    });
    assert.match(logText(environment.dataDir), /CALL ACTION: action: tool\.exe\.fakever, params: /);
  });

  it("shows the Tasks entry once file tasks exist", async () => {
    await driver.click('button[aria-label="Navigate to Processor page"]');
    await showPage(driver, "processor-page");
    assert.deepEqual(await navLabels(driver), [...NAV_ENTRIES.slice(0, 3), "Navigate to Tasks", ...NAV_ENTRIES.slice(3)]);
    assert.equal(await exists(driver, '[aria-label="Navigate to Tasks Page"] button[aria-label="Navigate to Tasks"]'), true);
  });

  it("with automatic updating off, never asks the release server nor stores a time", async () => {
    const m = await marks(driver);
    const sincePlatform = Date.now() - (m.origin + m.platform);
    if (sincePlatform < 6000) await sleep(6000 - sincePlatform);
    assert.deepEqual(release.requests, []);
    assert.deepEqual(readSettings(environment.dataDir, "ui"), storedUi);
  });

  it("loads English for a language the pack has no folder for", async () => {
    await driver.navigate(`${ORIGIN}/?lang=xx`);
    await showPage(driver, "viewer-page");
    await waitFor("the English labels", async () => (await text(driver, 'button[aria-label="Navigate to Viewer page"]')) === "View");
    assert.equal(await driver.execute("return window.app.translation.app.nav.process"), "Process");
    assert.match(logText(environment.dataDir), /i18n\.load\.translation, params: \{"lang_code":"xx"\}[\s\S]*i18n\.load\.translation, params: \{"lang_code":"en"\}/);
  });
});
