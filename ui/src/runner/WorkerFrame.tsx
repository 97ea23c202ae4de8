// The hidden frame of one task. Its document is an empty page given as source
// text, so it shares the UI's origin; the one script element that runs the
// utility script and the worker script is built through the DOM, so no text
// inside the scripts (a "</script>" in a string, for instance) can end it early.
import { createRoot } from "react-dom/client";
import { run_worker_main, set_frame_mounter } from "./function-task-taker";
import type { TaskRecord } from "./types";

export const WORKER_DOCUMENT = "\n<!DOCTYPE html>\n<html><head></head><body></body></html>";

/** The text of the frame's script element: utility script, worker script, then the line that publishes `main`. */
export function worker_script_text(utils_code: string, code: string): string {
  return `${utils_code}\n${code}\nwindow.task_function_main=main;`;
}

/** Adds the script element to the frame's document; it runs at once. */
export function run_scripts_in(frame: HTMLIFrameElement, record: TaskRecord): void {
  const doc = frame.contentDocument;
  if (!doc || !record.worker) return;
  const script = doc.createElement("script");
  script.text = worker_script_text(record.worker.utils_code, record.worker.code);
  (doc.body ?? doc.documentElement).appendChild(script);
}

export function WorkerFrame({ record }: { record: TaskRecord }) {
  const onLoad = (event: React.SyntheticEvent<HTMLIFrameElement>) => {
    const frame = event.currentTarget;
    if (frame.dataset.started) return;
    frame.dataset.started = "1";
    run_scripts_in(frame, record);
    void run_worker_main(record, frame.contentWindow);
  };
  return (
    <div hidden>
      <iframe hidden aria-label="function-worker-page" title="function-worker-page" srcDoc={WORKER_DOCUMENT} onLoad={onLoad} />
    </div>
  );
}

set_frame_mounter((record, holder) => {
  const root = createRoot(holder);
  if (record.worker) record.worker.root = root;
  root.render(<WorkerFrame record={record} />);
});
