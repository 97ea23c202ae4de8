import { Button, Link, Select, SelectItem, Switch, Tooltip } from "@nextui-org/react";
import { useEffect, useState } from "react";
import toast from "react-hot-toast";
import { BsGlobe } from "react-icons/bs";
import { usePassingProps } from "../app/context";
import { call_action, open_link } from "../lib/call";
import { app as shell_app, appProcess } from "../lib/shell";
import { SOURCE_REPOSITORY, TRANSLATIONS_REPOSITORY, WEBSITE_ROOT } from "../lib/site";
import { check_app_updates } from "../lib/updates";
import { change_language } from "./language";
import { SettingRow } from "./SettingRow";
import { is_newer_version, release_notes_text } from "./versions";

/** The language the settings speak of: the stored setting, else the one in effect. */
function settings_lang(stored: unknown, get_lang: () => string): string {
  return typeof stored === "string" && stored ? stored : get_lang();
}

export function VersionRow() {
  const passingProps = usePassingProps();
  const { T, appVersion, uiConfig, get_lang, updateAppVersion } = passingProps;

  useEffect(() => {
    shell_app.getVersion().then(
      (version) => updateAppVersion("current", version),
      (e) => console.error("Failed to get app version:", e),
    );
    // Asked once when the row is mounted.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const lang = settings_lang(uiConfig.lang, get_lang);
  let state;
  if (appVersion.checking) {
    state = <span>{T("app.settings.version.checking")}</span>;
  } else if (appVersion.latest && is_newer_version(appVersion.latest, appVersion.current)) {
    const notes = release_notes_text(appVersion.newVerInfo, lang);
    state = (
      <span aria-label="Version State">
        {T("app.settings.version.has-new")}{" "}
        <Tooltip placement="bottom" showArrow color="foreground" content={<div className="max-w-md whitespace-pre-wrap p-1">{notes}</div>}>
          <span aria-label="Latest Version" className="underline underline-offset-2">
            v{appVersion.latest}
          </span>
        </Tooltip>
      </span>
    );
  } else if (appVersion.latest) {
    state = (
      <span aria-label="Version State">
        {T("app.title")} {T("app.settings.version.is-up-to-date")}
      </span>
    );
  } else {
    state = <span aria-label="Version State"> </span>;
  }

  return (
    <SettingRow
      label="Version Row"
      title={
        <>
          {T("app.settings.version.current")}
          {appVersion.current ? ` v${appVersion.current}` : ""}
        </>
      }
      more={
        <div className="flex flex-row flex-wrap items-center gap-2">
          {state}
          <Link as="button" size="sm" showAnchorIcon className="cursor-pointer" onPress={() => open_link(`${WEBSITE_ROOT}${lang}`)}>
            {T("app.settings.version.open-download-page")}
          </Link>
        </div>
      }
      action={
        <Button
          aria-label="Check Updates"
          color="default"
          variant="solid"
          size="sm"
          onPress={() => void check_app_updates({ interval_hours: 0, manual_check: true, stateProps: passingProps })}
        >
          {T("app.settings.version.to-check")}
        </Button>
      }
    />
  );
}

export function AutoUpdateRow() {
  const passingProps = usePassingProps();
  const { T, appVersion, uiConfig, updateUiConfigItems } = passingProps;

  const relaunch = () =>
    appProcess.relaunch().then(
      (answer) => console.log("relaunch:", answer),
      (e) => console.error("relaunch error:", e),
    );
  const install_now = () =>
    call_action("url.open", { url: appVersion.installerPath }).catch((e) => toast.error(String(e), { duration: 2000 }));

  let more = null;
  if (!appVersion.updating && appVersion.newAppReady) {
    more = (
      <div className="flex flex-row flex-wrap items-center gap-2">
        <span>{T("app.settings.version.new-ver-ready")}</span>
        <Button aria-label="Restart" size="sm" color="primary" onPress={relaunch}>
          {T("app.settings.version.restart")}
        </Button>
      </div>
    );
  } else if (!appVersion.updating && appVersion.newAppDownloaded) {
    more = (
      <div className="flex flex-row flex-wrap items-center gap-2">
        <span>
          {T("app.settings.version.new-ver-downloaded")} v{appVersion.latest}
        </span>
        <Button size="sm" onPress={install_now}>
          {T("app.settings.version.install-now")}
        </Button>
      </div>
    );
  }

  const on_change = (on: boolean) => {
    updateUiConfigItems({ switchAutoUpdate: on });
    if (on) void check_app_updates({ interval_hours: 0, manual_check: false, stateProps: { ...passingProps } });
  };

  return (
    <SettingRow
      label="Auto Update Row"
      title={T("app.settings.update.auto-update")}
      summary={T("app.settings.update.auto-update-summary")}
      more={more}
      action={<Switch aria-label="Automatic Updates" size="sm" isSelected={!!uiConfig.switchAutoUpdate} onValueChange={on_change} />}
    />
  );
}

export function LanguageRow() {
  const { T, get_lang, updateUiConfigItems } = usePassingProps();
  const [selected, setSelected] = useState(() => get_lang() || "en");
  const languages = Array.isArray(window.app.languages) ? window.app.languages : [];

  const on_change = async (keys: "all" | Set<React.Key>) => {
    const in_effect = get_lang() || "en";
    const picked = keys === "all" ? "" : String([...keys][0] ?? "");
    const code = picked || "en";
    setSelected(code);
    if (!(await change_language(code, updateUiConfigItems))) setSelected(in_effect);
  };

  return (
    <SettingRow
      label="Language Row"
      title={T("app.settings.language.title")}
      summary={T("app.settings.language.summary")}
      more={
        <Link as="button" size="sm" showAnchorIcon className="cursor-pointer" onPress={() => open_link(TRANSLATIONS_REPOSITORY)}>
          {T("Open Languages Repository")}
        </Link>
      }
      action={
        <Select
          aria-label="Language selection"
          className="w-48"
          labelPlacement="inside"
          variant="flat"
          size="sm"
          isRequired
          placeholder={T("app.settings.language.placeholder")}
          startContent={<BsGlobe />}
          selectionMode="single"
          selectedKeys={selected ? [selected] : []}
          onSelectionChange={(keys) => void on_change(keys as "all" | Set<React.Key>)}
        >
          {languages.map((language) => (
            <SelectItem key={language.code} value={language.code}>
              {language.name}
            </SelectItem>
          ))}
        </Select>
      }
    />
  );
}

export function SourceCodeRow() {
  const { T } = usePassingProps();
  return (
    <SettingRow
      label="Source Code Row"
      title={T("Source Code")}
      summary={T("app.settings.source-code.summary")}
      action={
        <Button color="default" variant="solid" size="sm" onPress={() => open_link(SOURCE_REPOSITORY)}>
          {T("Open Repository")}
        </Button>
      }
    />
  );
}
