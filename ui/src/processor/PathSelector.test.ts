import { describe, expect, it } from "vitest";
import type { PathItem } from "../app/records";
import { path_item_name, position_width, without_leaving } from "./PathSelector";

describe("path_item_name", () => {
  it.each([
    [{ stem: "photo", ext: "JPG", is_dir: false }, "photo.JPG"],
    [{ stem: "Makefile", ext: "", is_dir: false }, "Makefile"],
    [{ stem: "photos", ext: "", is_dir: true }, "photos"],
    // A path that no longer exists is neither file nor folder: its name still shows whole.
    [{ stem: "gone", ext: "txt", is_dir: false }, "gone.txt"],
    // A name that is not UTF-8 shows its stray bytes as \xHH.
    [{ stem: "caf\udce9", ext: "jpg", is_dir: false }, "caf\\xE9.jpg"],
    [{ stem: "\udce9t\udce9", ext: "", is_dir: true }, "\\xE9t\\xE9"],
  ])("%j shows as %s", (item, name) => {
    expect(path_item_name(item)).toBe(name);
  });
});

describe("the rows of a long list", () => {
  const item = (full: string) => ({ full, stem: full.slice(1), ext: "", is_dir: false }) as PathItem;
  const list = ["/a", "/b", "/c"].map(item);

  it.each([
    ["nothing leaving", [], ["/a", "/b", "/c"]],
    ["a removed row", ["/b"], ["/a", "/c"]],
    ["a path no longer listed", ["/x"], ["/a", "/b", "/c"]],
    ["every row", ["/c", "/a", "/b"], []],
  ])("%s", (_what, leaving, shown) => {
    expect(without_leaving(list, new Set(leaving)).map((i) => i.full)).toEqual(shown);
  });

  // The position column holds the largest number of the list, never fewer than two digits.
  it.each([
    [9, "2.5ch"],
    [100, "3.5ch"],
    [2000, "4.5ch"],
    [50000, "5.5ch"],
  ])("%i rows number in a column %s wide", (count, width) => {
    expect(position_width(count)).toBe(width);
  });
});
