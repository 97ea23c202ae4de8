import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { FunctionDefinition } from "../app/catalogue";
import type { StartTaskOptions, TaskRecord } from "../runner/types";
import { install_page } from "../test/fake-shell";
import { run_file_function, type RunStateProps } from "./run";

afterEach(() => vi.unstubAllGlobals());

const definition: FunctionDefinition = { name: "file.rich", profile: { title: "Rich form" }, variables: [] };

function state(overrides: Partial<RunStateProps> = {}): RunStateProps {
  return {
    T: (key: unknown) => String(key),
    supportedFileFunctions: { names: ["file.rich"], items: { "file.rich": definition } },
    selectedFileFunctionName: "file.rich",
    setShowModalVane: vi.fn(),
    showTaskResult: false,
    setShowTaskResult: vi.fn(),
    setSelectedTaskId: vi.fn(),
    ...overrides,
  };
}

/** A page with a selection and prepared values; `replace` starts the selection afresh as the shell's does. */
function page() {
  const { window } = install_page(() => "{}");
  window.fileProcessor.paths.selected = ["/b.txt", "/a.txt"];
  Object.assign(window.fileTaskManager.prepared, { file_function_name: "file.rich", save_to: { output_file: "/o.png" }, args: { n: 2 } });
  window.fileProcessor.pathMethods.replace = vi.fn(async () => window.fileTaskManager.init_prepared());
  return window;
}

function task(fields: Partial<TaskRecord> = {}): TaskRecord {
  return { task_id: "t1", status: { running: false, result_read: false, result_read_times: 0 }, progress: {}, result: { status: "ok", message: "" }, ...fields } as TaskRecord;
}

describe("run_file_function", () => {
  it("stops at a problem of the form: nothing starts and the dialog stays", async () => {
    const window = page();
    const start_task = vi.fn();
    const s = state();
    await run_file_function({ stateProps: s, navigate: vi.fn(), deps: { start_task, validate: () => true } });
    expect(start_task).not.toHaveBeenCalled();
    expect(s.setShowModalVane).not.toHaveBeenCalled();
    expect(window.fileProcessor.pathMethods.replace).not.toHaveBeenCalled();
  });

  it("starts the task with the values taken before the selection starts afresh, then opens the tasks screen", async () => {
    const window = page();
    let finish!: () => void;
    const start_task = vi.fn((_: StartTaskOptions) => new Promise<void>((resolve) => (finish = resolve)));
    const navigate = vi.fn();
    const event = { preventDefault: vi.fn() };
    const s = state();
    const running = run_file_function({ event, stateProps: s, navigate, deps: { start_task, validate: () => false } });
    expect(event.preventDefault).toHaveBeenCalled();
    expect(s.setShowModalVane).toHaveBeenCalledWith(false);
    const options = start_task.mock.calls[0][0];
    expect(options).toMatchObject({ task_type: "file", the_function: definition, action_name: "main" });
    expect(options.action_params).toEqual({ input_paths: ["/b.txt", "/a.txt"], output_file: "/o.png", n: 2 });
    // The selection starts afresh right away, before the start completes.
    expect(window.fileProcessor.pathMethods.replace).toHaveBeenCalledWith(["/b.txt", "/a.txt"]);
    expect(window.fileTaskManager.prepared.args).toEqual({});
    expect(options.action_params).toEqual({ input_paths: ["/b.txt", "/a.txt"], output_file: "/o.png", n: 2 });
    expect(navigate).not.toHaveBeenCalled();
    finish();
    await running;
    expect(navigate).toHaveBeenCalledWith("/tasks");
  });

  it("reports a start that fails and stays on the page", async () => {
    page();
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const notify_error = vi.fn();
    const navigate = vi.fn();
    await run_file_function({
      stateProps: state(),
      navigate,
      deps: { start_task: () => Promise.reject(new Error("Failed to read worker code: File not found")), validate: () => false, notify_error },
    });
    expect(notify_error).toHaveBeenCalledWith("Failed to start task: Failed to read worker code: File not found");
    expect(navigate).not.toHaveBeenCalled();
  });

  it("keeps the task's status and progress, through the row's update methods when it has them", async () => {
    page();
    const start_task = vi.fn(async (_: StartTaskOptions) => undefined);
    await run_file_function({ stateProps: state(), navigate: vi.fn(), deps: { start_task, validate: () => false, current_path: () => "/processor" } });
    const options = start_task.mock.calls[0][0];

    const plain = task({ progress: { value: 1, message: "old" } });
    options.on_task_started!(plain);
    expect(plain.status).toEqual({ running: true, result_read: false, result_read_times: 0 });
    options.on_task_progress!({ task: plain, value: 40, message: "half" });
    expect(plain.progress).toEqual({ value: 40, message: "half" });
    options.on_task_done!(plain);
    expect(plain.status.running).toBe(false);

    const shown = task({ update_task_status: vi.fn(), update_task_progress: vi.fn() });
    options.on_task_started!(shown);
    options.on_task_progress!({ task: shown, value: 10, message: undefined });
    expect(shown.update_task_status).toHaveBeenCalledWith({ running: true });
    expect(shown.update_task_progress).toHaveBeenCalledWith({ value: 10, message: undefined });
    expect(shown.status.running).toBe(false);
  });

  it("tells of a failed task with the function's title and the message", async () => {
    page();
    const notify_error = vi.fn();
    const start_task = vi.fn(async (_: StartTaskOptions) => undefined);
    await run_file_function({ stateProps: state(), navigate: vi.fn(), deps: { start_task, validate: () => false, notify_error, current_path: () => "/" } });
    const failed = task({ status: { running: true, result_read: false, result_read_times: 0 }, result: { status: "error", message: "main failed: boom" } });
    start_task.mock.calls[0][0].on_task_error!(failed);
    expect(failed.status.running).toBe(false);
    const text = renderToStaticMarkup(notify_error.mock.calls[0][0]).replace(/<[^>]+>/g, "");
    expect(text).toBe("Task failedRich formmain failed: boom");
  });

  it.each([
    ["/tasks", false, true],
    ["/tasks", true, false],
    ["/processor", false, false],
  ])("a task ending on %s, with a result open at the start: %s, opens its result: %s", async (path, open_at_start, opens) => {
    page();
    const start_task = vi.fn(async (_: StartTaskOptions) => undefined);
    const s = state({ showTaskResult: open_at_start });
    await run_file_function({ stateProps: s, navigate: vi.fn(), deps: { start_task, validate: () => false, current_path: () => path, notify_error: vi.fn() } });
    const options = start_task.mock.calls[0][0];
    options.on_task_done!(task({ task_id: "done" }));
    options.on_task_error!(task({ task_id: "failed", result: { status: "error", message: "x" } }));
    if (opens) {
      expect(s.setSelectedTaskId).toHaveBeenNthCalledWith(1, "done");
      expect(s.setSelectedTaskId).toHaveBeenNthCalledWith(2, "failed");
      expect(s.setShowTaskResult).toHaveBeenCalledWith(true);
    } else {
      expect(s.setSelectedTaskId).not.toHaveBeenCalled();
      expect(s.setShowTaskResult).not.toHaveBeenCalled();
    }
  });
});
