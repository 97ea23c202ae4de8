// The Tasks screen in the real window: tasks started with the page's own
// runner (fixture functions tasks_* of tests/fixtures/ui-packs), with the
// callbacks the Processor passes, followed from running to their results.
import assert from "node:assert/strict";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { makeCountTree } from "../fixtures/count-tree/make_tree.mjs";
import { expectedCountTables, readCountTables } from "./lib/count-view.mjs";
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
function ended(driver, id) {
  return waitFor(`task ${id} to end`, () =>
    driver.execute(`const t = window.fileTaskManager.tasks[${q(id)}];
      return !!t && !t.status.running && !!t.result.displayStatus
        && (t.result.path_results || []).every((r) => !r.src_path || r.rel_src_path !== undefined);`),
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
