// The UI's update checks: the application's own update through the shell's
// self-update plug-in, and the refresh of the function and translation packs
// through the back end. Automatic runs happen at most once per interval; the
// time of an attempt is stored before its request, so a failed attempt waits
// out the interval too.
import toast from "react-hot-toast";
import type { LangText } from "../app/catalogue";
import type { AppVersion, UiConfig } from "../app/records";
import { call_action, failure_text as text_of, log_frontend_error, set_config_items } from "./call";
import { app as shell_app, updater } from "./shell";

export const HOUR_MS = 3_600_000;

/**
 * Whether an automatic run is due: `interval_hours` have passed since the
 * stored time `last` (absent or not a number counts as never). A stored time
 * ahead of the clock counts as stale, so a clock that was once wrong cannot
 * hold updates back for ever.
 */
export function is_check_due(last: unknown, now: number, interval_hours: number): boolean {
  const stored = typeof last === "number" && Number.isFinite(last) ? last : 0;
  if (stored > now) return true;
  return now >= stored + interval_hours * HOUR_MS;
}

/**
 * The release notes of a found update as the version record keeps them. The
 * feed carries them as one text; notes in several languages are written as
 * the JSON text of an object from a language code to a text.
 */
export function parse_release_notes(body: unknown): LangText {
  if (typeof body !== "string") return "";
  const text = body.trim();
  if (text.startsWith("{")) {
    try {
      const parsed: unknown = JSON.parse(text);
      if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) {
        const by_lang: Record<string, string> = {};
        for (const [code, notes] of Object.entries(parsed)) if (typeof notes === "string") by_lang[code] = notes;
        return by_lang;
      }
    } catch {
      // Not JSON: plain notes that happen to begin with a brace.
    }
  }
  return body;
}

export interface UpdateStateProps {
  updateAppVersion: <K extends keyof AppVersion>(key: K, value: AppVersion[K]) => void;
  platform: string | null;
  setIsNoticeInstallNewApp: (value: boolean) => void;
}

export interface CheckAppUpdatesOptions {
  interval_hours?: number;
  manual_check?: boolean;
  stateProps: UpdateStateProps;
}

function ui_config(): UiConfig {
  return window.app.config.ui;
}

function store_time(key: keyof UiConfig & string, time: number): void {
  ui_config()[key] = time;
  void set_config_items("ui", { [key]: time });
}

/** Platforms on which the self-update plug-in installs the update in place. */
const SELF_INSTALL_PLATFORMS = new Set(["linux", "macos"]);

export async function check_app_updates({ interval_hours = 12, manual_check = false, stateProps }: CheckAppUpdatesOptions): Promise<void> {
  const version = window.app.version;
  if (version.updating || version.checking) return;
  const ui = ui_config();
  if (!ui.switchAutoUpdate && !manual_check) return;
  if (!ui.appUpdatesCheckingLastTime) ui.appUpdatesCheckingLastTime = 0;
  if (interval_hours > 0) {
    const now = Date.now();
    if (!is_check_due(ui.appUpdatesCheckingLastTime, now, interval_hours)) {
      console.log(`Skip check app updates, less than ${interval_hours} hours`);
      return;
    }
    store_time("appUpdatesCheckingLastTime", now);
  }

  const { updateAppVersion, platform, setIsNoticeInstallNewApp } = stateProps;
  console.log("Checking app updates...");
  updateAppVersion("checking", true);
  let update: Awaited<ReturnType<typeof updater.check>> = null;
  try {
    update = await updater.check();
  } catch (e) {
    // A failed check says nothing about the newest version: `latest` keeps
    // what the last good check found, so the screen never reads "up to date"
    // on the strength of a failure.
    updateAppVersion("checking", false);
    console.error("Failed to check app updates:", e);
    log_frontend_error({ "check.updates - error": text_of(e) });
    if (manual_check) toast.error(text_of(e), { duration: 4000 });
    return;
  }
  updateAppVersion("checking", false);

  if (!update) {
    if (!window.app.version.current) {
      try {
        updateAppVersion("current", await shell_app.getVersion());
      } catch (e) {
        console.error("Failed to get app version:", e);
      }
    }
    updateAppVersion("latest", window.app.version.current);
    return;
  }
  if (!window.app.version.current && update.currentVersion) updateAppVersion("current", update.currentVersion);
  updateAppVersion("latest", update.version);
  updateAppVersion("newVerInfo", parse_release_notes(update.body));

  if (platform && SELF_INSTALL_PLATFORMS.has(platform)) {
    console.log("Downloading and installing update...");
    updateAppVersion("updating", true);
    update.downloadAndInstall().then(
      () => {
        console.log("Downloaded and installed update");
        updateAppVersion("newAppReady", true);
        updateAppVersion("updating", false);
      },
      (e) => {
        console.error("Failed to download and install update:", e);
        log_frontend_error({ "update.downloadAndInstall - error": text_of(e) });
        updateAppVersion("updating", false);
      },
    );
  } else if (platform === "windows") {
    updateAppVersion("updating", true);
    try {
      const answer = await call_action<{ content: string }>("updater.download_app_windows_installer", { version: update.version });
      updateAppVersion("newAppDownloaded", true);
      updateAppVersion("installerPath", answer.content);
      setIsNoticeInstallNewApp(true);
    } catch (e) {
      console.error("updater.download_app_windows_installer error:", e);
      log_frontend_error({ "updater.download_app_windows_installer - error": text_of(e) });
    } finally {
      updateAppVersion("updating", false);
    }
  }
}

interface PackRefresh {
  flag: "functions" | "i18n";
  time_key: "functionsUpdateLastTime" | "i18nUpdateLastTime";
  command: string;
  skip: string;
  ok: string;
  error: string;
  log_key: string;
}

async function refresh_pack(pack: PackRefresh, interval_hours: number): Promise<void> {
  const ui = ui_config();
  if (window.app.isUpdating[pack.flag] || !ui.switchAutoUpdate) return;
  if (!ui[pack.time_key]) ui[pack.time_key] = 0;
  const now = Date.now();
  if (!is_check_due(ui[pack.time_key], now, interval_hours)) {
    console.log(`${pack.skip}${interval_hours} hours`);
    return;
  }
  store_time(pack.time_key, now);
  window.app.isUpdating[pack.flag] = true;
  try {
    const answer = await call_action(pack.command, {});
    console.log(pack.ok, answer);
  } catch (e) {
    console.error(pack.error, e);
    log_frontend_error({ [pack.log_key]: text_of(e) });
  } finally {
    window.app.isUpdating[pack.flag] = false;
  }
}

export function auto_update_functions(interval_hours: number): Promise<void> {
  return refresh_pack(
    {
      flag: "functions",
      time_key: "functionsUpdateLastTime",
      command: "updater.update_functions",
      skip: "Skip update functions, less than ",
      ok: "functions.update ok:",
      error: "functions.update error:",
      log_key: "functions.update - error",
    },
    interval_hours,
  );
}

export function auto_update_i18n(interval_hours: number): Promise<void> {
  return refresh_pack(
    {
      flag: "i18n",
      time_key: "i18nUpdateLastTime",
      command: "updater.update_i18n",
      skip: "Skip update i18n, less than ",
      ok: "i18n.update ok:",
      error: "i18n.update error:",
      log_key: "i18n.update - error",
    },
    interval_hours,
  );
}
