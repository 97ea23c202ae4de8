import { describe, expect, it } from "vitest";
import { display_name } from "./names";

describe("display_name", () => {
  it.each([
    ["caf\udce9.jpg", "caf\\xE9.jpg"],
    ["/home/u/d/\udcff\udcfe.txt", "/home/u/d/\\xFF\\xFE.txt"],
    ["\udc80", "\\x80"],
    // Text without such bytes stays as it is: UTF-8 names, pairs, other lone surrogates.
    ["café.jpg", "café.jpg"],
    ["😀 \ud83d\udca9.png", "😀 \ud83d\udca9.png"],
    ["a\udc7fb", "a\udc7fb"],
    ["\ud83d\udce9\udce9", "\ud83d\udce9\\xE9"],
    ["", ""],
  ])("%j is shown as %j", (text, shown) => {
    expect(display_name(text)).toBe(shown);
  });
});
