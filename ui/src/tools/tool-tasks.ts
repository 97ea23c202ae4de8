// The two tool tasks of the Tools screen: finding a tool's version and
// installing it. Both run the tool's worker script through the task runner and
// write their outcome onto the catalogue's item, through the mounted row's
// `update_tool_states` when there is one.
import toast from "react-hot-toast";
import { failure_text as message_of } from "../lib/call";
import { get_function_title, translate } from "../lib/i18n";
import { start_task } from "../runner";
import type { StartTaskOptions, TaskRecord } from "../runner/types";
import type { ToolEntry, ToolStates } from "./types";
import { answered_version, availability_of } from "./versions";

export const VERSION_FAILED = "Failed to get tool version: ";

export type StartTask = (options: StartTaskOptions) => Promise<void>;

/** Merges `fields` into the item; a new version brings its availability with it. */
export function apply_tool_states(tool: ToolEntry, fields: Partial<ToolStates>): void {
  Object.assign(tool, fields);
  if ("version" in fields) Object.assign(tool, availability_of(tool));
}

type ToolStatesListener = (tool: ToolEntry) => void;
const listeners = new Set<ToolStatesListener>();

/** Calls `listener` with the item after each change that a tool task writes onto it. */
export function on_tool_states(listener: ToolStatesListener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

/** Writes `fields` through the mounted row, or onto the item alone when no row has been mounted. */
export function set_tool_states(tool: ToolEntry, fields: Partial<ToolStates>): void {
  if (tool.update_tool_states) tool.update_tool_states(fields);
  else apply_tool_states(tool, fields);
  for (const listener of [...listeners]) listener(tool);
}

/** Starts the tool's version task once: not while it is known, probed or installed. */
export async function check_tool_version(tool: ToolEntry, start: StartTask = start_task): Promise<void> {
  if (tool.available || tool.checking || tool.installing || tool.version) return;
  set_tool_states(tool, { checking: true });
  const failed = (message: string) => set_tool_states(tool, { error: VERSION_FAILED + message, checking: false });
  try {
    await start({
      task_type: "tool",
      the_function: tool,
      action_name: "get_version",
      on_task_started: () => set_tool_states(tool, { checking: true }),
      on_task_done: (task: TaskRecord) => {
        if (task.result.status === "error") failed(task.result.message);
        else set_tool_states(tool, { version: answered_version(task.result.output), checking: false });
        console.log("task done:", task);
      },
      on_task_error: (task: TaskRecord) => failed(task.result.message),
    });
  } catch (e) {
    failed(message_of(e));
  }
}

/**
 * Finds out whether a tool is there for a screen other than the Tools screen:
 * the version task, once, unless it was started before or an install runs.
 * The Tools screen then shows what was found without a second first probe.
 */
export async function probe_tool_once(tool: ToolEntry, start: StartTask = start_task): Promise<void> {
  if (tool.checked || tool.checking || tool.installing) return;
  await check_tool_version(tool, start);
  tool.checked = true;
}

/**
 * Asks a tool that was probed before for its version again, for a screen that
 * is shown anew: a tool installed or removed meanwhile then shows as it is
 * now. The row keeps what it shows until the answer arrives (no checking
 * ring); a failure changes nothing that an earlier probe found. Nothing starts
 * while a probe or an install runs.
 */
export async function recheck_tool_version(tool: ToolEntry, start: StartTask = start_task): Promise<void> {
  if (tool.checking || tool.installing) return;
  const failed = (message: string) => {
    if (tool.version === null || tool.version === undefined) set_tool_states(tool, { error: VERSION_FAILED + message });
  };
  try {
    await start({
      task_type: "tool",
      the_function: tool,
      action_name: "get_version",
      on_task_done: (task: TaskRecord) => {
        if (tool.checking || tool.installing) return;
        if (task.result.status === "error") failed(task.result.message);
        else set_tool_states(tool, { error: null, version: answered_version(task.result.output) });
      },
      on_task_error: (task: TaskRecord) => failed(task.result.message),
    });
  } catch (e) {
    failed(message_of(e));
  }
}

/**
 * Installs the tool with its worker's "install" action, then asks for its
 * version. Every failure ends with an error toast and the install button back.
 */
export async function install_tool(tool: ToolEntry, start: StartTask = start_task): Promise<void> {
  if (tool.installing || tool.checking) return;
  set_tool_states(tool, { installing: true, installProgress: null });
  const title = get_function_title(tool);
  const fail = (message: string) => {
    toast.error(translate("Failed to install {0}.", [title]) + translate(message), { duration: 4000 });
    set_tool_states(tool, { installing: false });
  };

  const read_version = async () => {
    try {
      await start({
        task_type: "tool",
        the_function: tool,
        action_name: "get_version",
        on_task_done: (task: TaskRecord) => {
          if (task.result.status === "error") return fail(task.result.message);
          set_tool_states(tool, { installing: false, version: answered_version(task.result.output) });
          toast.success(translate("app.tools.install-success", [title]), { duration: 3000 });
        },
        on_task_error: (task: TaskRecord) => fail(task.result.message),
      });
    } catch (e) {
      fail(message_of(e));
    }
  };

  try {
    await start({
      task_type: "tool",
      the_function: tool,
      action_name: "install",
      on_task_started: () => set_tool_states(tool, { installing: true, installProgress: { value: 0, message: "" } }),
      on_task_progress: ({ value, message }) =>
        set_tool_states(tool, { installProgress: { value: Number(value) || 0, message: message ?? "" } }),
      on_task_error: (task: TaskRecord) => fail(task.result.message),
      on_task_done: (task: TaskRecord) => {
        if (task.result.status === "error") fail(task.result.message);
        else void read_version();
      },
    });
  } catch (e) {
    console.error("install function error:", e);
    fail(message_of(e));
  }
}
