import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { manual_clock } from "../test/manual-clock";
import { fill_relative_paths, new_task_result } from "../runner/function-task-taker";
import type { PathResult, TaskProgress, TaskRecord, TaskStatus } from "../runner/types";
import { by_command, install_page, ok } from "../test/fake-shell";
import { first_written_path } from "./results";
import { follow_task, ROW_REDRAW_MS, watch_first_written_path } from "./row-follow";

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

function record(): TaskRecord {
  return {
    task_id: "t1",
    status: { running: true, result_read: false, result_read_times: 0 },
    progress: {},
    result: new_task_result("file"),
  } as unknown as TaskRecord;
}

describe("a row following its task", () => {
  it("draws a burst of progress reports at most ten times a second, ending on the record's state", () => {
    const { clock, advance } = manual_clock();
    const task = record();
    const drawn: [TaskStatus, TaskProgress][] = [];
    follow_task(task, (s, p) => drawn.push([s, p]), clock);
    // 10,000 paths in two seconds, each reporting.
    for (let i = 1; i <= 10000; i++) {
      task.update_task_progress!({ value: Math.floor(i / 100), message: `IMG_${i}.jpg` });
      advance(0.2);
    }
    advance(ROW_REDRAW_MS);
    expect(drawn.length).toBeLessThanOrEqual(21);
    expect(drawn.at(-1)![1]).toEqual({ value: 100, message: "IMG_10000.jpg" });
    // The record follows every report at once.
    expect(task.progress).toEqual({ value: 100, message: "IMG_10000.jpg" });
  });

  it("draws the end at once, with the last progress, and nothing after it", () => {
    const { clock, advance, pending } = manual_clock();
    const task = record();
    const drawn: [TaskStatus, TaskProgress][] = [];
    follow_task(task, (s, p) => drawn.push([s, p]), clock);
    task.update_task_progress!({ value: 10 });
    task.update_task_progress!({ value: 99, message: "last.jpg" });
    task.update_task_status!({ running: false });
    expect(drawn.at(-1)).toEqual([{ running: false, result_read: false, result_read_times: 0 }, { value: 99, message: "last.jpg" }]);
    const count = drawn.length;
    advance(1000);
    expect(drawn).toHaveLength(count);
    expect(pending()).toBe(0);
  });

  it("stops drawing when the row goes, while the methods still change the record", () => {
    const { clock, advance } = manual_clock();
    const task = record();
    let draws = 0;
    const stop = follow_task(task, () => draws++, clock);
    task.update_task_progress!({ value: 1 });
    task.update_task_progress!({ value: 2 });
    stop();
    task.update_task_progress!({ value: 3 });
    task.update_task_status!({ running: false });
    advance(1000);
    expect(draws).toBe(1);
    expect(task.progress).toEqual({ value: 3 });
    expect(task.status.running).toBe(false);
  });
});

describe("the row's first written path", () => {
  const written = (i: number): PathResult => ({ status: "ok", src_path: `/home/u/in/${i}.jpg`, dest_paths: [`/home/u/in/${i}.png`], output: null, message: "" });

  it("shows whenever its \"~\" form arrives, also long after the task's end", async () => {
    vi.useFakeTimers();
    const task = record();
    task.result.path_results = Array.from({ length: 3 }, (_, i) => written(i));
    const home = (paths: string[]) => ok(paths.map((p) => p.replace("/home/u", "~")));
    // A busy back end: the answer comes after 30 s.
    install_page(by_command({ "path.relative.with_home_dir": (p) => new Promise((r) => setTimeout(() => r(home(p.input_paths)), 30000)) }));
    const changed = vi.fn();
    void fill_relative_paths(task.result);
    watch_first_written_path(task, changed);
    await vi.advanceTimersByTimeAsync(29000);
    expect(changed).not.toHaveBeenCalled();
    expect(first_written_path(task.result)).toBe("");
    await vi.advanceTimersByTimeAsync(1000);
    expect(changed).toHaveBeenCalledTimes(1);
    expect(first_written_path(task.result)).toBe("~/in/0.png");
  });

  it("asks for many paths per call, the first path result in the first call", async () => {
    const task = record();
    task.result.path_results = Array.from({ length: 4500 }, (_, i) => written(i));
    const { sent } = install_page(by_command({ "path.relative.with_home_dir": (p) => ok(p.input_paths.map((x: string) => x.replace("/home/u", "~"))) }));
    await fill_relative_paths(task.result);
    const calls = sent.filter((s) => s.args.action === "path.relative.with_home_dir").map((s) => JSON.parse(s.args.params).input_paths);
    expect(calls.length).toBeLessThanOrEqual(5);
    expect(calls[0][0]).toBe("/home/u/in/0.jpg");
    expect(calls.flat()).toHaveLength(9000);
    expect(task.result.path_results.every((r, i) => r.rel_src_path === `~/in/${i}.jpg` && r.rel_dest_paths![0] === `~/in/${i}.png`)).toBe(true);
  });

  it("keeps the full paths of a part whose lookup failed, and fills the others", async () => {
    const task = record();
    task.result.path_results = Array.from({ length: 2500 }, (_, i) => written(i));
    let calls = 0;
    install_page(by_command({
      "path.relative.with_home_dir": (p) => {
        calls += 1;
        if (calls === 1) throw "busy";
        return ok(p.input_paths.map((x: string) => x.replace("/home/u", "~")));
      },
    }));
    await fill_relative_paths(task.result);
    const results = task.result.path_results;
    expect(results[0].rel_src_path).toBeUndefined();
    expect(results[0].rel_dest_paths).toBeUndefined();
    expect(results[2499]).toMatchObject({ rel_src_path: "~/in/2499.jpg", rel_dest_paths: ["~/in/2499.png"] });
    expect(console.error).toHaveBeenCalledWith("Failed to get relative src path:", "busy");
    expect(console.error).toHaveBeenCalledWith("Failed to get relative dest paths:", "busy");
  });

  it("has nothing to wait for without written paths", () => {
    install_page(() => null);
    const task = record();
    task.result.path_results = [{ status: "ok", src_path: "/a", dest_paths: [], output: null, message: "" }];
    const changed = vi.fn();
    watch_first_written_path(task, changed)();
    expect(changed).not.toHaveBeenCalled();
  });
});
