// The result of a big run, read through the window: Hash files over thousands
// of small files in nested folders, run through the Processor as a user runs
// it. The result dialog opens by itself at the end; every part of its table is
// reached by scrolling, each row showing its file's "~" form and digest. The
// back end's "~" forms are held back until the rows at the table's end have
// been drawn: those rows show them once they arrive, without being scrolled
// out of view and back.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { close, exists, newestRow, openWithLibrary, prepareRun, run } from "./lib/run-function.mjs";
import { ORIGIN, screenshot, waitFor } from "./lib/webdriver.mjs";

/** More files than one request for "~" forms takes, so they arrive in parts. */
const FILES = 4500;
/** Places of the Details table looked at, as fractions of its height, from its start to its end. */
const STOPS = Array.from({ length: 21 }, (_, i) => i / 20);
const MODAL = '[aria-label="Task Result Modal"]';

/**
 * Holds the page's requests for "~" forms until `releaseForms`: they are sent
 * on as they were asked for once released, and every later one goes at once.
 */
const holdForms = (driver) =>
  driver.execute(`const channel = window.webkit.messageHandlers.merrowvane;
    const send = channel.postMessage.bind(channel);
    const hold = window.__formsHeld = { on: true, waiting: [] };
    channel.postMessage = (message) => {
      if (!hold.on || message?.args?.action !== "path.relative.with_home_dir") return send(message);
      return new Promise((resolve) => hold.waiting.push(() => resolve(send(message))));
    };
    return null;`);

const releaseForms = (driver) =>
  driver.execute(`const hold = window.__formsHeld; hold.on = false;
    for (const go of hold.waiting.splice(0)) go();
    return null;`);

/**
 * Scrolls the area that scrolls the Details table so that the point at each
 * fraction of the table's height is at the top of the view (the last one: the
 * table's end at the bottom of the view, until it stays put as rows are
 * measured), and answers, for each, the rows then wholly in view: their
 * position, serial number, status cell, source and message.
 */
async function rowsAt(driver, fractions) {
  const answer = await driver.executeAsync(
    `const [fractions, modal] = args;
    const table = document.querySelector(modal + ' [aria-label="File Details"]');
    let area = table.parentElement;
    while (area && !/(auto|scroll)/.test(getComputedStyle(area).overflowY)) area = area.parentElement;
    const frames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const inView = () => {
      const view = area.getBoundingClientRect();
      const head = table.querySelector("thead").getBoundingClientRect();
      return [...table.querySelectorAll("tbody tr")].filter((tr) => {
        const box = tr.getBoundingClientRect();
        return box.top >= head.bottom - 1 && box.bottom <= view.bottom + 1;
      }).map((tr) => {
        const cells = [...tr.querySelectorAll("td")];
        return {
          position: Number(tr.getAttribute("aria-rowindex")) - 1,
          serial: cells[0].textContent,
          status: cells[1].querySelector("[data-status-cell]")?.dataset.statusCell ?? null,
          source: cells[2].textContent,
          message: cells[4].textContent,
        };
      }).sort((a, b) => a.position - b.position);
    };
    const out = [];
    for (const fraction of fractions) {
      for (let i = 0; i < 30; i++) {
        const box = table.getBoundingClientRect();
        const top = box.top - area.getBoundingClientRect().top + area.scrollTop;
        const target = fraction === 1 ? top + box.height - area.clientHeight : top + fraction * box.height;
        const before = area.scrollTop;
        area.scrollTop = target;
        await frames();
        if (Math.abs(area.scrollTop - before) <= 1) break;
      }
      out.push(inView());
    }
    return out;`,
    [fractions, MODAL],
  );
  assert.equal(answer.ok, true, JSON.stringify(answer));
  return answer.value;
}

describe("a big result in the window", () => {
  let opened;
  let driver;
  let library;
  /** The row a file should have: its "~" form and its digest. */
  const expected = new Map();

  before(async () => {
    opened = await openWithLibrary(FILES);
    ({ driver, library } = opened);
    for (const file of opened.files) {
      expected.set(`~${file.slice(opened.environment.root.length)}`, createHash("sha256").update(readFileSync(file)).digest("hex"));
    }
  });

  after(() => close(opened));

  it("shows every file's row, its \"~\" form arriving in rows already drawn", async () => {
    await prepareRun(driver, { folders: [library], name: "file.hash.files" });
    await holdForms(driver);
    await run(driver);
    await waitFor("the tasks screen", async () => (await driver.url()) === `${ORIGIN}/tasks`);
    await waitFor("the row's end", async () => (await newestRow(driver))?.running === false, { timeout: 240000 });
    await waitFor("the result's rows", () => exists(driver, `${MODAL} [aria-label="File Details"] tbody tr`), { timeout: 60000 });
    assert.deepEqual(
      await driver.execute(`return Object.fromEntries([...document.querySelectorAll('${MODAL} [data-counter]')].map((c) => [c.dataset.counter, c.textContent]))`),
      { path: String(FILES), ok: String(FILES) },
    );

    // Without their "~" forms the rows show the full paths.
    const [first, [end]] = [(await rowsAt(driver, [0]))[0], await rowsAt(driver, [1])];
    assert.equal(first[0].position, 1);
    assert.equal(end.at(-1).position, FILES);
    for (const row of [...first, ...end]) assert.ok(row.source.startsWith(`${library}/`), JSON.stringify(row));

    // They arrive while the end of the table is in view.
    await releaseForms(driver);
    await waitFor("the last \"~\" form", () =>
      driver.execute(`return typeof Object.values(window.fileTaskManager.tasks).at(-1).result.path_results.at(-1).rel_src_path === "string"`),
    );
    await waitFor("the rows in view to show them", async () => {
      const [rows] = await rowsAt(driver, [1]);
      return rows.every((row) => row.source.startsWith("~/"));
    });
    await screenshot(driver, "big-result-end");

    // From the start to the end, the rows in view follow one another, each with its file.
    const stops = await rowsAt(driver, STOPS);
    const sources = new Map();
    stops.forEach((rows, stop) => {
      assert.ok(rows.length >= 3, `rows in view at ${STOPS[stop]}: ${rows.length}`);
      rows.forEach((row, i) => {
        if (i > 0) assert.equal(row.position, rows[i - 1].position + 1, `rows in order at ${STOPS[stop]}`);
        assert.deepEqual([row.serial, row.status, row.message], [String(row.position), "ok", expected.get(row.source)], JSON.stringify(row));
        sources.set(row.position, row.source);
      });
    });
    assert.equal(stops[0][0].position, 1);
    assert.equal(stops.at(-1).at(-1).position, FILES);
    // Each row shows a file of its own.
    assert.equal(new Set(sources.values()).size, sources.size);
  });
});
