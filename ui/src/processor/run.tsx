// Starting the chosen file function as a task over the selection.
import { startTransition } from "react";
import toast from "react-hot-toast";
import type { PassingProps } from "../app/context";
import type { FunctionDefinition } from "../app/catalogue";
import { build_action_params } from "../forms/variables";
import { validate_function_form } from "../forms/validate";
import { get_function_title } from "../lib/i18n";
import { start_task as runner_start_task } from "../runner";
import type { StartTaskOptions, TaskProgress, TaskRecord, TaskStatus } from "../runner/types";

export const START_FAILED = "Failed to start task: ";

export type RunStateProps = Pick<
  PassingProps,
  "T" | "supportedFileFunctions" | "selectedFileFunctionName" | "setShowModalVane" | "showTaskResult" | "setShowTaskResult" | "setSelectedTaskId"
>;

export interface RunDependencies {
  start_task: (options: StartTaskOptions) => Promise<void>;
  validate: (definition: FunctionDefinition | undefined) => boolean;
  notify_error: (content: string | JSX.Element) => void;
  current_path: () => string;
}

const DEFAULTS: RunDependencies = {
  start_task: runner_start_task,
  validate: (definition) => validate_function_form({ definition }),
  notify_error: (content) => toast.error(content),
  current_path: () => window.location.pathname,
};

/** A status change goes through the row's update method when the tasks screen installed one. */
function set_status(task: TaskRecord, fields: Partial<TaskStatus>): void {
  if (typeof task.update_task_status === "function") task.update_task_status(fields);
  else task.status = { ...task.status, ...fields };
}

function set_progress(task: TaskRecord, fields: TaskProgress): void {
  if (typeof task.update_task_progress === "function") task.update_task_progress(fields);
  else task.progress = { ...task.progress, ...fields };
}

function error_text(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  return typeof reason === "string" ? reason : String(reason);
}

/**
 * Runs the chosen function when the form is submitted: checks the form, closes
 * the dialog, starts the task with the parameters taken now, then starts the
 * selection afresh (the task keeps what it took) and, once the task has
 * started, opens the tasks screen.
 */
export async function run_file_function({
  event,
  stateProps,
  navigate,
  deps = DEFAULTS,
}: {
  event?: { preventDefault?: () => void };
  stateProps: RunStateProps;
  navigate: (to: string) => void;
  deps?: Partial<RunDependencies>;
}): Promise<void> {
  const { start_task, validate, notify_error, current_path } = { ...DEFAULTS, ...deps };
  event?.preventDefault?.();
  const definition = stateProps.supportedFileFunctions.items?.[stateProps.selectedFileFunctionName];
  if (validate(definition)) return;
  stateProps.setShowModalVane(false);

  // The Tasks screen opens once the task has started: its module is fetched
  // while the worker's scripts are read, rather than after.
  void import("../pages/Tasks").catch(() => undefined);
  const { T, setSelectedTaskId, setShowTaskResult } = stateProps;
  const result_open_at_start = stateProps.showTaskResult;
  const title = get_function_title(definition);
  const selected = [...window.fileProcessor.paths.selected];
  const action_params = build_action_params(selected, window.fileTaskManager.prepared);

  const result_step = (task: TaskRecord) => {
    if (current_path() === "/tasks" && !result_open_at_start) {
      // A large result takes a while to draw: the row's end is drawn first,
      // and the page keeps answering while the dialog is drawn.
      startTransition(() => {
        setSelectedTaskId(task.task_id);
        setShowTaskResult(true);
      });
    }
  };
  const started = start_task({
    task_type: "file",
    the_function: definition as FunctionDefinition,
    action_name: "main",
    action_params,
    on_task_started: (task) => set_status(task, { running: true }),
    on_task_progress: ({ task, value, message }) => set_progress(task, { value, message }),
    on_task_error: (task) => {
      set_status(task, { running: false });
      // The three parts stand side by side; the text itself joins them without separators.
      notify_error(
        <span className="inline-flex flex-wrap gap-x-2">
          <span>{T("Task failed")}</span>
          <b>{title}</b>
          <span>{task.result.message}</span>
        </span>,
      );
      result_step(task);
    },
    on_task_done: (task) => {
      set_status(task, { running: false });
      result_step(task);
    },
  });
  // The next run starts from fresh values; the task keeps the ones it took.
  void window.fileProcessor.pathMethods.replace?.(selected);

  try {
    await started;
  } catch (e) {
    console.error("start_task error:", e);
    notify_error(`${START_FAILED}${error_text(e)}`);
    return;
  }
  navigate("/tasks");
}
