import { Button } from "@nextui-org/react";
import toast from "react-hot-toast";
import { BsX } from "react-icons/bs";
import { usePassingProps } from "../app/context";
import { call_action } from "../lib/call";

/** The notice of a downloaded new version, with the button that opens its installer. */
export function NewVersionPopover() {
  const { T, isNoticeInstallNewApp, setIsNoticeInstallNewApp, appVersion } = usePassingProps();
  if (!isNoticeInstallNewApp) return null;

  const install = async () => {
    try {
      await call_action("url.open", { url: appVersion.installerPath });
    } catch (e) {
      toast.error(String(e), { duration: 2000 });
    }
    setIsNoticeInstallNewApp(false);
  };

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
