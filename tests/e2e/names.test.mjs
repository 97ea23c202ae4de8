// Names that are not UTF-8, in the real window: a folder made by
// tests/fixtures/names/make_names.mjs holds a Latin-1 photo (caf\xe9.jpg),
// bytes that are no text (\xff\xfe.txt), a Latin-1 folder with a PNG and names
// in UTF-8. The paths are chosen in the file dialog or dropped, each function
// runs through its form as the window proposes it, and the files on disk are
// then compared byte for byte, names included. The window writes each stray
// byte as \xHH; the path list, the result dialogs and the Viewer are left in
// build/e2e-shots/ for a person to look at.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { copyFileSync, existsSync, readFileSync, rmSync, statSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { NAMES, bytes_of, listing, make_names } from "../fixtures/names/make_names.mjs";
import {
  byPath,
  choosePaths,
  closeResult,
  dropPaths,
  FORM,
  formState,
  js,
  openFunction,
  openProcessor,
  pickWithDialog,
  RESULT_DIALOG,
  run,
  showDetails,
  startWindow,
  taskRow,
  toggleSwitch,
  typeInto,
  until,
} from "./lib/user.mjs";
import { hover } from "./lib/page.mjs";
import { Driver, makeEnvironment, screenshot, writeSettings } from "./lib/webdriver.mjs";

const CHOOSE_FOLDER = `${FORM} button[aria-label="Choose where to save"]`;
const sha256 = (data) => createHash("sha256").update(data).digest("hex");
/** The bytes of the file at a carried path. */
const read = (path) => readFileSync(bytes_of(path));
/** Every file under a folder (carried paths relative to it), sorted. */
function files_under(dir, prefix = "") {
  const found = [];
  for (const name of listing(dir)) {
    const path = join(dir, name);
    if (statSync(bytes_of(path)).isDirectory()) found.push(...files_under(path, `${prefix}${name}/`));
    else found.push(`${prefix}${name}`);
  }
  return found.sort();
}
const ALL_FILES = [NAMES.jpg, NAMES.ok, NAMES.doc, NAMES.png, NAMES.bytes].sort();

describe("names that are not UTF-8, through the window", () => {
  let environment;
  let driver;
  let dirs;
  let work;
  const at = (...parts) => join(work, ...parts);

  /** Shows the Details tab of the open result dialog, checks that it writes each stray byte as \xHH, and leaves a picture. */
  async function shootResult(name, shown) {
    await showDetails(driver);
    const text = await js(driver, `return document.querySelector(${JSON.stringify(RESULT_DIALOG)}).textContent`);
    for (const part of shown) assert.ok(text.includes(part), `the result dialog shows ${part}`);
    assert.ok(!/[\ud800-\udfff\ufffd]/.test(text.replace(/[\ud800-\udbff][\udc00-\udfff]/g, "")), "no stray half or U+FFFD on screen");
    await screenshot(driver, `names-result-${name}`, { settle: 300 });
    await closeResult(driver);
  }

  before(async () => {
    environment = makeEnvironment({ LANG: "en_US.UTF-8" });
    environment.env.HOME = environment.root;
    work = join(environment.root, "work");
    dirs = make_names(work, ["list", "hash", "copy", "move", "rename", "png", "exif"]);
    writeSettings(environment.dataDir, "ui", { lang: "en", switchAutoUpdate: false });
    driver = await Driver.start(environment.env);
    await startWindow(driver, dirs.hash, "file.hash.files");
  });

  after(async () => {
    await driver?.stop();
    if (environment) rmSync(environment.root, { recursive: true, force: true });
  });

  it("lists the names readably, chosen in the dialog or dropped, and the Viewer opens them", async () => {
    const paths = [NAMES.jpg, NAMES.bytes, NAMES.ok, NAMES.doc, NAMES.dir].map((n) => join(dirs.list, n));
    const rows = () =>
      js(driver, `return [...document.querySelectorAll("[data-path]")].map((r) => [r.dataset.path, r.children[2].textContent, r.children[3].title])`);
    const expected = [
      [join(dirs.list, NAMES.jpg), "caf\\xE9.jpg", "~/work/list/caf\\xE9.jpg"],
      [join(dirs.list, NAMES.ok), "ok.txt", "~/work/list/ok.txt"],
      [join(dirs.list, NAMES.dir), "\\xE9t\\xE9", "~/work/list/\\xE9t\\xE9"],
      [join(dirs.list, NAMES.doc), "\u{1D49C} list.txt", "~/work/list/\u{1D49C} list.txt"],
      [join(dirs.list, NAMES.bytes), "\\xFF\\xFE.txt", "~/work/list/\\xFF\\xFE.txt"],
    ];
    for (const choose of [() => choosePaths(driver, paths), () => dropPaths(driver, paths)]) {
      await choose();
      // Each row keeps the path as the back end gave it (so every call finds the file) and shows \xHH.
      assert.deepEqual(await rows(), expected);
    }
    const parsed = await driver.invoke("action_call", { action: "path.parse_for_task", params: JSON.stringify({ input_paths: paths }) });
    assert.deepEqual(JSON.parse(parsed.value).content.file_exts.sort(), ["/dir", "/files", "/paths", "jpg", "png", "txt"]);
    // The pointer on the photo's row shows its folder.
    await hover(driver, "[data-path]");
    await screenshot(driver, "names-processor-list", { settle: 300 });

    // The info button of the photo's row opens it on the Viewer (a selector
    // cannot name the path: CSS reads a lone half as U+FFFD).
    await js(driver, `[...document.querySelectorAll("[data-path]")].find((r) => r.dataset.path === args[0]).setAttribute("data-test-row", "");
      return true;`, [paths[0]]);
    await hover(driver, "[data-test-row]");
    await driver.click("[data-test-row] button:first-child");
    const name = await until(driver, "the Viewer to show the photo", `const n = document.querySelector("[data-path-name]");
      const size = document.querySelector('[data-basic-row="PathType"]');
      return n && size ? n.textContent : false;`);
    assert.equal(name, "caf\\xE9.jpg");
    await screenshot(driver, "names-viewer", { settle: 500 });
  });

  it("hashes every file of the folder", async () => {
    await choosePaths(driver, [dirs.hash], { folders: true });
    await openFunction(driver, "file.hash.files");
    const { id, result } = await run(driver, "file.hash.files");
    assert.deepEqual(
      byPath(result),
      Object.fromEntries(ALL_FILES.map((n) => [join(dirs.hash, n), ["ok", sha256(read(join(dirs.hash, n))), []]])),
    );
    assert.deepEqual(await taskRow(driver, id), { icon: "ok", error: null });
    await shootResult("hash", ["caf\\xE9.jpg", "\\xFF\\xFE.txt", "\\xE9t\\xE9/d\\xE9j\\xE0.png"]);
  });

  it("copies the folder into a folder whose name is not UTF-8, every file with a row", async () => {
    const dest = at("d\udce9st");
    await choosePaths(driver, [dirs.copy], { folders: true });
    await openFunction(driver, "file.path.copy_to");
    await pickWithDialog(driver, CHOOSE_FOLDER, dest);
    await until(driver, "the save-to field to take the folder", `return document.querySelector("#input-save-to-path")?.value === args[0]`, [dest]);
    // The field holds the path as the back end carries it, so that the copy
    // goes there, and spells it out readably under it.
    const readable = await js(driver, `return document.querySelector("#input-save-to-path").closest("[data-slot=base]").querySelector("[data-slot=description]")?.textContent`);
    assert.equal(readable, dest.replace("\udce9", "\\xE9"));
    await screenshot(driver, "names-form-copy", { settle: 300 });
    const { id, result } = await run(driver, "file.path.copy_to");
    assert.deepEqual(
      byPath(result),
      Object.fromEntries(ALL_FILES.map((n) => [join(dirs.copy, n), ["ok", "Copied", [join(dest, "copy", n)]]])),
    );
    assert.deepEqual(files_under(join(dest, "copy")), ALL_FILES);
    for (const n of ALL_FILES) assert.deepEqual(read(join(dest, "copy", n)), read(join(dirs.copy, n)), n);
    assert.deepEqual(await taskRow(driver, id), { icon: "ok", error: null });
    await shootResult("copy", ["d\\xE9st/copy/caf\\xE9.jpg", "d\\xE9st/copy/\\xE9t\\xE9/d\\xE9j\\xE0.png"]);
  });

  it("moves the folder into a folder whose name is not UTF-8, whole", async () => {
    const dest = at("d\udce9st");
    const before = Object.fromEntries(ALL_FILES.map((n) => [n, read(join(dirs.move, n))]));
    await choosePaths(driver, [dirs.move], { folders: true });
    await openFunction(driver, "file.path.move_to");
    await pickWithDialog(driver, CHOOSE_FOLDER, dest);
    await until(driver, "the save-to field to take the folder", `return document.querySelector("#input-save-to-path")?.value === args[0]`, [dest]);
    const { result } = await run(driver, "file.path.move_to");
    assert.deepEqual(byPath(result), { [dirs.move]: ["ok", "Moved", [join(dest, "move")]] });
    assert.ok(!existsSync(bytes_of(dirs.move)));
    assert.deepEqual(files_under(join(dest, "move")), ALL_FILES);
    for (const n of ALL_FILES) assert.deepEqual(read(join(dest, "move", n)), before[n], n);
    await closeResult(driver);
  });

  it("previews and renames by a pattern; a pattern that cuts a character in two is refused", async () => {
    const before = Object.fromEntries(ALL_FILES.map((n) => [n, read(join(dirs.rename, n))]));
    const renamed = {
      [NAMES.jpg]: "Xaf\udce9.jpg",
      [NAMES.bytes]: "X\udcfe.txt",
      [NAMES.ok]: "Xk.txt",
      [NAMES.png]: "\udce9t\udce9/X\udce9j\udce0.png",
    };
    const rows = (verb) => ({
      ...Object.fromEntries(
        Object.entries(renamed).map(([from, to]) => [join(dirs.rename, from), ["ok", `${verb} ${to.split("/").pop()}`, [join(dirs.rename, to)]]]),
      ),
      // "^." takes the first of the script A's two halves: what is left is no character.
      [join(dirs.rename, NAMES.doc)]: ["error", "The new name is not a valid file name: X\udc9c list.txt", []],
    });

    await choosePaths(driver, [dirs.rename], { folders: true });
    await openFunction(driver, "file.rename.regex");
    await typeInto(driver, "#arg-pattern", "^.");
    await typeInto(driver, "#arg-replacement", "X");
    const preview = await run(driver, "file.rename.regex");
    assert.equal(preview.result.dry_run, true);
    assert.deepEqual(byPath(preview.result), rows("Would be renamed to"));
    assert.deepEqual(files_under(dirs.rename), ALL_FILES, "a preview renames nothing");
    await shootResult("rename-preview", ["Would be renamed to Xaf\\xE9.jpg", "X\\xFE.txt", "not a valid file name: X\\x9C list.txt"]);

    await openProcessor(driver);
    await openFunction(driver, "file.rename.regex");
    await typeInto(driver, "#arg-pattern", "^.");
    await typeInto(driver, "#arg-replacement", "X");
    await toggleSwitch(driver, "Preview only: no file is renamed");
    const done = await run(driver, "file.rename.regex");
    assert.deepEqual(byPath(done.result), rows("Renamed to"));
    const after = { ...Object.fromEntries(Object.entries(renamed).map(([from, to]) => [to, before[from]])), [NAMES.doc]: before[NAMES.doc] };
    assert.deepEqual(files_under(dirs.rename), Object.keys(after).sort());
    for (const [n, bytes] of Object.entries(after)) assert.deepEqual(read(join(dirs.rename, n)), bytes, n);
    await shootResult("rename", ["Renamed to Xaf\\xE9.jpg"]);
  });

  it("optimises the PNG in a folder with a Latin-1 name, beside it", async () => {
    const folder = join(dirs.png, NAMES.dir);
    const png = join(dirs.png, NAMES.png);
    const size = statSync(bytes_of(png)).size;
    const original = read(png);
    await choosePaths(driver, [folder], { folders: true });
    await openFunction(driver, "file.image.png_optimize");
    const { result } = await run(driver, "file.image.png_optimize");
    const optimised = join(folder, "d\udce9j\udce0-optimized.png");
    const saved = size - statSync(bytes_of(optimised)).size;
    assert.ok(saved > 0);
    assert.deepEqual(byPath(result), { [png]: ["ok", `${saved} bytes smaller (${Math.round((saved / size) * 100)}%)`, [optimised]] });
    assert.equal(read(optimised).subarray(1, 4).toString("latin1"), "PNG");
    assert.deepEqual(read(png), original, "the original is untouched");
    assert.deepEqual(listing(folder), ["d\udce9j\udce0-optimized.png", "d\udce9j\udce0.png"]);
    await shootResult("png-optimize", ["\\xE9t\\xE9/d\\xE9j\\xE0-optimized.png"]);
  });

  it("clears the metadata of a photo under a Latin-1 name with ExifTool", async () => {
    const photo = join(dirs.exif, NAMES.jpg);
    const original = read(photo);
    await choosePaths(driver, [photo, join(dirs.exif, NAMES.png)]);
    await openFunction(driver, "file.exif.clear_metadata");
    assert.deepEqual((await formState(driver)).switches, [["A clean copy is saved beside each file", false]]);
    const { result } = await run(driver, "file.exif.clear_metadata");
    const clean = join(dirs.exif, "caf\udce9-clean.jpg");
    const png_clean = join(dirs.exif, NAMES.dir, "d\udce9j\udce0-clean.png");
    assert.deepEqual(byPath(result), {
      [photo]: ["ok", "Metadata cleared", [clean]],
      [join(dirs.exif, NAMES.png)]: ["ok", "Metadata cleared", [png_clean]],
    });
    assert.deepEqual(read(photo), original, "the photo itself is untouched");
    // ExifTool reads the clean copy under a plain name: no camera make is left.
    const plain = join(environment.root, "check.jpg");
    copyFileSync(bytes_of(clean), plain);
    const tags = spawnSync("exiftool", ["-j", "-Make", "-DateTimeOriginal", plain], { encoding: "utf8" });
    assert.equal(tags.status, 0, tags.stderr);
    assert.deepEqual(Object.keys(JSON.parse(tags.stdout)[0]), ["SourceFile"]);
    assert.ok(existsSync(bytes_of(png_clean)));
    await shootResult("clear-metadata", ["caf\\xE9-clean.jpg"]);
  });
});
