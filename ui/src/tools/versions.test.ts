import { describe, expect, it } from "vitest";
import type { ToolEntry } from "./types";
import { answered_version, availability_of, compare_versions, TOO_HIGH, TOO_LOW } from "./versions";

describe("compare_versions", () => {
  it.each([
    ["1.2.0", "1.2", 1],
    ["1.2", "1.2.0", -1],
    ["13", "13.0", -1],
    ["13.0", "13", 1],
    ["12.10", "12.9", 1],
    ["12.9", "12.10", -1],
    ["12.5", "12.5", 0],
    ["12.5", "13", -1],
    ["2", "10", -1],
    ["12.57", "12.0", 1],
    // Parts are read by their leading digits.
    ["1.2rc1", "1.2", 0],
    ["1.10-beta", "1.9", 1],
    ["v12", "11", 0],
    // A part without digits compares neither way, but a part that b lacks still wins.
    ["1.x", "1.5", 0],
    ["1.x", "1", 1],
    ["", "", 0],
    ["", "1", 0],
  ] as const)("compare_versions(%j, %j) is %d", (a, b, expected) => {
    expect(compare_versions(a, b)).toBe(expected);
  });
});

function tool(fields: Partial<ToolEntry>): ToolEntry {
  return { name: "tool.exe.x", func_type: "tool.exe", available: null, version: null, installing: false, ...fields } as ToolEntry;
}

describe("availability_of", () => {
  const range = (min: string, max: string) => ({ required_bin_version: { min, max } });
  it.each([
    ["no version yet", tool({}), {}],
    ["a probe running", tool({ version: "1.0", checking: true }), {}],
    ["an install running", tool({ version: "", installing: true }), {}],
    ["an empty version", tool({ version: "", ...range("1.0", "") }), { available: false }],
    ["no range", tool({ version: "0.1" }), { available: true }],
    ["inside the range", tool({ version: "12.5", ...range("12.0", "") }), { available: true, checking: false, error: null }],
    ["below min", tool({ version: "12.5", ...range("13", "") }), { available: true, checking: false, error: TOO_LOW("12.5", "13") }],
    ["above max", tool({ version: "2.1", ...range("1.0", "2.0") }), { available: true, checking: false, error: TOO_HIGH("2.1", "2.0") }],
    ["an empty range", tool({ version: "3", ...range("", "") }), { available: true, checking: false, error: null }],
    // Both tests hold (a range that cannot be met): the second one wins.
    ["below min and above max", tool({ version: "5", ...range("6", "4") }), { available: true, checking: false, error: TOO_HIGH("5", "4") }],
  ])("%s", (_name, item, expected) => {
    expect(availability_of(item)).toEqual(expected);
  });

  it("words the range messages as the screen shows them", () => {
    expect(TOO_LOW("12.5", "13")).toBe("The installed version is too low: 12.5, at least 13 is required");
    expect(TOO_HIGH("2.1", "2.0")).toBe("The installed version is too high: 2.1, at most 2.0 is required");
  });
});

describe("answered_version", () => {
  it.each([
    [{ version: "12.57" }, "12.57"],
    [{ version: "" }, ""],
    [{}, ""],
    [null, ""],
    ["12.57", ""],
    [{ version: null }, ""],
    [{ version: 12.5 }, "12.5"],
  ])("answered_version(%j) is %j", (output, expected) => {
    expect(answered_version(output)).toBe(expected);
  });
});
