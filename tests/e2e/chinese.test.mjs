// The window with Chinese chosen on the Settings screen, in an environment
// whose own locale is English (LANG=en_US.UTF-8, so the WebView's
// navigator.language is English): the times of the task list and of the
// result dialog, the totals of Count files, the Details tab of Hash files and
// the Viewer's sizes and dates read as Chinese; chosen back to English, the
// same tasks read as English again. Pictures of each screen are left in
// build/e2e-shots/.
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { makeCountTree } from "../fixtures/count-tree/make_tree.mjs";
import { ALBUM, makeAlbum, photoText } from "../fixtures/long-lists/make_album.mjs";
import { readCountTables } from "./lib/count-view.mjs";
import {
  byPath,
  choosePaths,
  closeResult,
  js,
  openFunction,
  openScreen,
  pickWithDialog,
  q,
  RESULT_DIALOG,
  run,
  showDetails,
  startWindow,
  until,
} from "./lib/user.mjs";
import { Driver, makeEnvironment, screenshot, waitFor, writeSettings } from "./lib/webdriver.mjs";

const PHOTOS = 1200;
/** A time of day as zh-CN writes it, in parentheses: 24 hours, two digits each. */
const ZH_TIME = /^\((?:[01]\d|2[0-3]):[0-5]\d:[0-5]\d\)$/;
/** The same in English: "(1:46:16 PM)". */
const EN_TIME = /^\((?:[1-9]|1[0-2]):[0-5]\d:[0-5]\d [AP]M\)$/;

/** Picks a language on the Settings screen, as a user does, and waits until the window has taken it. */
async function chooseLanguage(driver, code) {
  await openScreen(driver, "Navigate to Settings", "settings-page");
  await driver.click('[aria-label="Language Row"] button[aria-haspopup="listbox"]');
  await until(driver, "the language list", `return !!document.querySelector(${q(`li[role="option"][data-key="${code}"]`)})`);
  await driver.click(`li[role="option"][data-key="${code}"]`);
  await until(driver, `the window in ${code}`, `return document.documentElement.lang === ${q(code)} && window.app.config.ui.lang === ${q(code)}`);
}

/** The start times the task rows show, top to bottom. */
const rowTimes = (driver) => js(driver, `return [...document.querySelectorAll("[data-task-id] [data-start-time]")].map((e) => e.textContent)`);

/** The header of the open result dialog: the title and the start time. */
const dialogHeader = (driver) =>
  js(driver, `const h = document.querySelector(${q(`${RESULT_DIALOG} header`)});
    return h ? [...h.children].map((e) => e.textContent) : null;`);

/** The Details tab as the dialog shows it: column titles, counters and the rows' cells. */
const detailsShown = (driver) =>
  js(driver, `const d = document.querySelector(${q(RESULT_DIALOG)});
    const table = d.querySelector('[aria-label="File Details"]');
    return {
      columns: [...table.querySelectorAll('[role="columnheader"]')].map((c) => c.textContent),
      counters: Object.fromEntries([...d.querySelectorAll("[data-counter]")].map((c) => [c.dataset.counter, c.textContent])),
      rows: [...table.querySelectorAll("tbody tr")].map((tr) => [...tr.querySelectorAll("td")].map((td) => td.textContent)),
    };`);

/** The Viewer's basic rows of the record on view. */
const viewerRows = (driver) =>
  js(driver, `return Object.fromEntries([...document.querySelectorAll('[data-testid="file-record"] [data-basic-row]')].map((r) => [r.dataset.basicRow, r.textContent]))`);

describe("the window in Chinese", () => {
  let environment;
  let driver;
  let home;
  let count;
  let photos;
  let countTask;
  // The bytes of the album: each photo holds its own number.
  let albumBytes = 0;
  for (let n = 1; n <= PHOTOS; n++) albumBytes += Buffer.byteLength(photoText(n));

  before(async () => {
    environment = makeEnvironment({ LANG: "en_US.UTF-8" });
    home = environment.root;
    environment.env.HOME = home;
    count = makeCountTree(join(home, "count"));
    makeAlbum(home, PHOTOS);
    photos = join(home, ALBUM.split("/")[0]);
    writeSettings(environment.dataDir, "ui", { lang: "en", switchAutoUpdate: false });
    driver = await Driver.start(environment.env);
    await startWindow(driver, count, "file.count.files");
  });

  after(async () => {
    await driver?.stop();
    if (environment) rmSync(environment.root, { recursive: true, force: true });
  });

  it("takes Chinese from the Settings screen while the WebView's own language is English", async () => {
    assert.match(await js(driver, "return navigator.language"), /^en/);
    await chooseLanguage(driver, "zh");
    await screenshot(driver, "chinese-settings", { settle: 500 });
  });

  it("writes the time of Count files and its totals, counts and sizes in Chinese", async () => {
    await choosePaths(driver, [count, photos], { folders: true });
    await openFunction(driver, "file.count.files");
    countTask = await run(driver, "file.count.files");
    assert.deepEqual(byPath(countTask.result), {
      [count]: ["ok", "5 个文件，3 个文件夹", []],
      [photos]: ["ok", "1,200 个文件，3 个文件夹", []],
    });

    const [title, time] = await dialogHeader(driver);
    assert.equal(title, "统计文件");
    assert.match(time, ZH_TIME);
    await until(driver, "the count tables", `return !!document.querySelector(${q(`${RESULT_DIALOG} [aria-label="Count Files - Total"]`)})`);
    const total = 3796 + albumBytes;
    assert.deepEqual(await readCountTables(driver, RESULT_DIALOG), {
      total: [
        ["文件夹数", "6"],
        ["文件数", "1,205"],
        ["文件类型数", "5"],
        ["总大小", `15.9 KB (${total.toLocaleString("zh-CN")} 字节)`],
      ],
      paths: [
        ["~/count", "3", "5", "3.8 KB"],
        [`~/${ALBUM.split("/")[0]}`, "3", "1,200", "12.1 KB"],
      ],
      types: [
        ["无扩展名", "1", "250 字节"],
        ["TXT", "1", "10 字节"],
        ["jpg", "1,200", "12.1 KB"],
        ["md", "1", "2 KB"],
        ["txt", "2", "1.5 KB"],
      ],
    });
    assert.equal(total, 15889);
    await screenshot(driver, "chinese-count-result", { settle: 800 });

    await showDetails(driver);
    const details = await detailsShown(driver);
    assert.deepEqual(details.columns, ["序号", "状态", "源路径", "输出", "信息"]);
    assert.deepEqual(details.counters, { path: "2", ok: "2" });
    assert.deepEqual(details.rows.map((cells) => cells[4]), ["5 个文件，3 个文件夹", "1,200 个文件，3 个文件夹"]);
    await screenshot(driver, "chinese-count-details", { settle: 500 });
    await closeResult(driver);
  });

  it("writes the time of Hash files in its row and its result dialog in Chinese", async () => {
    await choosePaths(driver, [count], { folders: true });
    await openFunction(driver, "file.hash.files");
    const hashed = await run(driver, "file.hash.files");
    assert.equal(hashed.result.path_results.length, 5);
    const [title, time] = await dialogHeader(driver);
    assert.equal(title, "计算文件哈希");
    assert.match(time, ZH_TIME);
    await showDetails(driver);
    const details = await detailsShown(driver);
    assert.deepEqual(details.counters, { path: "5", ok: "5" });
    assert.ok(details.rows.every((cells) => /^[0-9a-f]{64}$/.test(cells[4])), JSON.stringify(details.rows));
    await screenshot(driver, "chinese-hash-result", { settle: 500 });
    await closeResult(driver);

    await until(driver, "two task rows", `return document.querySelectorAll("[data-task-id]").length === 2`);
    const times = await rowTimes(driver);
    assert.equal(times.length, 2);
    for (const t of times) assert.match(t, ZH_TIME);
    // The dialog and the row write the same start.
    assert.equal(times[0], time);
    await screenshot(driver, "chinese-task-list", { settle: 500 });
  });

  it("writes a file's size and dates and a folder's counts in Chinese on the Viewer", async () => {
    await openScreen(driver, "Navigate to Viewer page", "viewer-page");
    if (await js(driver, `return !!document.querySelector('[aria-label="Close File View"]')`)) {
      await driver.click('[aria-label="Close File View"]');
      await until(driver, "the landing", `return !!document.getElementById("file-landing")`);
    }
    await pickWithDialog(driver, "#file-landing", join(count, "a.txt"));
    await until(driver, "the record of a.txt", `return document.querySelector("[data-path-name]")?.textContent === "a.txt"`);
    const rows = await viewerRows(driver);
    assert.equal(rows.PathType, "文件1 KB ( 1,000 字节 )");
    for (const key of ["FileModifyDate", "FileAccessDate"]) {
      assert.match(rows[key], /^(修改|访问)时间[:：]\d{4}年\d{1,2}月\d{1,2}日 \d\d:\d\d:\d\d$/, `${key}: ${rows[key]}`);
    }
    await screenshot(driver, "chinese-viewer-file", { settle: 500 });

    await driver.click('[aria-label="Close File View"]');
    await until(driver, "the landing", `return !!document.getElementById("file-landing")`);
    await pickWithDialog(driver, '[aria-label="button-folder-add"]', photos);
    await until(driver, "the folder's record", `return !!document.querySelector('[aria-label="count-files"]')`);
    await driver.click('[aria-label="count-files"]');
    const tables = await waitFor("the count view", () => readCountTables(driver, '[data-testid="viewer-page"]'));
    assert.deepEqual(tables.total, [
      ["文件夹数", "3"],
      ["文件数", "1,200"],
      ["文件类型数", "1"],
      ["总大小", `12.1 KB (${albumBytes.toLocaleString("zh-CN")} 字节)`],
    ]);
    await screenshot(driver, "chinese-viewer-counts", { settle: 500 });
  });

  it("writes the same tasks in English again once English is chosen", async () => {
    await chooseLanguage(driver, "en");
    await openScreen(driver, "Navigate to Tasks", "tasks-page");
    const times = await rowTimes(driver);
    assert.equal(times.length, 2);
    for (const t of times) assert.match(t, EN_TIME);
    await driver.click(`[data-task-id=${q(countTask.id)}] [aria-label="Show Task Result"]`);
    await until(driver, "the count tables", `return !!document.querySelector(${q(`${RESULT_DIALOG} [aria-label="Count Files - Total"]`)})`);
    const tables = await readCountTables(driver, RESULT_DIALOG);
    assert.deepEqual(tables.total, [
      ["Folders", "6"],
      ["Files", "1205"],
      ["File types", "5"],
      ["Total size", "15.9 KB (15889 bytes)"],
    ]);
    assert.deepEqual(tables.types[0], ["(no extension)", "1", "250 B"]);
    await screenshot(driver, "chinese-back-to-english", { settle: 500 });
    await closeResult(driver);
  });
});
