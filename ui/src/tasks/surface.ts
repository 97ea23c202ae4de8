// How the result dialog and its tables stand out from what lies behind them.

/**
 * A hairline along the inner edge, where the theme's small shadow draws a 1px
 * blur that the hairline all but equals; the shadow's black outer blurs differ
 * from the dark blurred backdrop and the dialog's background by a few levels
 * at most, and are left out. Without a GPU those shadows, and a box-shadow
 * drawn inside the edge, were worked out anew over the whole dialog in every
 * frame of its fading in and of every scroll; an outline costs next to nothing.
 */
export const EDGE = "outline outline-1 -outline-offset-1 outline-[rgb(255_255_255/0.017)]";
