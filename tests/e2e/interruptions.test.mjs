// A run that is killed, or that cannot finish, leaves the user nothing to
// clean up by hand and nothing that blocks the next run. Each function is run
// from the window as a user runs it; the program is killed (SIGKILL, with
// every process it started, ExifTool included) at a random moment while the
// run writes: once the first new entry shows in the folder it writes to, after
// a further delay drawn from a seeded generator. Then a new program is started
// and the same run is made again, which must work and leave the folder holding
// exactly what it should: no temporary file, no partial copy, no folder that
// looks complete but is not; the original whole.
//
// Kills: 3 each for Optimise PNG in place, Clear metadata in place, Move to
// folder (a folder of 100 files, 150 MB, to /dev/shm) and Unzip (12 in all).
// Then a folder that could not be removed once moved (a read-only mount, an
// immutable file, a file made immutable while it is copied) is refused, or
// reported as copied but not removed, in English and in Chinese.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join, relative } from "node:path";
import { after, before, describe, it } from "node:test";
import { folder_of_files, noisy_png, photo_jpg, zip_of_files } from "../fixtures/interruptions/make_files.mjs";
import {
  byPath,
  choosePaths,
  closeResult,
  followRun,
  FORM,
  js,
  openFunction,
  pickWithDialog,
  run,
  saveToShows,
  showDetails,
  startWindow,
  SUBMIT,
  toggleSwitch,
} from "./lib/user.mjs";
import { appPid, Driver, makeEnvironment, screenshot, sleep, waitFor, writeSettings } from "./lib/webdriver.mjs";

const CHOOSE_FOLDER = `${FORM} button[aria-label="Choose where to save"]`;
const sha256 = (data) => createHash("sha256").update(data).digest("hex");
const listing = (dir) => (existsSync(dir) ? readdirSync(dir).sort() : []);

/** A seeded generator of numbers in [0, 1) (mulberry32). */
function seeded(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/** Every file under `dir` with the digest of its content, by relative path. */
function digests(dir) {
  const out = {};
  const walk = (d) => {
    for (const entry of readdirSync(d, { withFileTypes: true })) {
      const path = join(d, entry.name);
      if (entry.isDirectory()) walk(path);
      else out[relative(dir, path)] = sha256(readFileSync(path));
    }
  };
  if (existsSync(dir)) walk(dir);
  return out;
}

/** The digest of an image's pixels, as ImageMagick decodes them. */
function pixels(path) {
  const decoded = spawnSync("convert", [path, "rgba:-"], { maxBuffer: 64 << 20 });
  assert.equal(decoded.status, 0, `convert could not read ${path}: ${decoded.stderr}`);
  return sha256(decoded.stdout);
}

/** Every process below `pid` (children first found, then theirs). */
function descendants(pid) {
  const parent = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      parent.set(Number(name), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // gone
    }
  }
  const found = [];
  const walk = (p) => {
    for (const [child, of] of parent) if (of === p) found.push(child), walk(child);
  };
  walk(pid);
  return found;
}

/** chattr on `path`; false when the file system has no such flags. */
const chattr = (flag, path) => spawnSync("chattr", [flag, path]).status === 0;

describe("an interrupted or failed run leaves nothing behind and nothing stuck", () => {
  let environment;
  let driver;
  let work;
  let shm;
  const at = (...parts) => join(work, ...parts);
  const random = seeded(0x6b696c6c);
  const kills = [];

  /** A new program and a session on it, the catalogues loaded and the window at 1280 x 800. */
  async function start() {
    await startWindow(driver, at("original.png"), "file.image.png_optimize");
  }

  /**
   * Presses Run; once `writing()` is true, waits a random time of up to
   * `spread` ms and kills the program with everything it started, then starts
   * a new one. Answers the delay.
   */
  async function runAndKill(what, writing, spread) {
    const pid = appPid(driver);
    assert.ok(pid, "the program's process");
    await driver.click(SUBMIT);
    const end = Date.now() + 60000;
    while (!writing()) {
      if (Date.now() > end) throw new Error(`${what}: the run never began to write`);
      await new Promise((r) => setImmediate(r));
    }
    const delay = Math.floor(random() * spread);
    if (delay > 0) await sleep(delay);
    const below = descendants(pid);
    process.kill(pid, "SIGKILL");
    for (const child of below) {
      try {
        process.kill(child, "SIGKILL");
      } catch {
        // gone already
      }
    }
    kills.push(`${what}: ${delay} ms`);
    await driver.deleteSession();
    await start();
    return delay;
  }

  before(async () => {
    environment = makeEnvironment({ LANG: "en_US.UTF-8" });
    environment.env.HOME = environment.root;
    work = join(environment.root, "work");
    mkdirSync(at("png"), { recursive: true });
    writeFileSync(at("original.png"), noisy_png());
    photo_jpg(at("original.jpg"));
    const cleaned = spawnSync("exiftool", ["-q", "-all=", "-o", at("clean.jpg"), at("original.jpg")]);
    assert.equal(cleaned.status, 0, `exiftool: ${cleaned.stderr}`);
    folder_of_files(at("original-album"));
    zip_of_files(at("original.zip"), "photos");
    shm = mkdtempSync("/dev/shm/merrowvane-e2e-");
    writeSettings(environment.dataDir, "ui", { lang: "en", switchAutoUpdate: false });
    driver = await Driver.start(environment.env);
    await start();
  });

  after(async () => {
    if (kills.length) console.log(`kills: ${kills.join(", ")}`);
    await driver?.stop();
    if (shm) rmSync(shm, { recursive: true, force: true });
    if (environment) rmSync(environment.root, { recursive: true, force: true });
  });

  it("optimises a PNG in place again after kills, leaving only the photo, its pixels unchanged", async () => {
    const dir = at("png");
    const photo = join(dir, "photo.png");
    const original = readFileSync(at("original.png"));
    const image = pixels(at("original.png"));
    for (let trial = 0; trial < 3; trial += 1) {
      rmSync(dir, { recursive: true, force: true });
      mkdirSync(dir);
      writeFileSync(photo, original);
      const open = async () => {
        await choosePaths(driver, [photo]);
        await openFunction(driver, "file.image.png_optimize");
        await toggleSwitch(driver, "A smaller copy is saved beside each file");
      };
      await open();
      await runAndKill("Optimise PNG", () => readdirSync(dir).length > 1, 60);
      assert.equal(pixels(photo), image, "the photo is whole after the kill");

      await open();
      const { result } = await run(driver, "file.image.png_optimize");
      const [status] = byPath(result)[photo];
      assert.ok(status === "ok" || status === "ignored", JSON.stringify(result.path_results));
      assert.deepEqual(listing(dir), ["photo.png"], "nothing but the photo is left");
      assert.ok(statSync(photo).size < original.length, "the photo is optimised");
      assert.equal(pixels(photo), image);
      await closeResult(driver);
    }
  });

  it("clears a photo's metadata in place again after kills of the program and ExifTool", async () => {
    const dir = at("jpg");
    const photo = join(dir, "photo.jpg");
    const original = readFileSync(at("original.jpg"));
    const clean = readFileSync(at("clean.jpg"));
    for (let trial = 0; trial < 3; trial += 1) {
      rmSync(dir, { recursive: true, force: true });
      mkdirSync(dir);
      writeFileSync(photo, original);
      chmodSync(photo, 0o640);
      const open = async () => {
        await choosePaths(driver, [photo]);
        await openFunction(driver, "file.exif.clear_metadata");
        await toggleSwitch(driver, "A clean copy is saved beside each file");
      };
      await open();
      await runAndKill("Clear metadata", () => readdirSync(dir).length > 1, 40);
      const now = readFileSync(photo);
      assert.ok(now.equals(original) || now.equals(clean), "the photo is whole after the kill");

      await open();
      const { result } = await run(driver, "file.exif.clear_metadata");
      assert.deepEqual(byPath(result), { [photo]: ["ok", "Metadata cleared", [photo]] });
      assert.deepEqual(listing(dir), ["photo.jpg"], "nothing but the photo is left");
      assert.ok(readFileSync(photo).equals(clean), "the metadata is gone");
      assert.equal(statSync(photo).mode & 0o777, 0o640, "the photo keeps its permissions");
      await closeResult(driver);
    }
  });

  it("moves a folder of 150 MB to another file system again after kills, leaving no partial copy", async () => {
    const source = at("move", "album");
    const expected = digests(at("original-album"));
    for (let trial = 0; trial < 3; trial += 1) {
      rmSync(at("move"), { recursive: true, force: true });
      rmSync(join(shm, "album"), { recursive: true, force: true });
      mkdirSync(at("move"));
      assert.equal(spawnSync("cp", ["-a", at("original-album"), source]).status, 0);
      const open = async () => {
        await choosePaths(driver, [source], { folders: true });
        await openFunction(driver, "file.path.move_to");
        await pickWithDialog(driver, CHOOSE_FOLDER, shm);
        await saveToShows(driver, shm);
      };
      await open();
      await runAndKill("Move to folder", () => readdirSync(shm).length > 0, 250);
      // Every file is whole in one place or the other.
      const placed = listing(shm).includes("album");
      if (placed) assert.deepEqual(digests(join(shm, "album")), expected, "the copy in place is whole");
      else assert.deepEqual(digests(source), expected, "the source is whole");

      await open();
      const { result } = await run(driver, "file.path.move_to");
      const [status, message] = byPath(result)[source];
      if (placed) assert.equal(message, "Skipped: a folder of that name is already there");
      else assert.deepEqual([status, message], ["ok", "Moved"]);
      assert.deepEqual(listing(shm), ["album"], "no partial copy is left beside it");
      assert.deepEqual(digests(join(shm, "album")), expected);
      if (!placed) assert.equal(existsSync(source), false);
      await closeResult(driver);
    }
  });

  it("unzips an archive again after kills, leaving no folder that looks complete", async () => {
    const dir = at("zip");
    const archive = join(dir, "photos.zip");
    const stage = at("expected");
    if (!existsSync(stage)) spawnSync("unzip", ["-q", at("original.zip"), "-d", stage]);
    const expected = digests(stage);  // the archive holds the folder "photos"
    for (let trial = 0; trial < 3; trial += 1) {
      rmSync(dir, { recursive: true, force: true });
      mkdirSync(dir);
      copyFileSync(at("original.zip"), archive);
      const open = async () => {
        await choosePaths(driver, [archive]);
        await openFunction(driver, "file.zip.unzip");
      };
      await open();
      await runAndKill("Unzip", () => readdirSync(dir).length > 1, 60);
      // A folder is there only once it is complete.
      const finished = listing(dir).filter((n) => !n.startsWith(".") && n !== "photos.zip");
      assert.ok(finished.length === 0 || (finished.length === 1 && finished[0] === "photos"), JSON.stringify(finished));
      for (const name of finished) assert.deepEqual(digests(join(dir, name)), expected, "a folder that looks complete is");

      await open();
      const { result } = await run(driver, "file.zip.unzip");
      const made = finished.length ? "photos-1" : "photos";
      assert.deepEqual(byPath(result), { [archive]: ["ok", "Unzipped", [join(dir, made)]] });
      assert.deepEqual(listing(dir), [...finished, made, "photos.zip"].sort(), "nothing but the archive and its folders");
      assert.deepEqual(digests(join(dir, made)), expected);
      await closeResult(driver);
    }
  });

  it("refuses to move what could not be removed afterwards, and says why, before copying anything", async (t) => {
    const ro = at("readonly");
    mkdirSync(ro, { recursive: true });
    const mounted = spawnSync("mount", ["-t", "tmpfs", "-o", "size=16m", "tmpfs", ro]).status === 0;
    if (!mounted) return t.skip("a read-only mount needs root (mount -t tmpfs)");
    try {
      mkdirSync(join(ro, "album", "sub"), { recursive: true });
      writeFileSync(join(ro, "album", "a.txt"), "a");
      writeFileSync(join(ro, "album", "sub", "b.txt"), "b");
      assert.equal(spawnSync("mount", ["-o", "remount,ro", ro]).status, 0);
      const dest = join(shm, "refused");
      mkdirSync(dest);
      for (let run_ = 0; run_ < 2; run_ += 1) {
        await choosePaths(driver, [join(ro, "album")], { folders: true });
        await openFunction(driver, "file.path.move_to");
        await pickWithDialog(driver, CHOOSE_FOLDER, dest);
        await saveToShows(driver, dest);
        const { result } = await run(driver, "file.path.move_to");
        assert.deepEqual(byPath(result), {
          [join(ro, "album")]: ["error", `Not moved: the original cannot be removed (${ro}: Read-only file system (os error 30))`, []],
        });
        assert.deepEqual(listing(dest), [], "nothing was copied");
        if (run_ === 0) {
          await showDetails(driver);
          await screenshot(driver, "interruptions-move-refused-read-only", { settle: 300 });
        }
        await closeResult(driver);
      }
    } finally {
      spawnSync("umount", ["-l", ro]);
    }

    // An immutable file deep inside the folder.
    const locked = at("locked", "album");
    mkdirSync(join(locked, "deep"), { recursive: true });
    writeFileSync(join(locked, "a.txt"), "a");
    writeFileSync(join(locked, "deep", "b.txt"), "b");
    if (!chattr("+i", join(locked, "deep", "b.txt"))) return t.skip("this file system has no immutable flag");
    try {
      const dest = join(shm, "immutable");
      mkdirSync(dest);
      await choosePaths(driver, [locked], { folders: true });
      await openFunction(driver, "file.path.move_to");
      await pickWithDialog(driver, CHOOSE_FOLDER, dest);
      await saveToShows(driver, dest);
      const { result } = await run(driver, "file.path.move_to");
      assert.deepEqual(byPath(result), {
        [locked]: ["error", `Not moved: the original cannot be removed (${join(locked, "deep", "b.txt")}: Operation not permitted (os error 1))`, []],
      });
      assert.deepEqual(listing(dest), []);
      await closeResult(driver);
    } finally {
      chattr("-i", join(locked, "deep", "b.txt"));
    }
  });

  it("says in Chinese that a folder was copied whole but its original could not be removed", async (t) => {
    // A file of the source made immutable while the folder is copied: the
    // check before the copy passed, the removal after it fails.
    const source = at("late", "album");
    rmSync(at("late"), { recursive: true, force: true });
    mkdirSync(at("late"));
    assert.equal(spawnSync("cp", ["-a", at("original-album"), source]).status, 0);
    const victim = join(source, "part-9", "file-099.bin");
    if (!chattr("+i", victim)) return t.skip("this file system has no immutable flag");
    chattr("-i", victim);
    const dest = join(shm, "late");
    mkdirSync(dest);
    writeSettings(environment.dataDir, "ui", { lang: "zh", switchAutoUpdate: false });
    await driver.deleteSession();
    await start();
    try {
      await choosePaths(driver, [source], { folders: true });
      await openFunction(driver, "file.path.move_to");
      await pickWithDialog(driver, `${FORM} button[aria-label="选择保存位置"]`, dest);
      await saveToShows(driver, dest);
      const before = await js(driver, `return Object.keys(window.fileTaskManager.tasks)`);
      await driver.click(SUBMIT);
      await waitFor("the copy to begin", () => readdirSync(dest).length > 0, { timeout: 60000, interval: 1 });
      assert.ok(chattr("+i", victim));
      const { result } = await followRun(driver, "file.path.move_to", before);
      const copied = join(dest, "album");
      assert.deepEqual(byPath(result), {
        [source]: ["error", `已复制到 ${copied}，但无法删除原文件：${source}: Operation not permitted (os error 1)`, []],
      });
      assert.deepEqual(digests(copied), digests(at("original-album")), "the copy is whole");
      assert.deepEqual(listing(dest), ["album"]);
      await showDetails(driver);
      await screenshot(driver, "interruptions-move-copied-not-removed-zh", { settle: 300 });
      await closeResult(driver);
    } finally {
      chattr("-i", victim);
      writeSettings(environment.dataDir, "ui", { lang: "en", switchAutoUpdate: false });
    }
  });
});
