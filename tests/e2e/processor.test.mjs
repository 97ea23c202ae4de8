// The Processor screen in the real window: adding and removing paths, the
// functions that the back end offers for them, the starred bar and stars that
// survive a restart, the function form with its checks, and runs whose workers
// record what they were given (fixture functions proc_* of
// tests/fixtures/ui-packs); then Copy to folder of the shipped functions.
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { makeAlbum, photoName } from "../fixtures/long-lists/make_album.mjs";
import { Driver, FIXTURES, installPack, makeEnvironment, ORIGIN, readSettings, screenshot, sleep, waitFor } from "./lib/webdriver.mjs";

const PACKS = join(FIXTURES, "ui-packs");
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
const KEY = { selectAll: "\uE009a\uE009", backspace: "\uE003" };

const q = (selector) => JSON.stringify(selector);
const TOOLBAR = {
  addFiles: '[aria-label="PathToolbar"] > button:nth-of-type(1)',
  addFolders: '[aria-label="PathToolbar"] > button:nth-of-type(2)',
  clear: '[aria-label="PathToolbar"] > button:nth-of-type(3)',
};

/** What the page shows of the selection and the functions offered for it. */
async function screen(driver) {
  return driver.execute(`return {
    landing: !!document.getElementById("file-landing"),
    rows: [...document.querySelectorAll("[data-path]")].map((row) => row.dataset.path),
    bar: document.querySelector('[aria-label="BarVanes"]')
      ? [...document.querySelectorAll('[aria-label="BarVanes"] [data-function-name]')].map((b) => b.dataset.functionName)
      : null,
    selected: [...window.fileProcessor.paths.selected],
  }`);
}

/** The function identifiers the back end matches for these paths, in its order. */
async function backEndNames(driver, paths) {
  const answer = await driver.invoke("action_call", { action: "path.parse_for_task", params: JSON.stringify({ input_paths: paths }) });
  assert.equal(answer.ok, true, JSON.stringify(answer));
  return JSON.parse(answer.value).content.file_functions.names;
}

async function exists(driver, selector) {
  return driver.execute(`return !!document.querySelector(${q(selector)})`);
}

/** Answers the next file dialog with `answer`, then presses the button that opens it. */
async function pickWithDialog(driver, buttonSelector, answer) {
  const queued = await driver.invoke("test:queue_dialog_answer", { answer });
  assert.equal(queued.ok, true, JSON.stringify(queued));
  await driver.click(buttonSelector);
}

async function hover(driver, selector) {
  const id = await driver.element(selector);
  await driver.request("POST", driver.s("/actions"), {
    actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [{ type: "pointerMove", origin: { [ELEMENT]: id }, x: 0, y: 0 }] }],
  });
}

/** Replaces the text of an input as a user does: select all, delete, type. */
async function typeInto(driver, selector, text) {
  const id = await driver.element(selector);
  await driver.request("POST", driver.s(`/element/${id}/click`), {});
  await driver.request("POST", driver.s(`/element/${id}/value`), { text: `${KEY.selectAll}${KEY.backspace}${text}` });
}

const inputValue = (driver, selector) => driver.execute(`return document.querySelector(${q(selector)})?.value ?? null`);
const activeId = (driver) => driver.execute("return document.activeElement?.id ?? null");
/** The text the page shows for a translation key: its entry in the loaded translation, else the key. */
const shownText = (driver, key) =>
  driver.execute(`const [key] = arguments; const t = window.app.translation ?? {};
    const walked = key.split(".").reduce((v, part) => (v && typeof v === "object" ? v[part] : undefined), t);
    return (typeof walked === "string" && walked) || t.raw?.[key] || key;`, [key]);
const toastTexts = (driver) => driver.execute(`return [...document.querySelectorAll('[role="status"]')].map((t) => t.textContent)`);

/** Waits for a file task of this function to end and answers its record's essentials. */
async function endedTask(driver, functionName) {
  return waitFor(`the task of ${functionName} to end`, () =>
    driver.execute(`const tasks = Object.values(window.fileTaskManager.tasks).filter((t) => t.function_name === ${q(functionName)});
      const t = tasks[tasks.length - 1];
      if (!t || t.status.running || !t.result.displayStatus) return null;
      return { status: t.result.status, message: t.result.message, output: t.result.output, count: tasks.length };`),
  );
}

/** The parameters that the worker of a fixture function's last task recorded, once the task has ended. */
async function endedTaskParameters(driver, functionName) {
  const task = await endedTask(driver, functionName);
  assert.equal(task.status, "ok", JSON.stringify(task));
  return task.output.parameters;
}

/** Sets the window to the size of the screenshots, so that what fits in a line is what a person sees in them. */
async function screenSize(driver) {
  await driver.request("POST", driver.s("/window/rect"), { x: 0, y: 0, width: 1280, height: 800 });
  await waitFor("the window at 1280x800", async () => (await driver.execute("return window.innerWidth === 1280 && window.innerHeight === 800")));
}

/**
 * The starred bar as a person sees it: whether each end's scroll button shows,
 * and, for the first and the last function, whether the whole button lies in
 * the visible part of the strip and where its centre is on the screen.
 */
function starredStrip(driver) {
  return driver.execute(`const bar = document.querySelector('[aria-label="BarVanes"]');
    const buttons = [...bar.querySelectorAll("[data-function-name]")];
    let strip = buttons[0].parentElement;
    while (strip && getComputedStyle(strip).overflowX === "visible") strip = strip.parentElement;
    const box = strip.getBoundingClientRect();
    const end = (side) => { const e = bar.querySelector('[data-strip-end="' + side + '"]'); return !!e && getComputedStyle(e).visibility === "visible"; };
    const seen = (b) => { const r = b.getBoundingClientRect();
      return { name: b.dataset.functionName, inSight: r.left >= box.left - 1 && r.right <= box.right + 1,
        x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) }; };
    return { ends: { left: end("left"), right: end("right") }, first: seen(buttons[0]), last: seen(buttons[buttons.length - 1]), scrollLeft: strip.scrollLeft };`);
}

/** Presses a strip end until it goes away (the strip then shows that end), waiting for each smooth scroll to stop. */
async function scrollStripTo(driver, side) {
  for (let presses = 0; (await starredStrip(driver)).ends[side]; presses++) {
    assert.ok(presses < 10, `the ${side} end never came into sight`);
    await driver.click(`[aria-label="BarVanes"] [data-strip-end="${side}"]`);
    let before = -1;
    await waitFor("the strip to stop", async () => {
      const now = (await starredStrip(driver)).scrollLeft;
      const still = now === before;
      before = now;
      return still;
    }, { interval: 150 });
  }
}

/** A press of the mouse at a point of the window, as a person clicks what they see there (no scrolling first). */
async function clickAt(driver, x, y) {
  await driver.request("POST", driver.s("/actions"), {
    actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
      { type: "pointerMove", duration: 0, origin: "viewport", x, y },
      { type: "pointerDown", button: 0 },
      { type: "pointerUp", button: 0 },
    ] }],
  });
  await driver.request("DELETE", driver.s("/actions"));
}

/**
 * Answers the colour chooser that the click on a colour field opened, as WebKit
 * does: a colour other than the input's becomes its value with input and change
 * events; the colour the input already holds changes nothing. (The chooser is
 * a GTK popover outside the page, out of WebDriver's reach.) A click on the
 * dialog's title then closes the popover.
 */
async function pickColour(driver, selector, colour) {
  await driver.execute(`const [selector, colour] = arguments; const input = document.querySelector(selector);
    if (input.value !== colour) {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, colour);
      input.dispatchEvent(new Event("input", { bubbles: true }));
      input.dispatchEvent(new Event("change", { bubbles: true }));
    }
    return null;`, [selector, colour]);
  await driver.click('[aria-label="Vane Modal"] header');
}

async function pressEscape(driver) {
  await driver.request("POST", driver.s("/actions"), {
    actions: [{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: "\uE00C" }, { type: "keyUp", value: "\uE00C" }] }],
  });
}

/**
 * Opens the processor from the navigation bar. After a run the tasks screen may
 * cover it with the task's result; that screen is not under test here, so the
 * entry is pressed through the page.
 */
async function openProcessor(driver) {
  await driver.execute(`document.querySelector('button[aria-label="Navigate to Processor page"]').click(); return null`);
  await waitFor("the processor page", () => exists(driver, '[data-testid="processor-page"]'));
}

async function waitForBar(driver, present = true) {
  return waitFor(`the starred bar to ${present ? "show" : "go"}`, async () => {
    const s = await screen(driver);
    return (s.bar !== null) === present ? s : null;
  });
}

async function clearSelection(driver) {
  if (await exists(driver, "#file-landing")) return;
  await driver.execute(`return window.fileProcessor.pathMethods.clear()`);
  await waitFor("the landing", () => exists(driver, "#file-landing"));
}

describe("the processor screen", () => {
  let environment;
  let driver;
  let work;
  const file = (name) => join(work, name);

  before(async () => {
    environment = makeEnvironment({ LANG: "en_US.UTF-8" });
    const pack = installPack(environment.dataDir, "functions", join(PACKS, "functions"));
    environment.missingWorker = join(pack, "files", "proc_missing_worker", "worker.js");
    work = join(environment.root, "work");
    mkdirSync(join(work, "album"), { recursive: true });
    for (const name of ["pic.png", "photo.jpg", "a.txt", "b.txt", "album/x.dat"]) writeFileSync(file(name), `${name}\n`);
    writeFileSync(file("drawing.svg"), '<svg xmlns="http://www.w3.org/2000/svg" width="24pt" height="1cm"><rect width="10" height="10"/></svg>\n');

    driver = await Driver.start(environment.env);
    await driver.newSession();
    await waitFor("the viewer page", () => exists(driver, '[data-testid="viewer-page"]'));
    await waitFor("the translation", () => driver.execute("return !!window.app.translation"));
    // The function catalogue is loaded 1 s after start.
    await waitFor("the function catalogue", async () => (await backEndNames(driver, [file("pic.png")])).includes("file.proc_png_only"));
    await openProcessor(driver);
  });

  after(async () => {
    await driver?.stop();
    if (environment) rmSync(environment.root, { recursive: true, force: true });
  });

  it("offers the functions that fit a png, a txt and a folder selection, in the back end's order", async () => {
    assert.equal(await exists(driver, "#file-landing"), true);
    assert.equal((await screen(driver)).bar, null);
    await screenshot(driver, "processor-landing");

    await pickWithDialog(driver, "#file-landing", [file("pic.png")]);
    let s = await waitForBar(driver);
    assert.deepEqual(s.bar, await backEndNames(driver, [file("pic.png")]));
    assert.ok(s.bar.includes("file.proc_png_only") && !s.bar.includes("file.proc_txt_echo"), JSON.stringify(s.bar));

    await clearSelection(driver);
    await pickWithDialog(driver, "#file-landing", [file("b.txt"), file("a.txt")]);
    s = await waitForBar(driver);
    assert.deepEqual(s.bar, await backEndNames(driver, [file("b.txt"), file("a.txt")]));
    assert.ok(s.bar.includes("file.proc_txt_echo") && s.bar.includes("file.proc_rich_form") && !s.bar.includes("file.proc_png_only"));
    // Rows in the parse order, the selection in the order of addition.
    assert.deepEqual(s.rows, [file("a.txt"), file("b.txt")]);
    assert.deepEqual(s.selected, [file("b.txt"), file("a.txt")]);

    await clearSelection(driver);
    await pickWithDialog(driver, 'button[aria-label="button-folder-add"]', [file("album")]);
    s = await waitForBar(driver);
    assert.deepEqual(s.bar, await backEndNames(driver, [file("album")]));
    assert.ok(s.bar.includes("file.proc_folder") && !s.bar.includes("file.proc_txt_echo") && !s.bar.includes("file.proc_png_only"));
  });

  it("keeps each path once, and brings the landing back when the last path is removed or the list cleared", async () => {
    await clearSelection(driver);
    await pickWithDialog(driver, "#file-landing", [file("a.txt")]);
    await waitForBar(driver);
    // Adding a selected path again leaves the selection as it was.
    await pickWithDialog(driver, TOOLBAR.addFiles, [file("a.txt"), file("b.txt")]);
    let s = await waitFor("the second path", async () => ((await screen(driver)).rows.length === 2 ? screen(driver) : null));
    assert.deepEqual(s.selected, [file("a.txt"), file("b.txt")]);
    await hover(driver, `[data-path=${q(file("b.txt"))}]`);
    await screenshot(driver, "processor-path-list");

    for (const name of ["b.txt", "a.txt"]) {
      await hover(driver, `[data-path=${q(file(name))}]`);
      const buttons = await driver.execute(`return [...document.querySelectorAll(${q(`[data-path="${file(name)}"] button`)})].length`);
      assert.equal(buttons, 2);
      await driver.click(`[data-path="${file(name)}"] button:last-child`);
      await waitFor(`${name} to go`, async () => !(await screen(driver)).rows.includes(file(name)));
    }
    s = await waitForBar(driver, false);
    assert.equal(s.landing, true);
    assert.deepEqual(s.selected, []);

    await pickWithDialog(driver, "#file-landing", [file("a.txt"), file("pic.png")]);
    await waitFor("two rows", async () => (await screen(driver)).rows.length === 2);
    const count = await driver.execute(`return document.querySelector(${q(TOOLBAR.clear)})?.textContent ?? null`);
    assert.equal(count, "2");
    await driver.click(TOOLBAR.clear);
    s = await waitForBar(driver, false);
    assert.equal(s.landing, true);
    assert.deepEqual(s.selected, []);
  });

  it("runs a function over the selection: the worker gets input_paths in the order of addition and the form's values", async () => {
    await clearSelection(driver);
    await pickWithDialog(driver, "#file-landing", [file("b.txt"), file("a.txt")]);
    await waitForBar(driver);
    await driver.click('[aria-label="BarVanes"] [data-function-name="file.proc_txt_echo"]');
    await waitFor("the function form", () => exists(driver, '[role="dialog"][aria-label="Vane Modal"] #file_function-form[aria-label="Vane Form"] #arg-greeting'));
    assert.equal(await inputValue(driver, "#arg-greeting"), "hello");
    await typeInto(driver, "#arg-greeting", "good day");
    await driver.click('#file_function-form button[type="submit"]');
    await waitFor("the tasks screen", async () => (await driver.url()) === `${ORIGIN}/tasks`);
    const task = await endedTask(driver, "file.proc_txt_echo");
    assert.equal(task.status, "ok", JSON.stringify(task));
    const { parameters } = task.output;
    assert.deepEqual(parameters.input_paths, [file("b.txt"), file("a.txt")]);
    assert.equal(parameters.greeting, "good day");
    assert.deepEqual([...parameters["@from_format"]].sort(), ["/files", "/paths", "txt"]);
    // The next run starts from fresh values: the selection was parsed again.
    assert.deepEqual(await driver.execute("return window.fileTaskManager.prepared.args"), {
      "@from_format": parameters["@from_format"],
    });
  });

  it("checks the form before a run, proposes the output file and passes every kind of value", async () => {
    await openProcessor(driver);
    await clearSelection(driver);
    await pickWithDialog(driver, "#file-landing", [file("photo.jpg")]);
    await waitForBar(driver);
    await driver.click('[aria-label="BarVanes"] [data-function-name="file.proc_rich_form"]');
    await waitFor("the proposed output file", async () => (await inputValue(driver, "#input-save-to-path")) === file("photo.png"));
    // Conditions: the jpg selection shows the JPEG field and hides the line endings; the detail waits for the switch.
    assert.deepEqual(
      await driver.execute(`return ["arg-jpeg_quality", "arg-line_ending", "arg-detail", "arg-count", "arg-mode"].map((id) => !!document.getElementById(id))`),
      [true, false, false, true, true],
    );
    await screenshot(driver, "processor-function-form");

    // The required name is empty: the run is refused and the field gets the focus.
    const submit = '#file_function-form button[type="submit"]';
    const requiredText = await shownText(driver, "Required field is not filled in");
    const invalidText = await shownText(driver, "Invalid input, please check the format.");
    await driver.click(submit);
    await waitFor("the required message", async () => (await toastTexts(driver)).some((t) => t.includes(requiredText)));
    assert.equal(await activeId(driver), "arg-name");
    assert.equal(await driver.url(), `${ORIGIN}/processor`);

    // A name that fails its pattern: the field says so while typing, and the run is refused.
    await typeInto(driver, "#arg-name", "ABC");
    await waitFor("the field's error", () =>
      driver.execute(`return document.querySelector('[aria-label="Vane Form"]').textContent.includes(arguments[0])`, [invalidText]),
    );
    await driver.click(submit);
    await waitFor("the pattern message", async () => (await toastTexts(driver)).some((t) => t.includes(invalidText)));
    assert.equal(await activeId(driver), "arg-name");
    await typeInto(driver, "#arg-name", "abc");

    // "2.5" in an integer field stores 2; the colour's clear button stores "transparent".
    await typeInto(driver, "#arg-count", "2.5");
    await driver.click(`[data-slot="base"]:has(#arg-background) [data-slot="clear-button"]`);
    await waitFor("the cleared colour", () => driver.execute(`return window.fileTaskManager.prepared.args.background === "transparent"`));
    // Turning the switch on shows the field that waits for it.
    await driver.click('[aria-label="Vane Form"] label:has(input[role="switch"])');
    await waitFor("the detail field", () => exists(driver, "#arg-detail"));
    await typeInto(driver, "#arg-detail", "more");

    // Closing keeps the values; opening again proposes anew, past the file that now exists.
    await driver.click('#file_function-form button[type="button"]:not([aria-label])');
    await waitFor("the dialog to close", async () => !(await exists(driver, "#file_function-form")));
    writeFileSync(file("photo.png"), "taken\n");
    await driver.click('[aria-label="BarVanes"] [data-function-name="file.proc_rich_form"]');
    await waitFor("the next proposal", async () => (await inputValue(driver, "#input-save-to-path")) === file("photo-1.png"));
    assert.equal(await inputValue(driver, "#arg-name"), "abc");

    await driver.click(submit);
    await waitFor("the tasks screen", async () => (await driver.url()) === `${ORIGIN}/tasks`);
    const task = await endedTask(driver, "file.proc_rich_form");
    assert.equal(task.status, "ok", JSON.stringify(task));
    const { "@from_format": from, ...parameters } = task.output.parameters;
    assert.deepEqual([...from].sort(), ["/file", "jpg"]);
    assert.deepEqual(parameters, {
      input_paths: [file("photo.jpg")],
      output_file: file("photo-1.png"),
      count: 2,
      name: "abc",
      ratio: 50,
      size_limit: 1048576,
      background: "transparent",
      mode: "fast",
      verbose: true,
      detail: "more",
      jpeg_quality: 90,
      line_ending: "lf",
      to_format: "png",
    });
  });

  it("draws the fields that the output format governs from the first drawing, and checks only the fields it draws", async () => {
    await openProcessor(driver);
    await clearSelection(driver);
    await pickWithDialog(driver, "#file-landing", [file("drawing.svg")]);
    await waitForBar(driver);
    await driver.click('[aria-label="BarVanes"] [data-function-name="file.proc_to_format"]');
    const drawn = () =>
      driver.execute(`return { format: document.getElementById("arg-to_format")?.value ?? null, quality: !!document.getElementById("arg-quality"),
        palette: !!document.querySelector('[aria-label="Vane Form"] input[role="switch"]'), output: document.getElementById("input-save-to-path")?.value ?? null }`);
    // The save-to field's format is chosen in the select, and the fields that depend on it follow, at once.
    let form = await waitFor("the proposed output file", async () => ((await drawn()).output === file("drawing.webp") ? drawn() : null));
    assert.deepEqual(form, { format: "WebP", quality: true, palette: false, output: file("drawing.webp") });
    await screenshot(driver, "processor-form-to-format");

    // The required quality is shown, so the run stops at it.
    const submit = '#file_function-form button[type="submit"]';
    const requiredText = await shownText(driver, "Required field is not filled in");
    await driver.click(submit);
    await waitFor("the required message", async () => (await toastTexts(driver)).some((t) => t.includes(requiredText)));
    assert.equal(await activeId(driver), "arg-quality");

    // PNG hides the quality and shows the palette; the proposal follows the format. The hidden quality is not checked.
    await driver.click("#arg-to_format");
    await waitFor("the formats", () => exists(driver, 'li[role="option"][data-key="png"]'));
    await driver.click('li[role="option"][data-key="png"]');
    form = await waitFor("the png proposal", async () => ((await drawn()).output === file("drawing.png") ? drawn() : null));
    assert.deepEqual(form, { format: "PNG", quality: false, palette: true, output: file("drawing.png") });
    await driver.click(submit);
    await waitFor("the tasks screen", async () => (await driver.url()) === `${ORIGIN}/tasks`);
    const parameters = await endedTaskParameters(driver, "file.proc_to_format");
    assert.equal(parameters.to_format, "png");
    assert.equal(parameters.output_file, file("drawing.png"));
    assert.equal(parameters.palette, false);
  });

  it("runs with the output that Save to shows: emptied, a required one stops the run and an optional one hands over none", async () => {
    const submit = '#file_function-form button[type="submit"]';
    const requiredText = await shownText(driver, "Required field is not filled in");
    for (const { name, selected, proposal, fill, refused } of [
      { name: "file.proc_rich_form", selected: "photo.jpg", proposal: ".png", fill: () => typeInto(driver, "#arg-name", "abc"), refused: true },
      { name: "file.proc_to_format", selected: "drawing.svg", proposal: ".webp", fill: () => typeInto(driver, "#arg-quality", "80"), refused: false },
    ]) {
      await openProcessor(driver);
      await clearSelection(driver);
      await pickWithDialog(driver, "#file-landing", [file(selected)]);
      await waitForBar(driver);
      await driver.click(`[aria-label="BarVanes"] [data-function-name="${name}"]`);
      // Earlier runs may have taken the first name; the proposal is the first free one.
      await waitFor(`the proposal of ${name}`, async () => (await inputValue(driver, "#input-save-to-path"))?.endsWith(proposal));
      await fill();
      await typeInto(driver, "#input-save-to-path", "");
      assert.equal(await inputValue(driver, "#input-save-to-path"), "");
      const before = await driver.execute("return Object.keys(window.fileTaskManager.tasks).length");
      await driver.click(submit);
      if (refused) {
        await waitFor("the required message", async () => (await toastTexts(driver)).some((t) => t.includes(requiredText)));
        assert.equal(await activeId(driver), "input-save-to-path");
        assert.equal(await driver.url(), `${ORIGIN}/processor`);
        assert.equal(await driver.execute("return Object.keys(window.fileTaskManager.tasks).length"), before, "no task started");
        await pressEscape(driver);
      } else {
        await waitFor("the tasks screen", async () => (await driver.url()) === `${ORIGIN}/tasks`);
        const parameters = await endedTaskParameters(driver, name);
        assert.equal(parameters.output_file, "");
        assert.equal(parameters.to_format, "webp");
        assert.equal(parameters.quality, 80);
      }
    }
  });

  it("stores the colour picked after the clear button, black included", async () => {
    await openProcessor(driver);
    await clearSelection(driver);
    await pickWithDialog(driver, "#file-landing", [file("photo.jpg")]);
    await waitForBar(driver);
    await driver.click('[aria-label="BarVanes"] [data-function-name="file.proc_rich_form"]');
    await waitFor("the proposed output file", async () => (await inputValue(driver, "#input-save-to-path")) !== "");
    await typeInto(driver, "#arg-name", "abc");
    const field = () =>
      driver.execute(`const input = document.getElementById("arg-background");
        return { stored: window.fileTaskManager.prepared.args.background, picker: input.value,
          described: input.closest('[data-slot="base"]').querySelector('[data-slot="description"]')?.textContent ?? null };`);
    for (const [index, colour] of ["#ff8800", "#000000"].entries()) {
      await driver.click(`[data-slot="base"]:has(#arg-background) [data-slot="clear-button"]`);
      await waitFor("the cleared colour", async () => (await field()).stored === "transparent");
      if (index === 0) await screenshot(driver, "processor-colour-cleared");
      await driver.click("#arg-background");
      await pickColour(driver, "#arg-background", colour);
      assert.deepEqual(await waitFor(`${colour} stored`, async () => ((await field()).stored === colour ? field() : null)), {
        stored: colour,
        picker: colour,
        described: colour,
      });
    }
    await driver.click('#file_function-form button[type="submit"]');
    await waitFor("the tasks screen", async () => (await driver.url()) === `${ORIGIN}/tasks`);
    assert.equal((await endedTaskParameters(driver, "file.proc_rich_form")).background, "#000000");
  });

  it("reaches the last starred functions with buttons at the ends of the bar, shown only while there is more to see", async () => {
    await openProcessor(driver);
    await clearSelection(driver);
    await screenSize(driver);
    // The functions of a jpg fit in the bar: no scroll buttons.
    await pickWithDialog(driver, "#file-landing", [file("photo.jpg")]);
    await waitForBar(driver);
    await sleep(300);
    assert.deepEqual((await starredStrip(driver)).ends, { left: false, right: false });

    // Those of text files do not: the last ones lie beyond the right end, which has a button.
    await clearSelection(driver);
    await pickWithDialog(driver, "#file-landing", [file("a.txt"), file("b.txt")]);
    const names = (await waitForBar(driver)).bar;
    let strip = await waitFor("the right end's button", async () => ((await starredStrip(driver)).ends.right ? starredStrip(driver) : null));
    assert.deepEqual(strip.ends, { left: false, right: true });
    assert.equal(strip.first.inSight, true);
    assert.equal(strip.last.inSight, false);
    assert.equal(strip.last.name, names[names.length - 1]);
    await screenshot(driver, "processor-starred-bar-start");

    await scrollStripTo(driver, "right");
    strip = await starredStrip(driver);
    assert.deepEqual(strip.ends, { left: true, right: false });
    assert.equal(strip.last.inSight, true);
    assert.equal(strip.first.inSight, false);
    await screenshot(driver, "processor-starred-bar-end");

    // The last function answers a click where it is seen.
    await clickAt(driver, strip.last.x, strip.last.y);
    await waitFor("the last function's dialog", () =>
      driver.execute(`return !!document.querySelector('[aria-label="Vane Modal"]') && window.fileTaskManager.prepared.file_function_name === arguments[0]`, [strip.last.name]),
    );
    await pressEscape(driver);
    await waitFor("the dialog to close", async () => !(await exists(driver, '[aria-label="Vane Modal"]')));

    await scrollStripTo(driver, "left");
    strip = await starredStrip(driver);
    assert.deepEqual(strip.ends, { left: false, right: true });
    assert.equal(strip.first.inSight, true);
  });

  it("reports a function whose worker script is missing and stays on the processor", async () => {
    await openProcessor(driver);
    await clearSelection(driver);
    rmSync(environment.missingWorker);
    await pickWithDialog(driver, "#file-landing", [file("a.txt")]);
    await waitForBar(driver);
    await driver.click('[aria-label="BarVanes"] > button');
    await waitFor("the finder", () => exists(driver, ".file_function-card"));
    await screenshot(driver, "processor-finder");
    await driver.click('.file_function-card[data-function-name="file.proc_missing_worker"] button');
    await waitFor("the function form", () => exists(driver, "#file_function-form"));
    await driver.click('#file_function-form button[type="submit"]');
    const message = await waitFor("the start failure", async () =>
      (await toastTexts(driver)).find((t) => t.startsWith("Failed to start task: ")),
    );
    assert.match(message, /^Failed to start task: Failed to read worker code: .*proc_missing_worker/);
    await sleep(300);
    assert.equal(await driver.url(), `${ORIGIN}/processor`);
    assert.deepEqual((await screen(driver)).selected, [file("a.txt")]);
  });

  it("keeps a star across a restart of the window", async () => {
    await openProcessor(driver);
    await driver.click('[aria-label="BarVanes"] > button');
    const star = '.file_function-card[data-function-name="file.proc_txt_echo"] button.star';
    await waitFor("the finder", () => exists(driver, star));
    assert.equal(await driver.execute(`return document.querySelector(${q(star)}).getAttribute("aria-pressed")`), "true");
    const unstarred = await shownText(driver, "app.vanes.un-stared");
    await driver.click(star);
    await waitFor("the notice", async () => (await driver.execute(`return [...document.querySelectorAll('[role="tooltip"]')].map((t) => t.textContent)`)).includes(unstarred));
    await waitFor("the settings file", () => readSettings(environment.dataDir, "file_function")?.["file.proc_txt_echo"]?.star === false);
    assert.deepEqual(readSettings(environment.dataDir, "file_function"), { "file.proc_txt_echo": { star: false } });
    await pressEscape(driver);
    await waitFor("the bar without the function", async () => {
      const s = await screen(driver);
      return s.bar && !s.bar.includes("file.proc_txt_echo") && s.bar.includes("file.proc_rich_form");
    });

    await driver.deleteSession();
    await driver.newSession();
    await waitFor("the viewer page", () => exists(driver, '[data-testid="viewer-page"]'));
    await waitFor("the function catalogue", async () => (await backEndNames(driver, [file("a.txt")])).includes("file.proc_rich_form"));
    await openProcessor(driver);
    await pickWithDialog(driver, "#file-landing", [file("a.txt")]);
    const s = await waitForBar(driver);
    assert.ok(!s.bar.includes("file.proc_txt_echo") && s.bar.includes("file.proc_rich_form"), JSON.stringify(s.bar));
    await driver.click('[aria-label="BarVanes"] > button');
    await waitFor("the finder", () => exists(driver, star));
    assert.equal(await driver.execute(`return document.querySelector(${q(star)}).getAttribute("aria-pressed")`), "false");
  });

  it("lists two thousand files by the rows in view: each row's number and name stay right while scrolling and when one goes", async () => {
    const COUNT = 2000;
    const photos = makeAlbum(join(environment.root, "album-home"), COUNT);
    const toolbarCount = () => driver.execute(`return document.querySelector(${q(TOOLBAR.clear)})?.textContent ?? null`);
    // The finder of the test before is still open.
    await pressEscape(driver);
    await waitFor("the finder to close", async () => !(await exists(driver, ".file_function-card")));
    await openProcessor(driver);
    await clearSelection(driver);
    await pickWithDialog(driver, "#file-landing", photos);
    await waitFor("the whole list", () => driver.execute(`return window.fileProcessor.paths.parsed?.paths?.length === ${COUNT}`));
    // The parse ends before the page draws the list with its toolbar.
    await waitFor("the count in the toolbar", async () => (await toolbarCount()) === String(COUNT));

    /** The rows in the page: position shown, path, name; and the parsed list they belong to. */
    const rows = () =>
      driver.execute(`const list = document.querySelector('[aria-label="PathList"]').getBoundingClientRect();
        return [...document.querySelectorAll("[data-path]")].map((row) => {
          const box = row.getBoundingClientRect();
          const [number, , name] = row.children;
          return { number: Number(number.textContent), path: row.dataset.path, name: name.textContent, inView: box.bottom > list.top && box.top < list.bottom };
        });`);
    const checkRows = async (paths, where) => {
      const shown = await rows();
      assert.ok(shown.length <= 60, `${shown.length} rows in the page ${where}`);
      const inView = shown.filter((r) => r.inView);
      assert.ok(inView.length > 5, `${inView.length} rows in view ${where}`);
      for (const r of shown) assert.deepEqual([r.path, r.name], [paths[r.number - 1], paths[r.number - 1].split("/").pop()], `row ${r.number} ${where}`);
      return inView;
    };
    const scrollList = async (fraction) => {
      for (let i = 0, moved = Infinity; moved > 1 && i < 20; i++) {
        moved = await driver.execute(`const list = document.querySelector('[aria-label="PathList"]');
          const before = list.scrollTop;
          list.scrollTop = ${fraction} * (list.scrollHeight - list.clientHeight);
          return Math.abs(list.scrollTop - before);`);
        await sleep(100);
      }
    };

    assert.equal((await checkRows(photos, "at the start"))[0].number, 1);
    await scrollList(1);
    const end = await checkRows(photos, "at the end");
    assert.equal(end[end.length - 1].number, COUNT);
    await scrollList(0.5);
    const middle = await checkRows(photos, "in the middle");
    const gone = middle[Math.floor(middle.length / 2)];
    await hover(driver, `[data-path=${q(gone.path)}]`);
    await sleep(300);
    await screenshot(driver, "processor-path-list-long");

    // Removing a row: it goes at once, and the rows after it move up a number. The
    // time runs in the page, from the press to the first frame without the row.
    await driver.execute(`const [path] = arguments;
      window.__removal = {};
      for (const type of ["pointerup", "mouseup", "click"]) window.addEventListener(type, () => { window.__removal.pressed ??= performance.now(); }, { capture: true, once: true });
      const check = () => document.querySelector('[data-path="' + CSS.escape(path) + '"]') ? requestAnimationFrame(check) : (window.__removal.gone = performance.now());
      requestAnimationFrame(check);`, [gone.path]);
    await driver.click(`[data-path=${q(gone.path)}] button:last-child`);
    const removal = await waitFor("the row to go", () => driver.execute("return window.__removal.gone ? window.__removal : null"), { interval: 20 });
    const removeMs = Math.round(removal.gone - removal.pressed);
    await waitFor("the new parse", () => driver.execute(`return window.fileProcessor.paths.parsed?.paths?.length === ${COUNT - 1}`));
    await waitFor("the new count in the toolbar", async () => (await toolbarCount()) === String(COUNT - 1));
    const left = photos.filter((p) => p !== gone.path);
    const after = await checkRows(left, "after the removal");
    assert.ok(after.some((r) => r.number === gone.number && r.name === photoName(gone.number + 1)), JSON.stringify(after.map((r) => r.number)));
    console.log(`# ${COUNT} paths: one removed in ${removeMs} ms`);
    assert.ok(removeMs < 1500, `removing a row took ${removeMs} ms`);
    await clearSelection(driver);
  });
});

describe("the processor with the shipped functions", () => {
  let environment;
  let driver;
  let trip;

  before(async () => {
    environment = makeEnvironment({ LANG: "en_US.UTF-8" });
    trip = join(environment.root, "trip");
    mkdirSync(join(environment.root, "backup"), { recursive: true });
    mkdirSync(trip, { recursive: true });
    for (const name of ["notes.txt", "café menu.txt"]) writeFileSync(join(trip, name), `${name}\n`);
    driver = await Driver.start(environment.env);
    await driver.newSession();
    await waitFor("the viewer page", () => exists(driver, '[data-testid="viewer-page"]'));
    await waitFor("the translation", () => driver.execute("return !!window.app.translation"));
    await waitFor("the function catalogue", async () => (await backEndNames(driver, [join(trip, "notes.txt")])).includes("file.path.copy_to"));
    await openProcessor(driver);
  });

  after(async () => {
    await driver?.stop();
    if (environment) rmSync(environment.root, { recursive: true, force: true });
  });

  it("Copy to folder proposes no folder; Save to emptied stops with its message; with a folder typed in, it copies there", async () => {
    const selected = [join(trip, "notes.txt"), join(trip, "café menu.txt")];
    const backup = join(environment.root, "backup");
    await pickWithDialog(driver, "#file-landing", selected);
    await waitForBar(driver);
    await driver.click('[aria-label="BarVanes"] [data-function-name="file.path.copy_to"]');
    // Nothing is proposed: the files' own folder is the one place a copy cannot go.
    // A folder typed in and then emptied leaves the field holding nothing, and the run stops there.
    await waitFor("the form", () => exists(driver, "#input-save-to-path"));
    assert.equal(await inputValue(driver, "#input-save-to-path"), "");
    await typeInto(driver, "#input-save-to-path", backup);
    assert.equal(await inputValue(driver, "#input-save-to-path"), backup);
    await typeInto(driver, "#input-save-to-path", "");
    assert.equal(await inputValue(driver, "#input-save-to-path"), "");
    const requiredText = await shownText(driver, "Required field is not filled in");
    await driver.click('#file_function-form button[type="submit"]');
    await waitFor("the required message", async () => (await toastTexts(driver)).some((t) => t.includes(requiredText)));
    assert.equal(await activeId(driver), "input-save-to-path");
    assert.equal(await driver.url(), `${ORIGIN}/processor`);
    assert.deepEqual(await driver.execute("return Object.keys(window.fileTaskManager.tasks)"), []);

    await typeInto(driver, "#input-save-to-path", backup);
    await driver.click('#file_function-form button[type="submit"]');
    await waitFor("the tasks screen", async () => (await driver.url()) === `${ORIGIN}/tasks`);
    await endedTask(driver, "file.path.copy_to");
    const parameters = await driver.execute(`return Object.values(window.fileTaskManager.tasks)[0].action.parameters`);
    assert.equal(parameters.output_dir, backup);
    assert.deepEqual(parameters.input_paths, selected);
    assert.deepEqual(readdirSync(backup).sort(), ["café menu.txt", "notes.txt"]);
  });
});
