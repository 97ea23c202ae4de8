import { describe, expect, it } from "vitest";
import { path_item_name } from "./PathSelector";

describe("path_item_name", () => {
  it.each([
    [{ stem: "photo", ext: "JPG", is_dir: false }, "photo.JPG"],
    [{ stem: "Makefile", ext: "", is_dir: false }, "Makefile"],
    [{ stem: "photos", ext: "", is_dir: true }, "photos"],
    // A path that no longer exists is neither file nor folder: its name still shows whole.
    [{ stem: "gone", ext: "txt", is_dir: false }, "gone.txt"],
  ])("%j shows as %s", (item, name) => {
    expect(path_item_name(item)).toBe(name);
  });
});
