// Small utilities of the UI: multilingual texts, byte sizes, type tags.
import { get_lang } from "./i18n";

/** The text of a multilingual value (a text, or a record from language code to text). */
export function get_text_by_lang(value: unknown): string {
  if (!value) return "";
  if (typeof value === "string") return value;
  if (typeof value !== "object") return "";
  const record = value as Record<string, unknown>;
  const own = (key: string) => (Object.prototype.hasOwnProperty.call(record, key) ? record[key] : undefined);
  const chosen = own(get_lang()) || own("en") || Object.values(record)[0];
  return typeof chosen === "string" ? chosen : chosen === undefined || chosen === null ? "" : String(chosen);
}

const DECIMAL_UNITS = ["B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"];
const BINARY_UNITS = ["B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"];

/** `whole` tenths written as a plain number: "1.5", "1000", never "2.0". */
function tenths_text(tenths: bigint): string {
  const whole = tenths / 10n;
  const fraction = tenths % 10n;
  return fraction === 0n ? whole.toString() : `${whole}.${fraction}`;
}

/** A byte size taken apart: its value in tenths of its unit, the unit, and whether it is negative. */
export interface SizeParts {
  tenths: bigint;
  unit: string;
  negative: boolean;
}

/**
 * The value and unit of a byte size: decimal units (base 1000) unless
 * `decimal` is false (base 1024, KiB...). The value has one decimal place at
 * most, an exact half rounded up.
 */
export function human_readable_size_parts(size: unknown, decimal = true): SizeParts {
  const zero = { tenths: 0n, unit: "B", negative: false };
  if (size === undefined || size === null || size === "0" || size === "undefined") return zero;
  const n = typeof size === "number" ? size : typeof size === "string" && size.trim() !== "" ? Number(size) : NaN;
  if (!Number.isFinite(n) || n === 0) return zero;
  if (n < 0) return { ...human_readable_size_parts(-n, decimal), negative: true };
  const base = decimal ? 1000 : 1024;
  const units = decimal ? DECIMAL_UNITS : BINARY_UNITS;

  if (Number.isSafeInteger(n)) {
    // Exact integer arithmetic: the exponent is the largest e with base^e <= n,
    // and the tenths are rounded half up without floating-point error.
    const big = BigInt(n);
    const b = BigInt(base);
    let exponent = 0;
    let divisor = 1n;
    while (exponent < units.length - 1 && divisor * b <= big) {
      divisor *= b;
      exponent += 1;
    }
    const tenths = (big * 20n + divisor) / (2n * divisor);
    return { tenths, unit: units[exponent], negative: false };
  }

  let exponent = Math.floor(Math.log(n) / Math.log(base));
  exponent = Math.min(Math.max(exponent, 0), units.length - 1);
  const value = n / Math.pow(base, exponent);
  return { tenths: BigInt(Math.floor(value * 10 + 0.5)), unit: units[exponent], negative: false };
}

/**
 * A byte size as a short text with its unit: decimal units (base 1000) unless
 * `decimal` is false (base 1024, KiB...). The value has one decimal place at
 * most, an exact half rounded up.
 */
export function human_readable_size(size: unknown, decimal = true): string {
  const { tenths, unit, negative } = human_readable_size_parts(size, decimal);
  return `${negative ? "-" : ""}${tenths_text(tenths)} ${unit}`;
}

/** The class tag of a value: "[object Object]", "[object String]"... */
export function type_tag(value: unknown): string {
  return Object.prototype.toString.call(value);
}
