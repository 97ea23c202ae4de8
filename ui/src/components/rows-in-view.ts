// Long lists drawn by what is in view. The rows of a list or table are placed
// in a body of the list's full height, and only those that the user can see
// (and a few around them) are in the page. The scrolling happens in an
// ancestor: the dialog's body, the page's main area or the list itself; the
// body may sit anywhere below the top of what that ancestor scrolls, with the
// counters, tabs or a toolbar above it.
import { elementScroll, observeElementOffset, useVirtualizer, type Virtualizer } from "@tanstack/react-virtual";
import { useLayoutEffect, useRef, useState, type RefObject } from "react";

/** Rows drawn beyond the edges of the view, so that a short scroll never shows a gap. */
export const OVERSCAN_ROWS = 8;

/** The nearest ancestor of `element` that scrolls its content vertically, else the document's. */
export function scroll_parent(element: Element | null): HTMLElement | null {
  for (let parent = element?.parentElement ?? null; parent; parent = parent.parentElement) {
    const { overflowY } = getComputedStyle(parent);
    if (overflowY === "auto" || overflowY === "scroll" || overflowY === "overlay") return parent;
  }
  return (document.scrollingElement as HTMLElement | null) ?? null;
}

/**
 * Where the top of `body` lies in the content that `scroller` scrolls: the
 * scroll offset at which the body's first row reaches the top of the view.
 */
export function offset_in_scroller(bodyTop: number, scrollerTop: number, scrollerBorderTop: number, scrollTop: number): number {
  return bodyTop - scrollerTop - scrollerBorderTop + scrollTop;
}

function body_offset(body: Element | null, scroller: HTMLElement | null): number {
  if (!body || !scroller) return 0;
  return offset_in_scroller(body.getBoundingClientRect().top, scroller.getBoundingClientRect().top, scroller.clientTop, scroller.scrollTop);
}

export interface RowsInViewOptions {
  count: number;
  /** The body that holds the rows: it is as high as all of them, and they are placed in it from its top. */
  bodyRef: RefObject<HTMLElement>;
  /** A first guess of a row's height in pixels; each drawn row is measured. */
  estimateSize: number;
  /** Space between two rows in pixels. */
  gap?: number;
  /** A key that stays with its row when rows before it come or go. */
  getItemKey?: (index: number) => string | number;
}

/**
 * The rows in view for a body whose scrolling ancestor is found once it is in
 * the page. Offsets are counted from the top of the body: the virtualizer sees
 * the ancestor's scroll offset less the body's place in it, measured afresh at
 * every scroll, so content above the body may change without ado. The only
 * scrolling the virtualizer does itself is to keep the rows in view in place
 * when rows above them turn out taller or shorter than guessed; it never moves
 * the view when it starts (the lists here are never scrolled to a row).
 */
export function useRowsInView({ count, bodyRef, estimateSize, gap = 0, getItemKey }: RowsInViewOptions): Virtualizer<HTMLElement, HTMLElement> {
  const [scroller, setScroller] = useState<HTMLElement | null>(null);
  // The body's place in the scrolled content when the offset was last observed:
  // the virtualizer's offsets, and so its corrections, are relative to it.
  const bodyAt = useRef(0);
  useLayoutEffect(() => {
    setScroller(scroll_parent(bodyRef.current));
  }, [bodyRef]);

  return useVirtualizer<HTMLElement, HTMLElement>({
    count,
    estimateSize: () => estimateSize,
    gap,
    overscan: OVERSCAN_ROWS,
    getItemKey,
    // Nothing is placed until the scrolling ancestor is known.
    enabled: scroller !== null,
    getScrollElement: () => scroller,
    initialOffset: () => (scroller ? scroller.scrollTop - body_offset(bodyRef.current, scroller) : 0),
    observeElementOffset: (instance, notify) =>
      observeElementOffset(instance, (offset, isScrolling) => {
        bodyAt.current = body_offset(bodyRef.current, scroller);
        notify(offset - bodyAt.current, isScrolling);
      }),
    scrollToFn: (offset, options, instance) => {
      if (options.adjustments === undefined) return;
      elementScroll(offset + bodyAt.current, options, instance);
    },
  });
}
