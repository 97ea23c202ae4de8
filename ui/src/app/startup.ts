// What the UI does when its module loads, before anything is drawn: the
// page-wide records, both settings documents and the translation.
import { get_config_all } from "../lib/call";
import { get_lang, load_languages, load_translation } from "../lib/i18n";
import { create_records, type UiConfig, type VaneConfig } from "./records";

type Listener = () => void;
const listeners = new Set<Listener>();

/** Calls `listener` whenever the start-up has put new settings or a translation into the records. */
export function on_records_loaded(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function notify(): void {
  for (const listener of [...listeners]) listener();
}

async function load_ui_settings(): Promise<void> {
  let ui: UiConfig;
  try {
    ui = await get_config_all<UiConfig>("ui");
  } catch (e) {
    console.error("get_config_all.ui:", e);
    return;
  }
  if (ui === null || typeof ui !== "object" || Array.isArray(ui)) ui = {};
  if (!("switchAutoUpdate" in ui)) ui.switchAutoUpdate = true;
  window.app.config.ui = ui;
  notify();

  void load_languages().then(notify);
  const lang = get_lang();
  load_translation(lang).then(
    (translation) => {
      window.app.translation = translation;
      notify();
    },
    (e) => console.error("i18n.load.translation error:", e),
  );
}

async function load_vane_settings(): Promise<void> {
  try {
    const vanes = await get_config_all<VaneConfig>("file_function");
    window.app.config.vanes = vanes && typeof vanes === "object" && !Array.isArray(vanes) ? vanes : {};
    notify();
  } catch (e) {
    console.error("get_config_all.file_function:", e);
  }
}

/** Creates the records and starts reading both settings documents (neither waits for the other). */
export function start_up(): void {
  create_records();
  void load_ui_settings();
  void load_vane_settings();
}
