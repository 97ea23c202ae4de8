// The Viewer in the real window when answers come late or not at all: a
// digest whose answer the shell holds back until the user has left for
// Settings and come back, a digest the back end refuses (a FIFO), a JPEG on a
// system whose PATH (from the login shell) has no ExifTool, and links that no
// program opens.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { chmodSync, copyFileSync, mkdirSync, rmSync, unlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { exists, pickWithDialog, q, text, toastTexts } from "./lib/page.mjs";
import { Driver, FIXTURES, logText, makeEnvironment, screenshot, waitFor, writeSettings } from "./lib/webdriver.mjs";

/** The digests the page shows for the record on view, null where the button is. */
function shownDigests(driver) {
  return driver.execute(`const record = document.querySelector('[data-testid="file-record"]');
    if (!record) return null;
    return {
      name: record.querySelector("[data-path-name]")?.textContent,
      digests: Object.fromEntries([...record.querySelectorAll("[data-digest]")].map((r) =>
        [r.dataset.digest, r.querySelector("[data-digest-value] pre")?.textContent ?? null])),
      spinning: [...record.querySelectorAll('[data-digest] button[data-loading="true"]')].map((b) => b.closest("[data-digest]").dataset.digest),
    };`);
}

async function view(driver, path) {
  const name = path.split("/").pop();
  const button = (await exists(driver, "#file-landing")) ? "#file-landing" : '[aria-label="file-record-name"]';
  await pickWithDialog(driver, button, path);
  await waitFor(`the record of ${name}`, async () => (await shownDigests(driver))?.name === name);
}

async function goTo(driver, label, marker) {
  await driver.click(`button[aria-label="${label}"]`);
  await waitFor(`the page ${marker}`, () => exists(driver, `[data-testid="${marker}"]`));
}

/** Calls a test hook of the shell and answers its value. */
async function hook(driver, name, args) {
  const answer = await driver.invoke(`test:${name}`, args);
  assert.equal(answer.ok, true, `${name}: ${JSON.stringify(answer)}`);
  return answer.value;
}

const digestOf = (type, data) => createHash(type).update(data).digest("hex");

async function startWindow(environment) {
  const driver = await Driver.start(environment.env);
  await driver.newSession();
  await waitFor("the start page", () => exists(driver, '[data-testid="viewer-page"]'));
  await waitFor("the translation", () => driver.execute("return !!window.app.translation && !!window.app.translation.raw"));
  return driver;
}

async function stopWindow(driver, environment) {
  await driver?.stop();
  if (environment) rmSync(environment.root, { recursive: true, force: true });
}

describe("the Viewer with late answers", () => {
  let environment;
  let driver;
  const files = {};
  const contents = {};

  before(async () => {
    environment = makeEnvironment({ LANG: "en_US.UTF-8" });
    const home = environment.root;
    environment.env.HOME = home;
    for (const name of ["first.bin", "second.bin", "third.bin", "fourth.bin", "other.bin"]) {
      files[name] = join(home, name);
      contents[name] = randomBytes(4 << 20);
      writeFileSync(files[name], contents[name]);
    }
    files.fifo = join(home, "queue.fifo");
    execFileSync("mkfifo", [files.fifo]);
    // No update checks: nothing in the background draws the screen again meanwhile.
    writeSettings(environment.dataDir, "ui", { lang: "en", switchAutoUpdate: false });

    driver = await startWindow(environment);
    // Loaded before the first case: its arrival draws the screens again, which must not be what shows a digest.
    await waitFor("the tool catalogue", () => driver.execute("return window.app.tools !== null"));
  });

  after(() => stopWindow(driver, environment));

  it("shows a digest asked for before leaving for Settings, whenever its answer comes", async () => {
    const sha = { md5: "md5", sha1: "sha1", sha256: "sha256" };
    for (const { what, file, digests, release, meanwhile, shot } of [
      { what: "answer released after the return", file: "first.bin", digests: ["md5"], release: "after return", shot: "viewer-answers-digest-after-return" },
      { what: "answer released while on Settings", file: "second.bin", digests: ["sha1"], release: "while away" },
      { what: "two digests at once, released after the return", file: "third.bin", digests: ["md5", "sha256"], release: "after return" },
      { what: "another file viewed after the return", file: "fourth.bin", digests: ["sha1"], release: "after return", meanwhile: "other.bin" },
    ]) {
      await goTo(driver, "Navigate to Viewer page", "viewer-page");
      await view(driver, files[file]);
      await hook(driver, "hold_answers", { action: "file.hash" });
      for (const type of digests) await driver.click(`[aria-label="calculate-${type}"]`);
      // The back end has answered; the page hears of it only at the release.
      await waitFor(`${digests.length} held answers`, async () => (await hook(driver, "held_answers", { action: "file.hash" })) === digests.length);
      assert.deepEqual((await shownDigests(driver)).spinning, digests, what);

      await goTo(driver, "Navigate to Settings", "settings-page");
      if (release === "while away") {
        assert.equal(await hook(driver, "release_answers", { action: "file.hash" }), digests.length, what);
        await waitFor("the answer in the cache", () =>
          driver.execute("const [path, types] = arguments; return types.every((t) => !!window.fileInfos[path].hash[t].data)", [files[file], digests]),
        );
      }
      await goTo(driver, "Navigate to Viewer page", "viewer-page");
      assert.equal((await shownDigests(driver)).name, file, what);
      if (meanwhile) await view(driver, files[meanwhile]);
      if (release === "after return") {
        assert.deepEqual((await shownDigests(driver)).spinning, meanwhile ? [] : digests, `${what}: still computing`);
        assert.equal(await hook(driver, "release_answers", { action: "file.hash" }), digests.length, what);
      }

      const expected = Object.fromEntries(digests.map((t) => [t, digestOf(sha[t], contents[file])]));
      if (meanwhile) {
        // The other file keeps its buttons; the digest waits in the record of its own path.
        await waitFor("the digest in the cache", () => driver.execute(`return !!window.fileInfos[${q(files[file])}].hash.sha1.data`));
        const other = await shownDigests(driver);
        assert.deepEqual([other.name, other.digests, other.spinning], [meanwhile, { md5: null, sha1: null, sha256: null }, []], what);
        await view(driver, files[file]);
      }
      const shown = await waitFor(`the digests of ${what}`, async () => {
        const now = await shownDigests(driver);
        return digests.every((t) => now.digests[t]) && now;
      }, { timeout: 10000 });
      for (const type of ["md5", "sha1", "sha256"]) assert.equal(shown.digests[type], expected[type] ?? null, `${what}: ${type}`);
      assert.deepEqual(shown.spinning, [], what);
      if (shot) await screenshot(driver, shot);
    }
  });

  it("says why a FIFO has no digest", async () => {
    const refused = await driver.invoke("action_call", { action: "file.hash", params: JSON.stringify({ input_file: files.fifo, hash_type: "md5" }) });
    assert.equal(refused.ok, false, "the back end refuses to hash a FIFO");
    await view(driver, files.fifo);
    await driver.click('[aria-label="calculate-md5"]');
    const said = await waitFor("the refusal", () => text(driver, '[data-digest="md5"] [data-digest-error]'));
    assert.equal(said, refused.reason);
    assert.equal(await exists(driver, '[data-digest="md5"] [aria-label="calculate-md5"]'), true, "the button stays");
    assert.equal(await exists(driver, '[data-digest="sha1"] [data-digest-error]'), false, "only the digest asked for");
    assert.equal(await exists(driver, '[aria-label="to-clear-metadata"]'), false, "a FIFO has no metadata to clear");
    await screenshot(driver, "viewer-answers-fifo-digest");
  });
});

// xdg-open as it ends on a desktop without a browser: its search on stderr, status 3.
const FAILING_OPENER = `#!/bin/sh
for b in x-www-browser firefox iceweasel seamonkey mozilla epiphany konqueror chromium chromium-browser google-chrome www-browser links2 elinks links lynx w3m; do
  echo "/usr/bin/xdg-open: 882: $b: not found" >&2
done
echo "xdg-open: no method available for opening '$1'" >&2
exit 3
`;

describe("the Viewer and its links where programs are missing", () => {
  let environment;
  let driver;
  let bin;
  let jpeg;

  before(async () => {
    environment = makeEnvironment({ LANG: "en_US.UTF-8" });
    const home = environment.root;
    environment.env.HOME = home;
    jpeg = join(home, "photo.jpg");
    copyFileSync(join(FIXTURES, "exif", "date.jpg"), jpeg);
    // The program takes its PATH from the login shell: one folder holding only an opener that fails.
    bin = join(home, "bin");
    mkdirSync(bin);
    writeFileSync(join(bin, "xdg-open"), FAILING_OPENER);
    chmodSync(join(bin, "xdg-open"), 0o755);
    const shell = join(home, "login-shell");
    writeFileSync(shell, `#!/bin/sh\necho "PATH=${bin}"\necho "HOME=${home}"\n`);
    chmodSync(shell, 0o755);
    environment.env.SHELL = shell;

    driver = await startWindow(environment);
  });

  after(() => stopWindow(driver, environment));

  it("says on the first view of a JPEG why its metadata is short and that clearing it needs ExifTool", async () => {
    await view(driver, jpeg);
    const hint = await waitFor("the ExifTool hint", () => text(driver, "[data-exiftool-hint]"));
    assert.equal(hint, "(Install ExifTool to see more metadata.Go to the Tools page to install it)");
    assert.equal(await exists(driver, '[aria-label="All Metadata"] [data-metadata-group="EXIF"]'), false, "no ExifTool groups");
    // The heading does not stand over nothing.
    assert.equal(await text(driver, "[data-no-metadata]"), "No more metadata for this file");
    const clear = await driver.execute(`const b = document.querySelector('[aria-label="to-clear-metadata"]');
      return { disabled: b.disabled, reason: document.getElementById(b.getAttribute("aria-describedby") ?? "")?.textContent ?? null };`);
    assert.deepEqual(clear, { disabled: true, reason: "Clearing metadata needs ExifTool" });
    // Found out once, by the Viewer itself; the Tools screen was never shown.
    const probes = await driver.execute(`return Object.values(window.toolTasks).filter((t) => t.function_name === "tool.exe.exiftool").length`);
    assert.equal(probes, 1);
    await screenshot(driver, "viewer-answers-jpeg-without-exiftool");
  });

  it("says in one line that no program opens links, with the address, and logs what the opener said", async () => {
    await goTo(driver, "Navigate to Tools", "tools-page");
    const row = '[aria-label="ToolRow-tool.exe.exiftool"]';
    await waitFor("the manual install links", () => exists(driver, `${row} [aria-label="Manual Install Notice"] button`));
    for (const { what, press, address } of [
      {
        what: "an opener that finds no browser",
        press: `${row} [aria-label="Manual Install Notice"] button:last-of-type`,
        address: "https://exiftool.org/install.html",
      },
      { what: "no opener at all", press: `${row} [aria-label="Tool Website Link"]`, address: "https://exiftool.org" },
    ]) {
      if (what === "no opener at all") unlinkSync(join(bin, "xdg-open"));
      await driver.click(press);
      const line = `No program to open links was found. Copy the address to open it yourself: ${address}`;
      const toasts = await waitFor(`the line for ${what}`, async () => {
        const now = await toastTexts(driver);
        return now.includes(line) && now;
      });
      assert.equal(toasts.some((t) => t.includes("\n") || t.includes("not found") || t.includes("os error")), false, `${what}: ${JSON.stringify(toasts)}`);
      if (what === "an opener that finds no browser") {
        assert.match(logText(environment.dataDir), /x-www-browser: not found[\s\S]*w3m: not found/, "the opener's output stays in the log");
        await screenshot(driver, "viewer-answers-link-not-opened");
      }
    }
  });
});
