import { describe, expect, it } from "vitest";
import { ELLIPSIS, path_pieces, shorten_name, shorten_path_middle } from "./path-text";

const LONG = "~/Фотографии/Летний отпуск на Балтийском море/Санкт-Петербург/IMG_0001 Дворцовая площадь.jpg";

describe("path_pieces", () => {
  it.each([
    ["~/Фото/IMG_0001.jpg", ["~/", "Фото/", "IMG_0001.jpg"]],
    ["/home/u/cut/cut.zip", ["/", "home/", "u/", "cut/", "cut.zip"]],
    ["name.txt", ["name.txt"]],
    ["~/folder/", ["~/", "folder/"]],
    // Doubled slashes stay together, so no line starts with one.
    ["a//b", ["a//", "b"]],
    ["", []],
  ])("%s breaks into %j", (path, pieces) => {
    expect(path_pieces(path)).toEqual(pieces);
    expect(path_pieces(path).join("")).toBe(path);
  });
});

describe("shorten_name", () => {
  it.each([
    ["IMG_0001.jpg", 20, "IMG_0001.jpg"],
    ["IMG_20240101_123456_0001.jpg", 16, `IMG_20${ELLIPSIS}_0001.jpg`],
    ["README-without-extension", 10, `READM${ELLIPSIS}sion`],
    // A long tail after the last dot is no extension to keep.
    ["archive.part-of-a-very-long-name", 12, `archiv${ELLIPSIS}-name`],
    ["Дворцовая площадь зимой.jpeg", 14, `Двор${ELLIPSIS}имой.jpeg`],
  ])("%s in %i characters is %s", (name, room, shown) => {
    expect(shorten_name(name, room)).toBe(shown);
    expect(Array.from(shorten_name(name, room)).length).toBeLessThanOrEqual(room);
  });
});

describe("shorten_path_middle", () => {
  it.each([
    ["a path that fits", "~/in/a.txt", 64, "~/in/a.txt"],
    ["exactly the length", "~/abc/def.txt", 13, "~/abc/def.txt"],
    // Folders nearest to the name are kept first, then those after the start.
    ["the folder of the file kept", LONG, 64, `~/Фотографии/${ELLIPSIS}/Санкт-Петербург/IMG_0001 Дворцовая площадь.jpg`],
    ["only the start and the name", LONG, 50, `~/${ELLIPSIS}/Санкт-Петербург/IMG_0001 Дворцовая площадь.jpg`],
    ["a name too long for the room", LONG, 30, `~/${ELLIPSIS}/IMG_0001 Дв${ELLIPSIS}ая площадь.jpg`],
    ["an absolute path", "/home/user/documents/projects/merrow/cut/cut.zip", 30, `/${ELLIPSIS}/projects/merrow/cut/cut.zip`],
    ["room left for the start", "/home/user/documents/projects/merrow/cut/cut.zip", 36, `/home/${ELLIPSIS}/projects/merrow/cut/cut.zip`],
    ["one folder and a long name", "~/IMG_20240101_123456_a_very_long_name.jpg", 24, `~/IMG_20240${ELLIPSIS}ong_name.jpg`],
  ])("%s", (_what, path, max, shown) => {
    const result = shorten_path_middle(path, max);
    expect(result).toBe(shown);
    expect(Array.from(result).length).toBeLessThanOrEqual(max);
  });

  it("never cuts inside a folder's name when it leaves folders out", () => {
    const shown = shorten_path_middle(LONG, 70);
    const kept = shown.split("/").filter((part) => part !== ELLIPSIS);
    for (const part of kept) expect(LONG.split("/")).toContain(part);
  });
});
