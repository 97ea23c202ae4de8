import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { install_page, params_of, settle, type Sent } from "../test/fake-shell";
import { auto_update_functions, auto_update_i18n, check_app_updates } from "./updates";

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
    const p = page({ switchAutoUpdate: true }, { "updater:check": null });
    await check_app_updates({ stateProps: p.stateProps });
    expect(p.names()).toEqual(["config_call", "updater:check"]);
    expect(params_of(p.sent[0])).toEqual({ appUpdatesCheckingLastTime: NOW });
    expect(p.versions).toEqual([["checking", true], ["checking", false], ["latest", ""]]);

    vi.spyOn(Date, "now").mockReturnValue(NOW + 12 * HOUR - 1);
    await check_app_updates({ stateProps: p.stateProps });
    expect(p.names()).toHaveLength(2);
    vi.spyOn(Date, "now").mockReturnValue(NOW + 12 * HOUR);
    await check_app_updates({ stateProps: p.stateProps });
    expect(p.names()).toHaveLength(4);
  });

  it("a manual check neither tests nor stores the time", async () => {
    const p = page({ switchAutoUpdate: false, appUpdatesCheckingLastTime: NOW }, { "updater:check": null });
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
      ["latest", "0.7.4"],
      ["newVerInfo", "Fixes"],
      ["updating", true],
      ["newAppReady", true],
      ["updating", false],
    ]);
  });

  it("a failing check counts as no update and is reported to the log", async () => {
    const p = page({ switchAutoUpdate: true }, { "updater:check": new Error("Could not fetch a valid release JSON from the remote") });
    p.window.app.version.current = "0.7.3";
    await check_app_updates({ interval_hours: 0, stateProps: p.stateProps });
    await settle();
    expect(p.window.app.version).toMatchObject({ latest: "0.7.3", checking: false });
    const report = p.sent.find((s) => s.args.action === "log.error")!;
    expect(params_of(report).msg).toBe('[FRONTEND] {"check.updates - error":"Could not fetch a valid release JSON from the remote"}');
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

  it("a stored time in the future holds the refresh back", async () => {
    const p = page({ switchAutoUpdate: true, functionsUpdateLastTime: NOW + HOUR });
    await auto_update_functions(0);
    expect(p.sent).toEqual([]);
  });
});
