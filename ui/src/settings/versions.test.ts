import { describe, expect, it } from "vitest";
import { is_newer_version, release_notes_text } from "./versions";

describe("is_newer_version", () => {
  it.each([
    ["0.10.0", "0.9.9", true],
    ["0.7.4", "0.7.3", true],
    ["0.7.3", "0.7.3", false],
    ["0.7.2", "0.7.3", false],
    ["1.0.0", "0.99.99", true],
    ["v0.7.4", "0.7.3", true],
    ["0.7.4-beta.1", "0.7.3", true],
    ["0.7.4-beta.1", "0.7.4", false],
    ["0.7.4", "0.7.4-beta.1", true],
    // The running version not yet known: any found version counts as newer.
    ["0.7.4", "", true],
    ["", "", false],
    ["", "0.7.3", false],
    // Texts that are no versions are never newer.
    ["latest", "0.7.3", false],
    ["0.8", "0.7.3", false],
  ])("%j is newer than %j: %s", (latest, current, expected) => {
    expect(is_newer_version(latest, current)).toBe(expected);
  });
});

describe("release_notes_text", () => {
  const notes = { en: "Faster hashing", zh: "更快的哈希" };
  it.each([
    ["a text", "Fixes", "zh", "Fixes"],
    ["the entry of the language", notes, "zh", "更快的哈希"],
    ["English for a language without an entry", notes, "de", "Faster hashing"],
    ["English without a language", notes, "", "Faster hashing"],
    ["nothing without an English entry", { de: "Schneller" }, "fr", ""],
    ["nothing for an empty record (no notes found yet)", {}, "en", ""],
    ["nothing for an entry that is no text", { en: 3 }, "en", ""],
    ["nothing for a list", ["a"], "en", ""],
    ["nothing for null", null, "en", ""],
  ])("shows %s", (_name, value, lang, expected) => {
    expect(release_notes_text(value, lang)).toBe(expected);
  });
});
