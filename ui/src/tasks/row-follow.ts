// How a task row follows its task: the record changes as often as the worker
// reports, the row is drawn at most ten times a second, and the written path
// it shows appears as soon as its "~" form has arrived.
import { on_relative_paths } from "../runner/function-task-taker";
import type { TaskProgress, TaskRecord, TaskStatus } from "../runner/types";
import { throttle, type Clock } from "../lib/throttle";
import { awaiting_first_written_path, install_update_methods } from "./results";

/** A row is drawn again at most this often while its task reports progress. */
export const ROW_REDRAW_MS = 100;

/**
 * Installs the task's update methods (the record is changed at once) and draws
 * the row through `draw`: a change of status at once, progress at most once per
 * ROW_REDRAW_MS and always once after the last report, with the record's
 * current values. The returned function stops the drawing; the methods keep
 * changing the record.
 */
export function follow_task(
  task: TaskRecord,
  draw: (status: TaskStatus, progress: TaskProgress) => void,
  clock?: Clock,
): () => void {
  let stopped = false;
  let drawn_status: TaskStatus | null = null;
  const redraw = throttle(
    () => {
      if (stopped) return;
      drawn_status = task.status;
      draw(task.status, task.progress);
    },
    ROW_REDRAW_MS,
    clock,
  );
  install_update_methods(task, (status) => {
    redraw.request();
    if (status !== drawn_status) redraw.flush();
  });
  return () => {
    stopped = true;
    redraw.cancel();
  };
}

/**
 * Calls `changed` once the "~" form of the task's first written path has
 * arrived, however long that takes; nothing when there is none to wait for.
 * Answers the function that stops waiting.
 */
export function watch_first_written_path(task: Pick<TaskRecord, "result">, changed: () => void): () => void {
  if (!awaiting_first_written_path(task.result)) return () => undefined;
  const stop = on_relative_paths(task.result, () => {
    if (awaiting_first_written_path(task.result)) return;
    stop();
    changed();
  });
  return stop;
}
