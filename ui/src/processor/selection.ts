// The selection of paths to work on (window.fileProcessor) and its parse by the
// back end into path items and the file functions that fit them.
import type { FunctionMatchesAnswer, ParsedPaths, PathAction, PathItem } from "../app/records";
import { call_action } from "../lib/call";
import { dialog } from "../lib/shell";

export interface SelectionStateProps {
  setParsedPaths: (paths: PathItem[]) => void;
  setSupportedFileFunctions: (answer: FunctionMatchesAnswer) => void;
  setSelectedTaskId: (id: string | null) => void;
  setSelectedFileFunctionName: (name: string) => void;
}

/** Chooses a file function (the empty text: none). */
export function choose_file_function({ value, stateProps }: { value: string; stateProps: SelectionStateProps }): void {
  const name = value || "";
  window.fileTaskManager.prepared.file_function_name = name;
  stateProps.setSelectedFileFunctionName(name);
}

// Parses that overlap: only the answer for the latest selection is kept.
let parse_generation = 0;

/** Asks the back end for the path items of the selection and the functions that fit it. */
export async function parse_paths_for_task({ stateProps }: { stateProps: SelectionStateProps }): Promise<void> {
  const selected = window.fileProcessor.paths.selected;
  if (selected.length === 0) return;
  const generation = ++parse_generation;
  try {
    const answer = await call_action<{ content: ParsedPaths }>("path.parse_for_task", { input_paths: selected });
    if (generation !== parse_generation) return;
    window.fileProcessor.paths.parsed = answer.content;
    stateProps.setParsedPaths(answer.content.paths);
    stateProps.setSupportedFileFunctions(answer.content.file_functions);
  } catch (e) {
    console.error("path.parse_for_task error:", e);
  }
}

/** Changes the selection and parses it again. */
export async function update_selected_paths({
  action = "append",
  paths = [],
  stateProps,
}: {
  action?: PathAction;
  paths?: Iterable<string>;
  stateProps: SelectionStateProps;
}): Promise<void> {
  const given = Array.from(paths ?? []);
  window.fileTaskManager.init_prepared();
  stateProps.setSelectedTaskId(null);

  const record = window.fileProcessor.paths;
  let next: string[];
  if (action === "clear") next = [];
  else if (action === "replace") next = given;
  else if (action === "remove") next = record.selected.filter((p) => !given.includes(p));
  else next = [...record.selected, ...given];
  record.selected = [...new Set(next)];

  choose_file_function({ value: "", stateProps });
  record.parsed = [];
  stateProps.setSupportedFileFunctions({});

  if (record.selected.length > 0) {
    try {
      await parse_paths_for_task({ stateProps });
    } catch (e) {
      console.error("parse_paths_for_task error:", e);
    }
    const parsed = record.parsed as ParsedPaths | never[];
    if (!Array.isArray(parsed)) window.fileTaskManager.prepared.args["@from_format"] = (parsed as ParsedPaths).file_exts;
  } else {
    parse_generation++;
    stateProps.setParsedPaths([]);
  }
}

/** A path that a dialog answered: the record's `path`, or the text itself. */
function answered_path(value: unknown): string {
  if (value && typeof value === "object" && "path" in value) return String((value as { path: unknown }).path);
  return String(value);
}

/**
 * The selection after a dialog answer: the present paths in their order, then
 * the chosen ones in the dialog's order, each once; null when the dialog was
 * cancelled.
 */
export function merge_dialog_answer(selected: readonly string[], answer: unknown): Set<string> | null {
  if (answer === null || answer === undefined) return null;
  const merged = new Set(selected);
  for (const value of Array.isArray(answer) ? answer : [answer]) merged.add(answered_path(value));
  return merged;
}

/**
 * Shows the open dialog (several files, or several folders) and appends what
 * the user chose to the selection. `isAppend` has no further effect: a set that
 * started empty would give the same selection.
 */
export async function open_file_dialog({ isDirectory = false }: { event?: unknown; isDirectory?: boolean; isAppend?: boolean }): Promise<void> {
  let answer: unknown;
  try {
    answer = await dialog.open({ multiple: true, directory: isDirectory });
  } catch (e) {
    console.error("dialog.open error:", e);
    return;
  }
  const merged = merge_dialog_answer(window.fileProcessor.paths.selected, answer);
  if (merged) await window.fileProcessor.pathMethods.append?.(merged);
}
