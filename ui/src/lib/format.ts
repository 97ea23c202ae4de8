// Times, dates, sizes and counts as the chosen language writes them.
//
// Every number the screens show goes through these helpers with the language
// of the UI (`get_lang`), never the WebView's own locale, which is the
// environment's and not the user's choice. The digits come from Intl for the
// language's locale tag; the words around them ("bytes", "字节") come from the translation pack as sentence keys, so a pack without them
// still reads as English (and before any pack has loaded, English is shown).
import { get_lang, translate } from "./i18n";
import { human_readable_size_parts } from "./utils";

interface LanguageForms {
  /** The locale tag Intl formats with. */
  tag: string;
  /** Whether digits are grouped in thousands (215,716). */
  grouping: boolean;
  /** Whether dates keep the numeric form the back end writes (2024-10-11 13:46:16 +08:00). */
  backend_dates: boolean;
}

// English keeps the plain digits and the numeric dates its window has always
// shown. A language without an entry here writes as Intl does for its code.
const LANGUAGE_FORMS: Record<string, LanguageForms> = {
  en: { tag: "en-US", grouping: false, backend_dates: true },
  zh: { tag: "zh-CN", grouping: true, backend_dates: false },
};

const FALLBACK: LanguageForms = LANGUAGE_FORMS.en;

function forms_of(lang: string): LanguageForms {
  const known = Object.prototype.hasOwnProperty.call(LANGUAGE_FORMS, lang) ? LANGUAGE_FORMS[lang] : undefined;
  if (known) return known;
  try {
    // A code Intl does not take (the "c" of an unset locale) falls back to English.
    const [tag] = Intl.getCanonicalLocales(lang);
    return tag ? { tag, grouping: true, backend_dates: false } : FALLBACK;
  } catch {
    return FALLBACK;
  }
}

/** The locale tag of a language code: "zh-CN" for zh, "en-US" for en. */
export function locale_tag(lang: string = get_lang()): string {
  return forms_of(lang).tag;
}

/** The time of day: "1:46:16 PM" in English, "13:46:16" in Chinese. */
export function format_time(when: Date | number, lang: string = get_lang()): string {
  const date = when instanceof Date ? when : new Date(when);
  if (Number.isNaN(date.getTime())) return "";
  return new Intl.DateTimeFormat(locale_tag(lang), { timeStyle: "medium" }).format(date);
}

const BACKEND_DATE = /^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d) ([+-])(\d\d):(\d\d)$/;

/**
 * A date and time the back end wrote in local time with its offset
 * ("2024-10-11 13:46:16 +08:00"): as written in English, "2024年10月11日
 * 13:46:16" in Chinese. A text of another form is shown as it is.
 */
export function format_date_time(text: string, lang: string = get_lang()): string {
  const forms = forms_of(lang);
  const m = BACKEND_DATE.exec(text);
  if (forms.backend_dates || !m) return text;
  const [, y, mo, d, h, mi, s, sign, oh, om] = m;
  const offset_minutes = (sign === "-" ? -1 : 1) * (Number(oh) * 60 + Number(om));
  const instant = Date.UTC(Number(y), Number(mo) - 1, Number(d), Number(h), Number(mi), Number(s)) - offset_minutes * 60_000;
  const date = new Date(instant);
  if (Number.isNaN(date.getTime())) return text;
  // The back end wrote the time of this machine's zone, which is the page's
  // too: shown in the page's zone it keeps its wall-clock time.
  return new Intl.DateTimeFormat(forms.tag, { dateStyle: "long", timeStyle: "medium" }).format(date);
}

/** A whole number: "215716" in English, "215,716" in Chinese. */
export function format_count(value: unknown, lang: string = get_lang()): string {
  const n = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : NaN;
  if (!Number.isFinite(n)) return String(value ?? "");
  const forms = forms_of(lang);
  return new Intl.NumberFormat(forms.tag, { useGrouping: forms.grouping, maximumFractionDigits: 0 }).format(n);
}

/**
 * A byte size with its unit, as `human_readable_size` chooses it (decimal
 * units unless `decimal` is false), its digits in the language's form: "999 B"
 * and "1.5 KB" in English, "999 字节" and "1.5 KB" in Chinese.
 */
export function format_size(size: unknown, decimal = true, lang: string = get_lang()): string {
  const { tenths, unit, negative } = human_readable_size_parts(size, decimal);
  const forms = forms_of(lang);
  const digits = new Intl.NumberFormat(forms.tag, { useGrouping: forms.grouping, maximumFractionDigits: 1 }).format(Number(tenths) / 10);
  const number = negative ? `-${digits}` : digits;
  if (unit !== "B") return `${number} ${unit}`;
  return translate("{0} B", [number], false) || `${number} B`;
}

/**
 * The count view's size with the exact number: "1.5 KB (1536 bytes)" and "1 B
 * (1 byte)" in English, "1.5 KB (1,536 字节)" in Chinese.
 */
export function format_size_with_bytes(bytes: unknown, lang: string = get_lang()): string {
  const [size, exact] = [format_size(bytes, true, lang), format_count(bytes, lang)];
  if (Number(bytes) === 1) return translate("{0} ({1} byte)", [size, exact], false) || `${size} (${exact} byte)`;
  return translate("{0} ({1} bytes)", [size, exact], false) || `${size} (${exact} bytes)`;
}
