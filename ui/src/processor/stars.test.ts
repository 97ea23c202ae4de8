import { describe, expect, it } from "vitest";
import { is_starred, starred_names, strip_ends, strip_step, toggled_star } from "./stars";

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

describe("the starred bar's strip", () => {
  it.each([
    ["everything fits", { scrollLeft: 0, clientWidth: 800, scrollWidth: 800 }, { left: false, right: false }],
    ["more on the right", { scrollLeft: 0, clientWidth: 800, scrollWidth: 1300 }, { left: false, right: true }],
    ["in the middle", { scrollLeft: 250, clientWidth: 800, scrollWidth: 1300 }, { left: true, right: true }],
    ["at the right end", { scrollLeft: 500, clientWidth: 800, scrollWidth: 1300 }, { left: true, right: false }],
    ["a fraction short of the end", { scrollLeft: 499.5, clientWidth: 800, scrollWidth: 1300 }, { left: true, right: false }],
    ["a fraction past the start", { scrollLeft: 0.4, clientWidth: 800, scrollWidth: 1300 }, { left: false, right: true }],
  ])("%s", (_, geometry, ends) => {
    expect(strip_ends(geometry)).toEqual(ends);
  });

  it("moves by most of its width", () => {
    expect(strip_step(800)).toBe(640);
    expect(strip_step(0)).toBe(1);
  });
});
