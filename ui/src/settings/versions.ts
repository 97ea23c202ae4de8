// What the version row of the Settings screen works out from the version record.
import semver from "semver";
import { type_tag } from "../lib/utils";

/**
 * True when `latest` is a newer version than `current` by semantic-version
 * precedence (0.10.0 is newer than 0.9.9). While the running version is not
 * yet known, any found version counts as newer; a text that is no version
 * never does.
 */
export function is_newer_version(latest: string, current: string): boolean {
  if (!latest) return false;
  if (!current) return true;
  const found = semver.valid(latest, { loose: true });
  const running = semver.valid(current, { loose: true });
  if (!found || !running) return false;
  return semver.gt(found, running);
}

/**
 * The release notes to show: notes given as one text as they are; notes by
 * language in `lang`, else in English; anything else shows nothing.
 */
export function release_notes_text(notes: unknown, lang: string): string {
  const tag = type_tag(notes);
  if (tag === "[object String]") return notes as string;
  if (tag !== "[object Object]") return "";
  const by_lang = notes as Record<string, unknown>;
  const own = (code: string) => (Object.prototype.hasOwnProperty.call(by_lang, code) ? by_lang[code] : undefined);
  const chosen = (lang && own(lang)) || own("en");
  return typeof chosen === "string" ? chosen : "";
}
