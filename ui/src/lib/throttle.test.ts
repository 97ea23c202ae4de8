import { describe, expect, it } from "vitest";
import { manual_clock } from "../test/manual-clock";
import { throttle } from "./throttle";

describe("throttle", () => {
  it("runs a request in a quiet moment at once", () => {
    const { clock } = manual_clock();
    let runs = 0;
    throttle(() => runs++, 100, clock).request();
    expect(runs).toBe(1);
  });

  it.each([
    // requests every ms for a second: at most one run per 100 ms, and one after the last request
    ["a burst of 1000 in a second", 1000, 1, 11],
    ["a request every 30 ms", 34, 30, 11],
    ["requests 200 ms apart each run at once", 5, 200, 5],
  ])("%s runs at most once per interval", (_name, count, every, most) => {
    const { clock, advance } = manual_clock();
    const seen: number[] = [];
    let value = 0;
    const t = throttle(() => seen.push(value), 100, clock);
    for (let i = 1; i <= count; i++) {
      value = i;
      t.request();
      advance(every);
    }
    advance(1000);
    expect(seen.length).toBeLessThanOrEqual(most);
    // The last state is never lost.
    expect(seen.at(-1)).toBe(count);
    // Runs come in order and never twice for the same state.
    expect(seen).toEqual([...new Set(seen)].sort((a, b) => a - b));
  });

  it("flush runs a pending request now; cancel drops it", () => {
    const { clock, advance, pending } = manual_clock();
    const seen: string[] = [];
    let state = "a";
    const t = throttle(() => seen.push(state), 100, clock);
    t.request();
    state = "b";
    t.request();
    expect(seen).toEqual(["a"]);
    t.flush();
    expect(seen).toEqual(["a", "b"]);
    state = "c";
    t.request();
    t.cancel();
    advance(500);
    expect(seen).toEqual(["a", "b"]);
    expect(pending()).toBe(0);
    // Without anything pending, flush does nothing.
    t.flush();
    expect(seen).toEqual(["a", "b"]);
  });
});
