// Changing the UI's language from the Settings screen.
import toast from "react-hot-toast";
import type { UiConfig } from "../app/records";
import { failure_text } from "../lib/call";
import { load_translation, set_lang, translate } from "../lib/i18n";

/**
 * Loads the translation of `code` ("en" when the pick was emptied), applies it
 * and stores the choice. On a failure the translation and the stored language
 * stay as they were, an error toast says why, and false is answered so the
 * select can go back to the language in effect.
 */
export async function change_language(code: string, updateUiConfigItems: (items: UiConfig) => void): Promise<boolean> {
  const lang = code || "en";
  try {
    window.app.translation = await load_translation(lang);
  } catch (e) {
    console.error("i18n.load.translation error:", e);
    toast.error(translate("app.error.failed-to-load-translation", [failure_text(e)]), { duration: 4000 });
    return false;
  }
  set_lang(lang);
  updateUiConfigItems({ lang });
  return true;
}
