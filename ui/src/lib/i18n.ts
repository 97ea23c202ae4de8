// The translator: every text the UI shows goes through `translate`.
//
// A key is either a dotted path into the loaded translation ("app.nav.view") or
// a whole sentence looked up in the flat `raw` table; a sentence that no
// translation has shows as written.
import type { FunctionDefinition } from "../app/catalogue";
import type { AppRecord, Translation } from "../app/records";
import { call_action } from "./call";

function app_record(): AppRecord | undefined {
  return typeof window === "undefined" ? undefined : window.app;
}

function own(object: unknown, key: string): unknown {
  if (object === null || typeof object !== "object") return undefined;
  return Object.prototype.hasOwnProperty.call(object, key) ? (object as Record<string, unknown>)[key] : undefined;
}

/** The current two-letter language code. */
export function get_lang(): string {
  let lang = "";
  const stored = app_record()?.config?.ui?.lang;
  if (typeof stored === "string" && stored) lang = stored;
  if (typeof window !== "undefined" && window.location) {
    const query = new URLSearchParams(window.location.search);
    if (query.has("lang")) lang = query.get("lang") ?? "";
  }
  if (!lang && typeof document !== "undefined") lang = document.documentElement?.lang || "";
  if (!lang && typeof navigator !== "undefined") lang = navigator.language || "";
  if (!lang) lang = "en";
  return lang.toLowerCase().slice(0, 2);
}

/** Marks the page's language; stores no setting. */
export function set_lang(code: string): void {
  if (code && typeof document !== "undefined") document.documentElement.lang = code;
}

/**
 * The value under `key_path` in `object`: with `walk` the dot-separated parts
 * are followed one level each, else only the entry named by the whole key.
 * The empty text when there is none (or it counts as false).
 */
export function get_by_key_path(object: unknown, key_path: unknown, walk = true): unknown {
  if (object === undefined || object === null || key_path === "" || key_path === undefined || key_path === null) return "";
  if (typeof key_path !== "string") {
    console.log("key_path is not string", key_path);
    return "";
  }
  if (!walk) return own(object, key_path) || "";
  let value: unknown = object;
  for (const part of key_path.split(".")) {
    value = own(value, part);
    if (!value) return "";
  }
  return value;
}

/** The text for `key` in the loaded translation, with "{0}", "{1}"... filled from `args`. */
export function translate(key: unknown, args: unknown[] = [], walk = true): string {
  const translation = app_record()?.translation;
  if (!translation || !key) return "";
  let found = get_by_key_path(translation, key, walk);
  if (!found) found = get_by_key_path(own(translation, "raw"), key, false);
  if (!found) found = key;
  if (typeof found !== "string") return "";
  let text = found;
  (args ?? []).forEach((arg, i) => {
    text = text.split(`{${i}}`).join(String(arg));
  });
  return text;
}

export const ui_i18n = { get_lang, set_lang, translate };

function function_text(definition: FunctionDefinition | null | undefined, field: "title" | "summary"): string {
  const value = own(own(definition, "profile"), field);
  if (typeof value === "string" && value) return value;
  if (value && typeof value === "object") {
    const chosen = own(value, get_lang()) || own(value, "en");
    if (typeof chosen === "string" && chosen) return chosen;
  }
  return translate(`app.vanes.${definition?.name}.${field}`);
}

/** The title of a file-function or tool definition in the current language. */
export function get_function_title(definition: FunctionDefinition | null | undefined): string {
  return function_text(definition, "title");
}

/** The summary of a file-function or tool definition in the current language. */
export function get_function_summary(definition: FunctionDefinition | null | undefined): string {
  return function_text(definition, "summary");
}

function has_entries(translation: unknown): boolean {
  return !!translation && typeof translation === "object" && Object.keys(translation).length > 0;
}

/**
 * Loads the translation of `lang_code`. The pack answers a record without
 * entries for a language it has no folder for; then the English translation is
 * loaded instead, so the UI shows English rather than raw keys.
 */
export async function load_translation(lang_code: string): Promise<Translation> {
  const answer = await call_action<{ content: Translation }>("i18n.load.translation", { lang_code });
  if (has_entries(answer?.content) || lang_code === "en") return answer?.content ?? {};
  const english = await call_action<{ content: Translation }>("i18n.load.translation", { lang_code: "en" });
  return english?.content ?? {};
}

/** Loads the language list into `app.languages`; a failure is kept in its `error` field. */
export async function load_languages(): Promise<void> {
  const app = app_record();
  if (!app) return;
  try {
    const answer = await call_action<{ content: unknown }>("i18n.load.languages", {});
    const list = Array.isArray(answer?.content) ? answer.content : [];
    app.languages = list as AppRecord["languages"];
  } catch (e) {
    console.error("Failed to load languages:", e);
    const failed = [] as unknown as AppRecord["languages"];
    failed.error = `Failed to load languages: ${String(e)}`;
    app.languages = failed;
  }
}
