import { describe, expect, it } from "vitest";
import { RowHeights, rows_to_draw } from "./table-rows";

/** The same answers worked out the slow way, from a plain list of heights. */
function plain(heights: number[]) {
  const start = (index: number) => heights.slice(0, index).reduce((a, b) => a + b, 0);
  const at = (offset: number) => {
    let index = 0;
    while (index + 1 < heights.length && start(index + 1) <= offset) index++;
    return index;
  };
  return { start, at };
}

describe("row heights", () => {
  it.each([1, 2, 3, 7, 8, 9, 100, 1023, 1024, 1025])("places %i rows of the guessed height", (count) => {
    const rows = new RowHeights(count, 36);
    expect(rows.total()).toBe(count * 36);
    for (const index of [0, 1, Math.floor(count / 2), count - 1].filter((i) => i < count)) {
      expect(rows.start(index)).toBe(index * 36);
      expect(rows.at(index * 36)).toBe(index);
      expect(rows.at(index * 36 + 35)).toBe(index);
    }
    expect(rows.at(count * 36 + 500)).toBe(count - 1);
  });

  it("places the rows after a measured one anew, in any order of measuring", () => {
    const count = 300;
    const rows = new RowHeights(count, 36);
    const list = new Array(count).fill(36);
    // Heights as wrapped paths and messages make them, measured out of order.
    let seed = 7;
    for (let n = 0; n < 500; n++) {
      seed = (seed * 48271) % 2147483647;
      const index = seed % count;
      const height = 20 + (seed % 5) * 20.5;
      expect(rows.set(index, height)).toBe(height - list[index]);
      list[index] = height;
    }
    const check = plain(list);
    expect(rows.total()).toBeCloseTo(check.start(count), 6);
    for (let index = 0; index < count; index += 13) expect(rows.start(index)).toBeCloseTo(check.start(index), 6);
    for (let offset = 0; offset < rows.total(); offset += 97.25) expect(rows.at(offset)).toBe(check.at(offset));
  });

  it("answers no row for a table without rows", () => {
    const rows = new RowHeights(0, 36);
    expect([rows.total(), rows.at(0)]).toEqual([0, -1]);
    expect(rows_to_draw(rows, 0, 500, 8)).toBeNull();
  });
});

describe("rows to draw", () => {
  const rows = new RowHeights(50000, 36);

  it.each([
    ["the top of the table", 0, 600, [0, 16 + 8]],
    ["a view in the middle", 36 * 1000 + 10, 600, [1000 - 8, 1016 + 8]],
    ["the end of the table", 36 * 50000 - 600, 600, [50000 - 17 - 8, 49999]],
    ["a view scrolled beyond the end", 36 * 60000, 600, [49999 - 8, 49999]],
    ["a view that starts above the body", -200, 600, [0, 11 + 8]],
  ])("draws the rows in view and eight beyond each edge: %s", (_name, top, height, expected) => {
    expect(rows_to_draw(rows, top, height, 8)).toEqual(expected);
  });

  it("draws nothing for a view of no height", () => {
    expect(rows_to_draw(rows, 0, 0, 8)).toBeNull();
  });
});
