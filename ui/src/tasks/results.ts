// What the Tasks screen reads off a task record (the counters of its path
// results, how each status cell is drawn, which paths a row shows, which tabs
// the result dialog has, the rows of the count view) and what it writes on it
// (the update methods of a row, the read marks).
import { format_count, format_size, format_size_with_bytes } from "../lib/format";
import { get_lang } from "../lib/i18n";
import type { PathResult, TaskProgress, TaskRecord, TaskResult, TaskStatus } from "../runner/types";

/** The file function whose output is a `file.count_files` answer. */
export const COUNT_FILES_FUNCTION = "file.count.files";

export interface PathResultCounts {
  all: number;
  ok: number;
  error: number;
  ignored: number;
}

/** Path results counted: all of them, and those whose status is exactly "ok", "error" or "ignored". */
export function count_path_results(path_results: PathResult[] | null | undefined): PathResultCounts {
  const counts = { all: 0, ok: 0, error: 0, ignored: 0 };
  for (const result of path_results ?? []) {
    counts.all += 1;
    if (result?.status === "ok") counts.ok += 1;
    else if (result?.status === "error") counts.error += 1;
    else if (result?.status === "ignored") counts.ignored += 1;
  }
  return counts;
}

/** How a status cell is drawn: the ok icon, the dry-run tick, the ignored icon, the failed icon, or nothing. */
export type StatusCell = "ok" | "tick" | "ignored" | "failed" | "none";

function status_text(status: unknown): string {
  return typeof status === "string" ? status.toLowerCase() : "";
}

/**
 * The status cell of a path result: its status in lower case; a result without
 * a status text shows nothing.
 */
export function status_cell(status: unknown, dry_run: boolean | undefined): StatusCell {
  const lower = status_text(status);
  if (lower === "") return "none";
  if (lower === "ok") return dry_run === true ? "tick" : "ok";
  if (lower === "ignored") return "ignored";
  return "failed";
}

/** A details row drawn in the error colour. */
export function is_error_row(status: unknown): boolean {
  return status_text(status) === "error";
}

/** The source path shown: the "~" form when known, else the full path. */
export function source_path(result: PathResult): string {
  if (typeof result.rel_src_path === "string" && result.rel_src_path) return result.rel_src_path;
  return typeof result.src_path === "string" ? result.src_path : "";
}

/** The written paths shown: their "~" forms when known, else the full paths. */
export function target_paths(result: PathResult): string[] {
  const paths = Array.isArray(result.rel_dest_paths) ? result.rel_dest_paths : Array.isArray(result.dest_paths) ? result.dest_paths : [];
  return paths.filter((p): p is string => typeof p === "string" && p !== "");
}

/** The first written path of a task as its row shows it: only once its "~" form is known. */
export function first_written_path(result: TaskResult | null | undefined): string {
  const first = result?.path_results?.[0];
  const rel = first?.rel_dest_paths;
  return Array.isArray(rel) && typeof rel[0] === "string" ? rel[0] : "";
}

/** True while the first path result has written paths whose "~" forms have not arrived. */
export function awaiting_first_written_path(result: TaskResult | null | undefined): boolean {
  const first = result?.path_results?.[0];
  return !!first && Array.isArray(first.dest_paths) && first.dest_paths.length > 0 && !Array.isArray(first.rel_dest_paths);
}

/** An output worth a tab: a value with at least one key. */
export function has_output(output: unknown): boolean {
  return output !== null && typeof output === "object" && Object.keys(output as object).length > 0;
}

export type ResultTab = "outputs" | "details";

/** The tabs of the result dialog, in order; the first is selected. */
export function result_tabs(result: TaskResult | null | undefined): ResultTab[] {
  const tabs: ResultTab[] = [];
  if (has_output(result?.output)) tabs.push("outputs");
  if ((result?.path_results?.length ?? 0) > 0) tabs.push("details");
  return tabs;
}

/** A tab that the user chose in the result dialog, and the task it was chosen on. */
export interface ChosenTab {
  task_id: string;
  tab: ResultTab;
}

/**
 * The tab the result dialog shows for a task: the one the user chose on this
 * same task while the task still has it, else the task's first. A dialog that
 * turns to another task opens that task on its own first tab.
 */
export function shown_tab(tabs: readonly ResultTab[], chosen: ChosenTab | null, task_id: string): ResultTab | undefined {
  if (chosen && chosen.task_id === task_id && tabs.includes(chosen.tab)) return chosen.tab;
  return tabs[0];
}

/**
 * Whether the written paths of a result are there to be revealed: a preview
 * (`dry_run`) only names the paths it would write.
 */
export function reveals_written_paths(result: Pick<TaskResult, "dry_run"> | null | undefined): boolean {
  return result?.dry_run !== true;
}

/** A message of more than one line goes into a text area. */
export function is_multiline(message: unknown): boolean {
  return typeof message === "string" && /\r\n|\r|\n/.test(message.replace(/(\r\n|\r|\n)+$/, ""));
}

/** The first showing of an ok result gets the large check icon. */
export function shows_done_icon(task: Pick<TaskRecord, "status" | "result">): boolean {
  return task.result?.displayStatus?.isOk === true && task.status?.result_read_times === 1;
}

/**
 * Installs `update_task_status` and `update_task_progress` on a task: each
 * replaces the record's field by the old fields overlaid by the given ones and
 * then tells `onChange`. A method of a row that is gone still updates the record.
 */
export function install_update_methods(
  task: TaskRecord,
  onChange: (status: TaskStatus, progress: TaskProgress) => void,
): void {
  task.update_task_status = (fields) => {
    task.status = { ...task.status, ...fields };
    onChange(task.status, task.progress);
  };
  task.update_task_progress = (fields) => {
    task.progress = { ...task.progress, ...fields };
    onChange(task.status, task.progress);
  };
}

/** Marks a task's result as shown once more. */
export function mark_result_shown(task: TaskRecord): void {
  const fields = { result_read: true, result_read_times: (task.status?.result_read_times ?? 0) + 1 };
  if (typeof task.update_task_status === "function") task.update_task_status(fields);
  else task.status = { ...task.status, ...fields };
}

// ---------------------------------------------------------------------------
// The count view: the content of a `file.count_files` answer

export interface FilesCounter {
  dir_quantity?: number;
  file_quantity?: number;
  file_size_sum?: number;
  file_type_quantity?: number;
  file_quantity_of_types?: Record<string, number>;
  file_size_of_types?: Record<string, number>;
}

export type FileCounts = Record<string, FilesCounter>;

/** A size with its decimal unit and the exact number in the language `lang`: "1.5 KB (1536 bytes)". */
export function size_with_bytes(bytes: unknown, lang: string = get_lang()): string {
  const exact = typeof bytes === "number" && Number.isFinite(bytes) ? bytes : 0;
  return format_size_with_bytes(exact, lang);
}

function number_of(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

export interface TotalRow {
  key: string;
  label: string;
  value: string;
}

/** The four rows of the totals table, from the "total" entry, in the language `lang`; `label` is a translation key. */
export function total_rows(counts: FileCounts | null | undefined, lang: string = get_lang()): TotalRow[] {
  const total = counts?.total ?? {};
  const count = (value: unknown) => format_count(number_of(value), lang);
  return [
    { key: "dir_quantity", label: "app.vanes.file.count_files.dir_quantity", value: count(total.dir_quantity) },
    { key: "file_quantity", label: "app.vanes.file.count_files.file_quantity", value: count(total.file_quantity) },
    {
      key: "file_type_quantity",
      label: "app.vanes.file.count_files.file_type_quantity",
      value: count(total.file_type_quantity),
    },
    { key: "total_size", label: "app.vanes.file.count_files.total_size", value: size_with_bytes(number_of(total.file_size_sum), lang) },
  ];
}

export interface PathCountRow {
  key: string;
  path: string;
  dir_quantity: number;
  file_quantity: number;
  size: string;
}

/** One row per counted path (every key but "total"), in the object's key order; sizes in the language `lang`. */
export function path_rows(counts: FileCounts | null | undefined, lang: string = get_lang()): PathCountRow[] {
  return Object.entries(counts ?? {})
    .filter(([key]) => key !== "total")
    .map(([path, counter]) => ({
      key: path,
      path,
      dir_quantity: number_of(counter?.dir_quantity),
      file_quantity: number_of(counter?.file_quantity),
      size: format_size(number_of(counter?.file_size_sum), true, lang),
    }));
}

export interface TypeCountRow {
  key: string;
  ext: string;
  file_quantity: number;
  size: string;
}

/** One row per extension of the total's sizes, in its key order (a file without an extension counts under ""); sizes in the language `lang`. */
export function type_rows(counts: FileCounts | null | undefined, lang: string = get_lang()): TypeCountRow[] {
  const total = counts?.total ?? {};
  const quantities = total.file_quantity_of_types ?? {};
  return Object.entries(total.file_size_of_types ?? {}).map(([ext, bytes]) => ({
    // Row keys must not be empty: the extension "" gets a key of its own.
    key: `ext:${ext}`,
    ext,
    file_quantity: number_of(quantities[ext]),
    size: format_size(number_of(bytes), true, lang),
  }));
}
