// The Viewer in the real window, with the shipped packs (ExifTool comes from
// the shipped tool catalogue): a file's rows and digests, a JPEG's metadata, a
// link, a folder's counts, a path that is missing and then appears, the
// ExifTool hint, files dropped onto the window, and lookups that end after the
// user has moved on.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { copyFileSync, mkdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { makeCountTree } from "../fixtures/count-tree/make_tree.mjs";
import { expectedCountTables, readCountTables } from "./lib/count-view.mjs";
import { hover } from "./lib/page.mjs";
import { Driver, FIXTURES, logText, makeEnvironment, ORIGIN, screenshot, sleep, waitFor } from "./lib/webdriver.mjs";

const q = (selector) => JSON.stringify(selector);
const exists = (driver, selector) => driver.execute(`return !!document.querySelector(${q(selector)})`);
const textOf = (driver, selector) => driver.execute(`return document.querySelector(${q(selector)})?.textContent ?? null`);
const toastTexts = (driver) => driver.execute(`return [...document.querySelectorAll('[role="status"]')].map((t) => t.textContent)`);

/** The record on view as the page shows it. */
function shownRecord(driver) {
  return driver.execute(`const page = document.querySelector('[data-testid="viewer-page"]');
    const record = page?.querySelector('[data-testid="file-record"]');
    const rows = (sel, attr) => Object.fromEntries([...(record?.querySelectorAll(sel) ?? [])].map((r) => [r.getAttribute(attr), r.textContent]));
    return record ? {
      name: record.querySelector("[data-path-name]")?.textContent,
      type: record.dataset.pathType,
      basic: rows("[data-basic-row]", "data-basic-row"),
      digests: Object.fromEntries([...record.querySelectorAll("[data-digest]")].map((r) =>
        [r.dataset.digest, r.querySelector("[data-digest-value] pre")?.textContent ?? null])),
      metadata: !!record.querySelector('[aria-label="Metadata"]'),
      counts: !!record.querySelector('[aria-label="File Counts"]'),
      clearMetadata: !!page.querySelector('[aria-label="to-clear-metadata"]'),
    } : null;`);
}

/** Answers the next file dialog with `answer`, then presses the button that opens it. */
async function pick(driver, buttonSelector, answer) {
  const queued = await driver.invoke("test:queue_dialog_answer", { answer });
  assert.equal(queued.ok, true, JSON.stringify(queued));
  await driver.click(buttonSelector);
}

async function viewByDialog(driver, buttonSelector, path, name) {
  await pick(driver, buttonSelector, path);
  return waitFor(`the record of ${name}`, async () => {
    const record = await shownRecord(driver);
    return record?.name === name ? record : null;
  });
}

async function closeView(driver) {
  await driver.click('[aria-label="Close File View"]');
  await waitFor("the landing", () => exists(driver, "#file-landing"));
}

/**
 * Holds back the answers to the lookups of a path ("file.info.basic" and
 * "file.info.metadata") until `releaseLookups`: the request reaches the back
 * end at once, its answer reaches the page only then, as from a slow disk.
 * Counts, per path, the lookups whose last answer (the metadata) has reached
 * the page.
 */
async function holdLookups(driver, path) {
  await driver.execute(`const [path] = arguments;
    if (!window.__lookups) {
      const handler = window.webkit.messageHandlers.merrowvane;
      const send = handler.postMessage.bind(handler);
      const lookups = (window.__lookups = { held: new Set(), waiting: [], answered: {} });
      Object.defineProperty(handler, "postMessage", { configurable: true, value: (message) => {
        const answer = send(message);
        const action = message && message.cmd === "action_call" ? String(message.args.action) : "";
        if (!action.startsWith("file.info.")) return answer;
        const input = JSON.parse(message.args.params).input_file;
        const counted = () => answer.finally(() => {
          if (action === "file.info.metadata") lookups.answered[input] = (lookups.answered[input] ?? 0) + 1;
        });
        if (!lookups.held.has(input)) return counted();
        return new Promise((resolve) => lookups.waiting.push(() => resolve(counted())));
      } });
    }
    window.__lookups.held.add(path);
    return null;`, [path]);
}

async function releaseLookups(driver) {
  await driver.execute(`const lookups = window.__lookups; lookups.held.clear();
    for (const deliver of lookups.waiting.splice(0)) deliver();
    return null;`);
}

/** Waits until `count` lookups of a path have been answered in all, and the screen has had time to take them. */
async function lookupsAnswered(driver, path, count) {
  await waitFor(`${count} lookups of ${path}`, async () => (await driver.execute(`return window.__lookups.answered[arguments[0]] ?? 0`, [path])) >= count);
  await sleep(400);
}

/** Marks the toasts on screen, so that `newToasts` gives only those that come later. */
const markToasts = (driver) => driver.execute(`document.querySelectorAll('[role="status"]').forEach((t) => (t.dataset.seen = "1")); return null`);
const newToasts = (driver) => driver.execute(`return [...document.querySelectorAll('[role="status"]:not([data-seen])')].map((t) => t.textContent)`);

async function goTo(driver, label, marker) {
  await driver.click(`button[aria-label="${label}"]`);
  await waitFor(`the page ${marker}`, () => exists(driver, `[data-testid="${marker}"]`));
}

describe("the Viewer", () => {
  let environment;
  let driver;
  const paths = {};
  const content = "hello merrowvane\n";

  before(async () => {
    environment = makeEnvironment({ LANG: "en_US.UTF-8" });
    const home = environment.root;
    environment.env.HOME = home;
    paths.file = join(home, "notes.txt");
    writeFileSync(paths.file, content);
    paths.link = join(home, "notes-link.txt");
    symlinkSync(paths.file, paths.link);
    paths.jpeg = join(home, "photo.jpg");
    copyFileSync(join(FIXTURES, "exif", "date.jpg"), paths.jpeg);
    paths.folder = makeCountTree(join(home, "count folder"));
    paths.later = join(home, "later.txt");
    mkdirSync(join(home, "data"), { recursive: true });

    driver = await Driver.start(environment.env);
    await driver.newSession();
    await waitFor("the start page", () => exists(driver, '[data-testid="viewer-page"]'));
    await waitFor("the translation", () => driver.execute("return !!window.app.translation && !!window.app.translation.raw"));
    await waitFor("the tool catalogue", () => driver.execute("return window.app.tools !== null"));
  });

  after(async () => {
    await driver?.stop();
    if (environment) rmSync(environment.root, { recursive: true, force: true });
  });

  it("starts on the file landing with its folder button and no close button", async () => {
    assert.equal(await exists(driver, "#file-landing"), true);
    assert.equal(await exists(driver, '[aria-label="button-folder-add"]'), true);
    assert.equal(await exists(driver, '[aria-label="Close File View"]'), false);
    assert.equal(await exists(driver, '[data-testid="viewer-page"] .bottom-base-line'), true);
    await screenshot(driver, "viewer-landing");
  });

  it("shows a file's size and dates, and its MD5 on request", async () => {
    const record = await viewByDialog(driver, "#file-landing", paths.file, "notes.txt");
    assert.equal(record.type, "FILE");
    assert.equal(record.basic.PathType, `File${content.length} B ( ${content.length} bytes )`);
    const date = /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d\d:\d\d$/;
    assert.match(record.basic.FileModifyDate.replace(/^Modified:/, ""), date);
    assert.match(record.basic.FileAccessDate.replace(/^Last opened:/, ""), date);
    assert.deepEqual(record.digests, { md5: null, sha1: null, sha256: null });
    assert.equal(record.metadata, true);
    assert.equal(record.counts, false);
    assert.equal(record.clearMetadata, true);
    // A text file's File group is metadata enough: no line says there is none.
    await waitFor("the text file's File group", () => exists(driver, '[aria-label="File Metadata"] [data-metadata-key="MIMEType"]'));
    assert.equal(await exists(driver, "[data-no-metadata]"), false);

    await driver.click('[aria-label="calculate-md5"]');
    const md5 = await waitFor("the MD5", async () => (await shownRecord(driver)).digests.md5);
    assert.equal(md5, createHash("md5").update(content).digest("hex"));
    assert.equal((await shownRecord(driver)).digests.sha1, null, "only the digest asked for");
    // The digest is kept with the path's record.
    assert.equal(await driver.execute(`return window.fileInfos[${q(paths.file)}].hash.md5.data`), md5);
  });

  it("lists the File group of a JPEG first, then the rest of ExifTool's metadata", async () => {
    const record = await viewByDialog(driver, '[aria-label="file-record-name"]', paths.jpeg, "photo.jpg");
    assert.equal(record.metadata, true);
    const tree = await driver.execute(`const rows = (sel) => Object.fromEntries([...document.querySelectorAll(sel + " [data-metadata-key]")]
        .map((r) => [r.dataset.metadataKey, [r.querySelector(".metadata-key").textContent, r.querySelector(".metadata-data").textContent]]));
      const all = document.querySelector('[aria-label="All Metadata"]');
      return {
        file: rows('[aria-label="File Metadata"]'),
        groups: [...all.querySelectorAll(":scope > [data-metadata-group]")].map((g) => g.dataset.metadataGroup),
        hidden: [...all.querySelectorAll("[data-metadata-key]")].map((r) => r.dataset.metadataKey.toLowerCase())
          .filter((k) => ["filename", "directory", "filesize", "sourcefile"].includes(k)),
      };`);
    assert.deepEqual(tree.file.FileType, ["File type:", "JPEG"]);
    assert.deepEqual(tree.file.MIMEType, ["MIME type:", "image/jpeg"]);
    assert.equal(tree.file.FileName, undefined, "the basic rows show the name");
    assert.ok(tree.groups.includes("EXIF"), JSON.stringify(tree.groups));
    assert.equal(tree.groups.includes("File"), false);
    assert.equal(tree.groups.includes("ExifTool"), false);
    assert.deepEqual(tree.hidden, []);
    // The capture time of the fixture.
    const taken = await textOf(driver, '[data-metadata-group="EXIF"] [data-metadata-key="DateTimeOriginal"] .metadata-data');
    assert.equal(taken, "2024:05:04 13:02:01");
    await screenshot(driver, "viewer-jpeg");
  });

  it("shows a link's target, digests and no metadata section", async () => {
    const record = await viewByDialog(driver, '[aria-label="file-record-name"]', paths.link, "notes-link.txt");
    assert.equal(record.type, "SYMLINK");
    assert.equal(record.basic.LinkTarget, `Link target:${paths.file}`);
    assert.equal(record.basic.PathType, "Symbolic link");
    assert.deepEqual(Object.keys(record.digests).sort(), ["md5", "sha1", "sha256"]);
    assert.equal(record.metadata, false);
    assert.equal(record.clearMetadata, true);
  });

  it("counts a folder on request and keeps the counts with the folder", async () => {
    await closeView(driver);
    const record = await viewByDialog(driver, '[aria-label="button-folder-add"]', paths.folder, "count folder");
    assert.equal(record.type, "DIR");
    assert.deepEqual(record.digests, {});
    assert.equal(record.metadata, false);
    assert.equal(record.clearMetadata, false);
    assert.equal(await exists(driver, '[data-testid="count-view"]'), false, "counts only after the button");

    await driver.click('[aria-label="count-files"]');
    const tables = await waitFor("the count view", () => readCountTables(driver, '[data-testid="viewer-page"]'));
    assert.deepEqual(tables, expectedCountTables("~/count folder"));
    await screenshot(driver, "viewer-folder-counts");

    // Closing and choosing the folder again shows its counts at once.
    await closeView(driver);
    await pick(driver, '[aria-label="button-folder-add"]', paths.folder);
    await waitFor("the cached counts", () => exists(driver, '[data-testid="count-view"]'));
    const counted = logText(environment.dataDir).match(/CALL ACTION: action: file\.count_files/g) ?? [];
    assert.equal(counted.length, 1);
  });

  it("shows a missing path's error, and the path once it exists", async () => {
    await closeView(driver);
    await pick(driver, "#file-landing", paths.later);
    await waitFor("the error toast", async () => (await toastTexts(driver)).includes("File not found"));
    await waitFor("the landing again", () => exists(driver, "#file-landing"));
    assert.equal(await shownRecord(driver), null);

    writeFileSync(paths.later, "now here");
    const record = await viewByDialog(driver, "#file-landing", paths.later, "later.txt");
    assert.equal(record.basic.PathType, "File8 B ( 8 bytes )");
    const asked = logText(environment.dataDir).split("\n").filter((l) => l.includes("CALL ACTION: action: file.info.basic") && l.includes("later.txt"));
    assert.equal(asked.length, 2, "the failed look was not kept");
  });

  it("points to the Tools screen once ExifTool is known to be missing", async () => {
    // The Viewer found out itself that the system's ExifTool is there.
    await waitFor("ExifTool's availability", () => driver.execute('return window.app.tools.items["tool.exe.exiftool"].available === true'));
    assert.equal(await exists(driver, "[data-exiftool-hint]"), false, "ExifTool is there");
    // Known to be missing (the Tools screen would find it again, so it is not the screen shown between).
    await driver.execute('window.app.tools.items["tool.exe.exiftool"].available = false; return null');
    await goTo(driver, "Navigate to Settings", "settings-page");
    await goTo(driver, "Navigate to Viewer page", "viewer-page");
    const hint = await waitFor("the hint", () => textOf(driver, "[data-exiftool-hint]"));
    assert.equal(hint, "(Install ExifTool to see more metadata.Go to the Tools page to install it)");
    await driver.click('[data-exiftool-hint] [aria-label="Go to Tools"]');
    await waitFor("the Tools screen", () => exists(driver, '[data-testid="tools-page"]'));
    await driver.execute('window.app.tools.items["tool.exe.exiftool"].available = null; return null');
  });

  it("a drop on / views the first path", async () => {
    await goTo(driver, "Navigate to Viewer page", "viewer-page");
    assert.equal(await driver.url(), `${ORIGIN}/`);
    const dropped = await driver.invoke("test:drop", { paths: [paths.jpeg, paths.file], x: 200, y: 200 });
    assert.equal(dropped.ok, true, JSON.stringify(dropped));
    await waitFor("the first dropped path on view", async () => (await shownRecord(driver))?.name === "photo.jpg");
    assert.deepEqual(await driver.execute("return [...window.fileProcessor.paths.selected]"), []);
  });

  it("a drop of two paths on the tools screen appends both and opens the processor", async () => {
    await goTo(driver, "Navigate to Tools", "tools-page");
    const dropped = await driver.invoke("test:drop", { paths: [paths.file, paths.folder], x: 200, y: 200 });
    assert.equal(dropped.ok, true, JSON.stringify(dropped));
    await waitFor("the processor", async () => (await driver.url()) === `${ORIGIN}/processor`);
    await waitFor("the selection", async () =>
      JSON.stringify(await driver.execute("return [...window.fileProcessor.paths.selected]")) === JSON.stringify([paths.file, paths.folder]),
    );
    // Registered once, however often the Viewer was mounted.
    const listeners = await driver.execute('return [...window.__MERROWVANE__.listeners.values()].filter((l) => l.event === "drag-drop").length');
    assert.equal(listeners, 1);
  });

  it("changes the view only with the answer for the path on view", async () => {
    // The root has no name, so its lookup ends with "No data returned"; it is held until the user has moved on.
    const root = "/";
    const viewer = () => goTo(driver, "Navigate to Viewer page", "viewer-page");
    const infoFromProcessor = async (path) => {
      await goTo(driver, "Navigate to Processor page", "processor-page");
      await hover(driver, `[data-path=${q(path)}]`);
      await driver.click(`[data-path=${q(path)}] button:first-child`);
      await waitFor(`the record of ${path}`, async () => (await shownRecord(driver))?.name === path.split("/").pop());
    };
    let answered = 0;
    for (const { what, start, move, lookups, onView, toasts, shot } of [
      {
        what: "another path chosen with the Processor's info button",
        start: paths.jpeg,
        move: () => infoFromProcessor(paths.file),
        lookups: 1,
        onView: "notes.txt",
        toasts: [],
        shot: "viewer-after-quick-switch",
      },
      {
        what: "the screen left before the answer, and visited again after it",
        start: paths.file,
        move: async () => {
          await goTo(driver, "Navigate to Tools", "tools-page");
          await releaseLookups(driver);
          await lookupsAnswered(driver, root, answered + 1);
          assert.deepEqual(await newToasts(driver), [], "nothing about the Viewer's path on the Tools screen");
          await viewer();
        },
        // Back on the Viewer the root is the path on view again: it is asked for once more, and that answer is shown.
        lookups: 2,
        onView: null,
        toasts: ["No data returned"],
      },
      {
        what: "the screen left and visited again before the answer",
        start: paths.file,
        move: async () => {
          await goTo(driver, "Navigate to Tools", "tools-page");
          await viewer();
        },
        lookups: 2,
        onView: null,
        toasts: ["No data returned"],
      },
    ]) {
      await viewer();
      if ((await shownRecord(driver))?.name !== start.split("/").pop()) {
        if (await exists(driver, "#file-landing")) await viewByDialog(driver, "#file-landing", start, start.split("/").pop());
        else await viewByDialog(driver, '[aria-label="file-record-name"]', start, start.split("/").pop());
      }
      await markToasts(driver);
      await holdLookups(driver, root);
      await pick(driver, '[aria-label="file-record-name"]', root);
      await move();
      await releaseLookups(driver);
      answered += lookups;
      await lookupsAnswered(driver, root, answered);
      assert.equal(await driver.url(), `${ORIGIN}/`, what);
      assert.equal((await shownRecord(driver))?.name ?? null, onView, what);
      assert.deepEqual(await newToasts(driver), toasts, what);
      if (shot) await screenshot(driver, shot);
    }
  });
});
