// What a user does on the Processor and Tasks screens, as gestures in the real
// window: paths added through the file dialog (its answer queued first) or
// dropped, a function opened from the bar, fields typed into, switches
// toggled, Run pressed, and the task followed to its end on the Tasks screen.
//
// Waiting happens inside the page (one request per wait): each request to
// the driver costs a round trip that grows long on a busy machine.
import { pickWithDialog, q, typeInto } from "./page.mjs";
import { ORIGIN, waitFor } from "./webdriver.mjs";

export { pickWithDialog, q, typeInto };

/**
 * A new session of the window, as a user meets it once it has started: the
 * translation and the function catalogue loaded (the catalogue a second after
 * the start: `offers` is offered for the path `probe`), the window at
 * 1280x800, and a run waited for inside the page for up to 90 s.
 */
export async function startWindow(driver, probe, offers) {
  await driver.newSession();
  await waitFor("the translation", () => driver.execute("return !!window.app.translation && !!window.app.translation.raw"));
  await waitFor("the function catalogue", async () => {
    const answer = await driver.invoke("action_call", { action: "path.parse_for_task", params: JSON.stringify({ input_paths: [probe] }) });
    return answer.ok && JSON.parse(answer.value).content.file_functions.names?.includes(offers);
  });
  await driver.request("POST", driver.s("/window/rect"), { x: 0, y: 0, width: 1280, height: 800 });
  await driver.request("POST", driver.s("/timeouts"), { script: 90000 });
}

export const TOOLBAR = {
  addFiles: '[aria-label="PathToolbar"] > button:nth-of-type(1)',
  addFolders: '[aria-label="PathToolbar"] > button:nth-of-type(2)',
  clear: '[aria-label="PathToolbar"] > button:nth-of-type(3)',
};
export const FORM = "#file_function-form";
export const SUBMIT = `${FORM} button[type="submit"]`;
export const CANCEL = `${FORM} button[type="button"]:not([aria-label])`;
export const SAVE_TO = "#input-save-to-path";
export const RESULT_DIALOG = '[aria-label="Task Result Modal"]';

/** Runs the body of an async function in the page with `args` and answers its value. */
export async function js(driver, body, args = []) {
  // An error thrown in the page comes back as its text (an error object would arrive empty).
  const wrapped = `try { ${body}
    } catch (e) { throw e instanceof Error ? e.name + ": " + e.message : e; }`;
  const answer = await driver.executeAsync(wrapped, args);
  if (!answer.ok) throw new Error(`script failed: ${typeof answer.reason === "string" ? answer.reason : JSON.stringify(answer.reason)}`);
  return answer.value;
}

/**
 * Waits in the page until `body` (the body of an async function of `args`)
 * answers a true value, and answers that value; fails naming `what` after
 * `timeout` ms.
 */
export function until(driver, what, body, args = [], timeout = 20000) {
  return js(
    driver,
    `const check = async (...args) => { ${body} };
    const end = Date.now() + ${timeout};
    let last;
    for (;;) {
      try { last = await check(...args); if (last) return last; } catch (e) { last = String(e); }
      if (Date.now() > end) throw "timed out waiting for " + ${q(what)} + " (last: " + JSON.stringify(last ?? null) + ")";
      await new Promise((r) => setTimeout(r, 50));
    }`,
    args,
  );
}

const exists = (driver, selector) => js(driver, `return !!document.querySelector(${q(selector)})`);

/**
 * Opens a screen from the navigation bar, pressed through the page: a result
 * or function dialog left open (by a check that failed before closing it) is
 * closed first.
 */
export async function openScreen(driver, label, testid) {
  await until(driver, `the navigation entry ${label}`, `for (const dialog of [${q(RESULT_DIALOG)}, '[aria-label="Vane Modal"]']) {
      document.querySelector(dialog + ' button[aria-label="Close"]')?.click();
    }
    const entry = document.querySelector(${q(`button[aria-label="${label}"]`)});
    entry?.click();
    return !!entry;`);
  await until(driver, `the screen ${testid}`, `return !!document.querySelector(${q(`[data-testid="${testid}"]`)})`);
}

export const openProcessor = (driver) => openScreen(driver, "Navigate to Processor page", "processor-page");


/** The function identifiers of the bar of starred functions; null while it is not shown. */
export const offeredFunctions = (driver) =>
  js(driver, `const bar = document.querySelector('[aria-label="BarVanes"]');
    return bar ? [...bar.querySelectorAll("[data-function-name]")].map((b) => b.dataset.functionName) : null;`);

const settledSelection = (driver, count) =>
  until(driver, `${count} rows and the functions for them`,
    `return document.querySelectorAll("[data-path]").length === ${count} && !!document.querySelector('[aria-label="BarVanes"]')`);

/** Clears the list with its button, unless the landing already shows. */
async function clearSelection(driver) {
  await openProcessor(driver);
  if (await exists(driver, "#file-landing")) return;
  await driver.click(TOOLBAR.clear);
  await until(driver, "the landing", `return !!document.getElementById("file-landing")`);
}

/**
 * Makes `paths` the selection as a user does: the list cleared with its
 * button, then the paths chosen in the file dialog (folders through the
 * folder button).
 */
export async function choosePaths(driver, paths, { folders = false } = {}) {
  await clearSelection(driver);
  await pickWithDialog(driver, folders ? 'button[aria-label="button-folder-add"]' : "#file-landing", paths);
  await settledSelection(driver, paths.length);
}

/** Makes `paths` the selection by dropping them on the window, after clearing the list. */
export async function dropPaths(driver, paths) {
  await clearSelection(driver);
  const dropped = await driver.invoke("test:drop", { paths, x: 600, y: 400 });
  if (!dropped.ok) throw new Error(`drop: ${JSON.stringify(dropped)}`);
  await settledSelection(driver, paths.length);
}

/**
 * Presses a function's button in the bar and waits for its form; a save-to
 * field that is drawn waits for its proposal (or its empty start).
 */
export async function openFunction(driver, name) {
  const button = `[aria-label="BarVanes"] [data-function-name="${name}"]`;
  // The previous dialog gone, and the button scrolled into the bar's view, as a user scrolls the bar.
  await until(driver, `the button of ${name}`, `if (document.querySelector('[aria-label="Vane Modal"]')) return false;
    const b = document.querySelector(${q(button)});
    if (!b) return false;
    b.scrollIntoView({ block: "nearest", inline: "center" });
    return true;`);
  await driver.click(button);
  await until(driver, `the form of ${name}`, `const form = document.querySelector(${q(FORM)});
    if (!form) return false;
    const field = form.querySelector(${q(SAVE_TO)});
    if (!field) return true;
    // The proposal arrives from the back end after the first drawing.
    await new Promise((r) => setTimeout(r, 250));
    return true;`);
}

/** What the open form shows: the save-to text (null when not drawn), the switches and the other fields' values. */
export const formState = (driver) =>
  js(driver, `const form = document.querySelector(${q(FORM)});
    const saveTo = form.querySelector(${q(SAVE_TO)});
    return {
      saveTo: saveTo ? saveTo.value : null,
      switches: [...form.querySelectorAll('label:has(input[role="switch"])')].map((l) => [l.textContent, l.querySelector("input").checked]),
      inputs: Object.fromEntries([...form.querySelectorAll('input[id^="arg-"]')].map((i) => [i.id.slice(4), i.value])),
    };`);

/** Waits until the save-to field shows `text`. */
export const saveToShows = (driver, text) =>
  until(driver, `the save-to field to show ${text}`, `return document.querySelector(${q(SAVE_TO)})?.value === args[0]`, [text]);

/** Toggles the form's switch whose label holds `text`, as a user clicks it. */
export async function toggleSwitch(driver, text) {
  const before = await js(
    driver,
    `const label = [...document.querySelectorAll(${q(`${FORM} label`)})].find((l) => l.querySelector('input[role="switch"]') && l.textContent.includes(args[0]));
    if (!label) throw "no switch reading " + args[0];
    document.querySelectorAll("[data-test-switch]").forEach((e) => e.removeAttribute("data-test-switch"));
    label.setAttribute("data-test-switch", "");
    return label.querySelector("input").checked;`,
    [text],
  );
  await driver.click("[data-test-switch]");
  await until(driver, "the switch to turn", `return document.querySelector("[data-test-switch] input")?.checked === ${!before}`);
}


/** The texts of the toasts on screen. */
export const toastTexts = (driver) => js(driver, `return [...document.querySelectorAll('[role="status"]')].map((t) => t.textContent)`);

/** Waits for a toast that holds `text`. */
export const toastSaying = (driver, text) =>
  until(driver, `a toast saying ${text}`, `return [...document.querySelectorAll('[role="status"]')].some((t) => t.textContent.includes(args[0]))`, [text]);

/**
 * Presses Run and follows the task on the Tasks screen until it has ended and
 * its result dialog has opened by itself; answers the task's id and result.
 */
export async function run(driver, name) {
  const before = await js(driver, `return Object.keys(window.fileTaskManager.tasks)`);
  await driver.click(SUBMIT);
  return followRun(driver, name, before);
}

/**
 * Follows a task of `name` that Run started, other than the tasks of ids
 * `before`, as run() does once it has pressed Run.
 */
export function followRun(driver, name, before) {
  return until(
    driver,
    `the task of ${name} to end and its result to open`,
    `if (location.href !== ${q(`${ORIGIN}/tasks`)}) return false;
    const t = Object.values(window.fileTaskManager.tasks).find((t) => t.function_name === ${q(name)} && !args[0].includes(t.task_id));
    if (!t || t.status.running || !t.result.displayStatus) return false;
    // The "~" forms arrive after the end.
    if ((t.result.path_results || []).some((r) => r.src_path && r.rel_src_path === undefined)) return false;
    if (!document.querySelector(${q(RESULT_DIALOG)})) return false;
    return { id: t.task_id, result: JSON.parse(JSON.stringify(t.result)) };`,
    [before],
    60000,
  );
}

/** What the Tasks screen's row of a task shows: its mark and its error text. */
export const taskRow = (driver, id) =>
  js(driver, `const r = document.querySelector('[data-task-id=${q(id)}]');
    return r ? { icon: r.querySelector("[data-result-icon]")?.dataset.resultIcon ?? null, error: r.querySelector("[data-error-message]")?.textContent ?? null } : null;`);

/** Shows the Details tab of the open result dialog, when it has one. */
export async function showDetails(driver) {
  const tab = `${RESULT_DIALOG} [aria-label="Task result tabs"] [data-key="details"]`;
  if (!(await exists(driver, tab))) return;
  await driver.click(tab);
  await until(driver, "the details table", `return !!document.querySelector(${q(`${RESULT_DIALOG} [aria-label="File Details"]`)})`);
}

/** Closes the result dialog with its close button; its closing animation is not waited for. */
export async function closeResult(driver) {
  await driver.click(`${RESULT_DIALOG} [aria-label="Close"]`);
}

/** The path results of a result by source path: [status, message, dest_paths]. */
export const byPath = (result) => Object.fromEntries((result.path_results ?? []).map((r) => [r.src_path, [r.status, r.message, r.dest_paths]]));
