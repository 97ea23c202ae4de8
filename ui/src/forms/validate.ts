// The check of the function form before a run: it shows the first problem's
// message and puts the focus on the field at fault.
import toast from "react-hot-toast";
import type { FunctionDefinition } from "../app/catalogue";
import type { ParsedPaths, PreparedTask } from "../app/records";
import { translate } from "../lib/i18n";
import { find_form_problem, FORM_ID } from "./variables";

/** Focuses the element with this id inside the function form; says so on the console when there is none. */
export function focus_form_field(id: string): void {
  const form = document.getElementById(FORM_ID);
  const element = form ? Array.from(form.querySelectorAll<HTMLElement>("[id]")).find((e) => e.id === id) : undefined;
  if (element) element.focus();
  else console.error(`Element not found: #${FORM_ID} #${id}`);
}

/** The chosen function, as the last parse of the selection offered it. */
function chosen_function(): FunctionDefinition | undefined {
  const parsed = window.fileProcessor.paths.parsed as ParsedPaths | never[];
  if (Array.isArray(parsed)) return undefined;
  return parsed.file_functions?.items?.[window.fileTaskManager.prepared.file_function_name];
}

export interface ValidateOptions {
  definition?: FunctionDefinition | null;
  prepared?: PreparedTask;
  notify?: (message: string) => void;
  focus?: (id: string) => void;
}

/**
 * Checks the prepared values of the chosen function. True when it found a
 * problem (after showing its message and focusing its field): the run must not
 * start.
 */
export function validate_function_form({
  definition = chosen_function(),
  prepared = window.fileTaskManager.prepared,
  notify = (message) => toast.error(message),
  focus = focus_form_field,
}: ValidateOptions = {}): boolean {
  const problem = find_form_problem(definition, prepared);
  if (!problem) return false;
  if (problem.error !== undefined) console.error(problem.error);
  if (problem.message !== null) notify(translate(problem.message));
  if (problem.field_id !== null) focus(problem.field_id);
  return true;
}
