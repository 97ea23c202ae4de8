import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { install_page, params_of, settle, type Sent } from "../test/fake-shell";
import { auto_update_functions, auto_update_i18n, check_app_updates, HOUR_MS, is_check_due, parse_release_notes } from "./updates";

const toasts = vi.hoisted(() => ({ error: vi.fn() }));
vi.mock("react-hot-toast", () => ({ default: toasts }));

const NOW = 1_767_225_600_000;
const HOUR = 3_600_000;

beforeEach(() => {
  vi.spyOn(Date, "now").mockReturnValue(NOW);
  vi.spyOn(console, "log").mockImplementation(() => undefined);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  toasts.error.mockReset();
});

describe("is_check_due", () => {
  it.each([
    ["never checked", undefined, 12, true],
    ["stored as 0", 0, 12, true],
    ["not a number", "yesterday", 12, true],
    ["12 hours ago", NOW - 12 * HOUR, 12, true],
    ["just under 12 hours ago", NOW - 12 * HOUR + 1, 12, false],
    ["a moment ago", NOW - 1, 12, false],
    ["just now", NOW, 12, false],
    ["just now, without an interval", NOW, 0, true],
    // A time ahead of the clock is stale: a clock that was once wrong must not hold updates back.
    ["an hour ahead of the clock", NOW + HOUR, 12, true],
    ["a year ahead of the clock", NOW + 365 * 24 * HOUR, 12, true],
    ["a millisecond ahead of the clock", NOW + 1, 0, true],
  ])("%s: due %s", (_name, last, hours, due) => {
    expect(is_check_due(last, NOW, hours as number)).toBe(due);
  });

  it("counts hours of 3,600,000 ms", () => {
    expect(HOUR_MS).toBe(3_600_000);
  });
});

describe("parse_release_notes", () => {
  it.each([
    ["Fixes", "Fixes"],
    ['{"en":"Fixes","zh":"修复"}', { en: "Fixes", zh: "修复" }],
    [' {"en":"Fixes","n":3} ', { en: "Fixes" }],
    ["{not json} but notes", "{not json} but notes"],
    ['["a"]', '["a"]'],
    [null, ""],
    [undefined, ""],
  ])("the notes %j are kept as %j", (body, kept) => {
    expect(parse_release_notes(body)).toEqual(kept);
  });
});

function page(ui: Record<string, unknown>, answers: Record<string, unknown> = {}) {
  const result = install_page((s: Sent) => {
    const key = s.cmd === "action_call" ? s.args.action : s.cmd;
    if (key in answers) {
      const a = answers[key];
      if (a instanceof Error) throw a.message;
      return a;
    }
    return s.cmd === "config_call" ? s.args.params : "{}";
  });
  result.window.app.config.ui = ui;
  const versions: Array<[string, unknown]> = [];
  const stateProps = {
    platform: "linux",
    setIsNoticeInstallNewApp: vi.fn(),
    updateAppVersion: (key: string, value: unknown) => {
      (result.window.app.version as any)[key] = value;
      versions.push([key, value]);
    },
  };
  const names = () => result.sent.map((s) => (s.cmd === "action_call" ? s.args.action : s.cmd));
  return { ...result, stateProps: stateProps as any, versions, names };
}

describe("check_app_updates", () => {
  it("with automatic updating off does nothing unless asked by hand", async () => {
    for (const ui of [{ switchAutoUpdate: false }, {}]) {
      const p = page(ui);
      await check_app_updates({ stateProps: p.stateProps });
      expect(p.sent).toEqual([]);
      expect(p.window.app.config.ui.appUpdatesCheckingLastTime).toBeUndefined();
    }
  });

  it("stores the attempt's time before checking, then waits out 12 hours", async () => {
    const p = page({ switchAutoUpdate: true }, { "updater:check": null, "app:version": "0.7.3" });
    await check_app_updates({ stateProps: p.stateProps });
    // No update while the running version is not yet known: it is asked for, so the row reads up to date.
    expect(p.names()).toEqual(["config_call", "updater:check", "app:version"]);
    expect(params_of(p.sent[0])).toEqual({ appUpdatesCheckingLastTime: NOW });
    expect(p.versions).toEqual([["checking", true], ["checking", false], ["current", "0.7.3"], ["latest", "0.7.3"]]);

    vi.spyOn(Date, "now").mockReturnValue(NOW + 12 * HOUR - 1);
    await check_app_updates({ stateProps: p.stateProps });
    expect(p.names()).toHaveLength(3);
    vi.spyOn(Date, "now").mockReturnValue(NOW + 12 * HOUR);
    await check_app_updates({ stateProps: p.stateProps });
    expect(p.names()).toHaveLength(5);
  });

  it("an automatic check runs when the stored time is ahead of the clock, and stores the clock's time", async () => {
    const p = page({ switchAutoUpdate: true, appUpdatesCheckingLastTime: NOW + 100 * HOUR }, { "updater:check": null });
    p.window.app.version.current = "0.7.3";
    await check_app_updates({ stateProps: p.stateProps });
    expect(p.names()).toEqual(["config_call", "updater:check"]);
    expect(p.window.app.config.ui.appUpdatesCheckingLastTime).toBe(NOW);
  });

  it("a manual check neither tests nor stores the time", async () => {
    const p = page({ switchAutoUpdate: false, appUpdatesCheckingLastTime: NOW }, { "updater:check": null });
    p.window.app.version.current = "0.7.3";
    await check_app_updates({ interval_hours: 0, manual_check: true, stateProps: p.stateProps });
    expect(p.names()).toEqual(["updater:check"]);
    expect(p.window.app.config.ui.appUpdatesCheckingLastTime).toBe(NOW);
  });

  it("installs a found update on this platform and marks it ready", async () => {
    const found = { id: 4, version: "0.7.4", current_version: "0.7.3", date: null, body: "Fixes" };
    const p = page({ switchAutoUpdate: true }, { "updater:check": found, "updater:download_and_install": null });
    await check_app_updates({ interval_hours: 0, stateProps: p.stateProps });
    await settle();
    expect(p.names()).toEqual(["updater:check", "updater:download_and_install"]);
    expect(p.versions).toEqual([
      ["checking", true],
      ["checking", false],
      ["current", "0.7.3"],
      ["latest", "0.7.4"],
      ["newVerInfo", "Fixes"],
      ["updating", true],
      ["newAppReady", true],
      ["updating", false],
    ]);
  });

  it("keeps notes by language as a record", async () => {
    const found = { id: 1, version: "0.7.4", current_version: "0.7.3", date: null, body: '{"en":"Fixes","zh":"修复"}' };
    const p = page({}, { "updater:check": found, "updater:download_and_install": null });
    p.window.app.version.current = "0.7.3";
    await check_app_updates({ interval_hours: 0, manual_check: true, stateProps: p.stateProps });
    expect(p.window.app.version.newVerInfo).toEqual({ en: "Fixes", zh: "修复" });
  });

  it.each([
    ["before any check", "", false],
    ["after an earlier check", "0.7.3", false],
    ["before any check, by hand", "", true],
    ["after an earlier check, by hand", "0.7.3", true],
  ])("a failing check %s keeps the latest version found, reports to the log and tells a user who asked", async (_name, latest, manual) => {
    const reason = "Could not fetch a valid release JSON from the remote";
    const p = page({ switchAutoUpdate: true }, { "updater:check": new Error(reason) });
    p.window.app.version.current = "0.7.3";
    p.window.app.version.latest = latest;
    await check_app_updates({ interval_hours: 0, manual_check: manual, stateProps: p.stateProps });
    await settle();
    expect(p.window.app.version).toMatchObject({ latest, checking: false, updating: false });
    expect(p.versions.map(([key]) => key)).toEqual(["checking", "checking"]);
    const report = p.sent.find((s) => s.args.action === "log.error")!;
    expect(params_of(report).msg).toBe(`[FRONTEND] {"check.updates - error":"${reason}"}`);
    if (manual) expect(toasts.error).toHaveBeenCalledWith(reason, { duration: 4000 });
    else expect(toasts.error).not.toHaveBeenCalled();
  });

  it("a failing download and install goes back to the found state", async () => {
    const found = { id: 2, version: "0.7.4", current_version: "0.7.3", date: null, body: null };
    const p = page({}, { "updater:check": found, "updater:download_and_install": new Error("Failed to verify the update signature: bad") });
    p.window.app.version.current = "0.7.3";
    await check_app_updates({ interval_hours: 0, manual_check: true, stateProps: p.stateProps });
    await settle();
    expect(p.window.app.version).toMatchObject({ latest: "0.7.4", updating: false, newAppReady: false });
    expect(p.sent.some((s) => s.args.action === "log.error" && params_of(s).msg.includes("update.downloadAndInstall - error"))).toBe(true);
  });

  it("returns at once while a check or an update runs", async () => {
    const p = page({ switchAutoUpdate: true });
    p.window.app.version.updating = true;
    await check_app_updates({ interval_hours: 0, manual_check: true, stateProps: p.stateProps });
    expect(p.sent).toEqual([]);
  });
});

describe("pack refreshes", () => {
  it.each([
    ["functions", auto_update_functions, "updater.update_functions", "functionsUpdateLastTime", "functions"],
    ["i18n", auto_update_i18n, "updater.update_i18n", "i18nUpdateLastTime", "i18n"],
  ] as const)("the %s refresh stores its time before its request, runs once per interval and reports a failure", async (_name, refresh, command, key, flag) => {
    const p = page({ switchAutoUpdate: true, [key]: NOW - 12 * HOUR }, { [command]: new Error("Failed to download: 404") });
    await refresh(12);
    await settle();
    expect(p.names()).toEqual(["config_call", command, "log.error"]);
    expect(params_of(p.sent[0])).toEqual({ [key]: NOW });
    expect(params_of(p.sent[2]).msg).toContain("Failed to download: 404");
    expect(p.window.app.isUpdating[flag]).toBe(false);
    await refresh(12);
    expect(p.names()).toHaveLength(3);
  });

  it("a stored time ahead of the clock does not hold the refresh back", async () => {
    const p = page({ switchAutoUpdate: true, functionsUpdateLastTime: NOW + HOUR }, { "updater.update_functions": JSON.stringify({ status: "ignored", message: "It's already the latest version" }) });
    await auto_update_functions(12);
    expect(p.names()).toEqual(["config_call", "updater.update_functions"]);
    expect(params_of(p.sent[0])).toEqual({ functionsUpdateLastTime: NOW });
  });

  it.each([
    ["off", { switchAutoUpdate: false }],
    ["absent (the settings could not be read)", {}],
  ])("with automatic updating %s neither refresh sends anything or stores a time", async (_name, ui) => {
    const p = page({ ...ui });
    await auto_update_functions(12);
    await auto_update_i18n(12);
    expect(p.sent).toEqual([]);
    expect(p.window.app.config.ui).toEqual(ui);
  });
});
