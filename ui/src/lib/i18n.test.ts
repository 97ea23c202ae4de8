import { afterEach, describe, expect, it, vi } from "vitest";
import { by_command, install_page, ok, params_of } from "../test/fake-shell";
import { get_by_key_path, get_function_title, get_function_summary, get_lang, load_translation, set_lang, translate } from "./i18n";

afterEach(() => vi.unstubAllGlobals());

describe("get_lang", () => {
  it.each([
    ["the stored setting", { lang: "zh-CN" }, {}, "zh"],
    ["the query over the setting", { lang: "de" }, { search: "?lang=fr" }, "fr"],
    ["an empty query value falls to the document language", { lang: "de" }, { search: "?x=1&lang=", docLang: "it" }, "it"],
    ["then to the browser language", { lang: "de" }, { search: "?lang=", browserLang: "pt-BR" }, "pt"],
    ["lower case, two letters", { lang: "EN-us" }, {}, "en"],
    ["the document language without a setting", {}, { docLang: "ja" }, "ja"],
    ["an empty setting counts as none", { lang: "" }, { browserLang: "ko-KR" }, "ko"],
    ["no source at all", {}, {}, "en"],
  ])("%s", (_name, ui, page, lang) => {
    const { window } = install_page(() => null, page);
    window.app.config.ui = ui;
    expect(get_lang()).toBe(lang);
  });

  it("set_lang marks the document language and get_lang then sees it", () => {
    install_page(() => null, { browserLang: "de" });
    set_lang("");
    expect(get_lang()).toBe("de");
    set_lang("fr");
    expect(document.documentElement.lang).toBe("fr");
    expect(get_lang()).toBe("fr");
  });
});

const translation = {
  app: { nav: { view: "View", count: 0 }, vanes: { file: { hash: { title: "Hash it" } } }, greet: "Hi {0} and {1}, {0}!" },
  "file-info": { size: "Size" },
  raw: { "View file metadata": "Metadaten ansehen", "app.flat.key": "flat", "Copied {0} files": "{0} copied" },
};

describe("translate", () => {
  const page = (loaded = true) => {
    const { window } = install_page(() => null);
    if (loaded) window.app.translation = structuredClone(translation);
  };

  it.each([
    ["a dotted key", "app.nav.view", [], true, "View"],
    ["a key into file-info", "file-info.size", [], true, "Size"],
    ["a sentence in raw", "View file metadata", [], true, "Metadaten ansehen"],
    ["a sentence found nowhere", "Clean up junk files", [], true, "Clean up junk files"],
    ["a dotted key found nowhere", "app.nav.nope", [], true, "app.nav.nope"],
    ["a key leading to a record", "app.nav", [], true, ""],
    ["a key leading to the number 0 falls back to the key", "app.nav.count", [], true, "app.nav.count"],
    ["every occurrence of each placeholder", "app.greet", ["a", "b"], true, "Hi a and b, a!"],
    ["a placeholder without an argument stays", "app.greet", ["a"], true, "Hi a and {1}, a!"],
    ["arguments without placeholders are ignored", "app.nav.view", ["x"], true, "View"],
    ["a missing key still gets its placeholders", "Saved {0} of {1}", [3, 7], true, "Saved 3 of 7"],
    ["raw text with placeholders", "Copied {0} files", [2], true, "2 copied"],
    ["without walking, a dotted key is one flat raw key", "app.flat.key", [], false, "flat"],
    ["without walking, nested entries are not found", "app.nav.view", [], false, "app.nav.view"],
    ["without walking, a top-level entry is a record", "raw", [], false, ""],
    ["a key that names an inherited property", "constructor", [], true, "constructor"],
    ["the empty key", "", [], true, ""],
  ])("%s", (_name, key, args, walk, text) => {
    page();
    expect(translate(key, args, walk)).toBe(text);
  });

  it("gives the empty text while no translation is loaded", () => {
    page(false);
    expect(translate("View file metadata")).toBe("");
    expect(translate("app.nav.view")).toBe("");
  });

  it("gives the empty text for a key that is not a text, with one console line per lookup", () => {
    page();
    const log = vi.spyOn(console, "log").mockImplementation(() => undefined);
    expect(translate(42)).toBe("");
    expect(log.mock.calls.map((c) => c[0])).toEqual(["key_path is not string", "key_path is not string"]);
  });
});

describe("get_by_key_path", () => {
  it.each([
    [{ a: { b: { c: "x" } } }, "a.b.c", true, "x"],
    [{ a: { b: { c: "x" } } }, "a.b", true, { c: "x" }],
    [{ a: { c: "x" } }, "a.b.c", true, ""],
    [{ a: { b: 0 } }, "a.b", true, ""],
    [{ a: { b: false } }, "a.b", true, ""],
    [{ a: { b: "" } }, "a.b", true, ""],
    [{ "a.b": "flat" }, "a.b", false, "flat"],
    [{ "a.b": 0 }, "a.b", false, ""],
    [null, "a", true, ""],
    [{ a: 1 }, "", true, ""],
  ])("%j at %s (walk %s) is %j", (object, key, walk, value) => {
    expect(get_by_key_path(object, key, walk)).toEqual(value);
  });
});

describe("function titles and summaries", () => {
  const page = (lang: string, loaded = true) => {
    const { window } = install_page(() => null);
    window.app.config.ui.lang = lang;
    if (loaded) window.app.translation = structuredClone(translation);
  };

  it.each([
    ["a text title", "fr", { name: "file.x", profile: { title: "Resize" } }, "Resize"],
    ["the entry of the language", "de", { name: "file.x", profile: { title: { en: "Resize", de: "Skalieren" } } }, "Skalieren"],
    ["the English entry", "fr", { name: "file.x", profile: { title: { en: "Resize", de: "Skalieren" } } }, "Resize"],
    ["a third language falls to the translation key", "fr", { name: "file.hash", profile: { title: { de: "Hash" } } }, "Hash it"],
    ["no entry and no translation entry shows the key", "fr", { name: "file.other", profile: {} }, "app.vanes.file.other.title"],
    ["no profile", "fr", { name: "file.hash" }, "Hash it"],
  ])("%s", (_name, lang, definition, title) => {
    page(lang);
    expect(get_function_title(definition)).toBe(title);
  });

  it("is empty before a translation has loaded unless the profile has a text", () => {
    page("fr", false);
    expect(get_function_title({ name: "file.hash", profile: { title: { de: "Hash" } } })).toBe("");
    expect(get_function_summary({ name: "file.hash", profile: { summary: "Digests" } })).toBe("Digests");
    expect(get_function_summary({ name: "file.hash", profile: { summary: { en: "Digests" } } })).toBe("Digests");
  });
});

describe("load_translation", () => {
  const english = { app: { nav: { view: "View" } } };

  it("loads English instead of a language that has no folder in the pack", async () => {
    const { sent } = install_page(
      by_command({ "i18n.load.translation": (p) => ok(p.lang_code === "en" ? english : {}) }),
    );
    await expect(load_translation("xx")).resolves.toEqual(english);
    expect(sent.map((s) => params_of(s).lang_code)).toEqual(["xx", "en"]);
  });

  it("keeps a language that has entries, even a partial one", async () => {
    const { sent } = install_page(by_command({ "i18n.load.translation": () => ok({ raw: {} }) }));
    await expect(load_translation("de")).resolves.toEqual({ raw: {} });
    expect(sent).toHaveLength(1);
  });

  it("asks only once for English itself", async () => {
    const { sent } = install_page(by_command({ "i18n.load.translation": () => ok({}) }));
    await expect(load_translation("en")).resolves.toEqual({});
    expect(sent).toHaveLength(1);
  });

  it("fails with the back end's message", async () => {
    install_page(() => {
      throw "`lang_code` must be a string";
    });
    await expect(load_translation("de")).rejects.toBe("`lang_code` must be a string");
  });
});
