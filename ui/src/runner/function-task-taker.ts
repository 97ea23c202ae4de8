// The task runner: runs one action of a file function or a tool as a task. It
// reads the worker script and the pack's utility script through the back end,
// starts them in a hidden frame of their own, calls the worker's `main` with the
// action and the task, and ends the task when `main` settles.
import { call_action, call_file_command } from "../lib/call";
import { format_time } from "../lib/format";
import { get_lang, translate } from "../lib/i18n";
import type {
  DisplayStatus,
  PathResult,
  StartTaskOptions,
  TaskMethods,
  TaskRecord,
  TaskResult,
  TaskType,
} from "./types";

export const WORKER_CONTAINER_ID = "function-worker-container";
export const HANDLER_NOT_FOUND = "Handler function not found in worker code after max attempts";
export const NO_WORKER_CODE = "No worker code loaded";
export const NOT_A_PROMISE = "main did not return a promise";
export const FRAME_REMOVED = "The task's worker frame was removed before the task ended";
export const NO_WORKER_CONTAINER = "The worker container is not on the page";
export const WALK_PATH_TOOL_TASK = "walk_path is only available to file tasks";

/** Looks for the worker's `main`: at once, then after each wait, this many times in all. */
export const MAIN_LOOKS = 21;
export const MAIN_LOOK_WAIT_MS = 50;

const TOOL_RESULT_TEMPLATE: TaskResult = { status: "ok", message: "", output: null };
const FILE_RESULT_TEMPLATE: TaskResult = {
  status: "ok",
  message: "",
  output: null,
  path_results: [],
  counter: {
    path_not_exist: 0,
    dir: 0,
    file: 0,
    dir_ok: 0,
    file_ok: 0,
    dir_error: 0,
    file_error: 0,
    file_ignored: 0,
  },
};

/** A fresh deep copy of the result template of a task type. */
export function new_task_result(task_type: TaskType): TaskResult {
  return structuredClone(task_type === "tool" ? TOOL_RESULT_TEMPLATE : FILE_RESULT_TEMPLATE);
}

/**
 * A task id: the milliseconds since the epoch, then the hexadecimal digits of a
 * random fraction, so two tasks of the same millisecond differ.
 */
export function make_task_id(): string {
  return `${Date.now()}${Math.random().toString(16).slice(2)}`;
}

/** The table a task of this type lives in. */
export function task_table(task_type: TaskType): Record<string, TaskRecord> {
  return task_type === "tool" ? window.toolTasks : window.fileTaskManager.tasks;
}

/** The text form of a failure: a message text as it is, an error as "Name: message". */
export function reason_text(reason: unknown): string {
  if (typeof reason === "string") return reason;
  try {
    return String(reason);
  } catch {
    return Object.prototype.toString.call(reason);
  }
}

function message_of(reason: unknown): string {
  if (reason && typeof reason === "object" && "message" in reason) {
    const message = (reason as { message: unknown }).message;
    if (message !== undefined && message !== null) return String(message);
  }
  return reason_text(reason);
}

/** Whether a task's result counts as failed, and the message to show for it. */
export function derive_display_status(result: TaskResult): DisplayStatus {
  let failed = false;
  let message = "";
  const paths = Array.isArray(result.path_results) ? result.path_results : [];
  if (result.status === "error") {
    failed = true;
    message = result.message ?? "";
  } else if (paths.length === 1) {
    failed = paths[0].status === "error";
    if (failed) message = paths[0].message ?? "";
  } else if (paths.length > 1) {
    // Paths that were all skipped are no failure: nothing went wrong.
    failed = !paths.some((p) => p.status === "ok") && !paths.every((p) => p.status === "ignored");
    if (failed) {
      for (let i = paths.length - 1; i >= 0; i--) {
        if (paths[i].status !== "error") continue;
        message = paths[i].message ?? "";
        break;
      }
    }
  }
  const text = typeof message === "string" ? message : reason_text(message);
  // Looked up whole as a translation key; without a loaded translation the
  // message itself still shows.
  const errorMessage = text ? translate(text, [], false) || text : "";
  return { isError: failed, isOk: !failed, errorMessage };
}

/** Paths sent in one `path.relative.with_home_dir` call: a large result asks in parts. */
export const RELATIVE_PATHS_PER_CALL = 2000;

type RelativeListener = () => void;
const relative_listeners = new WeakMap<TaskResult, Set<RelativeListener>>();
const relative_parts = new WeakMap<TaskResult, number>();

/** How many parts of "~" forms of a result's paths have arrived: a view compares it with what it drew. */
export function relative_paths_arrived(result: TaskResult): number {
  return relative_parts.get(result) ?? 0;
}

/**
 * Calls `listener` each time "~" forms of a result's paths have arrived, until
 * the returned function is called. The first part asked for holds the first
 * path result, so a task row learns its first written path early.
 */
export function on_relative_paths(result: TaskResult, listener: RelativeListener): () => void {
  let listeners = relative_listeners.get(result);
  if (!listeners) relative_listeners.set(result, (listeners = new Set()));
  listeners.add(listener);
  return () => listeners!.delete(listener);
}

function tell_relative_paths(result: TaskResult): void {
  relative_parts.set(result, relative_paths_arrived(result) + 1);
  for (const listener of [...(relative_listeners.get(result) ?? [])]) {
    try {
      listener();
    } catch (e) {
      console.error("relative paths listener failed:", e);
    }
  }
}

/** One field to fill: the source path of a path result, or its written paths. */
interface RelativeJob {
  path_result: PathResult;
  dest: boolean;
  paths: string[];
}

function ask_relative_paths(result: TaskResult, jobs: RelativeJob[]): Promise<void> {
  const input_paths = jobs.flatMap((job) => job.paths);
  return call_action<{ content: string[] }>("path.relative.with_home_dir", { input_paths }).then(
    (answer) => {
      const content = answer?.content;
      if (!Array.isArray(content) || content.length !== input_paths.length) {
        throw new Error(`expected ${input_paths.length} paths, got ${Array.isArray(content) ? content.length : typeof content}`);
      }
      let at = 0;
      for (const job of jobs) {
        const forms = content.slice(at, at + job.paths.length);
        at += job.paths.length;
        if (job.dest) job.path_result.rel_dest_paths = forms;
        else job.path_result.rel_src_path = forms[0];
      }
      tell_relative_paths(result);
    },
    (e) => {
      if (jobs.some((job) => !job.dest)) console.error("Failed to get relative src path:", e);
      if (jobs.some((job) => job.dest)) console.error("Failed to get relative dest paths:", e);
    },
  );
}

/**
 * Adds the "~" forms of the source and destination paths as their answers
 * arrive: many paths per call, in parts of about RELATIVE_PATHS_PER_CALL, the
 * parts one after another. Each part is gathered when the one before it has
 * been answered, so the end of a task of any size asks only for the first. A
 * failed part leaves its fields absent.
 */
export function fill_relative_paths(result: TaskResult): Promise<void> {
  const path_results = result.path_results ?? [];
  let next = 0;
  const next_part = (): RelativeJob[] => {
    const jobs: RelativeJob[] = [];
    let size = 0;
    while (next < path_results.length && size < RELATIVE_PATHS_PER_CALL) {
      const path_result = path_results[next++];
      if (typeof path_result.src_path === "string" && path_result.src_path) {
        jobs.push({ path_result, dest: false, paths: [path_result.src_path] });
        size += 1;
      }
      if (Array.isArray(path_result.dest_paths) && path_result.dest_paths.length > 0) {
        jobs.push({ path_result, dest: true, paths: path_result.dest_paths });
        size += path_result.dest_paths.length;
      }
    }
    return jobs;
  };
  const ask_next = (): Promise<void> => {
    const jobs = next_part();
    return jobs.length > 0 ? ask_relative_paths(result, jobs).then(ask_next) : Promise.resolve();
  };
  return Promise.resolve().then(ask_next);
}

// ---------------------------------------------------------------------------
// Walking input paths

interface PathInfo {
  is_exists?: boolean;
  is_dir?: boolean;
  is_file?: boolean;
  sub_paths?: string[];
}

/** Back-end calls of one walk that may be under way at once. */
export const WALK_READS_AT_ONCE = 32;

/** Runs at most `n` of the given calls at once. */
function limiter(n: number) {
  let running = 0;
  const waiting: (() => void)[] = [];
  return async <T>(call: () => Promise<T>): Promise<T> => {
    if (running >= n) await new Promise<void>((resolve) => waiting.push(resolve));
    running += 1;
    try {
      return await call();
    } finally {
      running -= 1;
      waiting.shift()?.();
    }
  };
}

/** What the walk found at one path. */
type Node =
  | { path: string; kind: "file" | "missing" | "pass" }
  | { path: string; kind: "dir"; children: Node[] }
  | { path: string; kind: "failed"; error: unknown };

/**
 * Reads the tree under one input path before anything is handed to fn, so the
 * walk knows how many paths it will visit. Each path within the depth is read
 * with `path.read`, as a visit reads it, except the entries that a directory's
 * listing already shows to be regular files: `dir.list` of the directory's
 * other entries tells them apart, so a tree of many small files costs a few
 * calls per folder rather than one per file. Symbolic links and other entries
 * are read, so links count as what they point to.
 */
async function read_tree(path: string, level: number, limit: number, run: ReturnType<typeof limiter>): Promise<Node> {
  if (level > limit) return { path, kind: "pass" };
  let info: PathInfo;
  try {
    const answer = await run(() => call_file_command<{ content: PathInfo }>("path.read", { path, list_sub_paths: true }));
    info = answer?.content ?? {};
  } catch (error) {
    return { path, kind: "failed", error };
  }
  if (!info.is_exists) return { path, kind: "missing" };
  if (!info.is_dir) return { path, kind: info.is_file ? "file" : "pass" };
  let subs = Array.isArray(info.sub_paths) ? info.sub_paths : [];
  // A link to a folder is described without its entries, so that a walk never
  // leaves the folder it was given through one. A selected path is the user's
  // own choice, though: a link chosen itself is walked into, as a folder.
  if (level === 1 && !Array.isArray(info.sub_paths)) {
    try {
      const answer = await run(() => call_file_command<{ content: string[] }>("dir.list", { dir: path, is_full_path: true }));
      if (Array.isArray(answer?.content)) subs = answer.content;
    } catch (error) {
      return { path, kind: "failed", error };
    }
  }
  if (level + 1 > limit || subs.length === 0) return { path, kind: "dir", children: subs.map((sub) => ({ path: sub, kind: "pass" })) };
  // The entries that are not plain files; on failure every entry is read.
  let others: Set<string> | null = null;
  try {
    const answer = await run(() =>
      call_file_command<{ content: string[] }>("dir.list", { dir: path, is_full_path: true, ignore_file: true }),
    );
    if (Array.isArray(answer?.content)) others = new Set(answer.content);
  } catch {
    others = null;
  }
  const children = await Promise.all(
    subs.map((sub): Node | Promise<Node> =>
      others && !others.has(sub) ? { path: sub, kind: "file" } : read_tree(sub, level + 1, limit, run),
    ),
  );
  return { path, kind: "dir", children };
}

/**
 * The visits of one input's tree, depth first, as a walk that reads each path
 * when it comes to it makes them: up to and including the first failure. Also
 * answers how many entries the visited directories listed.
 */
function visits_of(root: Node): { visits: Node[]; listed: number } {
  const visits: Node[] = [];
  let listed = 0;
  const visit = (node: Node): boolean => {
    visits.push(node);
    if (node.kind === "failed") return false;
    if (node.kind !== "dir") return true;
    listed += node.children.length;
    for (const child of node.children) if (!visit(child)) return false;
    return true;
  };
  visit(root);
  return { visits, listed };
}

/** Walks the input paths of a file task and hands paths to `fn` (see TaskMethods.walk_path). */
export async function walk_path(
  task_type: TaskType,
  task_id: string,
  input_paths: string[],
  depth: number | null | undefined,
  fn: (path: any) => Promise<unknown>,
): Promise<unknown> {
  if (!task_id) throw new Error("Missing task id for walk_path");
  if (!Array.isArray(input_paths) || input_paths.length === 0) throw new Error("Missing input paths for walk_path");
  if (typeof fn !== "function") throw new Error("Missing process function for walk_path");
  if (task_type === "tool") throw new Error(WALK_PATH_TOOL_TASK);
  const unlimited = typeof depth !== "number" || Number.isNaN(depth) || depth < 0;
  const record = task_table(task_type)[task_id];
  if (!record) throw new Error(`Task not found for walk_path: ${task_id}`);
  const walk = record.counter.walk;

  if (depth === 0) return await fn(input_paths);

  if (depth === 1) {
    walk.path_total = input_paths.length;
    for (const path of input_paths) {
      walk.path_index += 1;
      await fn(path);
    }
    return undefined;
  }

  const result = record.result;
  result.path_results ??= [];
  const counter = (result.counter ??= new_task_result("file").counter!);
  const limit = unlimited ? Infinity : (depth as number);

  // Every tree is read first, so the total is known before fn runs: progress
  // taken from the counters then only grows, and reaches its end with the walk.
  walk.path_total = input_paths.length;
  const run = limiter(WALK_READS_AT_ONCE);
  const trees = await Promise.all(input_paths.map((path) => read_tree(path, 1, limit, run)));
  const planned = trees.map(visits_of);
  walk.path_total = input_paths.length + planned.reduce((sum, p) => sum + p.listed, 0);

  for (let i = 0; i < input_paths.length; i++) {
    const input = input_paths[i];
    try {
      for (const node of planned[i].visits) {
        walk.path_index += 1;
        if (node.kind === "failed") throw node.error;
        if (node.kind === "missing") {
          counter.path_not_exist += 1;
          result.path_results.push({ status: "ignored", src_path: node.path, dest_paths: [], output: null, message: "Path does not exist" });
        } else if (node.kind === "file") {
          await fn(node.path);
        }
      }
    } catch (e) {
      counter.file_error += 1;
      const failed: PathResult = { status: "error", src_path: input, dest_paths: [], output: null, message: message_of(e) };
      result.path_results.push(failed);
    }
  }
  return undefined;
}

// ---------------------------------------------------------------------------
// Ending a task

const ended = new Set<string>();

function find_task(task_id: string): TaskRecord | undefined {
  return window.fileTaskManager?.tasks[task_id] ?? window.toolTasks?.[task_id];
}

/** True once the task has ended (done or failed); its end operations have run. */
export function is_task_ended(task_id: string): boolean {
  return ended.has(task_id);
}

function end_task(record: TaskRecord, callback: ((task: TaskRecord) => void) | undefined): void {
  record.result.displayStatus = derive_display_status(record.result);
  void fill_relative_paths(record.result);
  try {
    callback?.(record);
  } catch (e) {
    console.error("task end callback failed:", e);
  } finally {
    record.worker?.unmount(record.task_id);
  }
}

// ---------------------------------------------------------------------------
// Frames that leave the page

type FrameMounter = (record: TaskRecord, holder: HTMLElement) => void;

const live_holders = new Map<string, HTMLElement>();
let removal_watch: MutationObserver | null = null;

function check_removed_frames(): void {
  for (const [task_id, holder] of [...live_holders]) {
    if (holder.isConnected) continue;
    live_holders.delete(task_id);
    find_task(task_id)?.worker?.on_error(task_id, FRAME_REMOVED);
  }
  if (live_holders.size === 0) {
    removal_watch?.disconnect();
    removal_watch = null;
  }
}

function watch_holder(task_id: string, holder: HTMLElement): void {
  live_holders.set(task_id, holder);
  if (!removal_watch && typeof MutationObserver !== "undefined") {
    removal_watch = new MutationObserver(check_removed_frames);
    removal_watch.observe(document, { childList: true, subtree: true });
  }
}

/**
 * Ends every running task whose frame sits inside `container` as failed: the
 * container is leaving the page (the error page replaces the layout).
 */
export function end_tasks_in_container(container: Element): void {
  for (const [task_id, holder] of [...live_holders]) {
    if (container.contains(holder) || !holder.isConnected) {
      live_holders.delete(task_id);
      find_task(task_id)?.worker?.on_error(task_id, FRAME_REMOVED);
    }
  }
}

// ---------------------------------------------------------------------------
// Starting a task

function make_methods(record: TaskRecord, options: StartTaskOptions): TaskMethods {
  const is_tool = options.task_type === "tool";
  return {
    invoke: (command, params) => (is_tool ? call_action(command, params) : call_file_command(command, params)),
    get_language: () => get_lang(),
    translate: (key, args) => translate(key, args ?? [], false),
    progress: async (value, message) => {
      options.on_task_progress?.({ task: record, value, message });
    },
    walk_path: (task_id, input_paths, depth, fn) => walk_path(options.task_type, task_id, input_paths, depth, fn),
  };
}

let mount_frame: FrameMounter | null = null;

/** Sets how a task's frame is rendered into its holder (the worker frame module does). */
export function set_frame_mounter(mounter: FrameMounter): void {
  mount_frame = mounter;
}

/**
 * Starts a task. Resolves once its frame has been handed to the renderer, before
 * the worker runs; rejects when a script cannot be read. The end is reported
 * through the callbacks.
 */
export async function start_task(options: StartTaskOptions): Promise<void> {
  const { task_type, the_function } = options;
  const task_id = make_task_id();
  const started_at = Date.now();
  const record: TaskRecord = {
    task_id,
    task_type,
    function_name: the_function?.name,
    the_function,
    status: { running: false, result_read_times: 0, result_read: false },
    progress: {},
    start_time: format_time(started_at),
    started_at,
    action: { name: options.action_name, parameters: options.action_params },
    result: new_task_result(task_type),
    counter: { walk: { path_index: 0, path_total: 0 } },
    methods: undefined as unknown as TaskMethods,
  };
  record.methods = make_methods(record, options);
  task_table(task_type)[task_id] = record;

  const fail_start = (message: string): never => {
    record.result.status = "error";
    record.result.message = message;
    record.result.displayStatus = derive_display_status(record.result);
    ended.add(task_id);
    throw new Error(message);
  };

  let code: unknown;
  try {
    code = (await call_action("file.read", { input_file: the_function?.worker_file, format: "text" }))?.content;
  } catch (e) {
    fail_start(`Failed to read worker code: ${reason_text(e)}`);
  }
  if (typeof code !== "string" || code === "") fail_start(NO_WORKER_CODE);
  let utils_code: unknown;
  try {
    utils_code = (await call_action("file.read", { input_file: the_function?.worker_utils_file, format: "text" }))?.content;
  } catch (e) {
    fail_start(`Failed to read worker utils code: ${reason_text(e)}`);
  }

  const unmount = (id: string) => {
    const worker = find_task(id)?.worker;
    live_holders.delete(id);
    try {
      worker?.root?.unmount();
    } catch (e) {
      console.error("unmount of the worker frame failed:", e);
    }
    if (worker?.containerId) document.getElementById(worker.containerId)?.remove();
  };
  const on_error = (id: string, message: string) => {
    if (ended.has(id)) return;
    ended.add(id);
    record.result.status = "error";
    record.result.message = message;
    end_task(record, options.on_task_error);
  };
  const on_done = (id: string) => {
    if (ended.has(id)) return;
    ended.add(id);
    end_task(record, options.on_task_done);
  };
  record.worker = { code: code as string, utils_code: typeof utils_code === "string" ? utils_code : "", unmount, on_error, on_done };

  const container = typeof document === "undefined" ? null : document.getElementById(WORKER_CONTAINER_ID);
  if (!container || !mount_frame) fail_start(NO_WORKER_CONTAINER);
  const holder = document.createElement("div");
  holder.id = `function-worker-${task_id}`;
  container!.appendChild(holder);
  record.worker.containerId = holder.id;
  watch_holder(task_id, holder);

  try {
    options.on_task_started?.(record);
  } catch (e) {
    console.error("on_task_started failed:", e);
  }
  mount_frame!(record, holder);
}

// ---------------------------------------------------------------------------
// Calling the worker

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** The published `main` of a frame's window: looked for at once, then after each wait. */
export async function find_worker_main(
  frame_window: unknown,
  looks = MAIN_LOOKS,
  wait_ms = MAIN_LOOK_WAIT_MS,
): Promise<((arg: unknown) => unknown) | null> {
  for (let look = 0; look < looks; look++) {
    if (look > 0) await sleep(wait_ms);
    let found: unknown;
    try {
      found = (frame_window as { task_function_main?: unknown } | null)?.task_function_main;
    } catch {
      found = undefined;
    }
    if (typeof found === "function") return found as (arg: unknown) => unknown;
  }
  return null;
}

/**
 * Calls the worker's `main` once its frame has loaded, and ends the task when it
 * settles. A `main` that throws, or answers no promise, fails the task at once.
 */
export async function run_worker_main(record: TaskRecord, frame_window: unknown, looks = MAIN_LOOKS, wait_ms = MAIN_LOOK_WAIT_MS): Promise<void> {
  const worker = record.worker;
  if (!worker) return;
  const id = record.task_id;
  const main = await find_worker_main(frame_window, looks, wait_ms);
  if (ended.has(id)) return;
  if (!main) {
    worker.on_error(id, HANDLER_NOT_FOUND);
    return;
  }
  const action_name = record.action.name;
  const fail = (reason: unknown) => {
    const message = `${action_name} failed: ${reason_text(reason)}`;
    console.error(message);
    worker.on_error(id, message);
  };
  const task = {
    task_id: id,
    methods: record.methods,
    counter: record.counter,
    result: record.result,
    matches: record.the_function?.matches,
  };
  let answer: unknown;
  try {
    answer = main({ action: record.action, task });
  } catch (e) {
    fail(e);
    return;
  }
  if (!answer || typeof (answer as { then?: unknown }).then !== "function") {
    fail(NOT_A_PROMISE);
    return;
  }
  try {
    await answer;
  } catch (e) {
    fail(e);
    return;
  }
  worker.on_done(id);
}
