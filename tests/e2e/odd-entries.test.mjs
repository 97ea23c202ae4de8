// A folder that holds, among ordinary files in nested folders, a dangling
// link, links in a loop, a FIFO and a socket (tests/fixtures/odd-entries),
// counted in the real window as a user counts it: with Count files on the
// Processor (the form as proposed) and with the Viewer's count button. Both
// must count exactly the files, folders and bytes that `find` lists, leaving
// the odd entries out instead of failing.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { readCountTables } from "./lib/count-view.mjs";
import { pickWithDialog } from "./lib/page.mjs";
import {
  byPath,
  choosePaths,
  closeResult,
  offeredFunctions,
  openFunction,
  openScreen,
  RESULT_DIALOG,
  run,
  startWindow,
  taskRow,
  toastTexts,
  until,
} from "./lib/user.mjs";
import { Driver, FIXTURES, makeEnvironment, screenshot, waitFor, writeSettings } from "./lib/webdriver.mjs";

/** The lines `find` prints for `args`, run over `dir`. */
function find(dir, ...args) {
  const out = spawnSync("find", [dir, ...args], { encoding: "utf8" });
  assert.equal(out.status, 0, out.stderr);
  return out.stdout.split("\n").filter((line) => line !== "");
}

/** The file type a count gives a file name: after its last dot, unless that dot is the first character. */
function typeOf(name) {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1) : "";
}

/** What find sees of `dir`: folders, files, bytes, and files per type in the order of the type table. */
function reference(dir) {
  const sizes = find(dir, "-type", "f", "-printf", "%s\n").map(Number);
  const types = {};
  for (const name of find(dir, "-type", "f", "-printf", "%f\n")) types[typeOf(name)] = (types[typeOf(name)] ?? 0) + 1;
  return {
    dirs: find(dir, "-type", "d").length,
    files: sizes.length,
    bytes: sizes.reduce((a, b) => a + b, 0),
    types: Object.keys(types)
      .sort()
      .map((type) => [type === "" ? "(no extension)" : type, String(types[type])]),
  };
}

/** Checks the three count tables against what find sees; `key` is the folder's "~" form. */
function assertTables(tables, key, ref) {
  const total = Object.fromEntries(tables.total);
  assert.equal(total.Folders, String(ref.dirs));
  assert.equal(total.Files, String(ref.files));
  assert.equal(total["File types"], String(ref.types.length));
  assert.match(total["Total size"], new RegExp(`\\(${ref.bytes} bytes\\)$`));
  assert.deepEqual(tables.paths.map((row) => row.slice(0, 3)), [[key, String(ref.dirs), String(ref.files)]]);
  assert.deepEqual(tables.types.map((row) => row.slice(0, 2)), ref.types);
}

describe("a folder holding a dangling link, links in a loop, a FIFO and a socket", () => {
  let environment;
  let driver;
  let folder;
  let ref;
  const key = "~/odd entries";

  before(async () => {
    environment = makeEnvironment({ LANG: "en_US.UTF-8" });
    environment.env.HOME = environment.root;
    folder = join(environment.root, "odd entries");
    const made = spawnSync("/usr/bin/python3", [join(FIXTURES, "odd-entries", "make_tree.py"), folder], { encoding: "utf8" });
    assert.equal(made.status, 0, made.stderr);
    // The odd entries are there, and find sees none of them as a file or a folder.
    assert.equal(find(folder, "-type", "p").length, 1);
    assert.equal(find(folder, "-type", "s").length, 1);
    assert.equal(find(folder, "-type", "l").length, 4);
    ref = reference(folder);
    assert.deepEqual([ref.dirs, ref.files, ref.bytes], [6, 6, 82601]);
    writeSettings(environment.dataDir, "ui", { lang: "en", switchAutoUpdate: false });
    driver = await Driver.start(environment.env);
    await startWindow(driver, folder, "file.count.files");
  });

  after(async () => {
    await driver?.stop();
    if (environment) rmSync(environment.root, { recursive: true, force: true });
  });

  it("is offered Count files on the Processor, which counts what find finds", async () => {
    await choosePaths(driver, [folder], { folders: true });
    const offered = await offeredFunctions(driver);
    assert.ok(offered.includes("file.count.files"), JSON.stringify(offered));
    await openFunction(driver, "file.count.files");
    const { id, result } = await run(driver, "file.count.files");
    assert.deepEqual(byPath(result), { [folder]: ["ok", `${ref.files} files, ${ref.dirs} folders`, []] });
    assert.deepEqual(await taskRow(driver, id), { icon: "ok", error: null });
    const total = result.output.total;
    assert.deepEqual([total.dir_quantity, total.file_quantity, total.file_size_sum], [ref.dirs, ref.files, ref.bytes]);
    assertTables(await waitFor("the count tables", () => readCountTables(driver, RESULT_DIALOG)), key, ref);
    await screenshot(driver, "odd-entries-count-files-result", { settle: 1000 });
    await closeResult(driver);
  });

  it("is counted by the Viewer's count button as find counts it", async () => {
    await openScreen(driver, "Navigate to Viewer page", "viewer-page");
    await pickWithDialog(driver, '[aria-label="button-folder-add"]', folder);
    await until(driver, "the folder's record", `return document.querySelector('[data-testid="file-record"] [data-path-name]')?.textContent === "odd entries"`);
    await driver.click('[aria-label="count-files"]');
    const shown = await waitFor("the count view or a message", async () => {
      const tables = await readCountTables(driver, '[data-testid="viewer-page"]');
      if (tables) return { tables };
      const toasts = await toastTexts(driver);
      return toasts.length ? { toasts } : null;
    });
    assert.deepEqual(shown.toasts ?? [], []);
    assertTables(shown.tables, key, ref);
    await screenshot(driver, "odd-entries-viewer-counts", { settle: 1000 });
  });
});
