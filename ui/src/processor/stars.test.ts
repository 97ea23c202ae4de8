import { describe, expect, it } from "vitest";
import { is_starred, starred_names, toggled_star } from "./stars";

describe("stars", () => {
  const vanes = { "file.off": { star: false }, "file.on": { star: true, note: "kept" }, "file.bare": {} };
  it.each([
    ["file.off", false, { "file.off": { star: true } }],
    ["file.on", true, { "file.on": { star: false, note: "kept" } }],
    // Without an entry a function counts as starred; the first press writes {star: false}.
    ["file.new", true, { "file.new": { star: false } }],
    ["file.bare", true, { "file.bare": { star: false } }],
  ])("%s starred %s; a press stores %j", (name, starred, items) => {
    expect(is_starred(vanes, name)).toBe(starred);
    expect(toggled_star(vanes, name)).toEqual(items);
  });

  it("lists the starred functions in the back end's order, none without names", () => {
    expect(starred_names({ names: ["file.new", "file.off", "file.on"], items: {} }, vanes)).toEqual(["file.new", "file.on"]);
    expect(starred_names({}, vanes)).toEqual([]);
  });
});
