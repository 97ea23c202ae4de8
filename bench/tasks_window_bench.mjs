// Big tasks through the real window, side by side with the shell tools a user
// would otherwise reach for, in one run. Started by bench/tasks_window_bench.sh
// (which gives it a display); see there for how to run it.
//
// For each tree size and function, a fresh window of 1280x800 runs the
// function through the Processor as a user does (the folder added with the
// dialog, the form as proposed, Run) and the bench measures:
// - run: from pressing Run until the task's row on the Tasks screen shows the end;
// - rows: from pressing Run until the result dialog, which opens by itself at
//   the end, shows its first table rows;
// - stall: the page's worst gap between two ticks of an in-page 50 ms ticker,
//   during the run, and while the result opens;
// - frame gaps: the longest gap between two animation frames the page drew
//   (requestAnimationFrame), by stretch: from Run to the row's end, from the
//   end to the dialog in the page, from there to its first rows, from the
//   first rows to the "~" form of the last path, a second after that; and,
//   the dialog closed and opened again with the row's button, from the press
//   until a second after its first rows, with the time to those rows. The
//   trees lie under the home folder the window is given, so their paths have
//   "~" forms;
// - memory: the web process's peak resident size (ps -o rss=), sampled every
//   200 ms, until the row's end and in all;
// - log: bytes the run added to the program's log, per path.
// The tool's time is the whole process, start-up included. Figures are medians
// of RUNS runs; ratios are ours / the tool's (above 1: ours is slower).
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, rmSync, statSync } from "node:fs";
import { cpus, loadavg } from "node:os";
import { join } from "node:path";
import { makeLibrary } from "../tests/fixtures/library/make_library.mjs";
import { newestRow, prepareRun, readWatch, run, startWatch, waitForFunction, worstFrameGap } from "../tests/e2e/lib/run-function.mjs";
import { appPid, childrenOf, Driver, makeEnvironment, ORIGIN, sleep, waitFor, writeSettings } from "../tests/e2e/lib/webdriver.mjs";

const SIZES = (process.env.SIZES ?? "10000 50000").split(/\s+/).filter(Boolean).map(Number);
const RUNS = Number(process.env.RUNS ?? 3);
const ONLY = process.env.FUNCTIONS ? process.env.FUNCTIONS.split(/[\s,]+/) : null;
/** How long the bench waits for a result's first rows, and the memory at which it stops waiting. */
const ROWS_LIMIT_MS = Number(process.env.ROWS_LIMIT_MS ?? 120000);
const MEMORY_LIMIT_MB = Number(process.env.MEMORY_LIMIT_MB ?? 6000);
const WORK = process.env.WORK;
/** How long the bench waits for the "~" forms of a result's paths once its rows show. */
const RELATIVE_LIMIT_MS = 30000;

const median = (values) => {
  const v = values.filter((x) => typeof x === "number" && Number.isFinite(x)).sort((a, b) => a - b);
  if (v.length === 0) return NaN;
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};

function timeShell(script, args) {
  const t0 = process.hrtime.bigint();
  const done = spawnSync("sh", ["-c", script, "sh", ...args], { stdio: ["ignore", "ignore", "inherit"] });
  if (done.status !== 0) throw new Error(`${script} exited with ${done.status}`);
  return Number(process.hrtime.bigint() - t0) / 1e6;
}

const FUNCTIONS = [
  {
    name: "file.hash.files",
    label: "Hash files",
    tool: "find -exec sha256sum {} +",
    script: 'find "$1" -type f -exec sha256sum {} + >/dev/null',
  },
  {
    name: "file.count.files",
    label: "Count files",
    tool: "du -sb",
    script: 'du -sb "$1" >/dev/null',
  },
  {
    name: "file.rename.regex",
    label: "Rename by pattern (preview)",
    typed: { "arg-pattern": "IMG_", "arg-replacement": "photo-" },
    tool: "find | sed preview",
    script: "find \"$1\" -type f -name 'IMG_*' | sed -E 's#^(.*)/IMG_([^/]*)$#\\1/IMG_\\2 -> \\1/photo-\\2#' >/dev/null",
  },
].filter((f) => !ONLY || ONLY.includes(f.name));

function rssMb(pid) {
  try {
    return Number(execFileSync("ps", ["-o", "rss=", "-p", String(pid)]).toString().trim()) / 1024;
  } catch {
    return NaN;
  }
}

function logBytes(dataDir) {
  const dir = join(dataDir, "logs");
  if (!existsSync(dir)) return 0;
  return readdirSync(dir).reduce((sum, name) => sum + statSync(join(dir, name)).size, 0);
}

/**
 * Closes the result dialog and opens it again with the row's result button:
 * the time from the press to its first table rows, and the longest gap between
 * animation frames from the press until a second after them.
 */
async function reopen(driver) {
  await driver.click('[aria-label="Task Result Modal"] [aria-label="Close"]');
  await waitFor("the dialog to close", () => driver.execute(`return !document.querySelector('[aria-label="Task Result Modal"]')`), { timeout: 60000 });
  await sleep(500);
  await driver.execute(`const w = window.__watch; w.pressAt = null; w.againAt = null;
    // The button acts on the pointer's release, before the click: the press is timed at its start.
    document.addEventListener("pointerdown", (e) => {
      if (w.pressAt === null && e.target.closest && e.target.closest('[aria-label="Show Task Result"]')) w.pressAt = performance.now();
    }, true);
    w.again = new MutationObserver(() => {
      if (w.pressAt !== null && w.againAt === null && document.querySelector('[aria-label="Task Result Modal"] tbody tr')) w.againAt = performance.now();
    });
    w.again.observe(document.body, { subtree: true, childList: true });
    return null;`);
  await driver.click('[data-task-id] [aria-label="Show Task Result"]');
  await waitFor("the dialog's rows again", () => driver.execute("return window.__watch.againAt !== null"), { timeout: ROWS_LIMIT_MS });
  await sleep(1000);
  const [pressAt, againAt] = await driver.execute("window.__watch.again.disconnect(); return [window.__watch.pressAt, window.__watch.againAt]");
  const watch = await readWatch(driver);
  return { reopenRows: againAt - pressAt, gapReopen: worstFrameGap(watch.frames, pressAt, watch.marks.now) };
}

const NO_FIGURES = {
  run: NaN, rows: NaN, relative: NaN, stallRun: NaN, stallOpen: NaN, peakRunMb: NaN, peakMb: NaN, logPerPath: NaN,
  gapRun: NaN, gapEndOpen: NaN, gapOpenRows: NaN, gapRelative: NaN, gapAfter: NaN, gapAll: NaN, reopenRows: NaN, gapReopen: NaN,
  note: "",
};

/** One run of a function over `root` in a fresh window. */
async function runOnce(fn, root, paths, home) {
  // The trees lie under the home folder, so their paths have "~" forms.
  const environment = makeEnvironment({ LANG: "en_US.UTF-8", HOME: home });
  writeSettings(environment.dataDir, "ui", { switchAutoUpdate: false });
  const driver = await Driver.start(environment.env);
  const figures = { ...NO_FIGURES };
  let app = null;
  let sampler = null;
  let peak = 0;
  const samples = [];
  let pressed = 0;
  try {
    await driver.newSession();
    await driver.request("POST", driver.s("/timeouts"), { script: 600000 });
    await waitFor("the translation", () => driver.execute("return !!window.app.translation"), { timeout: 30000 });
    // The size the window suites picture the screens at.
    await driver.request("POST", driver.s("/window/rect"), { x: 0, y: 0, width: 1280, height: 800 });
    await waitForFunction(driver, [root], fn.name, 60000);
    app = appPid(driver);
    const web = childrenOf(app).find((c) => c.name.startsWith("WebKitWebProces"));
    sampler = setInterval(() => {
      const now = rssMb(web.pid) || 0;
      samples.push([Date.now(), now]);
      peak = Math.max(peak, now);
      if (peak > MEMORY_LIMIT_MB && !figures.note) {
        // A page drawing a huge result answers nothing until it is done: the
        // window is closed here rather than let it take the machine's memory.
        figures.note = `stopped: web process passed ${MEMORY_LIMIT_MB} MB`;
        try {
          process.kill(app, "SIGKILL");
        } catch {
          // already gone
        }
      }
    }, 200);
    await prepareRun(driver, { folders: [root], name: fn.name, typed: fn.typed });
    const logBefore = logBytes(environment.dataDir);
    await startWatch(driver);
    pressed = Date.now();
    await run(driver);
    await waitFor("the tasks screen", async () => (await driver.url()) === `${ORIGIN}/tasks`, { timeout: 60000 });
    let stall = 0;
    for (;;) {
      const row = await newestRow(driver);
      if (row && !row.running) break;
      stall = Math.max(stall, (await readWatch(driver, { reset: true })).gap);
      await sleep(100);
    }
    figures.stallRun = stall;
    figures.peakRunMb = peak;
    figures.run = (await readWatch(driver, { reset: true })).run ?? NaN;
    figures.logPerPath = (logBytes(environment.dataDir) - logBefore) / paths;
    // The result opens by itself on the Tasks screen.
    const opened = Date.now();
    for (;;) {
      const rows = await driver.execute(`const d = document.querySelector('[aria-label="Task Result Modal"]');
        return d ? d.querySelectorAll("tbody tr").length : 0;`);
      if (rows > 0) break;
      if (figures.note) break;
      if (Date.now() - opened > ROWS_LIMIT_MS) {
        figures.note = `no rows within ${ROWS_LIMIT_MS / 1000} s`;
        break;
      }
      await sleep(100);
    }
    if (!figures.note) {
      // The "~" forms of the paths arrive after the end: wait for the last one.
      const shown = Date.now();
      while (Date.now() - shown < RELATIVE_LIMIT_MS) {
        if ((await readWatch(driver, { reset: true })).marks.relAt !== null) break;
        await sleep(100);
      }
      await sleep(1000);
      const watch = await readWatch(driver, { reset: true });
      figures.stallOpen = watch.gap;
      figures.run = watch.run ?? NaN;
      figures.rows = watch.rows ?? NaN;
      const { runAt, endAt, openAt, rowsAt, relAt, now } = watch.marks;
      figures.gapRun = worstFrameGap(watch.frames, runAt, endAt);
      figures.gapEndOpen = worstFrameGap(watch.frames, endAt, openAt);
      figures.gapOpenRows = worstFrameGap(watch.frames, openAt, rowsAt);
      figures.gapRelative = relAt === null ? NaN : worstFrameGap(watch.frames, rowsAt, relAt);
      figures.gapAfter = worstFrameGap(watch.frames, Math.max(rowsAt, relAt ?? rowsAt), now);
      figures.gapAll = worstFrameGap(watch.frames, runAt, now);
      figures.relative = relAt === null ? NaN : relAt - runAt;
      Object.assign(figures, await reopen(driver));
    }
  } catch (e) {
    if (!figures.note) throw e;
  } finally {
    if (sampler) clearInterval(sampler);
    figures.peakMb = peak;
    // The times the page printed, for a window closed before it could be asked.
    for (const [, json] of driver.output().matchAll(/^report (.*)$/gm)) {
      try {
        const { watch, ms } = JSON.parse(json);
        if (watch === "run" && !Number.isFinite(figures.run)) figures.run = ms;
        // The worst stall from Run to the row's end, as the page counted it then.
        if (watch === "run") figures.stallRun = JSON.parse(json).worst;
        if (watch === "rows" && !Number.isFinite(figures.rows)) figures.rows = ms;
      } catch {
        // not one of ours
      }
    }
    // The memory up to the row's end, from the samples taken until then.
    if (Number.isFinite(figures.run) && pressed)
      figures.peakRunMb = Math.max(0, ...samples.filter(([t]) => t <= pressed + figures.run).map(([, mb]) => mb));
    if (figures.note && app) {
      // A page that is still drawing would hold the session's end: the window we started goes at once.
      try {
        process.kill(app, "SIGKILL");
      } catch {
        // already gone
      }
    }
    await driver.stop();
    rmSync(environment.root, { recursive: true, force: true });
  }
  return figures;
}

const work = WORK ?? join("/tmp", `mv-tasks-bench-${process.pid}`);
mkdirSync(work, { recursive: true });
const fmt = (ms) => (Number.isFinite(ms) ? `${(ms / 1000).toFixed(2)} s` : "-");
const ms = (value) => (Number.isFinite(value) ? `${Math.round(value)} ms` : "-");
/** The longest gaps between animation frames, by stretch of the run (figure key, label). */
const GAPS = [
  ["gapRun", "Run to end"],
  ["gapEndOpen", "end to dialog"],
  ["gapOpenRows", "dialog to rows"],
  ["gapRelative", "rows to last \"~\""],
  ["gapAfter", "a second after"],
  ["gapAll", "all"],
  ["gapReopen", "reopening"],
];
console.log(`# ${cpus().length} cores; load ${loadavg().map((l) => l.toFixed(1)).join(" ")} at the start; ${RUNS} runs each, medians`);
const rows = [];
try {
  for (const size of SIZES) {
    const root = join(work, `library-${size}`);
    if (!existsSync(root)) makeLibrary(root, size);
    spawnSync("du", ["-sb", root], { stdio: "ignore" }); // warm the page cache
    for (const fn of FUNCTIONS) {
      const ours = [];
      const tool = [];
      for (let i = 0; i < RUNS; i++) {
        tool.push(timeShell(fn.script, [root]));
        try {
          ours.push(await runOnce(fn, root, size, work));
        } catch (e) {
          ours.push({ ...NO_FIGURES, note: `failed: ${e.message.split("\n")[0]}` });
        }
        const last = ours.at(-1);
        console.log(`  ${fn.label} over ${size}: run ${fmt(last.run)}, rows ${fmt(last.rows)}${last.note ? ` (${last.note})` : ""}, ` +
          `stall ${Math.round(last.stallRun)} / ${Math.round(last.stallOpen)} ms, peak ${Math.round(last.peakRunMb)} / ${Math.round(last.peakMb)} MB, ` +
          `log ${Math.round(last.logPerPath)} B/path; ${fn.tool} ${fmt(tool.at(-1))}`);
        console.log(`    frame gaps: ${GAPS.map(([key, label]) => `${label} ${ms(last[key])}`).join(", ")}; ` +
          `"~" forms ${fmt(last.relative)}, reopened rows ${ms(last.reopenRows)}`);
      }
      rows.push({ fn, size, ours, tool });
    }
  }
} finally {
  if (!WORK) rmSync(work, { recursive: true, force: true });
}

console.log(`\n# load ${loadavg().map((l) => l.toFixed(1)).join(" ")} at the end`);
const head = ["function", "files", "run", "tool", "run/tool", "first rows", "stall run", "stall open", "peak web run", "peak web", "log/path"];
console.log(head.join(" | "));
for (const { fn, size, ours, tool } of rows) {
  const run_ = median(ours.map((o) => o.run));
  const tool_ = median(tool);
  const notes = [...new Set(ours.map((o) => o.note).filter(Boolean))];
  console.log([
    `${fn.label} vs ${fn.tool}`,
    size,
    fmt(run_),
    fmt(tool_),
    `${(run_ / tool_).toFixed(1)}x`,
    `${fmt(median(ours.map((o) => o.rows)))}${notes.length ? ` (${notes.join("; ")})` : ""}`,
    `${Math.round(median(ours.map((o) => o.stallRun)))} ms`,
    `${Math.round(median(ours.map((o) => o.stallOpen)))} ms`,
    `${Math.round(median(ours.map((o) => o.peakRunMb)))} MB`,
    `${Math.round(median(ours.map((o) => o.peakMb)))} MB`,
    `${Math.round(median(ours.map((o) => o.logPerPath)))} B`,
  ].join(" | "));
}

console.log(`\n# the longest gap between two animation frames (medians): ${GAPS.map(([, label]) => label).join(" | ")} | reopened to rows`);
for (const { fn, size, ours } of rows) {
  console.log([`${fn.label}`, size, ...GAPS.map(([key]) => ms(median(ours.map((o) => o[key])))), ms(median(ours.map((o) => o.reopenRows)))].join(" | "));
}
