import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, it, vi } from "vitest";
import { BYTE_SIZE_TOKEN, describe_variable_value } from "../forms/variables";
import { path_rows, total_rows, type_rows } from "../tasks/results";
import { install_page } from "../test/fake-shell";
import { basic_rows } from "../viewer/file-info";
import { format_count, format_date_time, format_size, format_size_with_bytes, format_time, locale_tag } from "./format";
import { translate } from "./i18n";

// The shipped translation pack, as the back end answers it for a language.
const PACK = join(__dirname, "..", "..", "..", "resources", "i18n");
function pack(lang: string) {
  const read = (file: string) => JSON.parse(readFileSync(join(PACK, lang, `${file}.json`), "utf8"));
  return { app: read("app"), "file-info": read("file-info"), raw: read("raw") };
}

/** A page whose chosen language is `lang`, with its translation loaded, in a WebView whose own locale is another one. */
function chosen(lang: string) {
  const { window } = install_page(() => null, { browserLang: lang === "zh" ? "en-US" : "zh-CN" });
  window.app.config.ui = { lang };
  window.app.translation = pack(lang);
}

afterEach(() => vi.unstubAllGlobals());

// 13:46:16 local time on 11 October 2024.
const AFTERNOON = new Date(2024, 9, 11, 13, 46, 16);
const MORNING = new Date(2024, 0, 5, 9, 5, 7);

describe("the chosen language's forms", () => {
  it.each([
    ["en", "en-US"],
    ["zh", "zh-CN"],
    ["de", "de"],
    ["c", "en-US"], // an unset locale's "C"
  ])("%s formats as %s", (lang, tag) => {
    expect(locale_tag(lang)).toBe(tag);
  });

  it.each([
    ["en", AFTERNOON, "1:46:16 PM"],
    ["en", MORNING, "9:05:07 AM"],
    ["zh", AFTERNOON, "13:46:16"],
    ["zh", MORNING, "09:05:07"],
  ])("the time of day in %s: %s reads %s", (lang, when, text) => {
    chosen(lang);
    expect(format_time(when)).toBe(text);
    expect(format_time(when.getTime())).toBe(text);
  });

  it.each([
    ["en", "2024-10-11 13:46:16 +08:00", "2024-10-11 13:46:16 +08:00"],
    ["en", "not a date", "not a date"],
    ["zh", "not a date", "not a date"],
    ["zh", "2024-10-11", "2024-10-11"],
  ])("a date in %s: %s reads %s", (lang, text, shown) => {
    chosen(lang);
    expect(format_date_time(text)).toBe(shown);
  });

  it("a back-end date in Chinese keeps its wall-clock time in the page's zone", () => {
    chosen("zh");
    const local = (d: Date) => {
      const pad = (n: number) => String(n).padStart(2, "0");
      const offset = -d.getTimezoneOffset();
      const sign = offset < 0 ? "-" : "+";
      const o = Math.abs(offset);
      return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())} ${sign}${pad(Math.floor(o / 60))}:${pad(o % 60)}`;
    };
    expect(format_date_time(local(AFTERNOON))).toBe("2024年10月11日 13:46:16");
    expect(format_date_time(local(MORNING))).toBe("2024年1月5日 09:05:07");
  });

  it.each([
    // lang, count, text
    ["en", 0, "0"],
    ["en", 999, "999"],
    ["en", 215716, "215716"],
    ["en", 1234567, "1234567"],
    ["zh", 999, "999"],
    ["zh", 1000, "1,000"],
    ["zh", 215716, "215,716"],
    ["zh", "1234567", "1,234,567"],
    ["zh", "not a number", "not a number"],
  ])("a count in %s: %s reads %s", (lang, count, text) => {
    chosen(lang);
    expect(format_count(count)).toBe(text);
  });

  it.each([
    // lang, bytes, decimal units, binary units
    ["en", 0, "0 B", "0 B"],
    ["en", 999, "999 B", "999 B"],
    ["en", 1000, "1 KB", "1000 B"],
    ["en", 1023, "1 KB", "1023 B"],
    ["en", 1024, "1 KB", "1 KiB"],
    ["en", 1536, "1.5 KB", "1.5 KiB"],
    ["en", 999_999, "1000 KB", "976.6 KiB"],
    ["en", 215_716, "215.7 KB", "210.7 KiB"],
    ["en", 1_000_000, "1 MB", "976.6 KiB"],
    ["en", -1536, "-1.5 KB", "-1.5 KiB"],
    ["zh", 0, "0 字节", "0 字节"],
    ["zh", 999, "999 字节", "999 字节"],
    ["zh", 1000, "1 KB", "1,000 字节"],
    ["zh", 1024, "1 KB", "1 KiB"],
    ["zh", 999_999, "1,000 KB", "976.6 KiB"],
    ["zh", 215_716, "215.7 KB", "210.7 KiB"],
    ["zh", 10 ** 30, "1,000,000 YB", "827,180.6 YiB"],
  ])("a size in %s: %s bytes read %s and %s", (lang, bytes, decimal, binary) => {
    chosen(lang);
    expect(format_size(bytes)).toBe(decimal);
    expect(format_size(bytes, false)).toBe(binary);
  });

  it.each([
    ["en", 215_716, "215.7 KB (215716 bytes)"],
    ["en", 1, "1 B (1 byte)"],
    ["en", 2, "2 B (2 bytes)"],
    ["en", 0, "0 B (0 bytes)"],
    ["zh", 1, "1 字节 (1 字节)"],
    ["zh", 215_716, "215.7 KB (215,716 字节)"],
    ["zh", 512, "512 字节 (512 字节)"],
  ])("a size with its bytes in %s: %s reads %s", (lang, bytes, text) => {
    chosen(lang);
    expect(format_size_with_bytes(bytes)).toBe(text);
  });

  it("an explicit language wins over the chosen one", () => {
    chosen("en");
    expect(format_time(AFTERNOON, "zh")).toBe("13:46:16");
    expect(format_count(215716, "zh")).toBe("215,716");
    chosen("zh");
    expect(format_time(AFTERNOON, "en")).toBe("1:46:16 PM");
    expect(format_count(215716, "en")).toBe("215716");
  });

  it("without a loaded translation the words are English", () => {
    install_page(() => null, { browserLang: "zh-CN" });
    expect(format_size(12, true, "zh")).toBe("12 B");
    expect(format_size_with_bytes(1234, "zh")).toBe("1.2 KB (1,234 bytes)");
  });
});

describe("the screens' sizes, counts and dates in the chosen language", () => {
  const counts = {
    "~/photos": { dir_quantity: 1200, file_quantity: 215_000, file_size_sum: 215_716 },
    total: {
      dir_quantity: 1200,
      file_quantity: 215_000,
      file_type_quantity: 2,
      file_size_sum: 215_716,
      file_quantity_of_types: { jpg: 214_999, "": 1 },
      file_size_of_types: { jpg: 215_715, "": 1 },
    },
  };

  it.each([
    ["en", ["1200", "215000", "2", "215.7 KB (215716 bytes)"], "215.7 KB", ["215.7 KB", "1 B"]],
    ["zh", ["1,200", "215,000", "2", "215.7 KB (215,716 字节)"], "215.7 KB", ["215.7 KB", "1 字节"]],
  ])("the count view in %s", (lang, totals, path_size, type_sizes) => {
    chosen(lang);
    expect(total_rows(counts).map((r) => r.value)).toEqual(totals);
    expect(path_rows(counts).map((r) => r.size)).toEqual([path_size]);
    expect(type_rows(counts).map((r) => r.size)).toEqual(type_sizes);
  });

  it.each([
    ["en", "1536", "1.5 KB ( 1536 bytes )"],
    ["en", "1", "1 B ( 1 byte )"],
    ["zh", "1536", "1.5 KB ( 1,536 字节 )"],
    ["zh", "1", "1 字节 ( 1 字节 )"],
  ])("the Viewer's size of a file in %s: %s bytes read %s", (lang, size, text) => {
    chosen(lang);
    const rows = basic_rows({ PathName: "a", PathType: "FILE", FileSize: size }, (key) => translate(key));
    expect(rows.find((r) => r.key === "PathType")?.value).toBe(text);
  });

  it("the Viewer's dates read as Chinese in Chinese and as the back end wrote them in English", () => {
    const written = "2024-10-11 13:46:16 +00:00";
    const basic = { PathName: "a", PathType: "DIR", FileModifyDate: written };
    chosen("en");
    expect(basic_rows(basic, (key) => translate(key)).find((r) => r.key === "FileModifyDate")?.value).toBe(written);
    chosen("zh");
    expect(basic_rows(basic, (key) => translate(key)).find((r) => r.key === "FileModifyDate")?.value).toMatch(/^2024年10月11日 \d\d:46:16$/);
  });

  it.each([
    ["en", "1 MB (976.6 KiB)"],
    ["zh", "1 MB (976.6 KiB)"],
  ])("a form's byte-size description in %s", (lang, text) => {
    chosen(lang);
    expect(describe_variable_value(1_000_000, { description: BYTE_SIZE_TOKEN })).toBe(text);
    expect(describe_variable_value(500, { description: BYTE_SIZE_TOKEN })).toBe(lang === "zh" ? "500 字节 (500 字节)" : "500 B (500 B)");
  });
});
