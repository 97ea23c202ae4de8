// The save-to field's rules: whether the output is a folder or a file, the
// output format it starts from, and the output path it proposes.
import type { ParsedPaths, PreparedTask } from "../app/records";
import { call_action, make_unused_path } from "../lib/call";
import { field_kind, init_form_args, type FunctionVariable } from "./variables";

export type OutputKind = "dir" | "file";

/** `is_dir` decides; without it a folder when the selection holds more than one file, else a file. */
export function save_to_kind(variable: Pick<FunctionVariable, "is_dir">, parsed: ParsedPaths | never[] | null | undefined): OutputKind {
  if (variable.is_dir === true) return "dir";
  if (variable.is_dir === false) return "file";
  const multiple = !!parsed && !Array.isArray(parsed) && parsed.is_multiple_files === true;
  return multiple ? "dir" : "file";
}

const OUTPUT_KEY: Record<OutputKind, "output_dir" | "output_file"> = { dir: "output_dir", file: "output_file" };

/** The output path of a kind as the field shows it; the empty text when there is none. */
export function output_of(save_to: PreparedTask["save_to"], kind: OutputKind): string {
  const value = save_to[OUTPUT_KEY[kind]];
  return typeof value === "string" ? value : "";
}

/**
 * Stores the output path of a kind. The member of the other kind goes: a form
 * that asks for a file after another function's form asked for a folder (or
 * the other way round) must not hand the worker both.
 */
export function set_output(save_to: PreparedTask["save_to"], kind: OutputKind, path: string): void {
  save_to[OUTPUT_KEY[kind]] = path;
  delete save_to[OUTPUT_KEY[kind === "dir" ? "file" : "dir"]];
}

function is_empty(value: unknown): boolean {
  return value === undefined || value === null || value === "";
}

/** At the first drawing: an empty `to_format` argument takes the variable's `to_format`. */
export function start_to_format(variable: Pick<FunctionVariable, "to_format">, args: PreparedTask["args"]): void {
  if (is_empty(args.to_format) && !is_empty(variable.to_format)) args.to_format = variable.to_format;
}

/**
 * The arguments at the first drawing of a form after its dialog opened: every
 * variable's starting value, then the output format of its save-to field. Both
 * stand in the arguments before any field is drawn, so the first drawing
 * already shows and hides the fields whose conditions read `to_format`, and a
 * field of that name shows the format as chosen.
 */
export function start_form_args(variables: FunctionVariable[], args: PreparedTask["args"]): void {
  init_form_args(variables, args);
  for (const variable of variables) {
    if (variable && typeof variable === "object" && field_kind(variable.type) === "save_to") start_to_format(variable, args);
  }
}

/** The extension of a proposed output file: the `to_format` argument, else the variable's; none when both are empty. */
export function proposal_extension(variable: Pick<FunctionVariable, "to_format">, args: PreparedTask["args"]): string | undefined {
  if (!is_empty(args.to_format)) return String(args.to_format);
  if (!is_empty(variable.to_format)) return String(variable.to_format);
  return undefined;
}

interface PathReadAnswer {
  content?: { is_file?: boolean; parent_dir?: string };
}

/**
 * Proposes an output path beside the first selected path and hands it to
 * `on_output`: for a file the first free name with the output extension, for a
 * folder the selected file's folder or the selected folder itself. A failure is
 * written to the console (for a file also to the back end's log) and proposes
 * nothing. A variable with `propose` false (a destination that can never lie
 * beside the selection, such as the folder to copy into) starts empty instead,
 * also when another form left an output behind, so that the user chooses.
 */
export function propose_output(
  kind: OutputKind,
  variable: Pick<FunctionVariable, "to_format" | "propose">,
  args: PreparedTask["args"],
  first_path: string | undefined,
  on_output: (path: string) => void,
): void {
  if (variable.propose === false) {
    on_output("");
    return;
  }
  if (!first_path) return;
  if (kind === "file") {
    make_unused_path({ path: first_path, ext: proposal_extension(variable, args), callback: on_output });
    return;
  }
  call_action<PathReadAnswer>("path.read", { path: first_path }).then(
    (answer) => {
      const info = answer?.content ?? {};
      on_output(info.is_file === true && typeof info.parent_dir === "string" ? info.parent_dir : first_path);
    },
    (e) => console.error("path.read error:", e),
  );
}
