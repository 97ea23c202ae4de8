// Running a file function through the Processor as a user does: the folder is
// added with the dialog, the function is chosen from the starred bar, the form
// is taken as proposed (or changed by typing) and Run is pressed; the page then
// opens the Tasks screen.
import { rmSync } from "node:fs";
import { join } from "node:path";
import { makeLibrary } from "../../fixtures/library/make_library.mjs";
import { exists, q, typeInto } from "./page.mjs";
import { openScreen } from "./user.mjs";
import { Driver, makeEnvironment, waitFor, writeSettings } from "./webdriver.mjs";

export { exists, openScreen };


/** Waits until the back end offers `name` for `paths` (the catalogue is loaded a second after start). */
export async function waitForFunction(driver, paths, name, timeout = 30000) {
  await waitFor(
    `the function ${name}`,
    async () => {
      const answer = await driver.invoke("action_call", { action: "path.parse_for_task", params: q({ input_paths: paths }) });
      return answer.ok && JSON.parse(answer.value).content.file_functions.names?.includes(name);
    },
    { timeout },
  );
}


/**
 * A window over a fresh home folder that holds ~/Pictures, a library of
 * `count` small files (tests/fixtures/library): answers {environment, driver,
 * library, files}, once the window offers Hash files for the library. `close`
 * closes the window and removes the folder.
 */
export async function openWithLibrary(count) {
  const environment = makeEnvironment({ LANG: "en_US.UTF-8" });
  environment.env.HOME = environment.root;
  const library = join(environment.root, "Pictures");
  const files = makeLibrary(library, count);
  writeSettings(environment.dataDir, "ui", { switchAutoUpdate: false });
  const driver = await Driver.start(environment.env);
  await driver.newSession();
  await driver.request("POST", driver.s("/timeouts"), { script: 300000 });
  await waitFor("the translation", () => driver.execute("return !!window.app.translation && !!window.app.translation.raw"));
  await waitForFunction(driver, [library], "file.hash.files");
  return { environment, driver, library, files };
}

/** Closes a window opened by openWithLibrary (or what of it was opened) and removes its folder. */
export async function close(opened) {
  await opened?.driver?.stop();
  if (opened?.environment) rmSync(opened.environment.root, { recursive: true, force: true });
}

/**
 * Adds `folders` on the Processor with the folder dialog, chooses `name` from
 * the starred bar and fills the form fields of `typed` (field id to text).
 * Answers when the form's Run button is there; `run` presses it.
 */
export async function prepareRun(driver, { folders, name, typed = {} }) {
  await openScreen(driver, "Navigate to Processor page", "processor-page");
  if (!(await exists(driver, "#file-landing"))) {
    await driver.execute("return window.fileProcessor.pathMethods.clear()");
    await waitFor("the landing", () => exists(driver, "#file-landing"));
  }
  const queued = await driver.invoke("test:queue_dialog_answer", { answer: folders });
  if (!queued.ok) throw new Error(`the dialog answer was not queued: ${JSON.stringify(queued)}`);
  await driver.click('button[aria-label="button-folder-add"]');
  const button = `[aria-label="BarVanes"] [data-function-name=${q(name)}]`;
  await waitFor(`${name} in the starred bar`, () => exists(driver, button), { timeout: 30000 });
  await driver.click(button);
  await waitFor("the function form", () => exists(driver, '#file_function-form button[type="submit"]'));
  for (const [field, text] of Object.entries(typed)) await typeInto(driver, `#${field}`, text);
}

/** Presses the form's Run button. */
export function run(driver) {
  return driver.click('#file_function-form button[type="submit"]');
}

/** Gaps between two animation frames longer than this are kept (a frame is about 17 ms). */
export const FRAME_GAP_MS = 50;

/**
 * An in-page ticker every 50 ms that keeps the largest gap between two ticks
 * (the page's worst stall) and the values the newest task row's ring showed,
 * and a watch of the animation frames that keeps every gap between two frames
 * longer than FRAME_GAP_MS, with when it began and ended (`frames`, on the
 * page's clock). Page-clock marks: the press on Run (`runAt`), the row's end
 * (`endAt`), the result dialog in the page (`openAt`), its first table rows
 * (`rowsAt`) and the "~" form of the newest task's last path result (`relAt`).
 */
export function startWatch(driver) {
  return driver.execute(`const w = window.__watch = { gap: 0, worst: 0, last: performance.now(), ring: [], runAt: null, endAt: null, openAt: null, rowsAt: null, relAt: null,
      frames: [], lastFrame: performance.now() };
    // Page-clock times of the press on Run, of the newest row drawing its end, and
    // of the result dialog's first table rows: seen as the page changes, not when
    // someone asks, so a page busy with other drawing does not move them.
    document.addEventListener("click", (e) => {
      if (w.runAt === null && e.target.closest && e.target.closest('#file_function-form button[type="submit"]')) w.runAt = performance.now();
    }, true);
    // Each time is also printed by the program (test:report), so it is known
    // even when the page then stops answering.
    const report = (name, t) =>
      window.__MERROWVANE__.invoke("test:report", { value: { watch: name, ms: t - w.runAt, worst: w.worst } }).catch(() => undefined);
    w.observer = new MutationObserver(() => {
      const row = document.querySelector("[data-task-id]");
      if (w.runAt !== null && w.endAt === null && row && row.dataset.running === "false") report("run", (w.endAt = performance.now()));
      if (w.endAt !== null && w.openAt === null && document.querySelector('[aria-label="Task Result Modal"]')) w.openAt = performance.now();
      if (w.endAt !== null && w.rowsAt === null && document.querySelector('[aria-label="Task Result Modal"] tbody tr')) report("rows", (w.rowsAt = performance.now()));
    });
    // Every frame the page drew: a long gap between two is a pause the user sees.
    const related = () => {
      if (w.endAt === null || w.relAt !== null) return;
      const last = Object.values(window.fileTaskManager.tasks).at(-1)?.result?.path_results?.at(-1);
      if (last && typeof last.rel_src_path === "string") w.relAt = performance.now();
    };
    const frame = () => {
      const now = performance.now();
      if (now - w.lastFrame > ${FRAME_GAP_MS}) w.frames.push([w.lastFrame, now]);
      w.lastFrame = now;
      related();
      w.raf = requestAnimationFrame(frame);
    };
    w.raf = requestAnimationFrame(frame);
    w.observer.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-running"] });
    w.timer = setInterval(() => {
      const now = performance.now();
      w.gap = Math.max(w.gap, now - w.last);
      if (w.runAt !== null) w.worst = Math.max(w.worst, now - w.last);
      w.last = now;
      related();
      const ring = document.querySelector('[data-task-id] [aria-label="Task Progress"]');
      const value = ring ? ring.getAttribute("aria-valuenow") : null;
      if (value !== null && w.ring[w.ring.length - 1] !== Number(value)) w.ring.push(Number(value));
    }, 50);
    return null;`);
}

/**
 * Stops the watch and answers {gap, ring, run, rows, marks, frames}; `reset`
 * starts a new gap count of the ticker instead of stopping. `marks` holds the
 * page-clock marks and `frames` the long gaps between animation frames so far.
 */
export function readWatch(driver, { reset = false } = {}) {
  return driver.execute(`const w = window.__watch; if (!w) return null;
    const since = (t) => (t === null || w.runAt === null ? null : t - w.runAt);
    const now = performance.now();
    const out = { gap: Math.max(w.gap, now - w.last), ring: [...w.ring], run: since(w.endAt), rows: since(w.rowsAt),
      marks: { now, runAt: w.runAt, endAt: w.endAt, openAt: w.openAt, rowsAt: w.rowsAt, relAt: w.relAt },
      frames: [...w.frames, ...(now - w.lastFrame > ${FRAME_GAP_MS} ? [[w.lastFrame, now]] : [])] };
    if (${reset}) { w.gap = 0; w.last = performance.now(); } else { clearInterval(w.timer); w.observer.disconnect(); cancelAnimationFrame(w.raf); }
    return out;`);
}

/** The longest gap between animation frames that overlaps [from, to] (page clock), 0 when none. */
export function worstFrameGap(frames, from, to) {
  let worst = 0;
  for (const [start, end] of frames ?? []) if (end > from && start < to) worst = Math.max(worst, end - start);
  return worst;
}

/** What the newest task row shows. */
export function newestRow(driver) {
  return driver.execute(`const r = document.querySelector("[data-task-id]");
    if (!r) return null;
    const ring = r.querySelector('[aria-label="Task Progress"]');
    return {
      id: r.dataset.taskId,
      running: r.dataset.running === "true",
      ring: ring ? ring.getAttribute("aria-valuenow") : null,
      // The whole path: the row may shorten it in the middle, a preview draws it without a link.
      written: r.querySelector('[aria-label="reveal-first-output"], [data-preview-output]')?.title || null,
      icon: r.querySelector("[data-result-icon]")?.dataset.resultIcon ?? null,
    };`);
}
