// "/settings#section-contact": the element the location's hash names is
// scrolled into view and highlighted for a moment.

export const HIGHLIGHT_CLASS = "bg-sky-600";
export const HIGHLIGHT_MS = 1000;

/** The element id a location hash names, or null for an empty or unreadable hash. */
export function element_id_of_hash(hash: string | null | undefined): string | null {
  if (!hash || !hash.startsWith("#") || hash.length < 2) return null;
  try {
    return decodeURIComponent(hash.slice(1)) || null;
  } catch {
    return null;
  }
}

/**
 * Scrolls to the element named by `hash` and highlights it for HIGHLIGHT_MS.
 * Answers a function that ends the highlight early (for an unmount); a hash
 * naming no element does nothing.
 */
export function highlight_hash_target(hash: string, doc: Document = document): () => void {
  const id = element_id_of_hash(hash);
  const element = id ? doc.getElementById(id) : null;
  if (!element) return () => undefined;
  element.scrollIntoView({ behavior: "smooth" });
  element.classList.add(HIGHLIGHT_CLASS);
  const timer = setTimeout(() => element.classList.remove(HIGHLIGHT_CLASS), HIGHLIGHT_MS);
  return () => {
    clearTimeout(timer);
    element.classList.remove(HIGHLIGHT_CLASS);
  };
}
