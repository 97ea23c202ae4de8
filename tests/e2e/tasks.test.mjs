// The Tasks screen in the real window: tasks started with the page's own
// runner (fixture functions tasks_* of tests/fixtures/ui-packs), with the
// callbacks the Processor passes, followed from running to their results.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { cpSync, existsSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { makeCountTree } from "../fixtures/count-tree/make_tree.mjs";
import { ALBUM, makeAlbum, photoName, photoText } from "../fixtures/long-lists/make_album.mjs";
import { expectedCountTables, readCountTables } from "./lib/count-view.mjs";
import { pickWithDialog, typeInto } from "./lib/page.mjs";
import { Driver, FIXTURES, installPack, makeEnvironment, ORIGIN, screenshot, sleep, waitFor } from "./lib/webdriver.mjs";

const RUNNER = "/assets/function-task-taker.js";
const q = (selector) => JSON.stringify(selector);
const exists = (driver, selector) => driver.execute(`return !!document.querySelector(${q(selector)})`);

/**
 * Starts a file task of a fixture function and answers its id once the runner
 * has started it. The callbacks do what the Processor does: `running` and
 * `progress` go through the row's update methods when a row installed them.
 */
async function startTask(driver, folder, params, change = {}) {
  const answer = await driver.executeAsync(
    `const [folder, params, change] = args;
    const runner = await import(${q(RUNNER)});
    const text = await window.__MERROWVANE__.invoke("action_call", { action: "path.parse_for_task", params: JSON.stringify({ input_paths: params.input_paths }) });
    const found = JSON.parse(text).content.file_functions.items?.["file." + folder];
    if (!found) throw "no function file." + folder + " in the catalogue";
    const definition = { ...found, ...change };
    const status = (task, fields) => task.update_task_status ? task.update_task_status(fields) : Object.assign(task.status, fields);
    let id = null;
    await runner.start_task({
      task_type: "file", the_function: definition, action_name: "main", action_params: params,
      on_task_started: (task) => { id = task.task_id; status(task, { running: true }); },
      on_task_progress: ({ task, value, message }) =>
        task.update_task_progress ? task.update_task_progress({ value, message }) : (task.progress = { value, message }),
      on_task_error: (task) => status(task, { running: false }),
      on_task_done: (task) => status(task, { running: false }),
    });
    return id;`,
    [folder, params, change],
  );
  assert.equal(answer.ok, true, JSON.stringify(answer));
  return answer.value;
}

/** Waits until a task has ended and its "~" forms have arrived. */
function ended(driver, id, timeout = 20000) {
  return waitFor(`task ${id} to end`, () =>
    driver.execute(`const t = window.fileTaskManager.tasks[${q(id)}];
      return !!t && !t.status.running && !!t.result.displayStatus
        && (t.result.path_results || []).every((r) => !r.src_path || r.rel_src_path !== undefined);`),
    { timeout },
  );
}

/** What the row of a task shows. */
function row(driver, id) {
  return driver.execute(`const r = document.querySelector('[data-task-id=${q(id)}]');
    if (!r) return null;
    const ring = r.querySelector('[aria-label="Task Progress"]');
    const error = r.querySelector("[data-error-message]");
    return {
      running: r.dataset.running === "true",
      ring: ring ? { now: ring.getAttribute("aria-valuenow"), max: ring.getAttribute("aria-valuemax") } : null,
      message: r.querySelector("[data-progress-message]")?.textContent ?? null,
      error: error?.textContent ?? null,
      errorColour: error ? getComputedStyle(error).color : null,
      written: r.querySelector('[aria-label="reveal-first-output"]')?.textContent ?? null,
      unread: !!r.querySelector("[data-unread-dot]"),
      icon: r.querySelector("[data-result-icon]")?.dataset.resultIcon ?? null,
    };`);
}

/** The rows of the Tasks screen, top to bottom. */
const rowIds = (driver) => driver.execute(`return [...document.querySelectorAll("[data-task-id]")].map((r) => r.dataset.taskId)`);

/** What the open result dialog shows. */
function dialog(driver) {
  return driver.execute(`const d = document.querySelector('[aria-label="Task Result Modal"]');
    if (!d) return null;
    const table = d.querySelector('[aria-label="File Details"]');
    return {
      doneIcon: !!d.querySelector("#done-icon"),
      doneAnimated: d.querySelector("#done-icon")?.classList.contains("animate__bounceIn") ?? false,
      tabs: [...d.querySelectorAll('[aria-label="Task result tabs"] [role="tab"]')].map((t) => [t.dataset.key, t.textContent, t.getAttribute("aria-selected")]),
      error: d.querySelector("[data-task-error]")?.textContent ?? null,
      errorArea: d.querySelector('[data-task-error] textarea')?.value ?? null,
      counters: Object.fromEntries([...d.querySelectorAll("[data-counter]")].map((c) => [c.dataset.counter, c.textContent])),
      outputs: d.querySelector('[data-tab-panel="outputs"]')?.textContent ?? null,
      rows: table ? [...table.querySelectorAll("tbody tr")].map((tr) => {
        const cells = [...tr.querySelectorAll("td")];
        return {
          cells: cells.map((td) => td.textContent),
          status: cells[1]?.querySelector("[data-status-cell]")?.dataset.statusCell ?? null,
          reveal: cells[3] ? cells[3].querySelectorAll('[aria-label="reveal-target"]').length : 0,
          error: tr.dataset.error === "true",
          colour: getComputedStyle(tr).color,
        };
      }) : null,
    };`);
}

async function goTo(driver, label, marker) {
  await driver.click(`button[aria-label="${label}"]`);
  await waitFor(`the page ${marker}`, () => exists(driver, `[data-testid="${marker}"]`));
}

/** Draws the Tasks screen anew, through another screen, as a user does. */
async function showTasks(driver) {
  await goTo(driver, "Navigate to Tools", "tools-page");
  await goTo(driver, "Navigate to Tasks", "tasks-page");
}

const readTimes = (driver, id) => driver.execute(`return window.fileTaskManager.tasks[${q(id)}].status.result_read_times`);

/** Opens a task's result and answers what the dialog shows once this showing is counted. */
async function openResult(driver, id) {
  const before = await readTimes(driver, id);
  await driver.click(`[data-task-id=${q(id)}] [aria-label="Show Task Result"]`);
  await waitFor("the showing to count", async () => (await readTimes(driver, id)) === before + 1);
  // The dialog is drawn again after the count.
  await sleep(150);
  return waitFor("the result dialog", () => dialog(driver));
}

async function closeResult(driver) {
  await driver.click('[aria-label="Task Result Modal"] [aria-label="Close"]');
  await waitFor("the dialog to close", async () => !(await exists(driver, '[aria-label="Task Result Modal"]')));
}

const ERROR_COLOUR = "rgb(206, 1, 1)";

describe("the Tasks screen", () => {
  let environment;
  let driver;
  let home;
  const ids = {};

  before(async () => {
    environment = makeEnvironment({ LANG: "en_US.UTF-8" });
    home = environment.root;
    environment.env.HOME = home;
    installPack(environment.dataDir, "functions", join(FIXTURES, "ui-packs", "functions"));
    mkdirSync(join(home, "in"), { recursive: true });
    for (const name of ["a.txt", "b.txt", "c.txt", "d.txt"]) writeFileSync(join(home, "in", name), name);
    makeCountTree(join(home, "count"));

    driver = await Driver.start(environment.env);
    await driver.newSession();
    await waitFor("the start page", () => exists(driver, '[data-testid="viewer-page"]'));
    await waitFor("the translation", () => driver.execute("return !!window.app.translation && !!window.app.translation.raw"));
  });

  after(async () => {
    await driver?.stop();
    if (environment) rmSync(environment.root, { recursive: true, force: true });
  });

  it("shows only the description and the end rule without tasks", async () => {
    // No task exists yet: a fresh load of the route loses nothing.
    await driver.navigate(`${ORIGIN}/tasks`);
    await waitFor("the Tasks screen", () => exists(driver, '[data-testid="tasks-page"]'));
    await waitFor("the translation", () => driver.execute("return !!window.app.translation && !!window.app.translation.raw"));
    const page = await driver.execute(`const s = document.querySelector('[data-testid="tasks-page"]');
      return { description: s.querySelector("[data-tasks-description]").textContent, rows: s.querySelectorAll("[data-task-id]").length,
        rule: !!s.querySelector(".bottom-base-line"), dialog: !!document.querySelector('[aria-label="Task Result Modal"]') }`);
    assert.deepEqual(page, { description: "Tasks run since the window opened, newest first", rows: 0, rule: true, dialog: false });
    // The function catalogue is loaded a second after the start.
    await waitFor("the fixture functions", async () => {
      const answer = await driver.invoke("action_call", { action: "path.parse_for_task", params: JSON.stringify({ input_paths: [home] }) });
      return answer.ok && JSON.parse(answer.value).content.file_functions.names?.includes("file.tasks_scripted");
    });
  });

  it("follows a running task: a spinning ring, then 40 of 100 with its message", async () => {
    const gate1 = join(home, "gate-1");
    const gate2 = join(home, "gate-2");
    const inputs = [join(home, "in", "a.txt"), join(home, "in", "b.txt")];
    ids.running = await startTask(driver, "tasks_scripted", {
      input_paths: inputs,
      steps: [{ wait_for: gate1 }, { progress: 40, message: "halfway" }, { wait_for: gate2 }],
      result: { path_results: inputs.map((p) => ({ status: "ok", src_path: p, dest_paths: [`${p}.out`], output: null, message: "" })) },
    });
    ids.ok = await startTask(driver, "tasks_scripted", {
      input_paths: inputs,
      result: {
        output: { note: "an output of another function" },
        path_results: [
          { status: "ok", src_path: inputs[0], dest_paths: [join(home, "out", "a-1.txt"), join(home, "out", "a-2.txt")], output: null, message: "Path does not exist" },
          { status: "OK", src_path: inputs[1], dest_paths: [join(home, "out", "b.txt")], output: null, message: "" },
          { status: "ignored", src_path: join(home, "in", "c.txt"), dest_paths: [], output: null, message: "skipped" },
        ],
      },
    });
    ids.failed = await startTask(driver, "tasks_scripted", {
      input_paths: inputs,
      result: {
        path_results: [
          { status: "error", src_path: inputs[0], dest_paths: [], output: null, message: "first failure" },
          { status: "error", src_path: inputs[1], dest_paths: [], output: null, message: "Permission denied" },
        ],
      },
    });
    await ended(driver, ids.ok);
    await ended(driver, ids.failed);
    await showTasks(driver);
    // Newest first.
    assert.deepEqual(await rowIds(driver), [ids.failed, ids.ok, ids.running]);

    const spinning = await row(driver, ids.running);
    assert.deepEqual(spinning.ring, { now: null, max: "100" }, JSON.stringify(spinning));
    assert.equal(spinning.message, null);
    assert.equal(spinning.unread, false);
    assert.equal(spinning.icon, null);

    writeFileSync(gate1, "");
    const reported = await waitFor("the report of 40", async () => {
      const r = await row(driver, ids.running);
      return r.ring?.now === "40" ? r : null;
    });
    assert.equal(reported.ring.max, "100");
    assert.equal(reported.message, "halfway");
    await screenshot(driver, "tasks-list");

    writeFileSync(gate2, "");
    const done = await waitFor("the running task to end", async () => {
      const r = await row(driver, ids.running);
      return r.running ? null : r;
    });
    assert.equal(done.ring, null);
    assert.equal(done.icon, "ok");
    assert.equal(done.unread, true);
    // Its first written path shows once its "~" form is known.
    await waitFor("the first written path", async () => (await row(driver, ids.running)).written === "~/in/a.txt.out");
  });

  it("draws an ended task's row: unread dot, icon, error message in red, first written path", async () => {
    const ok = await row(driver, ids.ok);
    assert.deepEqual(
      { error: ok.error, written: ok.written, unread: ok.unread, icon: ok.icon },
      { error: null, written: "~/out/a-1.txt", unread: true, icon: "ok" },
    );
    const failed = await row(driver, ids.failed);
    assert.deepEqual(
      { error: failed.error, colour: failed.errorColour, written: failed.written, icon: failed.icon },
      { error: "Permission denied", colour: ERROR_COLOUR, written: null, icon: "error" },
    );
  });

  it("opens a result with its tabs, counters and details; the check icon and the dot only go once", async () => {
    let shown = await openResult(driver, ids.ok);
    assert.equal(shown.doneIcon, true);
    assert.equal(shown.doneAnimated, true);
    // Another function's output: the Outputs tab is there, and empty; it is selected first.
    assert.deepEqual(shown.tabs, [
      ["outputs", "Outputs", "true"],
      ["details", "Details", "false"],
    ]);
    assert.equal(shown.outputs, "");
    assert.equal(shown.error, null);
    await screenshot(driver, "task-result-outputs", { settle: 1500 });

    await driver.click('[aria-label="Task result tabs"] [data-key="details"]');
    shown = await waitFor("the details", async () => {
      const now = await dialog(driver);
      return now.rows ? now : null;
    });
    // "OK" in capitals is drawn as ok but not counted as ok.
    assert.deepEqual(shown.counters, { path: "3", ok: "1", ignored: "1" });
    assert.deepEqual(
      shown.rows.map((r) => [r.cells[0], r.status, r.cells[2], r.cells[3], r.reveal, r.cells[4], r.error]),
      [
        ["1", "ok", "~/in/a.txt", "~/out/a-1.txt~/out/a-2.txt", 2, "Path does not exist", false],
        ["2", "ok", "~/in/b.txt", "~/out/b.txt", 1, "", false],
        ["3", "ignored", "~/in/c.txt", "", 0, "skipped", false],
      ],
    );
    await screenshot(driver, "task-result-details");

    // Revealing a written path that does not exist asks the back end and has no effect.
    await driver.click('[aria-label="Task Result Modal"] [aria-label="reveal-target"]');
    await closeResult(driver);
    assert.equal((await row(driver, ids.ok)).unread, false);
    assert.deepEqual(await driver.execute(`return window.fileTaskManager.tasks[${q(ids.ok)}].status`), {
      running: false,
      result_read_times: 1,
      result_read: true,
    });

    shown = await openResult(driver, ids.ok);
    assert.equal(shown.doneIcon, false, "only the first showing");
    await closeResult(driver);
    assert.equal(await driver.execute(`return window.fileTaskManager.tasks[${q(ids.ok)}].status.result_read_times`), 2);
  });

  it("shows a failed task's path results in tabs, error rows in the error colour, and no error block", async () => {
    const shown = await openResult(driver, ids.failed);
    assert.equal(shown.doneIcon, false);
    assert.deepEqual(shown.tabs.map((t) => t[0]), ["details"]);
    assert.equal(shown.error, null);
    assert.deepEqual(shown.counters, { path: "2", error: "2" });
    assert.deepEqual(shown.rows.map((r) => [r.status, r.error, r.colour]), [
      ["failed", true, ERROR_COLOUR],
      ["failed", true, ERROR_COLOUR],
    ]);
    await closeResult(driver);
  });

  it("marks the ok rows of a dry run with a tick and keeps the other icons", async () => {
    const inputs = ["a.txt", "b.txt", "c.txt"].map((n) => join(home, "in", n));
    const id = await startTask(driver, "tasks_scripted", {
      input_paths: inputs,
      result: {
        dry_run: true,
        path_results: [
          { status: "ok", src_path: inputs[0], dest_paths: [], output: null, message: "" },
          { status: "error", src_path: inputs[1], dest_paths: [], output: null, message: "would fail" },
          { status: "ignored", src_path: inputs[2], dest_paths: [], output: null, message: "" },
        ],
      },
    });
    await ended(driver, id);
    await showTasks(driver);
    const shown = await openResult(driver, id);
    assert.deepEqual(shown.rows.map((r) => [r.status, r.cells[1]]), [
      ["tick", "✓"],
      ["failed", ""],
      ["ignored", ""],
    ]);
    await closeResult(driver);
  });

  it("shows a failure without path results as an error block, a long message in a text area", async () => {
    const id = await startTask(driver, "tasks_scripted", { input_paths: [join(home, "in")], reject: "could not start\nsecond line\nthird line" });
    await ended(driver, id);
    await showTasks(driver);
    assert.equal((await row(driver, id)).icon, "error");
    const shown = await openResult(driver, id);
    assert.deepEqual(shown.tabs, []);
    assert.equal(shown.doneIcon, false);
    assert.equal(shown.errorArea, "main failed: Error: could not start\nsecond line\nthird line");
    assert.match(shown.error, /^The task failed:/);
    await screenshot(driver, "task-result-error");
    await closeResult(driver);
  });

  it("shows the count of a folder as three tables, a file without an extension on a row of its own", async () => {
    const folder = join(home, "count");
    const id = await startTask(driver, "tasks_count", { input_paths: [folder] }, { name: "file.count.files" });
    await ended(driver, id);
    await showTasks(driver);
    await openResult(driver, id);
    const tables = await waitFor("the count tables", () => readCountTables(driver, '[aria-label="Task Result Modal"]'));
    assert.deepEqual(tables, expectedCountTables("~/count"));
    await screenshot(driver, "task-result-counts");
    await closeResult(driver);
  });
});

// ---------------------------------------------------------------------------
// Long results, run through the Processor as a user runs them: the shipped
// functions over a generated album of thousands of photos under long Cyrillic
// folder names, and one fixture function that ends when a path appears.

const SHIPPED_FUNCTIONS = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "resources", "functions");
const PHOTOS = 2500;
/** Rows a table may hold in the page at once: those in view and a few around them, far fewer than the result's. */
const FEW_ROWS = 80;
const MODAL = '[aria-label="Task Result Modal"]';

const sha256 = (text) => createHash("sha256").update(text).digest("hex");
const shownPath = (n) => `~/${ALBUM}/${photoName(n)}`;

/** The rows of a table of the result dialog now in the page, with where they are. */
function tableRows(driver, label) {
  return driver.execute(
    `const [label] = arguments;
    const table = document.querySelector('[aria-label="Task Result Modal"] [aria-label="' + label + '"]');
    if (!table) return null;
    return [...table.querySelectorAll("tbody tr")].map((tr) => {
      const box = tr.getBoundingClientRect();
      return {
        position: Number(tr.getAttribute("aria-rowindex")) - 1,
        cells: [...tr.querySelectorAll("td")].map((td) => td.textContent),
        sources: tr.querySelectorAll('[aria-label="reveal-source"]').length,
        reveals: tr.querySelectorAll('[aria-label="reveal-target"]').length,
        inView: box.bottom > 0 && box.top < window.innerHeight,
      };
    });`,
    [label],
  );
}

/**
 * Scrolls the area that scrolls `label`'s table so that the point at
 * `fraction` of the table's height is in the middle of the view (1: the
 * table's end at the bottom of the view, again until it stays put as the rows
 * are measured), and answers the table's rows then in view.
 */
async function scrollTable(driver, label, fraction) {
  const scroll = () =>
    driver.execute(
      `const [label, fraction] = arguments;
      const table = document.querySelector('[aria-label="Task Result Modal"] [aria-label="' + label + '"]');
      let area = table.parentElement;
      while (area && !/(auto|scroll)/.test(getComputedStyle(area).overflowY)) area = area.parentElement;
      const box = table.getBoundingClientRect();
      const top = box.top - area.getBoundingClientRect().top + area.scrollTop;
      const target = fraction === 1 ? top + box.height - area.clientHeight : top + fraction * box.height - area.clientHeight / 2;
      const before = area.scrollTop;
      area.scrollTop = target;
      return Math.abs(area.scrollTop - before);`,
      [label, fraction],
    );
  let moved = await scroll();
  for (let i = 0; moved > 1 && i < 20; i++) {
    await sleep(100);
    moved = await scroll();
  }
  await sleep(200);
  return (await tableRows(driver, label)).filter((r) => r.inView);
}

/** What a user sees of the dialog's frame: its title, its close button, its left edge against the navigation. */
function dialogFrame(driver) {
  return driver.execute(`const d = document.querySelector('[aria-label="Task Result Modal"]');
    const seen = (e) => { const r = e?.getBoundingClientRect(); return !!r && r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight; };
    const header = d.querySelector("header");
    return {
      title: header?.firstElementChild?.textContent ?? null,
      titleInView: seen(header),
      closeInView: seen(d.querySelector('[aria-label="Close"]')),
      left: d.getBoundingClientRect().left,
      navigation: document.querySelector('[aria-label="Left Navigation"]').getBoundingClientRect().right,
    };`);
}

/** The words of the paths in view that a line break cuts in two. */
function cutWords(driver) {
  return driver.execute(`const cut = [];
    for (const cell of document.querySelectorAll('[aria-label="Task Result Modal"] [aria-label="File Details"] tbody td')) {
      const box = cell.getBoundingClientRect();
      if (box.bottom < 0 || box.top > window.innerHeight) continue;
      const nodes = [];
      const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
      while (walker.nextNode()) nodes.push(walker.currentNode);
      const text = nodes.map((n) => n.data).join("");
      if (!text.includes("/")) continue;
      const at = (offset) => {
        for (const n of nodes) { if (offset <= n.data.length) return [n, offset]; offset -= n.data.length; }
        return [nodes[nodes.length - 1], nodes[nodes.length - 1].data.length];
      };
      for (const m of text.matchAll(/[^\\s/-]+/g)) {
        const range = document.createRange();
        range.setStart(...at(m.index));
        range.setEnd(...at(m.index + m[0].length));
        const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
        if (lines.size > 1) cut.push(m[0]);
      }
    }
    return cut;`);
}

/** How the tab bar of the open dialog is drawn: its tabs, and whether it or its selected tab is filled like a button. */
function tabBar(driver) {
  return driver.execute(`const list = document.querySelector('[aria-label="Task result tabs"]');
    if (!list) return null;
    const filled = (e) => !!e && !/^rgba\\(0, 0, 0, 0\\)$|^transparent$/.test(getComputedStyle(e).backgroundColor);
    const tabs = [...list.querySelectorAll('[role="tab"]')];
    return {
      tabs: tabs.map((t) => [t.dataset.key, t.getAttribute("aria-selected")]),
      filled: filled(list) || filled(tabs.find((t) => t.getAttribute("aria-selected") === "true")),
    };`);
}

const elementsInPage = (driver) => driver.execute("return document.getElementsByTagName('*').length");

/**
 * Presses the element matching `selector` in the page and answers the
 * milliseconds until `done` (an expression) holds, checked at every frame.
 */
async function timedPress(driver, selector, done) {
  const answer = await driver.executeAsync(
    `const [selector] = args;
    const started = performance.now();
    document.querySelector(selector).click();
    while (!(${done})) {
      if (performance.now() - started > 60000) throw "not done after a minute: " + ${q(done)};
      await new Promise((resolve) => requestAnimationFrame(resolve));
    }
    return Math.round(performance.now() - started);`,
    [selector],
  );
  assert.equal(answer.ok, true, JSON.stringify(answer));
  return answer.value;
}

/** The id of the newest task of a function. */
const newestTask = (driver, name) =>
  waitFor(`a task of ${name}`, () =>
    driver.execute(`const ids = Object.keys(window.fileTaskManager.tasks).filter((id) => window.fileTaskManager.tasks[id].function_name === ${q(name)});
      return ids[ids.length - 1] ?? null;`),
  );

describe("long results through the window", () => {
  let environment;
  let driver;
  let home;
  let photos;
  const ids = {};
  const gate = () => join(home, "gate");

  async function openProcessor() {
    await driver.execute(`document.querySelector('button[aria-label="Navigate to Processor page"]').click(); return null`);
    await waitFor("the processor page", () => exists(driver, '[data-testid="processor-page"]'));
  }

  /** Runs a function from the starred bar with its form as proposed, after `fill` has typed into it; answers the task's id. */
  async function runFromBar(name, fill = async () => {}) {
    const before = await driver.execute(`return Object.keys(window.fileTaskManager.tasks).length`);
    await waitFor(`${name} in the bar`, () => exists(driver, `[aria-label="BarVanes"] [data-function-name="${name}"]`));
    await driver.click(`[aria-label="BarVanes"] [data-function-name="${name}"]`);
    await waitFor("the function form", () => exists(driver, "#file_function-form"));
    await fill();
    await driver.click('#file_function-form button[type="submit"]');
    await waitFor("the tasks screen", async () => (await driver.url()) === `${ORIGIN}/tasks`);
    await waitFor("the new task", async () => (await driver.execute(`return Object.keys(window.fileTaskManager.tasks).length`)) > before);
    return newestTask(driver, name);
  }

  const typeGate = () => typeInto(driver, "#arg-gate", gate());

  /** Waits until the dialog shows the task `id`, opened by the end of its run, and answers its frame. */
  async function dialogOf(id, title) {
    await ended(driver, id, 60000);
    await waitFor(`the result of ${title}`, async () => (await exists(driver, MODAL)) && (await dialogFrame(driver)).title === title);
    await waitFor("the showing to count", () => driver.execute(`return window.fileTaskManager.tasks[${q(id)}].status.result_read_times === 1`));
    await sleep(300);
    return dialogFrame(driver);
  }

  before(async () => {
    environment = makeEnvironment({ LANG: "en_US.UTF-8" });
    home = environment.root;
    environment.env.HOME = home;
    // The functions that ship, and one more that ends when told to.
    const pack = installPack(environment.dataDir, "functions", SHIPPED_FUNCTIONS);
    cpSync(join(FIXTURES, "long-lists", "tasks_gated"), join(pack, "files", "tasks_gated"), { recursive: true });
    photos = makeAlbum(home, PHOTOS);

    driver = await Driver.start(environment.env);
    await driver.newSession();
    // The size of the pictures from the start, so that no row is laid out anew as one is taken.
    await driver.request("POST", driver.s("/window/rect"), { x: 0, y: 0, width: 1280, height: 800 });
    await waitFor("the start page", () => exists(driver, '[data-testid="viewer-page"]'));
    await waitFor("the translation", () => driver.execute("return !!window.app.translation && !!window.app.translation.raw"));
    await waitFor("the function catalogue", async () => {
      const answer = await driver.invoke("action_call", { action: "path.parse_for_task", params: JSON.stringify({ input_paths: [photos[0]] }) });
      return answer.ok && JSON.parse(answer.value).content.file_functions.names?.includes("file.tasks_gated");
    });
    await openProcessor();
    await pickWithDialog(driver, "#file-landing", photos);
    await waitFor("the whole selection", () => driver.execute(`return window.fileProcessor.paths.parsed?.paths?.length === ${PHOTOS}`));
  });

  after(async () => {
    await driver?.stop();
    if (environment) rmSync(environment.root, { recursive: true, force: true });
  });

  it("counts thousands of photos: the result opens beside the navigation, and every row of its tables is reached by scrolling", async () => {
    ids.count = await runFromBar("file.count.files");
    let frame = await dialogOf(ids.count, "Count files");
    assert.ok(frame.left >= frame.navigation, `the dialog (left ${frame.left}) covers the navigation (right ${frame.navigation})`);
    assert.deepEqual(await tabBar(driver), { tabs: [["outputs", "true"], ["details", "false"]], filled: true });

    // The Outputs tab: totals, file types, and the Paths table to its last row.
    let bytes = 0;
    for (let n = 1; n <= PHOTOS; n++) bytes += Buffer.byteLength(photoText(n));
    const totals = (await tableRows(driver, "Count Files - Total")).map((r) => r.cells[1]);
    assert.deepEqual(totals.slice(0, 3), ["0", String(PHOTOS), "1"]);
    assert.match(totals[3], new RegExp(` \\(${bytes} bytes\\)$`));
    assert.deepEqual((await tableRows(driver, "Count Files File Types")).map((r) => r.cells.slice(0, 2)), [["jpg", String(PHOTOS)]]);
    assert.ok((await tableRows(driver, "Count Files - Paths")).length <= FEW_ROWS, "the Paths rows in the page");
    await screenshot(driver, "task-result-counts-long");
    const pathsEnd = await scrollTable(driver, "Count Files - Paths", 1);
    assert.deepEqual(
      pathsEnd.filter((r) => r.position === PHOTOS).map((r) => r.cells),
      [[shownPath(PHOTOS), "0", "1", `${Buffer.byteLength(photoText(PHOTOS))} B`]],
    );
    for (const r of pathsEnd) assert.equal(r.cells[0], shownPath(r.position));
    assert.ok((await tableRows(driver, "Count Files - Paths")).length <= FEW_ROWS, "the Paths rows in the page at the end");

    // The Details tab: one row per photo, at its start, middle and end.
    const detailsRows = `document.querySelectorAll('${MODAL} [aria-label="File Details"] tbody tr').length > 0`;
    const switchMs = await timedPress(driver, '[aria-label="Task result tabs"] [data-key="details"]', detailsRows);
    assert.deepEqual((await dialog(driver)).counters, { path: String(PHOTOS), ok: String(PHOTOS) });
    const expectRows = (rows, where) => {
      assert.ok(rows.length > 3, `rows in view ${where}: ${rows.length}`);
      for (const r of rows) {
        assert.deepEqual(
          [r.cells[0], r.cells[2], r.cells[3], r.cells[4], r.sources, r.reveals],
          [String(r.position), shownPath(r.position), "", "1 file, 0 folders", 1, 0],
          `row ${r.position} ${where}`,
        );
      }
    };
    const start = (await tableRows(driver, "File Details")).filter((r) => r.inView);
    assert.equal(start[0].position, 1);
    expectRows(start, "at the start");
    assert.deepEqual(await cutWords(driver), []);

    const middle = await scrollTable(driver, "File Details", 0.5);
    assert.ok(middle.some((r) => Math.abs(r.position - PHOTOS / 2) < 50), JSON.stringify(middle.map((r) => r.position)));
    expectRows(middle, "in the middle");
    assert.deepEqual(await cutWords(driver), []);
    await screenshot(driver, "task-result-long-cyrillic-paths");

    const end = await scrollTable(driver, "File Details", 1);
    assert.equal(end[end.length - 1].position, PHOTOS);
    expectRows(end, "at the end");
    assert.ok((await tableRows(driver, "File Details")).length <= FEW_ROWS, "the Details rows in the page at the end");
    frame = await dialogFrame(driver);
    assert.deepEqual([frame.title, frame.titleInView, frame.closeInView], ["Count files", true, true]);
    await screenshot(driver, "task-result-last-row");

    // Closing gives the page back its elements; opening again is quick, adds few, and starts on the first tab.
    await closeResult(driver);
    const closed = await elementsInPage(driver);
    const pathsRows = `document.querySelectorAll('${MODAL} [aria-label="Count Files - Paths"] tbody tr').length > 0`;
    const openMs = await timedPress(driver, `[data-task-id=${q(ids.count)}] [aria-label="Show Task Result"]`, pathsRows);
    const added = (await elementsInPage(driver)) - closed;
    assert.ok(added < 2500, `the open dialog adds ${added} elements`);
    const closeMs = await timedPress(driver, `${MODAL} [aria-label="Close"]`, `!document.querySelector('${MODAL}')`);
    assert.ok(Math.abs((await elementsInPage(driver)) - closed) < 50, "the elements left after closing");
    console.log(`# ${PHOTOS} rows: opened in ${openMs} ms, Details shown in ${switchMs} ms, closed in ${closeMs} ms, ${added} elements while open`);
    // Closing includes the dialog's own fading out.
    for (const [what, ms, limit] of [["opening", openMs, 3000], ["switching tabs", switchMs, 3000], ["closing", closeMs, 5000]]) {
      assert.ok(ms < limit, `${what} took ${ms} ms`);
    }
  });

  it("turns to a task that ends while an older result is open, on the new task's own first tab", async () => {
    await openProcessor();
    ids.gated = await runFromBar("file.tasks_gated", typeGate);
    await driver.click(`[data-task-id=${q(ids.count)}] [aria-label="Show Task Result"]`);
    await waitFor("the count's result", async () => (await dialogFrame(driver)).title === "Count files");
    await driver.click('[aria-label="Task result tabs"] [data-key="details"]');
    await waitFor("its details", async () => (await tabBar(driver)).tabs[1][1] === "true");
    assert.equal(await driver.execute(`return window.fileTaskManager.tasks[${q(ids.gated)}].status.running`), true);

    writeFileSync(gate(), "");
    await dialogOf(ids.gated, "Gated task");
    assert.deepEqual((await tabBar(driver)).tabs, [["outputs", "true"], ["details", "false"]]);
  });

  it("opens the result of a run started after a drop that left the Tasks screen with a result open", async () => {
    assert.equal(await exists(driver, MODAL), true);
    const dropped = await driver.invoke("test:drop", { paths: [photos[0]], x: 600, y: 400 });
    assert.equal(dropped.ok, true, JSON.stringify(dropped));
    await waitFor("the processor page", () => exists(driver, '[data-testid="processor-page"]'));
    assert.equal(await driver.execute("return window.fileProcessor.paths.selected.length"), PHOTOS);

    const id = await runFromBar("file.tasks_gated", typeGate);
    await dialogOf(id, "Gated task");
  });

  it("shows a preview as the names it would give: one tab, no reveal buttons, the row's path shortened in its middle", async () => {
    if (await exists(driver, MODAL)) await closeResult(driver);
    await openProcessor();
    await driver.click('[aria-label="PathToolbar"] > button:nth-of-type(3)');
    await waitFor("the landing", () => exists(driver, "#file-landing"));
    const three = photos.slice(0, 3);
    await pickWithDialog(driver, "#file-landing", three);
    await waitFor("three rows", () => driver.execute(`return window.fileProcessor.paths.parsed?.paths?.length === 3`));
    const id = await runFromBar("file.rename.regex", async () => {
      await typeInto(driver, "#arg-pattern", "IMG_");
      await typeInto(driver, "#arg-replacement", "Фото_");
    });
    await dialogOf(id, "Rename by pattern");
    assert.deepEqual(await tabBar(driver), { tabs: [["details", "true"]], filled: false });
    const renamed = (n) => `~/${ALBUM}/${photoName(n).replace("IMG_", "Фото_")}`;
    assert.deepEqual(
      (await tableRows(driver, "File Details")).map((r) => [r.cells[1], r.cells[2], r.cells[3], r.sources, r.reveals]),
      [1, 2, 3].map((n) => ["✓", shownPath(n), renamed(n), 1, 0]),
    );
    await screenshot(driver, "task-result-preview");
    await closeResult(driver);

    // The row names the first file the preview would write, shortened in its middle, whole on hover; nothing to click.
    const written = await driver.execute(`const r = document.querySelector('[data-task-id=${q(id)}]');
      const e = r.querySelector("[data-preview-output]");
      return { link: !!r.querySelector('[aria-label="reveal-first-output"]'), text: e?.textContent ?? null, title: e?.title ?? null };`);
    assert.equal(written.link, false);
    assert.equal(written.title, renamed(1));
    assert.ok(written.text.length <= 64 && written.text.startsWith("~/") && written.text.endsWith(`/${photoName(1).replace("IMG_", "Фото_")}`), written.text);
    assert.ok(written.text.includes("…"), written.text);
    for (const path of three) assert.equal(existsSync(path), true);
  });
});
