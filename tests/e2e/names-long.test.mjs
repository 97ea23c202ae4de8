// Names in the real window: Rename by pattern refuses a new name that would
// hide the file; functions whose output name adds to a name of 250 to 255
// bytes (a suffix, another extension, a number, a part number) write it within
// the 255 bytes a file name may have; zip archives made on a Windows set to
// Chinese, Japanese or Russian unpack with their names in their own script.
// Each form is used as the window proposes it; the files on disk are checked.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { square_png } from "../fixtures/packs-e2e/make_fixtures.mjs";
import {
  byPath,
  choosePaths,
  closeResult,
  openFunction,
  openProcessor,
  run,
  showDetails,
  startWindow,
  toggleSwitch,
  typeInto,
} from "./lib/user.mjs";
import { Driver, FIXTURES, makeEnvironment, screenshot, writeSettings } from "./lib/webdriver.mjs";

const listing = (dir) => (existsSync(dir) ? readdirSync(dir).sort() : []);
const bytes = (text) => Buffer.byteLength(text, "utf8");
/** A stem of exactly `size` bytes: ASCII in front, then characters `ch` to its end. */
const stemOf = (ch, size) => "x".repeat(size % bytes(ch)) + ch.repeat(Math.floor(size / bytes(ch)));

describe("names the functions make and read", () => {
  let environment;
  let driver;
  let work;
  const at = (...parts) => join(work, ...parts);

  /** Leaves a picture of the open result dialog on its Details tab, then closes it. */
  async function shootResult(name) {
    await showDetails(driver);
    await screenshot(driver, `names-${name}`, { settle: 300 });
    await closeResult(driver);
  }

  /**
   * The one output of a run beside `source`: its name within 255 bytes, ending
   * in `tail`, and starting with as much of the source's stem as fits.
   */
  function expectShortened(output, stem, tail) {
    const name = output.slice(output.lastIndexOf("/") + 1);
    assert.ok(bytes(name) <= 255, `${bytes(name)} bytes: ${name}`);
    assert.ok(name.endsWith(tail), `${name} ends in ${tail}`);
    const kept = name.slice(0, name.length - tail.length);
    assert.ok(stem.startsWith(kept) && kept.length > 0, `${kept} begins ${stem}`);
    const next = [...stem.slice(kept.length)][0];
    if (next) assert.ok(bytes(kept) + bytes(next) + bytes(tail) > 255, "no whole character more would fit");
    assert.ok(existsSync(output), `${output} is on disk`);
  }

  before(async () => {
    environment = makeEnvironment({ LANG: "en_US.UTF-8" });
    environment.env.HOME = environment.root;
    work = join(environment.root, "work");
    mkdirSync(work, { recursive: true });
    writeSettings(environment.dataDir, "ui", { lang: "en", switchAutoUpdate: false });
    driver = await Driver.start(environment.env);
    await startWindow(driver, work, "file.rename.regex");
  });

  after(async () => {
    await driver?.stop();
    if (environment) rmSync(environment.root, { recursive: true, force: true });
  });

  it("refuses a renaming that leaves no name before the extension, in the preview and in the run", async () => {
    mkdirSync(at("rename"));
    for (const name of ["IMG_0001.jpg", "IMG_0002.jpg", "IMG_0003 copy.jpg"]) writeFileSync(at("rename", name), name);
    await choosePaths(driver, [at("rename")], { folders: true });
    await openFunction(driver, "file.rename.regex");
    await typeInto(driver, "#arg-pattern", "^IMG_\\d+$");
    const refused = (name) => ["error", `The new name is not a valid file name: ${name}`, []];
    const preview = await run(driver, "file.rename.regex");
    assert.deepEqual(byPath(preview.result), {
      [at("rename", "IMG_0001.jpg")]: refused(".jpg"),
      [at("rename", "IMG_0002.jpg")]: refused(".jpg"),
      [at("rename", "IMG_0003 copy.jpg")]: ["ignored", "The pattern does not change this name", []],
    });
    await shootResult("rename-empty-stem-preview");

    await openProcessor(driver);
    await openFunction(driver, "file.rename.regex");
    await typeInto(driver, "#arg-pattern", "^IMG_\\d+$");
    await toggleSwitch(driver, "Preview only: no file is renamed");
    const renamed = await run(driver, "file.rename.regex");
    assert.deepEqual(byPath(renamed.result)[at("rename", "IMG_0001.jpg")], refused(".jpg"));
    assert.deepEqual(listing(at("rename")), ["IMG_0001.jpg", "IMG_0002.jpg", "IMG_0003 copy.jpg"]);
    await shootResult("rename-empty-stem-run");
  });

  it("clears metadata into a -clean copy of 255-byte Latin and 254-byte Cyrillic names, twice", async () => {
    mkdirSync(at("exif"));
    const stems = [stemOf("a", 251), stemOf("ж", 250)];
    const photos = stems.map((stem) => at("exif", `${stem}.jpg`));
    for (const photo of photos) copyFileSync(join(FIXTURES, "exif", "date.jpg"), photo);
    await choosePaths(driver, photos);
    await openFunction(driver, "file.exif.clear_metadata");
    const { result } = await run(driver, "file.exif.clear_metadata");
    for (const [i, photo] of photos.entries()) {
      const [status, message, outputs] = byPath(result)[photo];
      assert.deepEqual([status, message], ["ok", "Metadata cleared"]);
      expectShortened(outputs[0], stems[i], "-clean.jpg");
      const tags = JSON.parse(spawnSync("exiftool", ["-j", "-DateTimeOriginal", outputs[0]], { encoding: "utf8" }).stdout)[0];
      assert.equal(tags.DateTimeOriginal, undefined, "the capture time is gone");
    }
    await shootResult("clear-metadata-long");

    // Again: the -clean names are taken now, so -1 follows them.
    await openProcessor(driver);
    await openFunction(driver, "file.exif.clear_metadata");
    const again = await run(driver, "file.exif.clear_metadata");
    for (const [i, photo] of photos.entries()) expectShortened(byPath(again.result)[photo][2][0], stems[i], "-clean-1.jpg");
    assert.equal(listing(at("exif")).length, 6);
    await closeResult(driver);
  });

  it("optimises a PNG of a 255-byte CJK name into an -optimized copy", async () => {
    mkdirSync(at("png"));
    const stem = stemOf("报", 251);
    const png = at("png", `${stem}.png`);
    writeFileSync(png, square_png());
    await choosePaths(driver, [png]);
    await openFunction(driver, "file.image.png_optimize");
    const { result } = await run(driver, "file.image.png_optimize");
    const [status, message, outputs] = byPath(result)[png];
    assert.equal(status, "ok", message);
    expectShortened(outputs[0], stem, "-optimized.png");
    assert.deepEqual(listing(at("png")).length, 2, "no temporary file is left");
    await shootResult("png-optimize-long");
  });

  it("renders an SVG of a 255-byte emoji name to PNG beside a PNG of that name", async () => {
    mkdirSync(at("svg"));
    const stem = stemOf("😀", 251);
    const svg = at("svg", `${stem}.svg`);
    writeFileSync(svg, '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20"><rect x="4" y="4" width="32" height="12" fill="#2a6"/></svg>\n');
    writeFileSync(at("svg", `${stem}.png`), "taken");
    await choosePaths(driver, [svg]);
    await openFunction(driver, "file.image.svg_to_png");
    const { result } = await run(driver, "file.image.svg_to_png");
    const [status, message, outputs] = byPath(result)[svg];
    assert.equal(status, "ok", message);
    expectShortened(outputs[0], stem, "-1.png");
    assert.equal(readFileSync(outputs[0]).subarray(1, 4).toString("latin1"), "PNG");
    assert.equal(readFileSync(at("svg", `${stem}.png`), "utf8"), "taken");
    await shootResult("svg-to-png-long");
  });

  it("splits a file of a 255-byte Cyrillic name into parts within the limit and joins them again", async () => {
    mkdirSync(at("split"));
    const stem = stemOf("ж", 251);
    const file = at("split", `${stem}.bin`);
    const data = Buffer.alloc(250000, 7);
    writeFileSync(file, data);
    await choosePaths(driver, [file]);
    await openFunction(driver, "file.binary.split");
    await typeInto(driver, "#arg-chunk_size", "100000");
    const split = await run(driver, "file.binary.split");
    const [status, message, parts] = byPath(split.result)[file];
    assert.deepEqual([status, message], ["ok", "Split into 3 parts"]);
    parts.forEach((part, i) => expectShortened(part, stem, `.bin.00${i + 1}`));
    await shootResult("split-long");

    // A second split, as proposed, keeps the parts (it finds them under their shortened name).
    await openProcessor(driver);
    await openFunction(driver, "file.binary.split");
    await typeInto(driver, "#arg-chunk_size", "150000");
    const again = await run(driver, "file.binary.split");
    assert.deepEqual(byPath(again.result)[file], ["error", "Parts of this file already exist in the output folder", []]);
    await closeResult(driver);

    await choosePaths(driver, [parts[0]]);
    await openFunction(driver, "file.binary.join");
    const joined = await run(driver, "file.binary.join");
    const [joinStatus, , outputs] = byPath(joined.result)[parts[0]];
    assert.equal(joinStatus, "ok");
    // The joined file is named like its parts without their number.
    assert.equal(outputs[0], parts[0].slice(0, -".001".length));
    assert.deepEqual(readFileSync(outputs[0]), data);
    await closeResult(driver);
  });

  it("unzips archives whose names are in the code page of a Chinese, Japanese or Russian Windows", async () => {
    mkdirSync(at("zips"));
    const archives = ["gbk", "sjis", "cp866", "cp437"].map((name) => {
      const path = at("zips", `${name}.zip`);
      copyFileSync(join(FIXTURES, "zip", "code-pages", `${name}.zip`), path);
      return path;
    });
    await choosePaths(driver, archives);
    await openFunction(driver, "file.zip.unzip");
    const { result } = await run(driver, "file.zip.unzip");
    for (const archive of archives) assert.equal(byPath(result)[archive][0], "ok", archive);
    assert.deepEqual(listing(at("zips", "gbk")), ["readme.txt", "报告.txt", "新建文件夹", "说明-utf8.txt", "财务"]);
    assert.deepEqual(listing(at("zips", "gbk", "财务")), ["季度报告.xlsx"]);
    assert.equal(readFileSync(at("zips", "gbk", "财务", "季度报告.xlsx"), "utf8"), "财务/季度报告.xlsx");
    assert.deepEqual(listing(at("zips", "sjis")), ["日本語のファイル.txt", "資料"]);
    assert.deepEqual(listing(at("zips", "sjis", "資料")), ["会議メモ.docx"]);
    assert.deepEqual(listing(at("zips", "cp866")), ["Документы", "Отчёт.txt"]);
    assert.deepEqual(listing(at("zips", "cp866", "Документы")), ["Договор.docx"]);
    // Western names in code page 437 come out as they always did.
    assert.deepEqual(listing(at("zips", "cp437")), ["café.txt", "naïve résumé.txt", "Über"]);
    await shootResult("unzip-code-pages");
  });
});
