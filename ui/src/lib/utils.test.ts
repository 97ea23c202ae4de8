import { afterEach, describe, expect, it, vi } from "vitest";
import { install_page } from "../test/fake-shell";
import { get_text_by_lang, human_readable_size, type_tag } from "./utils";

describe("human_readable_size", () => {
  it.each([
    [undefined, "0 B", "0 B"],
    [null, "0 B", "0 B"],
    [0, "0 B", "0 B"],
    ["0", "0 B", "0 B"],
    ["undefined", "0 B", "0 B"],
    ["twelve", "0 B", "0 B"],
    [Number.NaN, "0 B", "0 B"],
    [512, "512 B", "512 B"],
    [999, "999 B", "999 B"],
    [1000, "1 KB", "1000 B"],
    [1024, "1 KB", "1 KiB"],
    [1536, "1.5 KB", "1.5 KiB"],
    [999_999, "1000 KB", "976.6 KiB"],
    ["2048", "2 KB", "2 KiB"],
    [1_000_000, "1 MB", "976.6 KiB"],
    [1_048_576, "1 MB", "1 MiB"],
    [10 ** 15, "1 PB", "909.5 TiB"],
    [10 ** 21, "1 ZB", "867.4 EiB"],
  ])("%s bytes is %s (decimal) and %s (binary)", (size, decimal, binary) => {
    expect(human_readable_size(size)).toBe(decimal);
    expect(human_readable_size(size, true)).toBe(decimal);
    expect(human_readable_size(size, false)).toBe(binary);
  });

  it.each([
    // value in tenths exactly x.5: rounds up
    [1050, true, "1.1 KB"],
    [1150, true, "1.2 KB"],
    [1250, true, "1.3 KB"],
    [4550, true, "4.6 KB"],
    [999_950, true, "1000 KB"],
    [1_000_050_000, true, "1 GB"],
    [1_050_000_000_000, true, "1.1 TB"],
    [1280, false, "1.3 KiB"], // 1.25 KiB
    [3_198_156_800, false, "3 GiB"], // 2.97851... GiB -> 3.0
    // just below a half: rounds down
    [1149, true, "1.1 KB"],
    [1_049_999, true, "1 MB"],
  ])("%s rounds to %s", (size, decimal, text) => {
    expect(human_readable_size(size, decimal)).toBe(text);
  });

  it("chooses the unit before rounding and never writes digit grouping", () => {
    expect(human_readable_size(999_999_999_999)).toBe("1000 GB");
    expect(human_readable_size(Number.MAX_SAFE_INTEGER)).toBe("9 PB");
    expect(human_readable_size(1e27)).toBe("1000 YB");
    expect(human_readable_size(1e30)).toBe("1000000 YB");
  });
});

describe("get_text_by_lang", () => {
  afterEach(() => vi.unstubAllGlobals());

  const withLang = (lang: string) => {
    const page = install_page(() => null);
    page.window.app.config.ui.lang = lang;
  };

  it.each([
    ["de", { en: "Hello", de: "Hallo" }, "Hallo"],
    ["fr", { en: "Hello", de: "Hallo" }, "Hello"],
    ["fr", { de: "Hallo" }, "Hallo"],
    ["fr", { de: "Hallo", it: "Ciao" }, "Hallo"],
    ["de", { de: "", en: "Hello" }, "Hello"],
    ["fr", {}, ""],
    ["fr", "plain text", "plain text"],
    ["fr", "", ""],
    ["fr", null, ""],
    ["fr", undefined, ""],
  ])("for %s, %j gives %j", (lang, value, text) => {
    withLang(lang);
    expect(get_text_by_lang(value)).toBe(text);
  });
});

describe("type_tag", () => {
  it.each([
    [{}, "[object Object]"],
    ["text", "[object String]"],
    [[], "[object Array]"],
    [null, "[object Null]"],
  ])("%j is %s", (value, tag) => {
    expect(type_tag(value)).toBe(tag);
  });
});
