// The rules of a function's form, without any drawing: which field a variable
// gets, how typed text becomes a value, when a field is shown, the text under
// it, the check before a run and the parameters that the worker's `main` gets.
import type { LangText } from "../app/catalogue";
import type { PreparedTask } from "../app/records";
import { format_size } from "../lib/format";
import { get_text_by_lang } from "../lib/utils";

/** The name (and the type) of the variable that asks where the output goes. */
export const SAVE_TO = "@save_to";
/** The argument that holds the selection's extensions and selection markers. */
export const FROM_FORMAT = "@from_format";
/** Width of an input or select field without `style_width`: two fields per line. */
export const DEFAULT_WIDTH = "w-5/12 max-w-screen-lg min-w-fit";
/** The element id of the save-to field, and the prefix of every other field's id. */
export const SAVE_TO_INPUT_ID = "input-save-to-path";
export const ARG_ID_PREFIX = "arg-";
export const FORM_ID = "file_function-form";

export const REQUIRED_MESSAGE = "Required field is not filled in";
export const INVALID_INPUT_MESSAGE = "Invalid input, please check the format.";
export const NOT_AN_ARRAY_MESSAGE = "Invalid file_function/function variables format, must be an array.";
export const UNKNOWN_TYPE_MESSAGE = "Unknown function variable type: ";
export const BYTE_SIZE_TOKEN = "@human_readable_byte_size";

export interface VariableOption {
  value: unknown;
  label?: LangText;
}

/** One element of a file function's `variables`, as the pack writes it. */
export interface FunctionVariable {
  name: string;
  type: string;
  label?: LangText;
  default?: unknown;
  required?: boolean;
  hidden?: boolean;
  style_width?: string;
  description?: LangText;
  value_descriptions?: Record<string, LangText>;
  placeholder?: LangText;
  unit?: LangText;
  min?: number;
  max?: number;
  step?: number;
  validation?: { regex?: string } | null;
  options?: VariableOption[];
  true?: { label?: LangText };
  false?: { label?: LangText };
  filters?: { name: LangText; extensions: string[] }[];
  is_dir?: boolean | null;
  to_format?: string;
  /** save-to: false leaves the output empty for the user to choose; it is proposed otherwise. */
  propose?: boolean;
  when_matches?: unknown;
  when_not_matches?: unknown;
  [key: string]: unknown;
}

export type FieldKind = "integer" | "float" | "text" | "color" | "select" | "switch" | "file" | "save_to";

const KINDS: Record<string, FieldKind> = {
  integer: "integer",
  int: "integer",
  number: "integer",
  float: "float",
  text: "text",
  string: "text",
  color: "color",
  select: "select",
  switch: "switch",
  file: "file",
  [SAVE_TO]: "save_to",
};

/** The field a variable type gets; null for a type the form does not know. */
export function field_kind(type: unknown): FieldKind | null {
  return typeof type === "string" && Object.prototype.hasOwnProperty.call(KINDS, type) ? KINDS[type] : null;
}

/** Input fields: the kinds drawn by one text-like input. */
export function is_input_kind(kind: FieldKind | null): boolean {
  return kind === "integer" || kind === "float" || kind === "text" || kind === "color";
}

/** Whether the field has a clear button: the integer, text and colour kinds unless they show a unit, and save-to. */
export function has_clear_button(variable: Pick<FunctionVariable, "type" | "unit">): boolean {
  const kind = field_kind(variable.type);
  if (kind === "save_to") return true;
  if (kind !== "integer" && kind !== "text" && kind !== "color") return false;
  return !get_text_by_lang(variable.unit);
}

/** What the clear button stores: "transparent" for a colour, else the empty text. */
export function clear_value(kind: FieldKind | null): string {
  return kind === "color" ? "transparent" : "";
}

/** The step of a number input: the variable's own, else 1 for integers and 0.1 for floats. */
export function input_step(variable: Pick<FunctionVariable, "type" | "step">): number | undefined {
  if (typeof variable.step === "number") return variable.step;
  const kind = field_kind(variable.type);
  if (kind === "integer") return 1;
  if (kind === "float") return 0.1;
  return undefined;
}

/**
 * The value that typed text stores, or undefined when the text leaves the
 * stored value as it is: an empty text, and a text in which a number field
 * finds no number at all (storing NaN would hand the worker a value that is no
 * number and that JSON cannot carry).
 */
export function read_typed_value(kind: FieldKind | null, text: string): unknown {
  if (text === "") return undefined;
  if (kind === "integer") {
    const n = Number.parseInt(text, 10);
    return Number.isNaN(n) ? undefined : n;
  }
  if (kind === "float") {
    const n = Number.parseFloat(text);
    return Number.isNaN(n) ? undefined : n;
  }
  return text;
}

/**
 * What a colour input can hold: its own colour text, or black for anything
 * else ("transparent" after the clear button). The picker sanitises any other
 * text to black by itself and reports that as a change, which would overwrite
 * the stored value; the text under the field names the stored value.
 */
export function colour_input_text(text: string): string {
  return /^#[0-9a-fA-F]{6}$/.test(text) ? text : "#000000";
}

/**
 * What opening the colour picker stores, or null when it stores nothing. The
 * picker opens on the colour its input holds, which is black while the stored
 * value is no colour of the picker's ("transparent" after the clear button);
 * picking that same colour reports no change, so the colour the picker opens
 * on is stored as it opens, and what the field shows is what is stored.
 */
export function colour_on_open(stored: unknown): string | null {
  const text = typeof stored === "string" ? stored : "";
  const opened = colour_input_text(text);
  return opened === text ? null : opened;
}

/** The width classes of an input or select field. */
export function field_classes(variable: Pick<FunctionVariable, "style_width" | "hidden">, use_style_width = true): string {
  const width = (use_style_width && typeof variable.style_width === "string" && variable.style_width) || DEFAULT_WIDTH;
  return variable.hidden === true ? `${width} hidden` : width;
}

/** The element id of a variable's field. */
export function field_id(variable: Pick<FunctionVariable, "name" | "type">): string {
  return variable.name === SAVE_TO || variable.type === SAVE_TO ? SAVE_TO_INPUT_ID : `${ARG_ID_PREFIX}${variable.name}`;
}

/**
 * Whether a pattern (an ECMAScript regular expression without flags, searched
 * anywhere unless it anchors itself) finds a match in the text. An invalid
 * pattern throws.
 */
export function pattern_matches(pattern: string, text: string): boolean {
  return new RegExp(pattern).test(text);
}

/** The pattern of a variable, or null when it has none. */
export function pattern_of(variable: Pick<FunctionVariable, "validation">): string | null {
  const regex = variable.validation && typeof variable.validation === "object" ? variable.validation.regex : undefined;
  return typeof regex === "string" ? regex : null;
}

/**
 * The error under an input field while typing: the invalid-input message when
 * the typed text does not match the variable's pattern; none when it matches,
 * when there is no pattern, or when the pattern itself is invalid.
 */
export function typing_error(variable: Pick<FunctionVariable, "validation">, text: string): string | null {
  const pattern = pattern_of(variable);
  if (pattern === null) return null;
  try {
    return pattern_matches(pattern, text) ? null : INVALID_INPUT_MESSAGE;
  } catch {
    return null;
  }
}

function own<T>(record: unknown, key: string): T | undefined {
  if (!record || typeof record !== "object") return undefined;
  return Object.prototype.hasOwnProperty.call(record, key) ? (record as Record<string, T>)[key] : undefined;
}

/** The text under a field for a value: its value description, else the description; never empty. */
export function describe_variable_value(value: unknown, variable: Pick<FunctionVariable, "value_descriptions" | "description">): string {
  let text = get_text_by_lang(own<LangText>(variable.value_descriptions, String(value)));
  if (!text) text = get_text_by_lang(variable.description);
  if (text === BYTE_SIZE_TOKEN) text = `${format_size(value)} (${format_size(value, false)})`;
  return text === "" ? " " : text;
}

// ---------------------------------------------------------------------------
// Conditions

type Conditions = Record<string, unknown[]>;

function checked_conditions(variable: FunctionVariable, member: "when_matches" | "when_not_matches"): Conditions | null {
  const value = variable[member];
  if (value === undefined) return null;
  const valid =
    value !== null &&
    typeof value === "object" &&
    !Array.isArray(value) &&
    Object.keys(value).length > 0 &&
    Object.values(value).every((list) => Array.isArray(list));
  if (!valid) throw new Error(`Invalid ${variable.name}.${member} structure`);
  return value as Conditions;
}

/** A value that a `when_matches` can match: absent, null, "", 0 and false never do. */
function is_set(value: unknown): boolean {
  return !(value === undefined || value === null || value === "" || value === 0 || value === false || Number.isNaN(value));
}

/** Values are equal only when kind and value are the same: 1 is not "1". */
function holds(list: unknown[], value: unknown): boolean {
  return list.some((item) => item === value);
}

/**
 * True when the variable's conditions hold for the arguments. Throws an error
 * naming the variable when a condition is not an object of lists.
 */
export function check_variable_conditions(variable: FunctionVariable, args: Record<string, unknown>): boolean {
  const matches = checked_conditions(variable, "when_matches");
  const not_matches = checked_conditions(variable, "when_not_matches");
  if (matches) {
    for (const [key, list] of Object.entries(matches)) {
      const value = own<unknown>(args, key);
      if (!is_set(value)) return false;
      const hit = Array.isArray(value) ? value.some((v) => holds(list, v)) : holds(list, value);
      if (!hit) return false;
    }
  }
  if (not_matches) {
    for (const [key, list] of Object.entries(not_matches)) {
      const value = own<unknown>(args, key);
      if (holds(list, value)) return false;
      if (Array.isArray(value) && value.some((v) => holds(list, v))) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// The variables of a function

export type VariablesState = { list: FunctionVariable[]; invalid: boolean };

/** The variables of a definition: none when absent (or null, or false); `invalid` when present but no list. */
export function variables_of(definition: { variables?: unknown } | null | undefined): VariablesState {
  const variables = definition?.variables;
  if (variables === undefined || variables === null || variables === false) return { list: [], invalid: false };
  if (!Array.isArray(variables)) return { list: [], invalid: true };
  return { list: variables as FunctionVariable[], invalid: false };
}

/**
 * Gives every variable its starting value: what `args` already holds under its
 * name, else its `default`, which is written into `args`.
 */
export function init_form_args(variables: FunctionVariable[], args: Record<string, unknown>): void {
  for (const variable of variables) {
    if (!variable || typeof variable.name !== "string") continue;
    const value = args[variable.name];
    if (value === undefined || value === null) args[variable.name] = variable.default;
  }
}

// ---------------------------------------------------------------------------
// The check before a run

export interface FormProblem {
  /** The id of the field to focus, or null when no variable is at fault (variables that are no list). */
  field_id: string | null;
  /** The message to show, or null when the problem only goes to the console. */
  message: string | null;
  /** What goes to the console (a malformed condition, an invalid pattern). */
  error?: unknown;
}

function is_filled(value: unknown): boolean {
  return typeof value === "string" ? value !== "" : value !== undefined && value !== null;
}

/** The text a pattern is tested against: a number as its decimal text, true or false as words. */
function text_form(value: unknown): string {
  return typeof value === "string" ? value : String(value);
}

/**
 * The first problem of the prepared values against the variables, in the
 * variables' order, or null when the run may start. An optional field that
 * holds no value is not tested against its pattern.
 */
export function find_form_problem(definition: { variables?: unknown } | null | undefined, prepared: PreparedTask): FormProblem | null {
  const raw = definition?.variables;
  if (raw === undefined || raw === null || raw === false) return null;
  if (!Array.isArray(raw)) return { field_id: null, message: null, error: new Error("Vane variables is not an array") };
  const args = prepared.args;
  for (const variable of raw as FunctionVariable[]) {
    if (!variable || typeof variable !== "object") continue;
    const id = field_id(variable);
    let shown: boolean;
    try {
      shown = check_variable_conditions(variable, args);
    } catch (error) {
      return { field_id: id, message: null, error };
    }
    if (!shown) continue;
    const value = args[variable.name];
    if (variable.required === true) {
      if (variable.name === SAVE_TO) {
        const save_to = prepared.save_to ?? {};
        if (!is_filled(save_to.output_dir) && !is_filled(save_to.output_file)) return { field_id: id, message: REQUIRED_MESSAGE };
      } else if (value === "" || value === undefined) {
        return { field_id: id, message: REQUIRED_MESSAGE };
      }
    }
    const pattern = pattern_of(variable);
    if (pattern !== null && is_filled(value)) {
      try {
        if (!pattern_matches(pattern, text_form(value))) return { field_id: id, message: INVALID_INPUT_MESSAGE };
      } catch (error) {
        return { field_id: id, message: null, error };
      }
    }
  }
  return null;
}

// ---------------------------------------------------------------------------
// The parameters of `main`

/**
 * The parameters the worker's `main` receives: the selected paths in the order
 * of addition, then the output of the save-to field, then every argument; a
 * later member replaces an earlier one of the same name.
 */
export function build_action_params(selected: readonly string[], prepared: PreparedTask): Record<string, unknown> {
  return { input_paths: [...selected], ...prepared.save_to, ...prepared.args };
}

/**
 * The open dialog's filters of a file field, their names in the current
 * language. A copy: the variable record keeps every language, so a later
 * change of language still finds them.
 */
export function dialog_filters(variable: Pick<FunctionVariable, "filters">): { name: string; extensions: string[] }[] | undefined {
  if (!Array.isArray(variable.filters)) return undefined;
  return variable.filters
    .filter((filter) => filter && typeof filter === "object")
    .map((filter) => ({ name: get_text_by_lang(filter.name), extensions: Array.isArray(filter.extensions) ? filter.extensions.map(String) : [] }));
}

// ---------------------------------------------------------------------------
// Select fields

/** Text without accents, in lower case: "Été" gives "ete". */
export function fold_text(text: string): string {
  return text.normalize("NFD").replace(/\p{Mn}/gu, "").toLowerCase();
}

/** The combo box's filter: the entry's text contains the typed text, ignoring case and accents. */
export function option_filter(text: string, typed: string): boolean {
  return fold_text(text).includes(fold_text(typed));
}

/** The entries of a select field: key (the value as text) and label; none without `options`. */
export function select_entries(variable: Pick<FunctionVariable, "options">): { key: string; label: string }[] {
  if (!Array.isArray(variable.options)) return [];
  return variable.options
    .filter((option) => option && typeof option === "object")
    .map((option) => {
      const key = String(option.value);
      return { key, label: get_text_by_lang(option.label) || key };
    });
}
