// Copies, split sets and drawings at their edges, run from the real window as
// a user runs them: a folder of links copied and compared with `cp -r`; Copy
// to folder, Split files, Join files and Clear metadata onto a full disk (a
// small tmpfs the suite mounts, as root; those cases are skipped with the
// reason when it cannot); a set of parts whose replacing split was killed
// while its parts took their names, then joined and split again; and an SVG of
// nested entities. The result dialogs are left in build/e2e-shots/.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, readlinkSync, rmSync, statSync, symlinkSync, truncateSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  byPath,
  choosePaths,
  closeResult,
  FORM,
  openFunction,
  pickWithDialog,
  run,
  showDetails,
  startWindow,
  toggleSwitch,
  typeInto,
} from "./lib/user.mjs";
import { APP, Driver, FIXTURES, makeEnvironment, screenshot, waitFor, writeSettings } from "./lib/webdriver.mjs";

const CHOOSE_FOLDER = `${FORM} button[aria-label="Choose where to save"]`;
const HARNESS = join(dirname(APP), "mv-invoke");
const listing = (dir) => (existsSync(dir) ? readdirSync(dir).sort() : []);

/** Every entry below `root`, links not followed: its kind, permission bits, and a link's target or a file's content. */
function describeTree(root) {
  const out = {};
  const visit = (dir, rel) => {
    for (const name of readdirSync(dir).sort()) {
      const path = join(dir, name);
      const key = rel ? `${rel}/${name}` : name;
      const st = lstatSync(path);
      const bits = (st.mode & 0o7777).toString(8).padStart(4, "0");
      if (st.isSymbolicLink()) out[key] = `link -> ${readlinkSync(path)}`;
      else if (st.isDirectory()) {
        out[key] = `dir ${bits}`;
        visit(path, key);
      } else if (st.isFile()) out[key] = `file ${bits} ${readFileSync(path, "utf8")}`;
      else out[key] = st.isFIFO() ? "fifo" : st.isSocket() ? "socket" : "other";
    }
  };
  visit(root, "");
  return out;
}

/** A small tmpfs at `dir`; false when none can be mounted here. */
function mountDisk(dir, size) {
  mkdirSync(dir, { recursive: true });
  return spawnSync("mount", ["-t", "tmpfs", "-o", `size=${size}`, "tmpfs", dir]).status === 0;
}

/** Fills the disk at `dir`, then frees `free` bytes of it again. */
function fillDisk(dir, free = 0) {
  const filler = join(dir, ".filler");
  spawnSync("dd", ["if=/dev/zero", `of=${filler}`, "bs=4096"], { stdio: "ignore" });
  if (free > 0) truncateSync(filler, Math.max(0, statSync(filler).size - free));
}

describe("copies, split sets and drawings at their edges, from the window", () => {
  let environment;
  let driver;
  let work;
  let disk;
  let mounted = false;
  const at = (...parts) => join(work, ...parts);

  async function shootResult(name) {
    await showDetails(driver);
    await screenshot(driver, `copies-result-${name}`, { settle: 300 });
    await closeResult(driver);
  }

  /** Chooses the folder to save into after turning the "beside" switch of the open form off. */
  async function saveInto(switchText, folder) {
    await toggleSwitch(driver, switchText);
    await waitFor("the save-to field", () => driver.execute(`return !!document.querySelector("#input-save-to-path")`));
    await pickWithDialog(driver, CHOOSE_FOLDER, folder);
  }

  before(async () => {
    environment = makeEnvironment({ LANG: "en_US.UTF-8" });
    environment.env.HOME = environment.root;
    work = join(environment.root, "work");
    mkdirSync(work, { recursive: true });
    disk = join(environment.root, "disk");
    mounted = mountDisk(disk, "1m");
    writeSettings(environment.dataDir, "ui", { lang: "en", switchAutoUpdate: false });
    // Both documents there already: a run of the harness renames nothing of its own.
    writeSettings(environment.dataDir, "file_function", {});
    driver = await Driver.start(environment.env);
    await startWindow(driver, work, "file.path.copy_to");
  });

  after(async () => {
    await driver?.stop();
    if (mounted) spawnSync("umount", ["-l", disk]);
    if (environment) rmSync(environment.root, { recursive: true, force: true });
  });

  it("copies a folder of links as cp -r does, links as links, with a row for each thing left out", async () => {
    const made = spawnSync("/usr/bin/python3", [join(FIXTURES, "copy-links", "make_tree.py"), work], { encoding: "utf8" });
    assert.equal(made.status, 0, made.stderr);
    const source = at("linked");
    assert.equal(spawnSync("cp", ["-r", source, at("by-cp")]).status, 0);

    // A link to a folder chosen itself is the user's own choice: copied as the folder it leads to.
    symlinkSync(join(source, "d"), at("shortcut"));

    await choosePaths(driver, [source, at("shortcut")], { folders: true });
    await openFunction(driver, "file.path.copy_to");
    await pickWithDialog(driver, CHOOSE_FOLDER, at("dest"));
    const { result } = await run(driver, "file.path.copy_to");
    const copy = (rel) => join(at("dest", "linked"), rel);
    const src = (rel) => join(source, rel);
    assert.deepEqual(byPath(result), {
      [at("shortcut", "notes.txt")]: ["ok", "Copied", [at("dest", "shortcut", "notes.txt")]],
      [at("shortcut", "loop")]: ["ok", "Copied as a link", [at("dest", "shortcut", "loop")]],
      [src("empty")]: ["ok", "Copied (empty folder)", [copy("empty")]],
      [src("run.sh")]: ["ok", "Copied", [copy("run.sh")]],
      [src("rootlink")]: ["ok", "Copied as a link", [copy("rootlink")]],
      [src("pw")]: ["ok", "Copied as a link", [copy("pw")]],
      [src("rel")]: ["ok", "Copied as a link", [copy("rel")]],
      [src("dangling")]: ["ok", "Copied as a link", [copy("dangling")]],
      [src("pipe")]: ["ignored", "Left out: a named pipe (FIFO) is not copied", []],
      [src("sock")]: ["ignored", "Left out: a socket is not copied", []],
      [src("d/notes.txt")]: ["ok", "Copied", [copy("d/notes.txt")]],
      [src("d/loop")]: ["ok", "Copied as a link", [copy("d/loop")]],
      [src("private/secret.txt")]: ["ok", "Copied", [copy("private/secret.txt")]],
    });
    // The same tree as cp -r makes, but for the FIFO and the socket.
    const expected = describeTree(at("by-cp"));
    assert.deepEqual([expected.pipe, expected.sock], ["fifo", "socket"]);
    delete expected.pipe;
    delete expected.sock;
    assert.deepEqual(describeTree(at("dest", "linked")), expected);
    assert.ok(lstatSync(at("dest", "shortcut")).isDirectory());
    assert.deepEqual(describeTree(at("dest", "shortcut")), { loop: "link -> ..", "notes.txt": "file 0644 notes of the day\n" });
    assert.deepEqual(listing(join(source, "d")), ["loop", "notes.txt"], "nothing was written through the link");
    await shootResult("links");
  });

  it("takes back what a copy made when the disk fills up, and says which file it was writing", async (t) => {
    if (!mounted) return t.skip("no tmpfs can be mounted here (the suite needs root)");
    mkdirSync(at("new"));
    writeFileSync(at("new", "a.bin"), randomBytes(300000));
    writeFileSync(at("new", "b.bin"), randomBytes(300000));
    mkdirSync(join(disk, "full"));
    fillDisk(disk, 400000);

    await choosePaths(driver, [at("new")], { folders: true });
    await openFunction(driver, "file.path.copy_to");
    await pickWithDialog(driver, CHOOSE_FOLDER, join(disk, "full"));
    const { result } = await run(driver, "file.path.copy_to");
    const rows = byPath(result);
    // One file fitted and was removed again; the other did not fit.
    const [fitted, failed] = rows[at("new", "a.bin")][1].startsWith("No space") ? ["b.bin", "a.bin"] : ["a.bin", "b.bin"];
    assert.deepEqual(rows, {
      [at("new", fitted)]: ["error", "Removed again: the disk was full before everything was copied", []],
      [at("new", failed)]: ["error", `No space left on device while writing '${join(disk, "full", "new", failed)}' (os error 28)`, []],
      [at("new")]: ["error", "Not copied: the disk is full, and what had been copied of this folder was removed again", []],
    });
    assert.deepEqual(listing(join(disk, "full")), [], "nothing of the copy is left, not even its folder");
    await shootResult("full-disk");
    rmSync(join(disk, "full"), { recursive: true, force: true });
  });

  it("splits onto a full disk naming the part it was writing, and joins there naming the output", async (t) => {
    if (!mounted) return t.skip("no tmpfs can be mounted here (the suite needs root)");
    rmSync(join(disk, ".filler"), { force: true });
    writeFileSync(at("data.bin"), randomBytes(500000));
    mkdirSync(join(disk, "parts"));
    fillDisk(disk, 150000);

    await choosePaths(driver, [at("data.bin")]);
    await openFunction(driver, "file.binary.split");
    await typeInto(driver, "#arg-chunk_size", "100000");
    await saveInto("Parts saved beside each file", join(disk, "parts"));
    const split = await run(driver, "file.binary.split");
    const [status, message] = byPath(split.result)[at("data.bin")];
    assert.equal(status, "error");
    assert.match(message, new RegExp(`^No space left on device while writing '${join(disk, "parts", "data\\.bin\\.00")}[12]' \\(os error 28\\)$`));
    assert.deepEqual(listing(join(disk, "parts")), [], "no part and no temporary folder is left");
    await shootResult("split-full-disk");

    // Parts that are on the disk already; the joined file does not fit beside them.
    rmSync(join(disk, ".filler"), { force: true });
    for (const [n, size] of [["001", 100000], ["002", 100000], ["003", 50000]]) writeFileSync(join(disk, "parts", `set.bin.${n}`), randomBytes(size));
    fillDisk(disk, 100000);
    await choosePaths(driver, [join(disk, "parts", "set.bin.001")]);
    await openFunction(driver, "file.binary.join");
    const join_ = await run(driver, "file.binary.join");
    assert.deepEqual(byPath(join_.result), {
      [join(disk, "parts", "set.bin.001")]: ["error", `No space left on device while writing '${join(disk, "parts", "set.bin")}' (os error 28)`, []],
    });
    assert.deepEqual(listing(join(disk, "parts")), ["set.bin.001", "set.bin.002", "set.bin.003"]);
    await closeResult(driver);
    rmSync(join(disk, "parts"), { recursive: true, force: true });
  });

  it("says that the disk is full when ExifTool cannot write a clean copy", async (t) => {
    if (!mounted) return t.skip("no tmpfs can be mounted here (the suite needs root)");
    if (spawnSync("exiftool", ["-ver"]).status !== 0) return t.skip("ExifTool is not installed");
    rmSync(join(disk, ".filler"), { force: true });
    const photo = join(disk, "photo.jpg");
    writeFileSync(photo, readFileSync(join(FIXTURES, "exif", "date.jpg")));
    fillDisk(disk);

    await choosePaths(driver, [photo]);
    await openFunction(driver, "file.exif.clear_metadata");
    const { result } = await run(driver, "file.exif.clear_metadata");
    assert.deepEqual(byPath(result), {
      [photo]: ["error", `The disk is full: ExifTool could not write '${join(disk, "photo-clean.jpg")}' (0 bytes free in '${disk}')`, []],
    });
    assert.deepEqual(listing(disk), [".filler", "photo.jpg"]);
    await shootResult("exiftool-full-disk");
    rmSync(join(disk, ".filler"), { force: true });
  });

  it("joins a set whose replacing split was killed while its parts took their names, then splits it again whole", async (t) => {
    if (spawnSync("strace", ["-V"]).status !== 0) return t.skip("strace is not installed (scripts/setup.sh installs it)");
    const set = at("set");
    mkdirSync(set);
    const [earlier, later] = [randomBytes(700000), randomBytes(450000)];
    const split = (into) => ["file_function_command_invoke", "file.binary.split", JSON.stringify({ input_file: at("movie.bin"), chunk_size: 100000, output_dir: into })];
    writeFileSync(at("movie.bin"), earlier);
    assert.equal(spawnSync(HARNESS, split(set), { env: environment.env }).status, 0);
    // The split of the later file, killed at its third rename: some parts have
    // their new names, the others not yet.
    writeFileSync(at("movie.bin"), later);
    const killed = spawnSync(
      "strace",
      ["-f", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e", "inject=rename,renameat,renameat2:signal=SIGKILL:when=3", HARNESS, ...split(set)],
      { env: environment.env },
    );
    assert.ok(killed.signal === "SIGKILL" || killed.status === 137, `the split was killed: ${killed.status} ${killed.signal}`);

    await choosePaths(driver, [set], { folders: true });
    await openFunction(driver, "file.binary.join");
    const joined = await run(driver, "file.binary.join");
    const rows = byPath(joined.result);
    const first = join(set, "movie.bin.001");
    assert.equal(rows[first]?.[0], "ok", JSON.stringify(rows));
    const bytes = readFileSync(rows[first][2][0]);
    assert.ok(bytes.equals(later) || bytes.equals(earlier), "the set joins into one of the two files");
    assert.equal(rows[first][1], bytes.equals(later) ? "Joined 5 parts" : "Joined 7 parts");
    await shootResult("join-after-kill");

    // Split again over it, replacing the parts: a whole set and nothing hidden left.
    writeFileSync(at("movie.bin"), earlier);
    await choosePaths(driver, [at("movie.bin")]);
    await openFunction(driver, "file.binary.split");
    await typeInto(driver, "#arg-chunk_size", "100000");
    await toggleSwitch(driver, "Existing parts are kept");
    await saveInto("Parts saved beside each file", set);
    const again = await run(driver, "file.binary.split");
    assert.deepEqual(byPath(again.result)[at("movie.bin")].slice(0, 2), ["ok", "Split into 7 parts"]);
    assert.deepEqual(listing(set).filter((n) => n.startsWith(".")), []);
    const parts = listing(set).filter((n) => n.startsWith("movie.bin."));
    assert.deepEqual(parts, ["001", "002", "003", "004", "005", "006", "007"].map((n) => `movie.bin.${n}`));
    assert.ok(Buffer.concat(parts.map((n) => readFileSync(join(set, n)))).equals(earlier));
    await closeResult(driver);
  });

  it("refuses an SVG of nested entities at once", async () => {
    const laughs = at("laughs.svg");
    writeFileSync(laughs, readFileSync(join(FIXTURES, "hostile", "entity-laughs.svg")));
    const size = statSync(laughs).size;
    await choosePaths(driver, [laughs]);
    await openFunction(driver, "file.image.svg_to_png");
    const started = Date.now();
    const { result } = await run(driver, "file.image.svg_to_png");
    const took = Date.now() - started;
    assert.deepEqual(byPath(result), {
      [laughs]: ["error", `SVG data parsing failed cause its entities expand to more than ${size * 10} bytes, the limit for a document of ${size} bytes`, []],
    });
    assert.ok(took < 10000, `the task took ${took} ms`);
    assert.deepEqual(listing(work).filter((n) => n.startsWith("laughs")), ["laughs.svg"]);
    await shootResult("svg-entities");
  });
});
