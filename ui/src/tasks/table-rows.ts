// Which rows of a long table are in view, and where each of them goes. A row's
// height is guessed until the row has been drawn and measured. The heights are
// kept in a tree of partial sums, so that finding the row at an offset, or
// changing one height, takes a few steps however many rows the table has: a
// list of every row's place, worked out again at each measurement, would go
// over all of them while a dialog of 50,000 rows opens.
import { useCallback, useLayoutEffect, useMemo, useReducer, useRef, useState, type RefObject } from "react";
import { OVERSCAN_ROWS, scroll_parent } from "../components/rows-in-view";

/** The heights of a table's rows, with the sums that place them. */
export class RowHeights {
  private readonly heights: Float64Array;
  /** A Fenwick tree over the heights: entry i (from 1) sums the heights of rows i - lowbit(i) to i - 1. */
  private readonly sums: Float64Array;
  private readonly top: number;

  constructor(
    readonly count: number,
    guess: number,
  ) {
    this.heights = new Float64Array(count).fill(guess);
    this.sums = new Float64Array(count + 1);
    for (let i = 1; i <= count; i++) this.sums[i] = guess * (i & -i);
    let top = 1;
    while (top * 2 <= count) top *= 2;
    this.top = top;
  }

  height(index: number): number {
    return this.heights[index];
  }

  /** Sets a row's height; answers by how much it changed. */
  set(index: number, height: number): number {
    const delta = height - this.heights[index];
    if (delta === 0) return 0;
    this.heights[index] = height;
    for (let i = index + 1; i <= this.count; i += i & -i) this.sums[i] += delta;
    return delta;
  }

  /** The offset of the top of row `index` (of the end of the table for `count`). */
  start(index: number): number {
    let sum = 0;
    for (let i = Math.min(index, this.count); i > 0; i -= i & -i) sum += this.sums[i];
    return sum;
  }

  total(): number {
    return this.start(this.count);
  }

  /** The row at `offset`: the last row whose top is at or above it; -1 for a table without rows. */
  at(offset: number): number {
    if (this.count === 0) return -1;
    let index = 0;
    let rest = offset;
    for (let step = this.top; step > 0; step >>= 1) {
      const next = index + step;
      if (next <= this.count && this.sums[next] <= rest) {
        index = next;
        rest -= this.sums[next];
      }
    }
    return Math.min(index, this.count - 1);
  }
}

/** The first and last rows to draw for a view from `top` to `top + height`, with `overscan` rows beyond each edge. */
export function rows_to_draw(heights: RowHeights, top: number, height: number, overscan: number): [number, number] | null {
  if (heights.count === 0 || height <= 0) return null;
  const first = heights.at(Math.max(0, top));
  const last = heights.at(Math.max(0, top + height - 1));
  return [Math.max(0, first - overscan), Math.min(heights.count - 1, last + overscan)];
}

export interface PlacedRow {
  index: number;
  key: string | number;
  /** The offset of the row's top from the top of the body. */
  start: number;
}

export interface TableRows {
  /** The rows to draw, in order. */
  rows: PlacedRow[];
  /** The height of the body: all rows, measured or guessed, once they are placed. */
  height: number;
  /** The ref of each drawn row (which carries its index in `data-index`): it is measured, now and whenever it changes size. */
  measure: (node: HTMLElement | null) => void;
}

export interface TableRowsOptions {
  count: number;
  /** The body that holds the rows: it is as high as all of them, and they are placed in it from its top. */
  bodyRef: RefObject<HTMLElement>;
  /** A first guess of a row's height in pixels. */
  estimateSize: number;
  /** A key that stays with its row; the same function for as long as the rows are the same. */
  getItemKey?: (index: number) => string | number;
}

function is_document(scroller: HTMLElement): boolean {
  return scroller === document.scrollingElement;
}

/** The part of the body in view: its top as an offset from the body's top, and its height. */
function view_of(body: HTMLElement, scroller: HTMLElement): { top: number; height: number } {
  if (is_document(scroller)) return { top: -body.getBoundingClientRect().top, height: window.innerHeight };
  return { top: scroller.getBoundingClientRect().top + scroller.clientTop - body.getBoundingClientRect().top, height: scroller.clientHeight };
}

/** A drawn row's height in the layout: a dialog that grows as it opens does not change it. */
const row_height = (node: HTMLElement): number => node.offsetHeight;

/**
 * The rows of a table body to draw, for a body whose scrolling ancestor is the
 * dialog's body, the page's main area or the table itself; they are placed
 * before the body is first drawn. A row measured taller or shorter than
 * guessed above the view moves the view with it, so the rows in view stay put.
 */
export function useTableRows({ count, bodyRef, estimateSize, getItemKey }: TableRowsOptions): TableRows {
  // New rows start from the guess again.
  const heights = useMemo(() => new RowHeights(count, estimateSize), [count, estimateSize, getItemKey]);
  const [scroller, setScroller] = useState<HTMLElement | null>(null);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const view = useRef({ top: 0, height: 0 });
  const drawn = useRef<[number, number] | null>(null);
  const measured = useRef(false);

  useLayoutEffect(() => {
    const body = bodyRef.current;
    const found = scroll_parent(body);
    if (body && found) view.current = view_of(body, found);
    setScroller(found);
  }, [bodyRef]);

  // The view follows the scrolling and the size of the scrolling ancestor.
  useLayoutEffect(() => {
    if (!scroller) return;
    const follow = () => {
      const body = bodyRef.current;
      if (!body) return;
      view.current = view_of(body, scroller);
      const next = rows_to_draw(heights, view.current.top, view.current.height, OVERSCAN_ROWS);
      const last = drawn.current;
      if (next?.[0] !== last?.[0] || next?.[1] !== last?.[1]) redraw();
    };
    follow();
    const target: HTMLElement | Window = is_document(scroller) ? window : scroller;
    target.addEventListener("scroll", follow, { passive: true });
    const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(follow);
    resized?.observe(is_document(scroller) ? document.documentElement : scroller);
    return () => {
      target.removeEventListener("scroll", follow);
      resized?.disconnect();
    };
  }, [scroller, bodyRef, heights]);

  // A row whose height is not the one it was placed with: the rows after it move.
  const resize = useCallback(
    (index: number, height: number): boolean => {
      if (!(index >= 0 && index < heights.count) || height === heights.height(index)) return false;
      const above = heights.start(index) < view.current.top;
      const delta = heights.set(index, height);
      if (above && scroller && delta !== 0) {
        if (is_document(scroller)) window.scrollBy(0, delta);
        else scroller.scrollTop += delta;
        view.current = { ...view.current, top: view.current.top + delta };
      }
      return delta !== 0;
    },
    [heights, scroller],
  );

  const rowObserver = useMemo(
    () =>
      typeof ResizeObserver === "undefined"
        ? null
        : new ResizeObserver((entries, observer) => {
            let changed = false;
            for (const entry of entries) {
              const node = entry.target as HTMLElement;
              if (!node.isConnected) {
                observer.unobserve(node);
                continue;
              }
              changed = resize(Number(node.dataset.index), row_height(node)) || changed;
            }
            if (changed) redraw();
          }),
    [resize],
  );
  useLayoutEffect(() => () => rowObserver?.disconnect(), [rowObserver]);

  // Measured as soon as drawn, so the rows are in their places before the frame is.
  const measure = useCallback(
    (node: HTMLElement | null) => {
      if (!node) return;
      rowObserver?.observe(node);
      if (resize(Number(node.dataset.index), row_height(node))) measured.current = true;
    },
    [resize, rowObserver],
  );
  useLayoutEffect(() => {
    if (!measured.current) return;
    measured.current = false;
    redraw();
  });

  const range = scroller ? rows_to_draw(heights, view.current.top, view.current.height, OVERSCAN_ROWS) : null;
  useLayoutEffect(() => {
    drawn.current = range;
  });
  const rows: PlacedRow[] = [];
  if (range) {
    let start = heights.start(range[0]);
    for (let index = range[0]; index <= range[1]; index++) {
      rows.push({ index, key: getItemKey ? getItemKey(index) : index, start });
      start += heights.height(index);
    }
  }
  // No height until the rows are placed: a table that takes the place of a
  // longer one (another tab of the dialog) starts at its top, as the area
  // scrolled down over that one is cut back to what is left.
  return { rows, height: scroller ? heights.total() : 0, measure };
}
