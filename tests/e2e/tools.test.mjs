// The Tools screen in the real window: fixture tools of the function pack are
// probed through their workers, installed automatically or by hand, and the
// real ExifTool reports its version through a fixture tool.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { exists, q, text, toastTexts } from "./lib/page.mjs";
import { startReleaseServer } from "./lib/release.mjs";
import { Driver, FIXTURES, installPack, makeEnvironment, ORIGIN, screenshot, sleep, waitFor, writeSettings } from "./lib/webdriver.mjs";

const PACKS = join(FIXTURES, "ui-packs");
const SHIPPED_I18N = join(FIXTURES, "..", "..", "resources", "i18n");

// The fixture pack's tools, as the catalogue names them, executables first.
const fixtureTools = (kind, prefix) => readdirSync(join(PACKS, "functions", kind)).map((n) => `${prefix}.${n}`).sort();
const TOOLS = [...fixtureTools("executables", "tool.exe"), ...fixtureTools("models", "tool.model")];
const TOOL_COUNT = TOOLS.length;

const row = (id) => `[aria-label="ToolRow-${id}"]`;

/** What a row shows: its mark, version, status texts and second line. */
function rowState(driver, id) {
  return driver.execute(
    `const r = document.querySelector(${q(row(id))});
    if (!r) return null;
    const second = r.querySelector('[data-testid="tool-second-line"]');
    return {
      available: !!r.querySelector('[aria-label="Tool Available"]'),
      version: r.querySelector('[aria-label="Tool Version"]')?.textContent ?? null,
      installButton: !!r.querySelector('[aria-label="install-button-${id}"]'),
      notInstalled: r.querySelector('[aria-label="Tool Not Installed"]')?.textContent ?? null,
      manual: r.querySelector('[aria-label="Manual Install Notice"]')?.textContent ?? null,
      manualLinks: [...r.querySelectorAll('[aria-label="Manual Install Notice"] button')].map((b) => b.textContent),
      checking: !!r.querySelector('[aria-label="Progress Circle - Checking"]'),
      installing: r.querySelector('[aria-label="Progress Circle - Installing"]')?.getAttribute("aria-valuenow") ?? null,
      status: r.querySelector('[data-testid="tool-status"]').textContent,
      second: second.textContent,
      red: !!second.querySelector(".text-red-500"),
    };`,
  );
}

const versionTasks = (driver) =>
  driver.execute(`const out = {};
    for (const t of Object.values(window.toolTasks)) if (t.action.name === "get_version") out[t.function_name] = (out[t.function_name] ?? 0) + 1;
    return out;`);

describe("the Tools screen", () => {
  let environment;
  let release;
  let driver;

  before(async () => {
    release = await startReleaseServer({ "/latest/app.json": { status: 204 } });
    environment = makeEnvironment({ MERROWVANE_RELEASE_SERVER: release.url, LANG: "en_US.UTF-8" });
    writeSettings(environment.dataDir, "ui", { lang: "en", switchAutoUpdate: false });
    installPack(environment.dataDir, "functions", join(PACKS, "functions"));
    installPack(environment.dataDir, "i18n", SHIPPED_I18N);
    driver = await Driver.start(environment.env);
    await driver.newSession();
    await waitFor("the tool catalogue", () => driver.execute("return window.app.tools !== null"));
    await driver.click('button[aria-label="Navigate to Tools"]');
    await waitFor("the tool rows", async () => (await driver.execute(`return document.querySelectorAll('[aria-label^="ToolRow-"]').length`)) === TOOL_COUNT);
  });

  after(async () => {
    await driver?.stop();
    await release?.close();
    if (environment) rmSync(environment.root, { recursive: true, force: true });
  });

  it("lists executables, then models, and shows what each probe found", async () => {
    const order = await driver.execute(`return [...document.querySelectorAll('[aria-label^="ToolRow-"]')].map((r) => r.getAttribute("aria-label").slice(8))`);
    assert.deepEqual(order, TOOLS);
    assert.ok(order.includes("tool.model.tools_model"));
    await waitFor("every probe to end", async () => {
      const states = await Promise.all(order.map((id) => rowState(driver, id)));
      return states.every((s) => !s.checking) && states;
    }, { timeout: 30000 });

    assert.deepEqual(await rowState(driver, "tool.exe.tools_versioned"), {
      available: true, version: "v2.3.1", installButton: false, notInstalled: null, manual: null, manualLinks: [], checking: false, installing: null,
      status: "", second: "Prints its version through sh", red: false,
    });
    // Below its minimum: still available, the range message in red in place of the summary.
    assert.deepEqual(await rowState(driver, "tool.exe.tools_too_low"), {
      available: true, version: "v12.5", installButton: false, notInstalled: null, manual: null, manualLinks: [], checking: false, installing: null,
      status: "", second: "The installed version is too low: 12.5, at least 13 is required", red: true,
    });
    const absent = await rowState(driver, "tool.exe.tools_absent");
    // Not installed, in words, beside the button.
    assert.deepEqual([absent.available, absent.version, absent.installButton, absent.notInstalled, absent.status], [false, null, true, "Not installed", "Not installedInstall"]);
    assert.equal(absent.second, "Not installed; its installer cannot download");
    // Installed by hand: the notice with the links of the current language, no button.
    const manual = await rowState(driver, "tool.exe.tools_manual");
    assert.deepEqual([manual.available, manual.installButton, manual.notInstalled, manual.manualLinks], [false, false, "Not installed", ["Download page", "Guide"]]);
    assert.equal(manual.manual, "Please install it manually.You can refer toDownload pageGuide");
    // A model shows no version even though its worker answered one.
    const model = await rowState(driver, "tool.model.tools_model");
    assert.deepEqual([model.available, model.version], [true, null]);
    assert.equal(await exists(driver, `${row("tool.exe.tools_versioned")} [aria-label="Tool Website Link"]`), true);
    assert.equal(await exists(driver, `${row("tool.exe.tools_absent")} [aria-label="Tool Website Link"]`), false);
    await screenshot(driver, "tools-installed");
    // Scrolled down: the manual notice above the models.
    await driver.execute(`document.querySelector("main").scrollTop = 10000; return null`);
    await screenshot(driver, "tools-manual-notice");
    await driver.execute(`document.querySelector("main").scrollTop = 0; return null`);
  });

  it("shows the version of the system's ExifTool through a fixture tool", async () => {
    const version = execFileSync("exiftool", ["-ver"], { encoding: "utf8" }).trim();
    const state = await rowState(driver, "tool.exe.tools_exiftool");
    assert.deepEqual([state.available, state.version, state.red], [true, `v${version}`, false]);
  });

  it("probes each tool once per showing of the screen, keeping what the rows show meanwhile", async () => {
    const before = await versionTasks(driver);
    assert.equal(Object.values(before).every((n) => n === 1), true, JSON.stringify(before));
    assert.equal(Object.keys(before).length, TOOL_COUNT);
    await driver.click('button[aria-label="Navigate to Settings"]');
    await waitFor("the settings page", () => exists(driver, '[data-testid="settings-page"]'));
    await driver.click('button[aria-label="Navigate to Tools"]');
    await waitFor("the tools page", () => exists(driver, row("tool.exe.tools_versioned")));
    // Asked again at once, without the checking ring in place of what was found.
    const shown = await rowState(driver, "tool.exe.tools_versioned");
    assert.deepEqual([shown.version, shown.checking], ["v2.3.1", false]);
    const again = await waitFor("every tool to be asked again", async () => {
      const now = await versionTasks(driver);
      return Object.values(now).every((n) => n === 2) && Object.keys(now).length === TOOL_COUNT && now;
    });
    assert.equal(Object.keys(again).length, TOOL_COUNT);
    await sleep(300);
    assert.equal((await rowState(driver, "tool.exe.tools_versioned")).version, "v2.3.1");
    assert.equal((await rowState(driver, "tool.exe.tools_absent")).installButton, true);
  });

  const noToasts = () => waitFor("the toasts to go", async () => (await toastTexts(driver)).length === 0, { timeout: 10000 });

  it("a failing install shows the error toast and the install button again", async () => {
    await noToasts();
    await driver.click(`[aria-label="install-button-tool.exe.tools_absent"]`);
    await waitFor("the error toast", async () =>
      (await toastTexts(driver)).includes("Failed to install Absent tool. Download failed: 503 Service Unavailable"),
    );
    const state = await waitFor("the install button", async () => {
      const s = await rowState(driver, "tool.exe.tools_absent");
      return s.installButton && s;
    });
    assert.deepEqual([state.available, state.installing], [false, null]);
    await screenshot(driver, "tools-absent-install-button", { settle: 100 });
  });

  it("installs a tool with its progress shown, then tells of the success and shows the version", async () => {
    await noToasts();
    await driver.click(`[aria-label="install-button-tool.exe.tools_installable"]`);
    const installing = await waitFor("the progress of the install", async () => {
      const s = await rowState(driver, "tool.exe.tools_installable");
      return s.installing === "35" && s;
    });
    assert.equal(installing.installButton, false);
    assert.match(installing.status, /Downloading the tool/);
    await screenshot(driver, "tools-installing");

    const dir = join(environment.dataDir, "tools_installable");
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, "go"), "");
    await waitFor("the success toast", async () => (await toastTexts(driver)).includes("Installable tool is installed."));
    const state = await waitFor("the installed version", async () => {
      const s = await rowState(driver, "tool.exe.tools_installable");
      return s.version && s;
    });
    assert.deepEqual([state.available, state.version, state.installButton, state.installing, state.red], [true, "v3.0.1", false, null, false]);
  });

  it("leads to the contact section of the Settings screen", async () => {
    await driver.click('[data-testid="tools-page"] button[aria-label="Contact Us"]');
    await waitFor("the settings page", () => exists(driver, '[data-testid="settings-page"]'));
    assert.equal(await driver.url(), `${ORIGIN}/settings#section-contact`);
    assert.equal(await text(driver, "#section-contact"), "Feedback and help");
  });
});
