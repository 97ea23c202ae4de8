// The shipped functions as a user runs them in the real window: paths chosen
// in the file dialog or dropped (files from two folders, Cyrillic names, names
// already taken, empty folders, a split set selected whole), the form left as
// the window proposes it or changed by typing and by its switches, Run, and
// the task followed on the Tasks screen; then the files on disk. The Tools
// screen installs the background-removal model from a release server on the
// loopback address. Each form as proposed and each result dialog is left in
// build/e2e-shots/ for a person to look at.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { big_bytes } from "../fixtures/packs-e2e/make_fixtures.mjs";
import { ALBUM, DOCS, make_user_files } from "../fixtures/packs-e2e/make_user_files.mjs";
import {
  byPath,
  CANCEL,
  choosePaths,
  closeResult,
  dropPaths,
  FORM,
  formState,
  js,
  offeredFunctions,
  openFunction,
  openProcessor,
  openScreen,
  pickWithDialog,
  q,
  run,
  saveToShows,
  showDetails,
  startWindow,
  SUBMIT,
  taskRow,
  toastSaying,
  toggleSwitch,
  typeInto,
  until,
} from "./lib/user.mjs";
import { Driver, FIXTURES, logText, makeEnvironment, screenshot, writeSettings } from "./lib/webdriver.mjs";

const MODEL_PATH = "/res/models/briaai_rmbg/model.onnx";
/** The chooser button of the save-to field. */
const CHOOSE_FOLDER = `${FORM} button[aria-label="Choose where to save"]`;
const sha256 = (data) => createHash("sha256").update(data).digest("hex");
const listing = (dir) => (existsSync(dir) ? readdirSync(dir).sort() : []);
const isPng = (path) => readFileSync(path).subarray(1, 4).toString("latin1") === "PNG";

/**
 * The release server of the model: its checksum, and the model. The first
 * download of the model gets 200 KB that do not match the checksum, the
 * second half of them only once the test lets it go, so that the install can
 * be watched half-way; later downloads get the model itself.
 */
async function startModelServer(model) {
  let letGo;
  const gate = new Promise((resolve) => (letGo = resolve));
  let served = 0;
  const server = createServer(async (req, res) => {
    if (req.url === `${MODEL_PATH}.sha256`) return res.end(`${sha256(model)}  model.onnx\n`);
    if (req.url !== MODEL_PATH) {
      res.writeHead(404);
      return res.end();
    }
    served += 1;
    if (served > 1) return res.end(model);
    const wrong = Buffer.alloc(200000, 7);
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": wrong.length });
    res.write(wrong.subarray(0, 100000));
    await gate;
    res.end(wrong.subarray(100000));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, letGo, close: () => new Promise((r) => server.close(r)) };
}

/** The tiny model of the background-removal tests: the mean of the three channels. */
function tinyModel(dir) {
  const made = spawnSync("/usr/bin/python3", [join(FIXTURES, "onnx", "make_models.py"), dir], { encoding: "utf8" });
  assert.equal(made.status, 0, `make_models.py (needs python3-onnx): ${made.stderr}`);
  return readFileSync(join(dir, "mean.onnx"));
}

describe("the shipped functions, run from the window as a user runs them", () => {
  let environment;
  let driver;
  let release;
  let model;
  let work;
  let f;
  const at = (...parts) => join(work, ...parts);

  /** Leaves a picture of the open form, as proposed, for a person to look at. */
  const shootForm = (name) => screenshot(driver, `functions-form-${name}`, { settle: 300 });
  /** Leaves a picture of the open result dialog on its Details tab, then closes it. */
  async function shootResult(name) {
    await showDetails(driver);
    await screenshot(driver, `functions-result-${name}`, { settle: 300 });
    await closeResult(driver);
  }

  before(async () => {
    environment = makeEnvironment({ LANG: "en_US.UTF-8" });
    environment.env.HOME = environment.root;
    work = join(environment.root, "work");
    f = make_user_files(work);
    model = tinyModel(join(environment.root, "models"));
    release = await startModelServer(model);
    environment.env.MERROWVANE_RELEASE_SERVER = release.url;
    writeSettings(environment.dataDir, "ui", { lang: "en", switchAutoUpdate: false });
    driver = await Driver.start(environment.env);
    await startWindow(driver, f["notes/a.txt"], "file.hash.files");
  });

  after(async () => {
    await driver?.stop();
    await release?.close();
    if (environment) rmSync(environment.root, { recursive: true, force: true });
  });

  it("splits files dropped from two folders beside each file; a second run keeps the parts", async () => {
    const files = [f["Документы/отчёт.bin"], f["backup/data.bin"]];
    await dropPaths(driver, files);
    await openFunction(driver, "file.binary.split");
    const form = await formState(driver);
    // Beside each file, so no folder is asked for.
    assert.equal(form.saveTo, null);
    assert.deepEqual(form.switches, [["Existing parts are kept", false], ["Parts saved beside each file", true]]);
    await typeInto(driver, "#arg-chunk_size", "100000");
    await shootForm("split");
    const { id, result } = await run(driver, "file.binary.split");
    const parts = (path, n) => Array.from({ length: n }, (_, i) => `${path}.00${i + 1}`);
    assert.deepEqual(byPath(result), {
      [files[0]]: ["ok", "Split into 3 parts", parts(files[0], 3)],
      [files[1]]: ["ok", "Split into 3 parts", parts(files[1], 3)],
    });
    assert.deepEqual(listing(at("Документы")), ["отчёт.bin", "отчёт.bin.001", "отчёт.bin.002", "отчёт.bin.003"]);
    assert.deepEqual(listing(at("backup")), ["data.bin", "data.bin.001", "data.bin.002", "data.bin.003"]);
    assert.equal((await taskRow(driver, id)).icon, "ok");
    await shootResult("split");

    // Again, as proposed: the parts are there, and they stay as they are.
    await openProcessor(driver);
    await openFunction(driver, "file.binary.split");
    await typeInto(driver, "#arg-chunk_size", "150000");
    const again = await run(driver, "file.binary.split");
    for (const path of files) assert.deepEqual(byPath(again.result)[path], ["error", "Parts of this file already exist in the output folder", []]);
    assert.equal(statSync(`${files[0]}.003`).size, 50000);
    await closeResult(driver);
  });

  it("joins a set selected whole once, and the set in a selected folder", async () => {
    const set = ["001", "002", "003"].map((n) => `${f["Документы/отчёт.bin"]}.${n}`);
    await choosePaths(driver, set);
    assert.ok((await offeredFunctions(driver)).includes("file.binary.join"), "Join files is offered for the whole set");
    await openFunction(driver, "file.binary.join");
    await shootForm("join");
    const { id, result } = await run(driver, "file.binary.join");
    // The original is still there: the joined file takes a free name.
    const joined = at("Документы", "отчёт-1.bin");
    assert.deepEqual(byPath(result), { [set[0]]: ["ok", "Joined 3 parts", [joined]] });
    assert.deepEqual(readFileSync(joined), big_bytes(250000));
    assert.equal((await taskRow(driver, id)).icon, "ok");
    await shootResult("join");

    await choosePaths(driver, [at("backup")], { folders: true });
    await openFunction(driver, "file.binary.join");
    const folder = await run(driver, "file.binary.join");
    assert.deepEqual(byPath(folder.result), { [`${f["backup/data.bin"]}.001`]: ["ok", "Joined 3 parts", [at("backup", "data-1.bin")]] });
    assert.deepEqual(readFileSync(at("backup", "data-1.bin")), readFileSync(f["backup/data.bin"]));
    await closeResult(driver);
  });

  it("unzips archives from two folders beside each, into new folders on a second run", async () => {
    const archives = [f["Архивы/фото.zip"], f["downloads/archive.zip"]];
    await choosePaths(driver, archives);
    await openFunction(driver, "file.zip.unzip");
    assert.equal((await formState(driver)).saveTo, null);
    await shootForm("unzip");
    const first = await run(driver, "file.zip.unzip");
    assert.deepEqual(byPath(first.result), {
      [archives[0]]: ["ok", "Unzipped", [at("Архивы", "фото")]],
      [archives[1]]: ["ok", "Unzipped", [at("downloads", "archive")]],
    });
    for (const [name, text] of Object.entries(ALBUM)) assert.equal(readFileSync(at("Архивы", "фото", "album", name), "utf8"), text);
    for (const [name, text] of Object.entries(DOCS)) assert.equal(readFileSync(at("downloads", "archive", "docs", name), "utf8"), text);
    await shootResult("unzip");

    await openProcessor(driver);
    await openFunction(driver, "file.zip.unzip");
    const second = await run(driver, "file.zip.unzip");
    assert.deepEqual(Object.values(byPath(second.result)).map((r) => r[2]), [[at("Архивы", "фото-1")], [at("downloads", "archive-1")]]);
    await closeResult(driver);

    // A dotted name keeps its dots whole when it takes a number.
    await choosePaths(driver, [f["dotted/my.photos.zip"]]);
    await openFunction(driver, "file.zip.unzip");
    const dotted = await run(driver, "file.zip.unzip");
    assert.deepEqual(byPath(dotted.result), { [f["dotted/my.photos.zip"]]: ["ok", "Unzipped", [at("dotted", "my.photos-1")]] });
    assert.equal(readFileSync(at("dotted", "my.photos-1", "docs", "readme.txt"), "utf8"), DOCS["readme.txt"]);
    await closeResult(driver);
  });

  it("renders drawings from two folders beside each, past a name already taken, or into a folder chosen", async () => {
    const drawings = [f["Рисунки/логотип.svg"], f["svg/badge.svg"]];
    await choosePaths(driver, drawings);
    await openFunction(driver, "file.image.svg_to_png");
    assert.equal((await formState(driver)).saveTo, null);
    await shootForm("svg-to-png");
    const { result } = await run(driver, "file.image.svg_to_png");
    const outputs = [at("Рисунки", "логотип-1.png"), at("svg", "badge.png")];
    assert.deepEqual(byPath(result), { [drawings[0]]: ["ok", "Converted", [outputs[0]]], [drawings[1]]: ["ok", "Converted", [outputs[1]]] });
    for (const png of outputs) assert.ok(isPng(png), `${png} is a PNG`);
    await shootResult("svg-to-png");

    // Turned off, the switch asks for a folder, which then takes every output.
    await openProcessor(driver);
    await openFunction(driver, "file.image.svg_to_png");
    await toggleSwitch(driver, "Each PNG saved beside its drawing");
    await until(driver, "the save-to field", `return !!document.querySelector("#input-save-to-path")`);
    await pickWithDialog(driver, CHOOSE_FOLDER, at("dest"));
    await saveToShows(driver, at("dest"));
    await shootForm("svg-to-png-folder");
    const chosen = await run(driver, "file.image.svg_to_png");
    assert.deepEqual(Object.values(byPath(chosen.result)).map((r) => r[2]), [[at("dest", "логотип.png")], [at("dest", "badge.png")]]);
    await closeResult(driver);
  });

  it("copies into a folder the user is asked to choose, empty folders included; a second run skips everything without failing", async () => {
    const inputs = [at("tree"), f["notes/a.txt"]];
    await choosePaths(driver, inputs);
    await openFunction(driver, "file.path.copy_to");
    assert.equal((await formState(driver)).saveTo, "", "no folder is proposed");
    await shootForm("copy-to");
    await driver.click(SUBMIT);
    await toastSaying(driver, "Required field is not filled in");
    assert.equal(await js(driver, "return document.activeElement?.id"), "input-save-to-path");
    await pickWithDialog(driver, CHOOSE_FOLDER, at("dest"));
    await saveToShows(driver, at("dest"));
    const { id, result } = await run(driver, "file.path.copy_to");
    assert.deepEqual(byPath(result), {
      [at("tree", "empty")]: ["ok", "Copied (empty folder)", [at("dest", "tree", "empty")]],
      [at("tree", "sub", "inner")]: ["ok", "Copied (empty folder)", [at("dest", "tree", "sub", "inner")]],
      [at("tree", "file.txt")]: ["ok", "Copied", [at("dest", "tree", "file.txt")]],
      [f["notes/a.txt"]]: ["ok", "Copied", [at("dest", "a.txt")]],
    });
    assert.deepEqual(listing(at("dest", "tree")), ["empty", "file.txt", "sub"]);
    assert.deepEqual([listing(at("dest", "tree", "empty")), listing(at("dest", "tree", "sub", "inner"))], [[], []]);
    assert.equal((await taskRow(driver, id)).icon, "ok");
    await shootResult("copy-to");

    // Again: everything is there already, so every path is skipped, which is no failure.
    await openProcessor(driver);
    await openFunction(driver, "file.path.copy_to");
    assert.equal((await formState(driver)).saveTo, "", "the folder of the last run is not proposed");
    await pickWithDialog(driver, CHOOSE_FOLDER, at("dest"));
    await saveToShows(driver, at("dest"));
    const again = await run(driver, "file.path.copy_to");
    assert.deepEqual(Object.values(byPath(again.result)).map((r) => r.slice(0, 2)), [
      ["ignored", "Skipped: a folder of that name is already there"],
      ["ignored", "Skipped: a folder of that name is already there"],
      ["ignored", "Skipped: a file of that name is already there"],
      ["ignored", "Skipped: a file of that name is already there"],
    ]);
    assert.deepEqual(await taskRow(driver, again.id), { icon: "ok", error: null });
    await closeResult(driver);
  });

  it("moves into a folder the user is asked to choose", async () => {
    await choosePaths(driver, [f["inbox/письмо.txt"]]);
    await openFunction(driver, "file.path.move_to");
    assert.equal((await formState(driver)).saveTo, "", "no folder is proposed");
    await shootForm("move-to");
    await pickWithDialog(driver, CHOOSE_FOLDER, at("moved"));
    await saveToShows(driver, at("moved"));
    const { result } = await run(driver, "file.path.move_to");
    assert.deepEqual(byPath(result), { [f["inbox/письмо.txt"]]: ["ok", "Moved", [at("moved", "письмо.txt")]] });
    assert.deepEqual([listing(at("inbox")), listing(at("moved"))], [[], ["письмо.txt"]]);
    await shootResult("move-to");
  });

  it("optimises PNGs from two folders, keeping nothing that is not smaller", async () => {
    const pngs = [f["Рисунки/квадрат.png"], f["png/tight.png"]];
    const sizes = pngs.map((p) => statSync(p).size);
    await choosePaths(driver, pngs);
    await openFunction(driver, "file.image.png_optimize");
    await shootForm("png-optimize");
    const { result } = await run(driver, "file.image.png_optimize");
    const optimised = at("Рисунки", "квадрат-optimized.png");
    const saved = sizes[0] - statSync(optimised).size;
    assert.ok(saved > 0);
    assert.deepEqual(byPath(result), {
      [pngs[0]]: ["ok", `${saved} bytes smaller (${Math.round((saved / sizes[0]) * 100)}%)`, [optimised]],
      [pngs[1]]: ["ignored", "Already as small as it gets", []],
    });
    assert.deepEqual(listing(at("png")), ["tight.png"], "no larger copy is kept");
    assert.deepEqual(pngs.map((p) => statSync(p).size), sizes, "the originals are untouched");
    await shootResult("png-optimize");
  });

  it("starts each switch that replaces or renames from its own default, whatever another form left", async () => {
    await choosePaths(driver, [f["Рисунки/квадрат.png"]]);
    await openFunction(driver, "file.image.png_optimize");
    await toggleSwitch(driver, "A smaller copy is saved beside each file");
    assert.deepEqual((await formState(driver)).switches, [["The original files are replaced", true]]);
    await driver.click(CANCEL);
    // Every other switch that once shared its name starts as its function proposes it.
    for (const [name, switches] of [
      ["file.binary.split", [["Existing parts are kept", false], ["Parts saved beside each file", true]]],
      ["file.path.copy_to", [["Files of the same name there are kept", false]]],
      ["file.path.move_to", [["Files of the same name there are kept", false]]],
      ["file.exif.clear_metadata", [["A clean copy is saved beside each file", false]]],
    ]) {
      await openFunction(driver, name);
      assert.deepEqual((await formState(driver)).switches, switches, name);
      if (name !== "file.exif.clear_metadata") await driver.click(CANCEL);
    }
    await shootForm("clear-metadata");
    const { result } = await run(driver, "file.exif.clear_metadata");
    assert.deepEqual(byPath(result), { [f["Рисунки/квадрат.png"]]: ["ok", "Metadata cleared", [at("Рисунки", "квадрат-clean.png")]] });
    await shootResult("clear-metadata");

    // Both renames start in preview, also after the other was switched to renaming.
    await choosePaths(driver, [f["photos/date.jpg"]]);
    await openFunction(driver, "file.rename.regex");
    await toggleSwitch(driver, "Preview only: no file is renamed");
    assert.ok((await formState(driver)).switches.some(([label, on]) => label === "Run renames the files" && !on));
    await driver.click(CANCEL);
    await openFunction(driver, "file.rename.exif_time");
    assert.deepEqual((await formState(driver)).switches, [["Preview only: no file is renamed", true]]);
    await shootForm("rename-exif-time");
    const preview = await run(driver, "file.rename.exif_time");
    assert.equal(preview.result.dry_run, true);
    assert.deepEqual(byPath(preview.result), {
      [f["photos/date.jpg"]]: ["ok", "Would be renamed to 2024-05-04 13.02.01.jpg", [at("photos", "2024-05-04 13.02.01.jpg")]],
    });
    assert.deepEqual(listing(at("photos")), ["date.jpg"]);
    await shootResult("rename-exif-time");
  });

  it("previews renames by a pattern as proposed, and names a pattern's error once", async () => {
    await choosePaths(driver, [at("rename")], { folders: true });
    await openFunction(driver, "file.rename.regex");
    await typeInto(driver, "#arg-pattern", "IMG_(\\d+)");
    await typeInto(driver, "#arg-replacement", "фото-$1");
    await shootForm("rename-regex");
    const { result } = await run(driver, "file.rename.regex");
    assert.deepEqual(Object.values(byPath(result)).map((r) => r[1]).sort(), ["Would be renamed to фото-001.txt", "Would be renamed to фото-002.txt"]);
    assert.deepEqual(listing(at("rename")), ["IMG_001.txt", "IMG_002.txt"]);
    await shootResult("rename-regex");

    await openProcessor(driver);
    await openFunction(driver, "file.rename.regex");
    await typeInto(driver, "#arg-pattern", "IMG_(");
    const bad = await run(driver, "file.rename.regex");
    assert.equal(bad.result.status, "error");
    assert.match(bad.result.message, /^Invalid regular expression: (?!.*Invalid regular expression)./);
    assert.equal((await taskRow(driver, bad.id)).error, bad.result.message);
    await closeResult(driver);
  });

  it("says that a selected folder held no file, and counts one file and one folder in the singular", async () => {
    const empty = [at("empty-a"), at("пусто")];
    await choosePaths(driver, empty, { folders: true });
    await openFunction(driver, "file.hash.files");
    await shootForm("hash");
    const { id, result } = await run(driver, "file.hash.files");
    assert.deepEqual(byPath(result), {
      [empty[0]]: ["ignored", "No file was found in this folder", []],
      [empty[1]]: ["ignored", "No file was found in this folder", []],
    });
    assert.deepEqual(await taskRow(driver, id), { icon: "ok", error: null });
    await shootResult("hash");

    await choosePaths(driver, [at("count")], { folders: true });
    await openFunction(driver, "file.count.files");
    await shootForm("count");
    const counted = await run(driver, "file.count.files");
    assert.deepEqual(byPath(counted.result), { [at("count")]: ["ok", "1 file, 1 folder", []] });
    await until(driver, "the count tables", `return !!document.querySelector('[aria-label="Task Result Modal"] [aria-label="Count Files - Total"]')`);
    await screenshot(driver, "functions-result-count", { settle: 1000 });
    await closeResult(driver);
  });

  it("traces an image and moves a file to the Trash as proposed", async () => {
    await choosePaths(driver, [f["Рисунки/квадрат.png"]]);
    await openFunction(driver, "file.image.to_svg");
    await shootForm("image-to-svg");
    const traced = await run(driver, "file.image.to_svg");
    assert.deepEqual(byPath(traced.result), { [f["Рисунки/квадрат.png"]]: ["ok", "Converted", [at("Рисунки", "квадрат.svg")]] });
    await shootResult("image-to-svg");

    await choosePaths(driver, [f["trash/old.txt"]]);
    await openFunction(driver, "file.path.trash");
    await shootForm("trash");
    const trashed = await run(driver, "file.path.trash");
    assert.deepEqual(byPath(trashed.result), { [f["trash/old.txt"]]: ["ok", "Moved to the Trash", []] });
    assert.deepEqual(listing(at("trash")), []);
    await shootResult("trash");
  });

  it("shows the model as installed or missing each time the Tools screen is shown, and installs it with its progress", async () => {
    const modelFile = join(environment.dataDir, "models", "briaai_rmbg", "model.onnx");
    const row = '[aria-label="ToolRow-tool.model.briaai_rmbg"]';
    const ROW_STATE = `const r = document.querySelector(${q(row)});
        if (!r) return null;
        return {
          available: !!r.querySelector('[aria-label="Tool Available"]'),
          notInstalled: r.querySelector('[aria-label="Tool Not Installed"]')?.textContent ?? null,
          installButton: !!r.querySelector('[aria-label="install-button-tool.model.briaai_rmbg"]'),
          checking: !!r.querySelector('[aria-label="Progress Circle - Checking"]'),
          ring: r.querySelector('[aria-label="Progress Circle - Installing"]')?.getAttribute("aria-valuenow") ?? null,
          status: r.querySelector('[data-testid="tool-status"]').textContent,
        };`;
    const showTools = async () => {
      await openScreen(driver, "Navigate to Tasks", "tasks-page");
      await openScreen(driver, "Navigate to Tools", "tools-page");
    };
    /** Waits until the model's row shows `want` (and no probe runs). */
    const settled = (want) =>
      until(driver, `the model row to show ${JSON.stringify(want)}`, `const s = (() => { ${ROW_STATE} })();
        return !!s && !s.checking && Object.entries(args[0]).every(([k, v]) => s[k] === v) && s;`, [want], 30000);

    const logBefore = logText(environment.dataDir).length;
    await openScreen(driver, "Navigate to Tools", "tools-page");
    await settled({ available: false, notInstalled: "Not installed", installButton: true });
    await screenshot(driver, "functions-tools-model-missing", { settle: 300 });

    // Put in place by hand while the screen is open: shown as installed when the screen is shown again.
    mkdirSync(join(environment.dataDir, "models", "briaai_rmbg"), { recursive: true });
    copyFileSync(join(environment.root, "models", "mean.onnx"), modelFile);
    await showTools();
    await settled({ available: true, notInstalled: null, installButton: false });
    rmSync(modelFile);
    await showTools();
    await settled({ available: false, installButton: true });

    // Installed from the screen: the ring follows the bytes that have arrived.
    // This download does not match the published checksum and is refused.
    await driver.click('[aria-label="install-button-tool.model.briaai_rmbg"]');
    const halfway = await until(driver, "the download half-way", `const s = (() => { ${ROW_STATE} })();
      return !!s && /Downloading the model: [1-9][0-9.]* KB of about 176 MB/.test(s.status) && s;`);
    assert.ok(Number(halfway.ring) >= 5 && Number(halfway.ring) < 90, JSON.stringify(halfway));
    await screenshot(driver, "functions-tools-model-installing", { settle: 100 });
    release.letGo();
    await toastSaying(driver, "Failed to install Background removal model. The downloaded model does not match its checksum and was deleted.");
    await settled({ available: false, installButton: true });
    assert.deepEqual(listing(join(environment.dataDir, ".temp")), [], "the refused download is gone");

    await driver.click('[aria-label="install-button-tool.model.briaai_rmbg"]');
    await toastSaying(driver, "Background removal model is installed.");
    await settled({ available: true, installButton: false });
    assert.equal(sha256(readFileSync(modelFile)), sha256(model));
    // Asking for a model that is not there, and installing it (a refused download included), left no error line.
    assert.deepEqual(logText(environment.dataDir).slice(logBefore).split("\n").filter((l) => / ERROR /.test(l)), []);

    // The install notices have gone before the picture of the form is taken.
    await until(driver, "the install notices to go", `return document.querySelectorAll('[role="status"]').length === 0`, [], 15000);
    await choosePaths(driver, [f["Рисунки/квадрат.png"]]);
    await openFunction(driver, "file.image.remove_background");
    await shootForm("remove-background");
    const removed = await run(driver, "file.image.remove_background");
    assert.deepEqual(byPath(removed.result), { [f["Рисунки/квадрат.png"]]: ["ok", "Background removed", [at("Рисунки", "квадрат-nobg.png")]] });
    await shootResult("remove-background");
  });
});
