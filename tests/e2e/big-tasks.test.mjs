// Tasks over a folder of many small files in nested subfolders, run through
// the Processor as a user runs them (the folder added with the dialog, the form
// as proposed, Run, the Tasks screen): the page keeps answering during the run,
// the row's ring only moves forward and ends with the task, and the row shows
// its first written path once the task has ended. The small preview runs
// first: the result of the large run opens by itself at its end, and drawing a
// result of that many rows is the result dialog's own matter.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { close, exists, newestRow, openScreen, openWithLibrary, prepareRun, readWatch, run, startWatch } from "./lib/run-function.mjs";
import { ORIGIN, screenshot, waitFor } from "./lib/webdriver.mjs";

const FILES = 1500;
/** A script executed in the page during the run must come back within this (the driver's own time included). */
const PROBE_BOUND_MS = 1500;
/** The page's worst stall while the task runs, from its own 50 ms ticker. */
const STALL_BOUND_MS = 1000;

const q = (value) => JSON.stringify(value);

/** The newest task's record as the runner keeps it. */
const newestRecord = (driver) =>
  driver.execute(`const t = Object.values(window.fileTaskManager.tasks).at(-1);
    return t ? { ended: !!t.result.displayStatus, status: t.result.status, n: (t.result.path_results || []).length,
      ok: (t.result.path_results || []).filter((r) => r.status === "ok").length,
      walk: t.counter.walk } : null;`);

async function closeResultDialog(driver, timeout) {
  await waitFor("the result dialog", () => exists(driver, '[aria-label="Task Result Modal"]'), { timeout });
  await driver.click('[aria-label="Task Result Modal"] [aria-label="Close"]');
  await waitFor("the dialog to close", async () => !(await exists(driver, '[aria-label="Task Result Modal"]')), { timeout });
}

describe("big tasks through the window", () => {
  let opened;
  let environment;
  let driver;
  let library;
  let files;

  before(async () => {
    opened = await openWithLibrary(FILES);
    ({ environment, driver, library, files } = opened);
  });

  after(() => close(opened));

  it("previews a rename and shows the row's first written path in its \"~\" form", async () => {
    const month = join(library, "2019", "01");
    await prepareRun(driver, { folders: [month], name: "file.rename.regex", typed: { "arg-pattern": "IMG_", "arg-replacement": "photo-" } });
    await run(driver);
    await waitFor("the tasks screen", async () => (await driver.url()) === `${ORIGIN}/tasks`);
    await closeResultDialog(driver, 60000);
    const row = await waitFor("the first written path", async () => {
      const r = await newestRow(driver);
      return r && !r.running && r.written ? r : null;
    });
    // The walk goes in the folder's listing order: the row shows the first path result's target.
    const first = await driver.execute("return Object.values(window.fileTaskManager.tasks).at(-1).result.path_results[0]");
    assert.match(first.dest_paths[0], /\/photo-\d{6}\.jpg$/);
    assert.ok(first.dest_paths[0].startsWith(`${environment.root}/`));
    const expected = `~${first.dest_paths[0].slice(environment.root.length)}`;
    assert.equal(row.written, expected);
    await screenshot(driver, "big-tasks-ended");
    // Drawn anew, the row still shows it.
    await openScreen(driver, "Navigate to Tools", "tools-page");
    await openScreen(driver, "Navigate to Tasks", "tasks-page");
    assert.equal((await newestRow(driver)).written, expected);
  });
  it("hashes the folder while the page answers, the ring moving only forward", async () => {
    await prepareRun(driver, { folders: [library], name: "file.hash.files" });
    await startWatch(driver);
    await run(driver);
    await waitFor("the tasks screen", async () => (await driver.url()) === `${ORIGIN}/tasks`);

    const probes = [];
    const stalls = [];
    let row;
    let shot = false;
    for (;;) {
      const sent = Date.now();
      row = await newestRow(driver);
      probes.push(Date.now() - sent);
      if (row && !row.running) break;
      stalls.push((await readWatch(driver, { reset: true })).gap);
      if (!shot && row?.ring !== null && Number(row?.ring) >= 30) {
        shot = true;
        await screenshot(driver, "big-tasks-running", { settle: 0 });
      }
      assert.ok(probes.length < 3000, "the task ends");
    }
    const { ring } = await readWatch(driver);
    assert.ok(Math.max(...probes) < PROBE_BOUND_MS, `the page answered every probe within ${PROBE_BOUND_MS} ms: ${Math.max(...probes)} ms`);
    assert.ok(Math.max(0, ...stalls) < STALL_BOUND_MS, `worst stall during the run ${Math.max(0, ...stalls)} ms`);
    assert.ok(ring.length >= 3, `the ring showed progress: ${ring}`);
    for (let i = 1; i < ring.length; i++) assert.ok(ring[i] >= ring[i - 1], `the ring never moved back: ${ring}`);
    // 100 is shown only once every file is done.
    assert.ok(!ring.slice(0, -1).includes(100), `no 100 before the end: ${ring}`);

    const record = await newestRecord(driver);
    assert.deepEqual([record.ended, record.status, record.n, record.ok], [true, "ok", FILES, FILES]);
    assert.equal(record.walk.path_index, record.walk.path_total);
    const first = files[0];
    const digest = await driver.execute(`return Object.values(window.fileTaskManager.tasks).at(-1).result.path_results.find((r) => r.src_path === ${q(first)}).output.sha256`);
    assert.equal(digest, createHash("sha256").update(readFileSync(first)).digest("hex"));

    // The row shows the end (the result then opens by itself, over it).
    assert.deepEqual([row.running, row.ring, row.icon], [false, null, "ok"]);
  });

});
