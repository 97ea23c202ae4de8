// How the result dialog and its tables stand out from what lies behind them.

/**
 * The theme's small shadow with its inner edge drawn as a hairline instead of
 * a 1px blur, which it all but equals. Without a GPU an inset shadow with a
 * blur is worked out anew over the whole visible box in every frame in which
 * the dialog moves, scrolls or changes; the hairline costs next to nothing.
 */
export const SMALL_SHADOW = "shadow-[0_0_5px_0_rgb(0_0_0/0.05),0_2px_10px_0_rgb(0_0_0/0.2),inset_0_0_0_1px_rgb(255_255_255/0.017)]";
