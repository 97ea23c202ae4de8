// Names that are not UTF-8. The back end hands over each byte of a name that is
// no part of valid UTF-8 as a lone low surrogate, U+DC80 to U+DCFF (0xDC00 plus
// the byte), and takes such a surrogate back as that byte: the string leads to
// the same file, so it is what every call gets. On screen such a byte is
// written as \xHH instead, which names the file where a bare U+FFFD would not.

const BYTE_OR_PAIR = /[\uD800-\uDBFF][\uDC00-\uDFFF]|[\uDC80-\uDCFF]/g;
const LONE_BYTE = /[\uDC80-\uDCFF]/;

/** `text` as shown to the user: each byte carried for a name that is not UTF-8 written as \xHH. */
export function display_name(text: string): string {
  if (typeof text !== "string" || !LONE_BYTE.test(text)) return text;
  return text.replace(BYTE_OR_PAIR, (unit) =>
    unit.length === 2 ? unit : `\\x${(unit.charCodeAt(0) - 0xdc00).toString(16).toUpperCase().padStart(2, "0")}`,
  );
}
