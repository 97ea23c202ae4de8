// The records of the task runner: one TaskRecord per task, its TaskResult that
// the worker fills in, and one PathResult per handled path.
import type { FunctionDefinition } from "../app/catalogue";
import type { Root } from "react-dom/client";

export type TaskType = "file" | "tool" | string;

export interface PathResult {
  status: "ok" | "error" | "ignored" | string;
  src_path: string;
  dest_paths: string[];
  output: unknown;
  message: string;
  rel_src_path?: string;
  rel_dest_paths?: string[];
}

export interface ResultCounter {
  path_not_exist: number;
  dir: number;
  file: number;
  dir_ok: number;
  file_ok: number;
  dir_error: number;
  file_error: number;
  file_ignored: number;
}

export interface DisplayStatus {
  isError: boolean;
  isOk: boolean;
  errorMessage: string;
}

export interface TaskResult {
  status: "ok" | "error" | string;
  message: string;
  output: unknown;
  path_results?: PathResult[];
  counter?: ResultCounter;
  dry_run?: boolean;
  displayStatus?: DisplayStatus;
}

export interface TaskStatus {
  running: boolean;
  result_read_times: number;
  result_read: boolean;
}

export interface TaskProgress {
  value?: number;
  message?: string;
}

export interface WalkCounter {
  path_index: number;
  path_total: number;
}

/** What a worker's `main` gets to call. */
export interface TaskMethods {
  invoke(command: string, params?: unknown): Promise<unknown>;
  get_language(): string;
  translate(key: string, args?: unknown[]): string;
  progress(value: number, message?: string): Promise<void>;
  walk_path(
    task_id: string,
    input_paths: string[],
    depth: number | null | undefined,
    fn: (path: string | string[]) => Promise<unknown>,
  ): Promise<unknown>;
}

export interface TaskWorker {
  code: string;
  utils_code: string;
  containerId?: string;
  root?: Root;
  unmount: (task_id: string) => void;
  on_error: (task_id: string, message: string) => void;
  on_done: (task_id: string) => void;
}

export interface TaskRecord {
  task_id: string;
  task_type: TaskType;
  function_name: string;
  the_function: FunctionDefinition;
  status: TaskStatus;
  progress: TaskProgress;
  /** The time of day of the start in the chosen language at that moment. */
  start_time: string;
  /** The start in milliseconds since the epoch; the screens write it in the language chosen when they draw. */
  started_at: number;
  action: { name: string; parameters: unknown };
  result: TaskResult;
  counter: { walk: WalkCounter };
  methods: TaskMethods;
  worker?: TaskWorker;
  update_task_status?: (fields: Partial<TaskStatus>) => void;
  update_task_progress?: (fields: TaskProgress) => void;
}

export interface TaskProgressReport {
  task: TaskRecord;
  value: number;
  message?: string;
}

export interface StartTaskOptions {
  task_type: TaskType;
  the_function: FunctionDefinition;
  action_name: string;
  action_params?: unknown;
  on_task_started?: (task: TaskRecord) => void;
  on_task_progress?: (report: TaskProgressReport) => void;
  on_task_error?: (task: TaskRecord) => void;
  on_task_done?: (task: TaskRecord) => void;
}
