import { Button } from "@nextui-org/react";
import { BsX } from "react-icons/bs";
import { usePassingProps } from "../app/context";
import { open_installer } from "./installer";

/** The notice of a downloaded new version, with the button that opens its installer. */
export function NewVersionPopover() {
  const { T, isNoticeInstallNewApp, setIsNoticeInstallNewApp, appVersion } = usePassingProps();
  if (!isNoticeInstallNewApp) return null;

  const install = () => open_installer(appVersion.installerPath, () => setIsNoticeInstallNewApp(false));

  return (
    <div id="app-popover" className="app-popover show bg-default-100">
      <Button
        isIconOnly
        radius="full"
        size="sm"
        aria-label="Close"
        className="absolute -top-4 -right-4"
        onPress={() => setIsNoticeInstallNewApp(false)}
      >
        <BsX size={20} />
      </Button>
      <div className="opacity-50">{T("app.version.new-ver-downloaded")}</div>
      <div>
        {"Merrowvane"}
        {" v"}
        {appVersion.latest}
      </div>
      <Button color="primary" size="md" onPress={install}>
        {T("app.version.install-now")}
      </Button>
    </div>
  );
}
