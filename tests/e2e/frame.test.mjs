// The frame in the real window: the badge of the Tasks entry as tasks run,
// fail and are read, the error page of a route that throws, the notice of a
// downloaded new version with its install and close buttons, and the shell's
// own writers of the two settings documents.
//
// The desktop's opener is a stand-in on the PATH that a stand-in login shell
// hands the program: it notes what it was asked to open.
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { exists, q, toastTexts } from "./lib/page.mjs";
import { Driver, FIXTURES, installPack, makeEnvironment, readSettings, screenshot, sleep, waitFor, writeSettings } from "./lib/webdriver.mjs";

const RUNNER = "/assets/function-task-taker.js";

/** Starts a file task of the fixture function tasks_scripted and answers its id once it runs. */
async function startTask(driver, params) {
  const answer = await driver.executeAsync(
    `const [params] = args;
    const runner = await import(${q(RUNNER)});
    const text = await window.__MERROWVANE__.invoke("action_call", { action: "path.parse_for_task", params: JSON.stringify({ input_paths: params.input_paths }) });
    const found = JSON.parse(text).content.file_functions.items?.["file.tasks_scripted"];
    if (!found) throw "no function file.tasks_scripted in the catalogue";
    let id = null;
    const ended = (task) => { task.status.running = false; };
    await runner.start_task({
      task_type: "file", the_function: found, action_name: "main", action_params: params,
      on_task_started: (task) => { id = task.task_id; task.status.running = true; },
      on_task_error: ended,
      on_task_done: ended,
    });
    return id;`,
    [params],
  );
  assert.equal(answer.ok, true, JSON.stringify(answer));
  return answer.value;
}

function ended(driver, id) {
  return waitFor(`task ${id} to end`, () =>
    driver.execute(`const t = window.fileTaskManager.tasks[arguments[0]]; return !!t && !t.status.running && !!t.result.displayStatus;`, [id]),
  );
}

/** What the Tasks entry shows: null without the entry, else its badge ("hidden", "dot", "error" or "ok") and colour. */
const tasksEntry = (driver) =>
  driver.execute(`const holder = document.querySelector('[aria-label="Navigate to Tasks Page"]');
    if (!holder || !holder.querySelector('button[aria-label="Navigate to Tasks"]')) return null;
    const badge = holder.querySelector("span[data-invisible]");
    const style = getComputedStyle(badge);
    if (badge.dataset.invisible === "true" || style.opacity === "0") return { badge: "hidden" };
    const icon = badge.querySelector("[data-badge-icon]")?.dataset.badgeIcon;
    return { badge: icon ?? (badge.textContent === "" ? "dot" : badge.textContent), colour: style.backgroundColor };`);

/** Goes to another page through the navigation bar, which mounts the bar anew. */
async function goTo(driver, label, marker) {
  await driver.click(`button[aria-label="${label}"]`);
  await waitFor(`the page ${marker}`, () => exists(driver, `[data-testid="${marker}"]`));
}

/**
 * Runs `body` with `props` bound to the shell's shared state, as the screens
 * receive it: the value of the context provider above the frame.
 */
const SHARED_STATE = `const layout = document.querySelector('[aria-label="Main Layout"]');
  const key = Object.keys(layout).find((k) => k.startsWith("__reactFiber$"));
  let props = null;
  for (let f = layout[key]; f && !props; f = f.return) props = f.memoizedProps?.value?.passingProps ?? null;
  if (!props) throw new Error("no shared state above the frame");`;
const withShared = (driver, body, args = []) => driver.execute(`${SHARED_STATE}\n${body}`, args);

/** What the new-version notice shows; null while it is closed. */
const notice = (driver) =>
  driver.execute(`const n = document.getElementById("app-popover");
    if (!n) return null;
    const r = n.getBoundingClientRect();
    return {
      shown: n.classList.contains("show"),
      texts: [...n.children].map((c) => c.textContent).filter((t) => t !== ""),
      inWindow: r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight,
      settled: n.getAnimations().every((a) => a.playState === "finished"),
    };`);

async function showNotice(driver, installerPath) {
  await withShared(
    driver,
    `props.updateAppVersion("latest", "0.9.0");
    props.updateAppVersion("newAppDownloaded", true);
    props.updateAppVersion("installerPath", arguments[0]);
    props.setIsNoticeInstallNewApp(true);
    return null;`,
    [installerPath],
  );
  return waitFor("the notice to settle", async () => {
    const n = await notice(driver);
    return n?.settled ? n : null;
  });
}

describe("the frame", () => {
  let environment;
  let driver;
  let home;
  let opened;
  const now = Date.now();
  // No check is due, so nothing but the writers under test touches the "ui" document.
  const storedUi = { lang: "en", switchAutoUpdate: true, appUpdatesCheckingLastTime: now, functionsUpdateLastTime: now, i18nUpdateLastTime: now };
  const storedVanes = { "file.tasks_scripted": { star: false, note: "kept" } };

  before(async () => {
    environment = makeEnvironment({ LANG: "en_US.UTF-8" });
    home = environment.root;
    environment.env.HOME = home;
    installPack(environment.dataDir, "functions", join(FIXTURES, "ui-packs", "functions"));
    writeSettings(environment.dataDir, "ui", storedUi);
    writeSettings(environment.dataDir, "file_function", storedVanes);
    mkdirSync(join(home, "in"), { recursive: true });
    writeFileSync(join(home, "in", "a.txt"), "a");

    // The login shell gives the program a PATH whose opener notes its arguments.
    opened = join(home, "opened");
    mkdirSync(join(home, "bin"));
    writeFileSync(join(home, "bin", "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\necho opened\n`);
    chmodSync(join(home, "bin", "xdg-open"), 0o755);
    const shell = join(home, "login-shell");
    writeFileSync(shell, `#!/bin/sh\necho "PATH=${join(home, "bin")}:/usr/bin:/bin"\necho "HOME=${home}"\n`);
    chmodSync(shell, 0o755);
    environment.env.SHELL = shell;

    driver = await Driver.start(environment.env);
    await driver.newSession();
    await waitFor("the start page", () => exists(driver, '[data-testid="viewer-page"]'));
    await waitFor("the translation", () => driver.execute("return !!window.app.translation"));
    await waitFor("the fixture functions", async () => {
      const answer = await driver.invoke("action_call", { action: "path.parse_for_task", params: JSON.stringify({ input_paths: [home] }) });
      return answer.ok && JSON.parse(answer.value).content.file_functions.names?.includes("file.tasks_scripted");
    });
  });

  after(async () => {
    await driver?.stop();
    if (environment) rmSync(environment.root, { recursive: true, force: true });
  });

  it("badges the Tasks entry: a dot while a task runs, then an unread failure over an unread success; hidden on /tasks", async () => {
    assert.equal(await tasksEntry(driver), null, "no entry without tasks");
    const gate = join(home, "gate");
    const input = { input_paths: [join(home, "in", "a.txt")] };
    const running = await startTask(driver, { ...input, steps: [{ wait_for: gate }] });
    const done = await startTask(driver, input);
    await ended(driver, done);
    await goTo(driver, "Navigate to Processor page", "processor-page");
    const dot = await tasksEntry(driver);
    assert.deepEqual(dot, { badge: "dot", colour: "rgb(23, 201, 100)" }, "a running task wins over an unread success");
    await screenshot(driver, "frame-badge-running");

    // The bar reads the list when it is mounted: an end shows at the next page.
    writeFileSync(gate, "");
    await ended(driver, running);
    assert.equal((await tasksEntry(driver)).badge, "dot");
    await goTo(driver, "Navigate to Cleaner page", "cleaner-page");
    assert.equal((await tasksEntry(driver)).badge, "ok");

    const failed = await startTask(driver, { ...input, reject: "broken on purpose" });
    await ended(driver, failed);
    await goTo(driver, "Navigate to Tools", "tools-page");
    assert.equal((await tasksEntry(driver)).badge, "error", "an unread failure wins over unread successes");
    await screenshot(driver, "frame-badge-error");

    await goTo(driver, "Navigate to Tasks", "tasks-page");
    assert.deepEqual(await tasksEntry(driver), { badge: "hidden" });
    // Its highlight spans the bar like every other entry's.
    const widths = await driver.execute(`return [...document.querySelectorAll('nav[aria-label="Left Navigation"] button')].map((b) => b.offsetWidth)`);
    assert.equal(new Set(widths).size, 1, JSON.stringify(widths));
    await screenshot(driver, "frame-badge-hidden-on-tasks");

    // Reading the failure leaves the unread successes.
    await driver.click(`[data-task-id=${q(failed)}] [aria-label="Show Task Result"]`);
    await waitFor("the failure to be read", () => driver.execute(`return window.fileTaskManager.tasks[arguments[0]].status.result_read`, [failed]));
    // The dialog draws itself again once the reading is counted: close it until it has gone.
    await waitFor("the dialog to close", async () => {
      if (!(await exists(driver, '[aria-label="Task Result Modal"]'))) return true;
      await driver.click('[aria-label="Task Result Modal"] [aria-label="Close"]').catch(() => null);
      await sleep(200);
      return false;
    });
    await goTo(driver, "Navigate to Settings", "settings-page");
    assert.equal((await tasksEntry(driver)).badge, "ok");
    await screenshot(driver, "frame-badge-ok");
  });

  it("shows the error page in the frame when a route throws, and leaves it at the next navigation", async () => {
    // The tool catalogue cannot be read: the Tools screen fails while it renders.
    await driver.execute(`window.__tools = window.app.tools;
      Object.defineProperty(window.app, "tools", { configurable: true, enumerable: true, get() { throw new Error("catalogue unreadable"); } });
      return null`);
    try {
      await goTo(driver, "Navigate to Tools", "page-error");
      const page = await driver.execute(`return {
        text: document.querySelector('[aria-label="Main Layout"] main [data-testid="page-error"]')?.textContent ?? null,
        nav: [...document.querySelectorAll('nav[aria-label="Left Navigation"] button')].length,
        workers: !!document.getElementById("function-worker-container"),
      }`);
      assert.deepEqual(page, { text: "Page error", nav: 6, workers: false });
      await screenshot(driver, "frame-page-error");
    } finally {
      await driver.execute(`delete window.app.tools; window.app.tools = window.__tools; return null`);
    }
    await goTo(driver, "Navigate to Viewer page", "viewer-page");
    assert.equal(await exists(driver, '[data-testid="page-error"]'), false);
    assert.equal(await driver.execute(`const c = document.getElementById("function-worker-container"); return !!c && c.children.length === 0`), true);
  });

  it("shows the notice of a downloaded version; install opens the installer and closes it", async () => {
    const installer = join(home, "downloads", "Merrowvane_0.9.0_amd64.deb");
    mkdirSync(join(home, "downloads"));
    writeFileSync(installer, "package");
    const shown = await showNotice(driver, installer);
    assert.deepEqual(shown, { shown: true, texts: ["New version downloaded", "Merrowvane v0.9.0", "Install now"], inWindow: true, settled: true });
    await screenshot(driver, "frame-notice");
    assert.equal(existsSync(opened), false);
    await driver.click("#app-popover button:not([aria-label])");
    await waitFor("the installer to open", () => existsSync(opened) && readFileSync(opened, "utf8") === `${installer}\n`);
    await waitFor("the notice to close", async () => (await notice(driver)) === null);
    assert.deepEqual(await toastTexts(driver), []);
  });

  it("shows a failure to open the installer as a toast with its text, and closes the notice", async () => {
    const gone = join(home, "downloads", "gone.deb");
    await showNotice(driver, gone);
    await driver.click("#app-popover button:not([aria-label])");
    const message = `Cannot open \`${gone}\`: No such file or directory (os error 2)`;
    await waitFor("the toast", async () => (await toastTexts(driver)).includes(message));
    await waitFor("the notice to close", async () => (await notice(driver)) === null);
    await screenshot(driver, "frame-notice-failure", { settle: 100 });
    assert.equal(readFileSync(opened, "utf8").split("\n").filter(Boolean).length, 1, "the opener ran only for the first installer");
  });

  it("closes the notice with its cross, keeping the installer path", async () => {
    const installer = join(home, "downloads", "Merrowvane_0.9.0_amd64.deb");
    await showNotice(driver, installer);
    await driver.click('#app-popover button[aria-label="Close"]');
    await waitFor("the notice to close", async () => (await notice(driver)) === null);
    assert.equal(await driver.execute("return window.app.version.installerPath"), installer);
    await sleep(300);
    assert.equal(readFileSync(opened, "utf8"), `${installer}\n`, "closing opens nothing");
  });

  it("updateUiConfigItems merges into the settings, redraws the screens and writes the items through", async () => {
    await goTo(driver, "Navigate to Settings", "settings-page");
    const autoUpdate = () => driver.execute(`return document.querySelector('[aria-label="Auto Update Row"] .setting-row-action input').checked`);
    assert.equal(await autoUpdate(), true);
    await withShared(driver, `props.updateUiConfigItems({ switchAutoUpdate: false, probe: "written" }); return null`);
    const expected = { ...storedUi, switchAutoUpdate: false, probe: "written" };
    assert.deepEqual(await driver.execute("return window.app.config.ui"), expected);
    await waitFor("the switch to redraw off", async () => (await autoUpdate()) === false);
    await waitFor("the settings file", () => readSettings(environment.dataDir, "ui")?.probe === "written");
    assert.deepEqual(readSettings(environment.dataDir, "ui"), expected);
  });

  it("updateVaneConfigItems merges into the stars, redraws the Processor's bar and writes the items through", async () => {
    await goTo(driver, "Navigate to Processor page", "processor-page");
    await driver.execute(`window.fileProcessor.pathMethods.append([arguments[0]]); return null`, [join(home, "in", "a.txt")]);
    const bar = () =>
      driver.execute(`const b = document.querySelector('[aria-label="BarVanes"]');
        return b ? [...b.querySelectorAll("[data-function-name]")].map((e) => e.dataset.functionName) : null;`);
    const before = await waitFor("the bar", bar);
    assert.ok(before.includes("file.proc_txt_echo"), JSON.stringify(before));
    assert.ok(!before.includes("file.tasks_scripted"), "unstarred in the stored settings");
    await withShared(driver, `props.updateVaneConfigItems({ "file.proc_txt_echo": { star: false } }); return null`);
    const expected = { ...storedVanes, "file.proc_txt_echo": { star: false } };
    assert.deepEqual(await driver.execute("return window.app.config.vanes"), expected);
    await waitFor("the bar without the unstarred function", async () => {
      const names = await bar();
      return names && !names.includes("file.proc_txt_echo");
    });
    await waitFor("the settings file", () => readSettings(environment.dataDir, "file_function")?.["file.proc_txt_echo"] !== undefined);
    assert.deepEqual(readSettings(environment.dataDir, "file_function"), expected);
  });
});
