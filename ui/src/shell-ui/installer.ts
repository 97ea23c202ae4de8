import toast from "react-hot-toast";
import { call_action, failure_text } from "../lib/call";

/**
 * The install button of the new-version notice: opens the downloaded installer
 * with the desktop's default handler, shows a failure as an error toast, and
 * closes the notice either way.
 */
export async function open_installer(installerPath: string | undefined, close: () => void): Promise<void> {
  try {
    await call_action("url.open", { url: installerPath });
  } catch (e) {
    toast.error(failure_text(e), { duration: 2000 });
  }
  close();
}
