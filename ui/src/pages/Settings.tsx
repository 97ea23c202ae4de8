import { Button } from "@nextui-org/react";
import { useEffect } from "react";
import { useLocation } from "react-router-dom";
import { usePassingProps } from "../app/context";
import { call_action } from "../lib/call";
import { AutoUpdateRow, LanguageRow, SourceCodeRow, VersionRow } from "../settings/ApplicationRows";
import { ChatGroupRow, DataDirRow, DiscussionRow, EmailRow } from "../settings/ContactRows";
import { highlight_hash_target } from "../settings/hash";
import { SettingSection } from "../settings/SettingRow";
import "../settings/settings.css";
import { MainLayout } from "../shell-ui/MainLayout";

// The Settings screen: the running version and its updates, automatic
// updating, the language, the project's links and the data folder.
export default function SettingsPage() {
  const { T, uiConfig, isDebug } = usePassingProps();
  const location = useLocation();

  useEffect(() => highlight_hash_target(location.hash), [location.hash]);

  const open_dev_tools = () => call_action("open.dev_tools", {}).catch((e) => console.error("Failed to open dev tools:", e));

  return (
    <MainLayout>
      <section className="flex flex-col gap-12 px-6 py-4" data-testid="settings-page">
        <SettingSection title={T("Application")}>
          <VersionRow />
          <AutoUpdateRow />
          <LanguageRow />
          <SourceCodeRow />
        </SettingSection>
        <SettingSection title={T("app.settings.feedback.title")} id="section-contact">
          <DiscussionRow />
          {uiConfig.lang === "zh" ? <ChatGroupRow /> : <EmailRow />}
        </SettingSection>
        <SettingSection title={T("app.settings.dirs.title")}>
          <DataDirRow />
        </SettingSection>
        {isDebug === true && (
          <div>
            <Button size="sm" onPress={open_dev_tools}>
              dev tools
            </Button>
          </div>
        )}
        <div className="bottom-base-line" />
      </section>
    </MainLayout>
  );
}
