// One row of the Tasks screen. It keeps its own copies of its task's status and
// progress, and installs on the task record the update methods through which
// the task's starter changes them, so the row follows a running task: drawn at
// most ten times a second however often the task reports, and once more with
// the record's final state.
import { Button, CircularProgress } from "@nextui-org/react";
import { useEffect, useLayoutEffect, useReducer, useState } from "react";
import { BsCheckCircle, BsExclamationCircle } from "react-icons/bs";
import { locate_paths } from "../lib/call";
import { format_time } from "../lib/format";
import { get_function_title } from "../lib/i18n";
import { display_name } from "../lib/names";
import type { TaskProgress, TaskRecord, TaskStatus } from "../runner/types";
import { shorten_path_middle } from "./path-text";
import { first_written_path, reveals_written_paths } from "./results";
import { follow_task, watch_first_written_path } from "./row-follow";

type Translate = (key: unknown, args?: unknown[], walk?: boolean) => string;

/** The first written path is shortened in its middle to this many characters; the whole path shows on hover. */
const WRITTEN_PATH_CHARS = 64;

export interface TaskRowProps {
  T: Translate;
  task: TaskRecord;
  onOpenResult: (task_id: string) => void;
}

export function TaskRow({ T, task, onOpenResult }: TaskRowProps) {
  const [status, setStatus] = useState<TaskStatus>(task.status);
  const [progress, setProgress] = useState<TaskProgress>(task.progress);
  const [, redraw] = useReducer((n: number) => n + 1, 0);

  useLayoutEffect(() => {
    const stop = follow_task(task, (s, p) => {
      setStatus(s);
      setProgress(p);
    });
    // A change made between the first drawing and now.
    setStatus(task.status);
    setProgress(task.progress);
    return stop;
  }, [task]);

  const written = first_written_path(task.result);

  // The "~" forms of the written paths arrive after the task's end: draw the
  // row again once the first one is known, however long that takes.
  useEffect(() => {
    if (status.running) return;
    if (first_written_path(task.result) !== written) redraw();
    return watch_first_written_path(task, redraw);
  }, [task, status.running, written]);

  const running = status.running === true;
  const shown = task.result?.displayStatus;
  const errorMessage = !running && shown?.errorMessage ? display_name(shown.errorMessage) : "";
  const hasValue = typeof progress?.value === "number" && Number.isFinite(progress.value);

  return (
    <div
      className="flex flex-row items-center gap-3 w-full min-h-12 px-4 py-2 rounded-xl bg-content1/60"
      data-task-id={task.task_id}
      data-running={running ? "true" : "false"}
      aria-label="Task Row"
    >
      <div className="flex flex-row items-baseline gap-2 shrink-0 max-w-[40%]">
        <span className="truncate">{get_function_title(task.the_function)}</span>
        <span className="text-tiny opacity-50 shrink-0" data-start-time>
          ({format_time(task.started_at)})
        </span>
      </div>
      {running && (
        <div className="flex flex-row items-center gap-2 min-w-0">
          <CircularProgress
            aria-label="Task Progress"
            size="sm"
            color="success"
            strokeWidth={4}
            isIndeterminate={!hasValue}
            value={hasValue ? progress.value : undefined}
            minValue={0}
            maxValue={100}
          />
          {progress?.message ? (
            <span className="text-small truncate" data-progress-message>
              {display_name(T(progress.message))}
            </span>
          ) : null}
        </div>
      )}
      {errorMessage && (
        <span className="text-small text-[color:var(--clr-txt-error)] truncate min-w-0" data-error-message>
          {errorMessage}
        </span>
      )}
      {written &&
        (reveals_written_paths(task.result) ? (
          <button
            type="button"
            className="text-small truncate min-w-0 opacity-80 hover:underline cursor-pointer text-left"
            aria-label="reveal-first-output"
            title={display_name(written)}
            onClick={() => locate_paths([written])}
          >
            {shorten_path_middle(display_name(written), WRITTEN_PATH_CHARS)}
          </button>
        ) : (
          // A preview names the file it would write: nothing there to reveal.
          <span className="text-small truncate min-w-0 opacity-60" title={display_name(written)} data-preview-output>
            {shorten_path_middle(display_name(written), WRITTEN_PATH_CHARS)}
          </span>
        ))}
      <div className="flex-grow" />
      {!running && !status.result_read && (
        <span className="block w-3 h-3 shrink-0 rounded-full bg-success-300" aria-label="Unread result" data-unread-dot />
      )}
      {!running && task.result && (
        <Button
          isIconOnly
          variant="light"
          size="sm"
          aria-label="Show Task Result"
          className="shrink-0"
          onPress={() => onOpenResult(task.task_id)}
        >
          {shown?.isError ? <BsExclamationCircle size={20} className="text-danger" data-result-icon="error" /> : <BsCheckCircle size={20} data-result-icon="ok" />}
        </Button>
      )}
    </div>
  );
}
