// The packs that ship with the application, in the real window: each shipped
// function runs through the page's own task runner over small fixture files
// (tests/fixtures/packs-e2e/make_fixtures.mjs), and the test checks the files on
// disk and the per-path results; the ExifTool tool reports its version; the
// background-removal model installs from a release server on the loopback
// address, and a download whose checksum differs is refused and deleted.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { big_bytes, make_fixtures, ZIP_ENTRIES } from "../fixtures/packs-e2e/make_fixtures.mjs";
import { Driver, FIXTURES, makeEnvironment, screenshot, waitFor, writeSettings } from "./lib/webdriver.mjs";

const RUNNER = "/assets/function-task-taker.js";
const MODEL_PATH = "/res/models/briaai_rmbg/model.onnx";
const sha256 = (data) => createHash("sha256").update(data).digest("hex");
const q = (value) => JSON.stringify(value);

/** The release server: the model and its checksum, whose text a test can change. */
async function startReleaseServer(model) {
  const state = { checksum: `${sha256(model)}  model.onnx\n`, requests: [] };
  const server = createServer((req, res) => {
    state.requests.push(req.url);
    if (req.url === MODEL_PATH) {
      res.writeHead(200, { "Content-Type": "application/octet-stream" });
      return res.end(model);
    }
    if (req.url === `${MODEL_PATH}.sha256`) {
      res.writeHead(200, { "Content-Type": "text/plain" });
      return res.end(state.checksum);
    }
    res.writeHead(req.url === "/latest/app.json" ? 204 : 404);
    res.end();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { state, url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

/** The tiny model of the background-removal tests: the mean of the three channels. */
function tinyModel(dir) {
  const made = spawnSync("/usr/bin/python3", [join(FIXTURES, "onnx", "make_models.py"), dir], { encoding: "utf8" });
  assert.equal(made.status, 0, `make_models.py (needs python3-onnx): ${made.stderr}`);
  return readFileSync(join(dir, "mean.onnx"));
}

const listing = (dir) => (existsSync(dir) ? readdirSync(dir).sort() : []);
const pngSize = (path) => {
  const data = readFileSync(path);
  assert.equal(data.subarray(1, 4).toString("latin1"), "PNG", `${path} is a PNG`);
  return [data.readUInt32BE(16), data.readUInt32BE(20)];
};

describe("the shipped packs in the real window", () => {
  let environment;
  let release;
  let driver;
  let work;
  let f;
  let model;

  before(async () => {
    environment = makeEnvironment({ LANG: "en_US.UTF-8" });
    work = join(environment.root, "work");
    f = make_fixtures(work);
    model = tinyModel(join(environment.root, "models"));
    release = await startReleaseServer(model);
    environment.env.MERROWVANE_RELEASE_SERVER = release.url;
    writeSettings(environment.dataDir, "ui", { switchAutoUpdate: false });
    driver = await Driver.start(environment.env);
    await driver.newSession();
    await waitFor("the translation", () => driver.execute("return !!window.app.translation && !!window.app.translation.raw"));
    await waitFor("the tool catalogue", () => driver.execute("return window.app.tools !== null"));
  });

  after(async () => {
    await driver?.stop();
    await release?.close();
    if (environment) rmSync(environment.root, { recursive: true, force: true });
  });

  /** The functions the back end offers for a selection. */
  async function offered(paths) {
    const answer = await driver.invoke("action_call", { action: "path.parse_for_task", params: JSON.stringify({ input_paths: paths }) });
    assert.equal(answer.ok, true, JSON.stringify(answer));
    return JSON.parse(answer.value).content.file_functions;
  }

  /**
   * Runs one action of a shipped function or tool with the page's own task
   * runner and answers the task's result once it has ended, with the progress
   * reports it made.
   */
  async function run({ name, params = {}, action = "main" }) {
    const tool = name.startsWith("tool.");
    let definition;
    if (tool) definition = await driver.execute(`return window.app.tools.items[${q(name)}] ?? null`);
    else definition = (await offered(params.input_paths)).items[name] ?? null;
    assert.ok(definition, `${name} is offered`);
    const answer = await driver.executeAsync(
      `const [definition, action, params, tool] = args;
      const runner = await import(${q(RUNNER)});
      const progress = [];
      let record = null;
      const how = await new Promise((resolve) => {
        runner.start_task({
          task_type: tool ? "tool" : "file", the_function: definition, action_name: action, action_params: tool ? undefined : params,
          on_task_started: (task) => { record = task; },
          on_task_progress: ({ value, message }) => progress.push([value, message]),
          on_task_error: () => resolve("error"),
          on_task_done: () => resolve("done"),
        }).catch((e) => resolve("start failed: " + e.message));
      });
      return { how, progress, result: JSON.parse(JSON.stringify(record ? record.result : {})) };`,
      [definition, action, params, tool],
    );
    assert.equal(answer.ok, true, JSON.stringify(answer));
    return answer.value;
  }

  /** The path results of a run by source path: [status, message, dest_paths]. */
  const byPath = (result) => Object.fromEntries((result.path_results ?? []).map((r) => [r.src_path, [r.status, r.message, r.dest_paths]]));

  it("offers each function exactly for the selections it can handle", async () => {
    const table = [
      [[f["svg/drawing.svg"]], ["file.image.svg_to_png"], ["file.image.png_optimize", "file.zip.unzip", "file.binary.join"]],
      [[f["png/square.png"]], ["file.image.png_optimize", "file.image.to_svg", "file.image.remove_background"], ["file.image.svg_to_png"]],
      [[f["zip/archive.zip"]], ["file.zip.unzip", "file.binary.split"], ["file.image.to_svg"]],
      [[join(work, "photos")], ["file.rename.exif_time", "file.exif.clear_metadata", "file.count.files"], ["file.binary.split", "file.image.png_optimize"]],
      [[f["notes/a.txt"], f["svg/drawing.svg"]], ["file.hash.files", "file.path.copy_to", "file.path.trash"], ["file.image.svg_to_png", "file.exif.clear_metadata"]],
    ];
    for (const [paths, yes, no] of table) {
      const { names } = await offered(paths);
      for (const name of yes) assert.ok(names.includes(name), `${name} for ${paths}`);
      for (const name of no) assert.ok(!names.includes(name), `no ${name} for ${paths}`);
    }
    const { names, items } = await offered([f["notes/a.txt"]]);
    for (const name of names) {
      const { title, summary } = items[name].profile;
      assert.ok(title.en && title.zh && summary.en && summary.zh, `${name} has titles and summaries in en and zh`);
    }
  });

  it("counts files, with the count view's output and a row per path", async () => {
    const missing = join(work, "missing");
    const { how, result } = await run({ name: "file.count.files", params: { input_paths: [join(work, "notes"), missing] } });
    assert.equal(how, "done");
    assert.deepEqual(result.output.total.file_quantity, 3);
    assert.deepEqual(result.output.total.file_quantity_of_types, { txt: 2, md: 1 });
    assert.deepEqual(byPath(result), {
      [join(work, "notes")]: ["ok", "3 files, 2 folders", []],
      [missing]: ["ignored", "Path does not exist", []],
    });
  });

  it("hashes every file under a folder", async () => {
    const missing = join(work, "notes", "missing.txt");
    const { how, result, progress } = await run({ name: "file.hash.files", params: { input_paths: [join(work, "notes"), missing], hash_type: "sha1" } });
    assert.equal(how, "done");
    const expected = (path) => createHash("sha1").update(readFileSync(path)).digest("hex");
    assert.deepEqual(byPath(result), {
      [f["notes/a.txt"]]: ["ok", expected(f["notes/a.txt"]), []],
      [f["notes/b.md"]]: ["ok", expected(f["notes/b.md"]), []],
      [f["notes/sub/c.txt"]]: ["ok", expected(f["notes/sub/c.txt"]), []],
      [missing]: ["ignored", "Path does not exist", []],
    });
    assert.deepEqual(progress.at(-1), [100, "Done"]);
  });

  it("renames by a pattern: a dry run changes nothing, a real run never overwrites", async () => {
    const params = { input_paths: [join(work, "rename")], pattern: "IMG_(\\d+)", replacement: "photo-$1", part: "stem" };
    const dry = await run({ name: "file.rename.regex", params: { ...params, rename_pattern_preview: true } });
    assert.equal(dry.result.dry_run, true);
    const expectedResults = (verb) => ({
      [f["rename/IMG_001.txt"]]: ["ok", `${verb} photo-001.txt`, [join(work, "rename", "photo-001.txt")]],
      [f["rename/IMG_002.txt"]]: ["error", "A file named photo-002.txt already exists", []],
      [f["rename/photo-002.txt"]]: ["ignored", "The pattern does not change this name", []],
      [f["rename/other.txt"]]: ["ignored", "The pattern does not change this name", []],
    });
    assert.deepEqual(byPath(dry.result), expectedResults("Would be renamed to"));
    assert.deepEqual(listing(join(work, "rename")), ["IMG_001.txt", "IMG_002.txt", "other.txt", "photo-002.txt"]);

    const real = await run({ name: "file.rename.regex", params: { ...params, rename_pattern_preview: false } });
    assert.equal(real.how, "done");
    assert.deepEqual(byPath(real.result), expectedResults("Renamed to"));
    assert.deepEqual(listing(join(work, "rename")), ["IMG_002.txt", "other.txt", "photo-001.txt", "photo-002.txt"]);
    assert.equal(readFileSync(join(work, "rename", "photo-002.txt"), "utf8"), "already there");

    const bad = await run({ name: "file.rename.regex", params: { ...params, pattern: "(" } });
    assert.equal(bad.how, "done");
    assert.match(bad.result.message, /^Invalid regular expression: /);
    assert.equal(bad.result.status, "error");
  });

  it("splits a file into parts and joins them back into a new file", async () => {
    const split = await run({
      name: "file.binary.split",
      params: { input_paths: [f["split/big.bin"], f["split/small.bin"]], chunk_size: 100000, split_replace_parts: false, output_dir: "" },
    });
    const parts = ["big.bin.001", "big.bin.002", "big.bin.003"].map((n) => join(work, "split", n));
    assert.deepEqual(byPath(split.result), {
      [f["split/big.bin"]]: ["ok", "Split into 3 parts", parts],
      [f["split/small.bin"]]: ["ignored", "The file is not larger than one part", []],
    });
    assert.deepEqual(parts.map((p) => statSync(p).size), [100000, 100000, 50000]);

    const again = await run({ name: "file.binary.split", params: { input_paths: [f["split/big.bin"]], chunk_size: 100000, split_replace_parts: false } });
    assert.deepEqual(byPath(again.result), { [f["split/big.bin"]]: ["error", "Parts of this file already exist in the output folder", []] });

    // Asked to, a split with larger parts replaces the earlier parts, and the
    // earlier split's surplus part is gone, so that a join cannot take it in.
    const larger = await run({ name: "file.binary.split", params: { input_paths: [f["split/big.bin"]], chunk_size: 150000, split_replace_parts: true } });
    assert.deepEqual(byPath(larger.result), { [f["split/big.bin"]]: ["ok", "Split into 2 parts", parts.slice(0, 2)] });
    assert.deepEqual(listing(join(work, "split")), ["big.bin", "big.bin.001", "big.bin.002", "small.bin"]);

    const joined = await run({ name: "file.binary.join", params: { input_paths: [parts[0]] } });
    // big.bin is still there, so the joined file takes a free name.
    const output = join(work, "split", "big-1.bin");
    assert.deepEqual(byPath(joined.result), { [parts[0]]: ["ok", "Joined 2 parts", [output]] });
    assert.deepEqual(readFileSync(output), big_bytes());
  });

  it("unzips into a new folder each time", async () => {
    const first = await run({ name: "file.zip.unzip", params: { input_paths: [f["zip/archive.zip"]] } });
    const second = await run({ name: "file.zip.unzip", params: { input_paths: [f["zip/archive.zip"]] } });
    assert.deepEqual(byPath(first.result), { [f["zip/archive.zip"]]: ["ok", "Unzipped", [join(work, "zip", "archive")]] });
    assert.deepEqual(byPath(second.result), { [f["zip/archive.zip"]]: ["ok", "Unzipped", [join(work, "zip", "archive-1")]] });
    for (const [name, text] of Object.entries(ZIP_ENTRIES)) {
      assert.equal(readFileSync(join(work, "zip", "archive", name), "utf8"), text);
    }
  });

  it("renders SVG to PNG at a chosen width, and traces a PNG into SVG", async () => {
    const own = await run({ name: "file.image.svg_to_png", params: { input_paths: [f["svg/drawing.svg"]], size: "own", width: 40, height: 0 } });
    const png = join(work, "svg", "drawing.png");
    assert.deepEqual(byPath(own.result), { [f["svg/drawing.svg"]]: ["ok", "Converted", [png]] });
    assert.deepEqual(pngSize(png), [20, 10], "the sides, hidden in the form, play no part");
    const custom = await run({ name: "file.image.svg_to_png", params: { input_paths: [f["svg/drawing.svg"]], size: "custom", width: 40, height: 0 } });
    const png1 = join(work, "svg", "drawing-1.png");
    assert.deepEqual(byPath(custom.result), { [f["svg/drawing.svg"]]: ["ok", "Converted", [png1]] });
    // The height not asked for follows the drawing's proportions.
    assert.deepEqual(pngSize(png1), [40, 20]);

    const traced = await run({ name: "file.image.to_svg", params: { input_paths: [f["png/square.png"]], color_colorful: true } });
    const out = join(work, "png", "square.svg");
    assert.deepEqual(byPath(traced.result), { [f["png/square.png"]]: ["ok", "Converted", [out]] });
    assert.match(readFileSync(out, "utf8"), /<svg[\s\S]*<path/);
  });

  it("optimises a PNG into a smaller copy, then in place", async () => {
    const before = readFileSync(f["png/square.png"]);
    const copy = await run({ name: "file.image.png_optimize", params: { input_paths: [f["png/square.png"]], png_replace_originals: false } });
    const optimised = join(work, "png", "square-optimized.png");
    const [status, message, dests] = byPath(copy.result)[f["png/square.png"]];
    assert.deepEqual([status, dests], ["ok", [optimised]]);
    const saved = before.length - statSync(optimised).size;
    assert.ok(saved > 0, "the copy is smaller");
    assert.match(message, new RegExp(`^${saved} bytes smaller \\(\\d+%\\)$`));
    assert.deepEqual(readFileSync(f["png/square.png"]), before, "the original is untouched");

    const inPlace = await run({ name: "file.image.png_optimize", params: { input_paths: [f["png/square.png"]], png_replace_originals: true } });
    assert.equal(byPath(inPlace.result)[f["png/square.png"]][0], "ok");
    assert.equal(statSync(f["png/square.png"]).size, statSync(optimised).size);
    assert.deepEqual(pngSize(f["png/square.png"]), [48, 48]);
    // The temporary file is gone: only what the two runs and the tracing wrote.
    assert.deepEqual(listing(join(work, "png")), ["square-optimized.png", "square.png", "square.svg"]);
  });

  it("renames photos by their capture time and leaves photos without one", async () => {
    const photos = join(work, "photos");
    const { result } = await run({ name: "file.rename.exif_time", params: { input_paths: [photos], name_pattern: "{year}{month}{day}_{hour}{minute}{second}", rename_time_preview: false } });
    const renamed = join(photos, "20240504_130201.jpg");
    const results = byPath(result);
    assert.deepEqual(results[join(photos, "date.jpg")], ["ok", "Renamed to 20240504_130201.jpg", [renamed]]);
    assert.equal(results[join(photos, "no-exif.jpg")][0], "ignored");
    assert.match(results[join(photos, "no-exif.jpg")][1], /^No capture time in the file: /);
    assert.deepEqual(listing(photos), ["20240504_130201.jpg", "no-exif.jpg"]);
  });

  it("clears metadata with ExifTool into a clean copy", async () => {
    const camera = join(work, "metadata", "camera.jpg");
    const original = readFileSync(camera);
    const { how, result } = await run({ name: "file.exif.clear_metadata", params: { input_paths: [camera], exif_change_originals: false } });
    assert.equal(how, "done", JSON.stringify(result));
    const clean = join(work, "metadata", "camera-clean.jpg");
    assert.deepEqual(byPath(result), { [camera]: ["ok", "Metadata cleared", [clean]] });
    assert.deepEqual(readFileSync(camera), original);
    const tags = await driver.invoke("file_function_command_invoke", { command: "file.exif.get", params: JSON.stringify({ input_file: clean, tags: ["DateTimeOriginal"] }) });
    assert.equal(tags.ok, false, "the copy has no EXIF left");
  });

  it("copies into a folder, keeping names that are already there", async () => {
    const dest = join(work, "dest");
    const { result } = await run({ name: "file.path.copy_to", params: { input_paths: [join(work, "notes"), f["move/kept.txt"]], output_dir: dest, copy_replace_existing: false } });
    assert.deepEqual(byPath(result), {
      [f["notes/a.txt"]]: ["ok", "Copied", [join(dest, "notes", "a.txt")]],
      [f["notes/b.md"]]: ["ok", "Copied", [join(dest, "notes", "b.md")]],
      [f["notes/sub/c.txt"]]: ["ok", "Copied", [join(dest, "notes", "sub", "c.txt")]],
      [f["move/kept.txt"]]: ["ignored", "Skipped: a file of that name is already there", []],
    });
    assert.equal(readFileSync(join(dest, "notes", "sub", "c.txt"), "utf8"), "gamma");
    assert.equal(readFileSync(join(dest, "kept.txt"), "utf8"), "already in the destination");

    const into = await run({ name: "file.path.copy_to", params: { input_paths: [join(work, "notes")], output_dir: join(work, "notes", "sub") } });
    assert.deepEqual(byPath(into.result), { [join(work, "notes")]: ["error", "The destination folder lies inside this folder", []] });
  });

  it("moves into a folder, keeping names that are already there", async () => {
    const dest = join(work, "dest");
    const { result } = await run({ name: "file.path.move_to", params: { input_paths: [f["move/moved.txt"], f["move/kept.txt"]], output_dir: dest, move_replace_existing: false } });
    assert.deepEqual(byPath(result), {
      [f["move/moved.txt"]]: ["ok", "Moved", [join(dest, "moved.txt")]],
      [f["move/kept.txt"]]: ["ignored", "Skipped: a file of that name is already there", []],
    });
    assert.deepEqual(listing(join(work, "move")), ["kept.txt"]);
    assert.equal(readFileSync(join(dest, "moved.txt"), "utf8"), "moving");
  });

  it("moves files and folders to the Trash, never what lies in the data folder", async () => {
    const own = join(environment.dataDir, "mine.txt");
    writeFileSync(own, "kept");
    const { result } = await run({ name: "file.path.trash", params: { input_paths: [f["trash/gone.txt"], join(work, "trash", "dir"), own] } });
    assert.deepEqual(byPath(result), {
      [f["trash/gone.txt"]]: ["ok", "Moved to the Trash", []],
      [join(work, "trash", "dir")]: ["ok", "Moved to the Trash", []],
      [own]: ["error", "Files of the application's data folder cannot be moved to the Trash", []],
    });
    assert.deepEqual(listing(join(work, "trash")), []);
    assert.equal(readFileSync(own, "utf8"), "kept");
    const trash = join(environment.root, "data", "Trash");
    assert.deepEqual(listing(join(trash, "files")), ["dir", "gone.txt"]);
    assert.equal(readFileSync(join(trash, "files", "dir", "inside.txt"), "utf8"), "a folder to the Trash");
  });

  it("finds ExifTool and its version", async () => {
    const { how, result } = await run({ name: "tool.exe.exiftool", action: "get_version" });
    const version = spawnSync("exiftool", ["-ver"], { encoding: "utf8" }).stdout.trim();
    assert.equal(how, "done");
    assert.deepEqual(result.output, { version });
    const tool = await driver.execute('return window.app.tools.items["tool.exe.exiftool"]');
    assert.equal(tool.installation.auto, false);
    assert.match(tool.installation.manual.en.links[0].text, /libimage-exiftool-perl/);
    assert.match(tool.installation.manual.zh.links[0].text, /libimage-exiftool-perl/);
  });

  it("installs the model only when its checksum matches, then removes backgrounds", async () => {
    const modelFile = join(environment.dataDir, "models", "briaai_rmbg", "model.onnx");
    const temp = join(environment.dataDir, ".temp");
    const absent = await run({ name: "tool.model.briaai_rmbg", action: "get_version" });
    assert.deepEqual(absent.result.output, { version: "" });
    const refused = await run({ name: "file.image.remove_background", params: { input_paths: [f["png/square.png"]] } });
    assert.deepEqual([refused.result.status, refused.result.displayStatus.isError], ["error", true]);
    assert.equal(refused.result.message, "The background removal model is not installed. Install it on the Tools page.");

    release.state.checksum = `${"0".repeat(64)}  model.onnx\n`;
    const bad = await run({ name: "tool.model.briaai_rmbg", action: "install" });
    assert.equal(bad.result.status, "error");
    assert.equal(bad.result.message, "The downloaded model does not match its checksum and was deleted. Please try again.");
    assert.equal(existsSync(modelFile), false);
    assert.deepEqual(listing(temp), [], "the download was deleted");

    release.state.checksum = `${sha256(model)}  model.onnx\n`;
    const good = await run({ name: "tool.model.briaai_rmbg", action: "install" });
    assert.equal(good.result.status, "ok", good.result.message);
    assert.deepEqual(good.progress[0], [0, "Preparing the download"]);
    assert.deepEqual(good.progress.at(-1), [100, "Installed"]);
    assert.equal(sha256(readFileSync(modelFile)), sha256(model));
    assert.deepEqual(listing(temp), []);
    assert.ok(release.state.requests.filter((u) => u === MODEL_PATH).length === 2, "the model was fetched from the release server");
    const installed = await run({ name: "tool.model.briaai_rmbg", action: "get_version" });
    assert.deepEqual(installed.result.output, { version: "1.4" });

    const removed = await run({ name: "file.image.remove_background", params: { input_paths: [f["png/square.png"]] } });
    const nobg = join(work, "png", "square-nobg.png");
    assert.deepEqual(byPath(removed.result), { [f["png/square.png"]]: ["ok", "Background removed", [nobg]] });
    assert.deepEqual(pngSize(nobg), [48, 48]);
  });

  it("reports in Chinese when the user's language is Chinese", async () => {
    const answer = await driver.executeAsync(`const text = await window.__MERROWVANE__.invoke("action_call", { action: "i18n.load.translation", params: '{"lang_code":"zh"}' });
      window.app.translation = JSON.parse(text).content;
      window.app.config.ui.lang = "zh";
      return null;`);
    assert.equal(answer.ok, true, JSON.stringify(answer));
    const { result, progress } = await run({ name: "file.count.files", params: { input_paths: [join(work, "notes")] } });
    assert.deepEqual(byPath(result), { [join(work, "notes")]: ["ok", "3 个文件，2 个文件夹", []] });
    assert.deepEqual(progress.at(-1), [100, "完成"]);
    // For a person to look at: the shipped texts on the screens, in Chinese.
    const probed = `return !!document.querySelector('[aria-label^="ToolRow-"]') && !document.querySelector('[aria-label="Progress Circle - Checking"]')`;
    for (const [label, page, shot, ready] of [
      ["Navigate to Tools", "tools-page", "packs-tools-zh", probed],
      ["Navigate to Tasks", "tasks-page", "packs-tasks-zh", "return true"],
    ]) {
      await driver.click(`button[aria-label="${label}"]`);
      await waitFor(page, () => driver.execute(`return !!document.querySelector('[data-testid="${page}"]')`));
      await waitFor(`${page} to settle`, () => driver.execute(ready), { timeout: 30000 }).catch(() => {});
      await screenshot(driver, shot, { settle: 1500 });
    }
    await driver.execute(`window.fileProcessor.pathMethods.replace?.([${q(f["png/square.png"])}]); return null`);
    await driver.click('button[aria-label="Navigate to Processor page"]');
    await waitFor("processor-page", () => driver.execute(`return !!document.querySelector('[data-testid="processor-page"]')`));
    await screenshot(driver, "packs-processor-zh", { settle: 1500 });
    // The forms of two functions, opened from the bar of starred functions.
    for (const [title, shot, selection] of [
      ["按规则重命名", "packs-form-rename-zh"],
      ["分割文件", "packs-form-split-zh"],
      ["SVG 转 PNG", "packs-form-svg-zh", f["svg/drawing.svg"]],
    ]) {
      if (selection) {
        await driver.execute(`window.fileProcessor.pathMethods.replace?.([${q(selection)}]); return null`);
        await waitFor("the functions of the selection", () => driver.execute(`return [...document.querySelectorAll('[aria-label="BarVanes"] button')].some((e) => e.textContent.trim() === ${q(title)})`), { timeout: 5000 }).catch(() => {});
      }
      const opened = await driver.execute(`const b = [...document.querySelectorAll('[aria-label="BarVanes"] button')].find((e) => e.textContent.trim() === ${q(title)});
        if (b) b.click(); return !!b;`);
      if (!opened) continue;
      await waitFor("the function dialog", () => driver.execute(`return !!document.querySelector('[aria-label="Vane Modal"]')`), { timeout: 5000 }).catch(() => {});
      await screenshot(driver, shot, { settle: 1200 });
      await driver.execute(`document.querySelector('[aria-label="Vane Modal"] button[aria-label="Close"]')?.click(); return null`);
      await waitFor("the dialog to close", () => driver.execute(`return !document.querySelector('[aria-label="Vane Modal"]')`), { timeout: 5000 }).catch(() => {});
    }
  });
});
