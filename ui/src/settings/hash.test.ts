import { afterEach, describe, expect, it, vi } from "vitest";
import { element_id_of_hash, highlight_hash_target, HIGHLIGHT_CLASS } from "./hash";

describe("element_id_of_hash", () => {
  it.each([
    ["#section-contact", "section-contact"],
    ["#%E8%81%94%E7%B3%BB", "联系"],
    ["", null],
    ["#", null],
    ["section-contact", null],
    ["#%E8", null],
    [undefined, null],
  ])("%j names %j", (hash, id) => {
    expect(element_id_of_hash(hash)).toBe(id);
  });
});

describe("highlight_hash_target", () => {
  afterEach(() => vi.useRealTimers());

  function page() {
    const classes = new Set<string>();
    const element = {
      scrollIntoView: vi.fn(),
      classList: { add: (c: string) => classes.add(c), remove: (c: string) => classes.delete(c) },
    };
    const doc = { getElementById: (id: string) => (id === "section-contact" ? element : null) } as unknown as Document;
    return { doc, element, classes };
  }

  it("scrolls to the element and highlights it for one second", () => {
    vi.useFakeTimers();
    const { doc, element, classes } = page();
    highlight_hash_target("#section-contact", doc);
    expect(element.scrollIntoView).toHaveBeenCalledWith({ behavior: "smooth" });
    expect(classes.has(HIGHLIGHT_CLASS)).toBe(true);
    vi.advanceTimersByTime(999);
    expect(classes.has(HIGHLIGHT_CLASS)).toBe(true);
    vi.advanceTimersByTime(1);
    expect(classes.has(HIGHLIGHT_CLASS)).toBe(false);
  });

  it("does nothing for a hash that names no element", () => {
    const { doc, element, classes } = page();
    highlight_hash_target("#nowhere", doc)();
    expect(element.scrollIntoView).not.toHaveBeenCalled();
    expect(classes.size).toBe(0);
  });
});
