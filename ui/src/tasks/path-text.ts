// How a long path is shown where space is short: wrapped only after a "/" (a
// name is never cut in two unless it alone is wider than the line), or, on a
// single line, shortened in the middle so that its start and its file name
// stay readable while the whole path is offered on hover.

/** The middle of a shortened path or name. */
export const ELLIPSIS = "…";

/** The pieces of a path between which a line may break: each piece but the last ends with its "/". */
export function path_pieces(path: string): string[] {
  const pieces: string[] = [];
  let start = 0;
  for (let i = 0; i < path.length; i++) {
    if (path[i] === "/" && i + 1 < path.length && path[i + 1] !== "/") {
      pieces.push(path.slice(start, i + 1));
      start = i + 1;
    }
  }
  if (start < path.length) pieces.push(path.slice(start));
  return pieces;
}

/** Characters as a reader counts them (a pair of UTF-16 units is one). */
const chars = (text: string): string[] => Array.from(text);

/** A name cut in its middle to at most `room` characters, its extension kept. */
export function shorten_name(name: string, room: number): string {
  const letters = chars(name);
  if (letters.length <= room) return name;
  const dot = name.lastIndexOf(".");
  const ext = dot > 0 && name.length - dot <= 8 ? chars(name.slice(dot)) : [];
  const stem = letters.slice(0, letters.length - ext.length);
  const keep = Math.max(2, room - 1 - ext.length);
  const head = Math.ceil(keep / 2);
  const tail = keep - head;
  return [...stem.slice(0, head), ELLIPSIS, ...stem.slice(stem.length - tail), ...ext].join("");
}

/**
 * A path of at most `max` characters: whole folders are left out of its
 * middle, those nearest to the name kept first, then those after its start;
 * its first part ("~", or the empty root) and its name always stay. When even
 * "<first>/…/<name>" is too long, the name itself is cut in its middle.
 */
export function shorten_path_middle(path: string, max: number): string {
  if (chars(path).length <= max) return path;
  const trailing = path.endsWith("/") && path.length > 1;
  const parts = (trailing ? path.slice(0, -1) : path).split("/");
  const name = parts[parts.length - 1];
  if (parts.length <= 2) {
    const prefix = parts.length === 2 ? `${parts[0]}/` : "";
    return prefix + shorten_name(name, Math.max(4, max - chars(prefix).length));
  }
  const first = parts[0];
  const middle = parts.slice(1, -1);
  const joined = (head: string[], tail: string[]) => [first, ...head, ELLIPSIS, ...tail, name].join("/");
  if (chars(joined([], [])).length > max) {
    const prefix = `${first}/${ELLIPSIS}/`;
    return prefix + shorten_name(name, Math.max(4, max - chars(prefix).length));
  }
  const head: string[] = [];
  const tail: string[] = [];
  let from = 0;
  let to = middle.length - 1;
  // The folders nearest to the name say most about where the file is.
  while (to >= from && chars(joined(head, [middle[to], ...tail])).length <= max) tail.unshift(middle[to--]);
  while (from <= to && chars(joined([...head, middle[from]], tail)).length <= max) head.push(middle[from++]);
  return joined(head, tail);
}
