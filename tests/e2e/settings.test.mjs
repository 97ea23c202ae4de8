// The Settings screen and the update checks in the real window, against a
// release server on the loopback address: the update feed, a signed update
// package and a signed translation pack, all signed with a throwaway key.
import assert from "node:assert/strict";
import { cpSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { exists, hover, hoverAway, marks, text, toastTexts } from "./lib/page.mjs";
import { feedOffering, makeKeyPair, makePackZip, makeUpdatePackage, startReleaseServer } from "./lib/release.mjs";
import {
  APP,
  Driver,
  FIXTURES,
  installPack,
  makeEnvironment,
  ORIGIN,
  readSettings,
  screenshot,
  sleep,
  waitFor,
  writeSettings,
} from "./lib/webdriver.mjs";

const SHIPPED_I18N = join(FIXTURES, "..", "..", "resources", "i18n");
const FEED = "/latest/app.json";
const TIMES = ["appUpdatesCheckingLastTime", "functionsUpdateLastTime", "i18nUpdateLastTime"];
const NOTES = { en: "Faster hashing of large folders", zh: "更快地计算大文件夹的哈希" };

const versionState = (driver) => text(driver, '[aria-label="Version Row"] [aria-label="Version State"]');
const navLabel = (driver, label) => text(driver, `button[aria-label="${label}"]`);
const feedRequests = (release) => release.requests.filter((r) => r.url === FEED).length;

async function openSettings(driver) {
  await driver.click('button[aria-label="Navigate to Settings"]');
  await waitFor("the settings page", () => exists(driver, '[data-testid="settings-page"] [aria-label="Version Row"]'));
}

/** Picks a language in the select, as a user does. */
async function pickLanguage(driver, code) {
  await driver.click('[aria-label="Language Row"] button[aria-haspopup="listbox"]');
  await waitFor("the language list", () => exists(driver, `li[role="option"][data-key="${code}"]`));
  await driver.click(`li[role="option"][data-key="${code}"]`);
}

const selectedLanguage = (driver) =>
  driver.execute(`return document.querySelector('[aria-label="Language Row"] button[aria-haspopup="listbox"] [data-slot="value"]')?.textContent ?? null`);

describe("the Settings screen and the update checks", () => {
  const key = makeKeyPair();
  const program = basename(APP);
  let environment;
  let release;
  let driver;
  let installDir;

  async function start() {
    driver = await Driver.start(environment.env);
    await driver.newSession();
    await waitFor("the viewer page", () => exists(driver, '[data-testid="viewer-page"]'));
  }

  before(async () => {
    release = await startReleaseServer({ [FEED]: { status: 204 } });
    const update = makeUpdatePackage(key, program, "0.7.4");
    release.routes["/app/merrowvane-0.7.4.tar.gz"] = { body: update.bytes };
    release.update = update;

    environment = makeEnvironment({ MERROWVANE_RELEASE_SERVER: release.url, MERROWVANE_UPDATE_PUBKEY: key.publicLine, LANG: "en_US.UTF-8" });
    // Where a found update is installed: a stand-in install folder, never the program under test.
    installDir = join(environment.root, "install");
    mkdirSync(installDir);
    writeFileSync(join(installDir, program), "#!/bin/sh\necho old version\n");
    environment.env.MERROWVANE_UPDATE_INSTALL_DIR = installDir;

    writeSettings(environment.dataDir, "ui", { lang: "en", switchAutoUpdate: false });
    // The shipped translations, version 1, with one language the back end refuses to load.
    const i18n = installPack(environment.dataDir, "i18n", SHIPPED_I18N);
    writeFileSync(join(i18n, "version.txt"), "1\n");
    const languages = JSON.parse(readFileSync(join(i18n, "languages.json"), "utf8"));
    writeFileSync(join(i18n, "languages.json"), JSON.stringify([...languages, { code: "../broken", name: "Broken" }]));
    await start();
  });

  after(async () => {
    await driver?.stop();
    await release?.close();
    if (environment) rmSync(environment.root, { recursive: true, force: true });
  });

  it("with automatic updating off, the start sends no request and stores no time", async () => {
    await waitFor("the platform", async () => (await marks(driver)).platform !== undefined);
    const m = await marks(driver);
    // The start-up checks would have run 5 s after the platform answer.
    while (Date.now() < m.origin + m.platform + 6500) await sleep(200);
    assert.deepEqual(release.requests, []);
    const ui = readSettings(environment.dataDir, "ui");
    assert.deepEqual(ui, { lang: "en", switchAutoUpdate: false });
  });

  it("shows the running version and a blank state before any check", async () => {
    await openSettings(driver);
    await waitFor("the running version", async () => (await text(driver, '[aria-label="Version Row"] .setting-row-title')) === "Current version v0.7.3");
    assert.equal(await versionState(driver), " ");
    assert.equal(await text(driver, "#section-contact"), "Feedback and help");
    assert.equal(await exists(driver, '[aria-label="Email Row"]'), true);
    assert.equal(await exists(driver, '[aria-label="Chat Group Row"]'), false);
    assert.equal(await selectedLanguage(driver), "English");
  });

  it("a failing feed does not read up to date, and a check by hand says why", async () => {
    release.routes[FEED] = { status: 500 };
    await driver.click('button[aria-label="Check Updates"]');
    await waitFor("the error toast", async () => (await toastTexts(driver)).includes("Could not fetch a valid release JSON from the remote"));
    assert.equal(await versionState(driver), " ");
    assert.equal(feedRequests(release), 1);
  });

  it("an empty feed (204) reads up to date", async () => {
    release.routes[FEED] = { status: 204 };
    await waitFor("the toast to go", async () => (await toastTexts(driver)).length === 0, { timeout: 10000 });
    await driver.click('button[aria-label="Check Updates"]');
    await waitFor("the up-to-date text", async () => (await versionState(driver)) === "Merrowvane is up to date");
    assert.equal(feedRequests(release), 2);
    await screenshot(driver, "settings-up-to-date");
  });

  it("two quick presses of the check button send one check", async () => {
    // The feed answers late, so the second press lands while the first check runs.
    release.routes[FEED] = { status: 204, delay: 4000 };
    await driver.click('button[aria-label="Check Updates"]');
    await driver.click('button[aria-label="Check Updates"]');
    assert.equal(await versionState(driver), null, "still checking at the second press");
    assert.equal(await text(driver, '[aria-label="Version Row"] .setting-row-more span'), "Checking for updates…");
    await waitFor("the check to end", async () => (await versionState(driver)) === "Merrowvane is up to date");
    await sleep(300);
    assert.equal(feedRequests(release), 3);
  });

  it("turning automatic updating on checks at once and stores the switch, not a time", async () => {
    release.routes[FEED] = { status: 204 };
    await driver.click('[aria-label="Auto Update Row"] .setting-row-action label');
    await waitFor("a check", () => feedRequests(release) === 4);
    await waitFor("the stored switch", () => readSettings(environment.dataDir, "ui").switchAutoUpdate === true);
    const ui = readSettings(environment.dataDir, "ui");
    for (const time of TIMES) assert.equal(time in ui, false, time);
    // The pack refreshes run only at start.
    assert.deepEqual(release.requests.filter((r) => r.url.startsWith("/res/")), []);
  });

  it("a newer version reads has-new with its notes in the current language, and is installed", async () => {
    release.routes[FEED] = feedOffering("0.7.4", JSON.stringify(NOTES), `${release.url}/app/merrowvane-0.7.4.tar.gz`, release.update.signature);
    await driver.click('button[aria-label="Check Updates"]');
    await waitFor("the new version", async () => (await versionState(driver)) === "New version available: v0.7.4");
    await waitFor("the installed update", async () =>
      (await text(driver, '[aria-label="Auto Update Row"] .setting-row-more')) === "The new version is installed and takes effect after a restart.Restart now",
    );
    assert.deepEqual(readdirSync(installDir).sort(), ["VERSION", program].sort());
    assert.equal(readFileSync(join(installDir, "VERSION"), "utf8"), "0.7.4\n");
    await hover(driver, '[aria-label="Latest Version"]');
    await waitFor("the release notes", async () => (await text(driver, '[role="tooltip"]')) === NOTES.en);
    await screenshot(driver, "settings-update-found");
    await hoverAway(driver);
  });

  it("switching to Chinese relabels the screens, stores the language and shows the chat-group row", async () => {
    await pickLanguage(driver, "zh");
    await waitFor("the Chinese labels", async () => (await navLabel(driver, "Navigate to Settings")) === "设置");
    assert.equal(await text(driver, "#section-contact"), "反馈与帮助");
    assert.equal(await versionState(driver), "有新版本： v0.7.4");
    assert.equal(await exists(driver, '[aria-label="Chat Group Row"]'), true);
    assert.equal(await exists(driver, '[aria-label="Email Row"]'), false);
    await waitFor("the stored language", () => readSettings(environment.dataDir, "ui").lang === "zh");
    assert.equal(await driver.execute("return document.documentElement.lang"), "zh");
    await hover(driver, '[aria-label="Latest Version"]');
    await waitFor("the Chinese notes", async () => (await text(driver, '[role="tooltip"]')) === NOTES.zh);
    await hoverAway(driver);
    await waitFor("the tooltip to close", async () => !(await exists(driver, '[role="tooltip"]')));
    await screenshot(driver, "settings-chinese");
  });

  it("a translation that fails to load keeps the language in effect, on screen and in the select", async () => {
    await pickLanguage(driver, "../broken");
    await waitFor("the error toast", async () =>
      (await toastTexts(driver)).some((t) => t.startsWith("加载翻译失败：") && t.includes("`lang_code` must be a folder name")),
    );
    await waitFor("the select back on Chinese", async () => (await selectedLanguage(driver)) === "简体中文");
    assert.equal(await navLabel(driver, "Navigate to Settings"), "设置");
    assert.equal(readSettings(environment.dataDir, "ui").lang, "zh");
  });

  it("/settings#section-contact scrolls to the contact section and highlights it for a second", async () => {
    await driver.navigate(`${ORIGIN}/settings#section-contact`);
    await waitFor("the highlight", () => driver.execute(`return !!document.getElementById("section-contact")?.classList.contains("bg-sky-600")`));
    const t0 = Date.now();
    await waitFor("the highlight to go", () => driver.execute(`return !document.getElementById("section-contact").classList.contains("bg-sky-600")`));
    const lasted = Date.now() - t0;
    assert.ok(lasted > 500 && lasted < 2500, `the highlight lasted ${lasted} ms`);
  });

  it("keeps the language after a restart, and the start-up refreshes install a newer signed translation pack", async () => {
    release.routes[FEED] = { status: 204 };
    const pack = makePackZip(key, SHIPPED_I18N, "i18n", "2");
    release.routes["/res/i18n/for-app-v0.7.json"] = { type: "application/json", body: JSON.stringify({ version: "2", url: `${release.url}/packs/i18n.zip` }) };
    release.routes["/packs/i18n.zip"] = { body: pack.bytes };
    release.routes["/packs/i18n.zip.minisig"] = { body: pack.signature };
    await driver.stop();
    const before = release.requests.length;
    await start();
    await waitFor("the Chinese labels", async () => (await navLabel(driver, "Navigate to Settings")) === "设置");
    // Automatic updating is on now: the three checks run 5 s after the platform answer.
    await waitFor("the new translation pack", () => {
      try {
        return readFileSync(join(environment.dataDir, "i18n", "v0.7", "version.txt"), "utf8").trim() === "2";
      } catch {
        return false;
      }
    }, { timeout: 30000 });
    const urls = release.requests.slice(before).map((r) => r.url);
    assert.deepEqual(urls, [FEED, "/res/functions/for-app-v0.7.json", "/res/i18n/for-app-v0.7.json", "/packs/i18n.zip", "/packs/i18n.zip.minisig"]);
    const ui = readSettings(environment.dataDir, "ui");
    for (const time of TIMES) assert.equal(typeof ui[time], "number", time);
    assert.equal(ui.lang, "zh");
  });
});
