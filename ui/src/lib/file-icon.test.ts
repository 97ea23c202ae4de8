import { describe, expect, it } from "vitest";
import { file_icon_kind } from "./file-icon";

describe("file_icon_kind", () => {
  it.each([
    [true, "png", "folder"],
    [false, "PNG", "image"],
    [false, "tif", "image"],
    [false, "woff2", "font"],
    [false, "mkv", "video"],
    [false, "flac", "audio"],
    [false, "env", "text"],
    [false, "md", "markup"],
    [false, "toml", "data"],
    [false, "rtx", "word"],
    [false, "key", "presentation"],
    [false, "csv", "spreadsheet"],
    [false, "pdf", "pdf"],
    [false, "azw3", "ebook"],
    [false, "rs", "code"],
    [false, "dmg", "archive"],
    [false, "", "file"],
    [false, null, "file"],
    [false, "tsx", "file"],
  ])("is_dir %s, ext %s: %s", (is_dir, ext, kind) => {
    expect(file_icon_kind(is_dir as boolean, ext as string | null)).toBe(kind);
  });
});
