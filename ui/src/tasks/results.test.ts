import { describe, expect, it } from "vitest";
import type { PathResult, TaskResult } from "../runner/types";
import {
  awaiting_first_written_path,
  count_path_results,
  first_written_path,
  install_update_methods,
  is_error_row,
  is_multiline,
  mark_result_shown,
  path_rows,
  result_tabs,
  reveals_written_paths,
  shown_tab,
  shows_done_icon,
  size_with_bytes,
  source_path,
  status_cell,
  target_paths,
  total_rows,
  type_rows,
} from "./results";

const pr = (status: unknown, extra: Partial<PathResult> = {}): PathResult =>
  ({ status, src_path: "/home/u/a.txt", dest_paths: [], output: null, message: "", ...extra }) as PathResult;

describe("count_path_results", () => {
  it.each([
    ["no results", undefined, { all: 0, ok: 0, error: 0, ignored: 0 }],
    ["empty list", [], { all: 0, ok: 0, error: 0, ignored: 0 }],
    ["one of each", [pr("ok"), pr("error"), pr("ignored")], { all: 3, ok: 1, error: 1, ignored: 1 }],
    // Only the exact texts count; every result counts under all.
    ["capitals and unknown", [pr("OK"), pr("Error"), pr("skipped"), pr(undefined)], { all: 4, ok: 0, error: 0, ignored: 0 }],
    ["several ok", [pr("ok"), pr("ok"), pr("error")], { all: 3, ok: 2, error: 1, ignored: 0 }],
  ])("%s", (_name, results, expected) => {
    expect(count_path_results(results as PathResult[] | undefined)).toEqual(expected);
  });
});

describe("status_cell and is_error_row", () => {
  it.each([
    ["ok", undefined, "ok", false],
    ["OK", undefined, "ok", false],
    ["ok", true, "tick", false],
    ["Ok", true, "tick", false],
    ["ignored", true, "ignored", false],
    ["IGNORED", undefined, "ignored", false],
    ["error", true, "failed", true],
    ["ERROR", undefined, "failed", true],
    ["skipped", undefined, "failed", false],
    ["", undefined, "none", false],
    [undefined, undefined, "none", false],
    [42, undefined, "none", false],
  ])("status %s with dry_run %s is drawn as %s", (status, dry_run, cell, errorRow) => {
    expect(status_cell(status, dry_run as boolean | undefined)).toBe(cell);
    expect(is_error_row(status)).toBe(errorRow);
  });
});

describe("paths shown for a path result", () => {
  it.each([
    ["the ~ form when known", pr("ok", { src_path: "/home/u/a", rel_src_path: "~/a" }), "~/a"],
    ["the full path without it", pr("ok", { src_path: "/home/u/a" }), "/home/u/a"],
    ["the full path when the ~ form is empty", pr("ok", { src_path: "/home/u/a", rel_src_path: "" }), "/home/u/a"],
    ["nothing without a source", pr("ok", { src_path: undefined as unknown as string }), ""],
  ])("source: %s", (_name, result, expected) => {
    expect(source_path(result)).toBe(expected);
  });

  it.each([
    ["the ~ forms when known", pr("ok", { dest_paths: ["/home/u/x", "/home/u/y"], rel_dest_paths: ["~/x", "~/y"] }), ["~/x", "~/y"]],
    ["the full paths without them", pr("ok", { dest_paths: ["/home/u/x"] }), ["/home/u/x"]],
    ["none", pr("ok"), []],
    ["no list at all", pr("ok", { dest_paths: undefined as unknown as string[] }), []],
  ])("targets: %s", (_name, result, expected) => {
    expect(target_paths(result)).toEqual(expected);
  });

  it.each([
    ["no path results", { path_results: [] }, "", false],
    ["a first result without written paths", { path_results: [pr("ok")] }, "", false],
    ["written paths whose ~ forms are pending", { path_results: [pr("ok", { dest_paths: ["/home/u/x"] })] }, "", true],
    ["the ~ form once known", { path_results: [pr("ok", { dest_paths: ["/home/u/x"], rel_dest_paths: ["~/x"] })] }, "~/x", false],
    ["only the first result counts", { path_results: [pr("ok"), pr("ok", { dest_paths: ["/x"], rel_dest_paths: ["/x"] })] }, "", false],
  ])("the row's first written path: %s", (_name, result, expected, awaiting) => {
    expect(first_written_path(result as TaskResult)).toBe(expected);
    expect(awaiting_first_written_path(result as TaskResult)).toBe(awaiting);
  });
});

describe("the result dialog", () => {
  it.each([
    ["nothing", { output: null, path_results: [] }, []],
    ["an empty output", { output: {}, path_results: [] }, []],
    ["a text output has no keys", { output: "", path_results: [] }, []],
    ["an output", { output: { total: {} }, path_results: [] }, ["outputs"]],
    ["path results", { output: null, path_results: [pr("ok")] }, ["details"]],
    ["both", { output: { a: 1 }, path_results: [pr("error")] }, ["outputs", "details"]],
    ["a tool result", { output: null }, []],
  ])("tabs for %s", (_name, result, tabs) => {
    expect(result_tabs(result as TaskResult)).toEqual(tabs);
  });

  // A dialog that turns to another task (a run ended while it was open) shows that task's first tab.
  it.each([
    ["a task opened afresh", ["outputs", "details"], null, "outputs"],
    ["the tab chosen on this task", ["outputs", "details"], { task_id: "A", tab: "details" }, "details"],
    ["another task than the one the tab was chosen on", ["outputs", "details"], { task_id: "B", tab: "details" }, "outputs"],
    ["a chosen tab the task no longer has", ["details"], { task_id: "A", tab: "outputs" }, "details"],
    ["a task without tabs", [], { task_id: "A", tab: "details" }, undefined],
  ] as const)("the tab shown for %s", (_name, tabs, chosen, shown) => {
    expect(shown_tab([...tabs], chosen, "A")).toBe(shown);
  });

  it.each([
    ["a run", { dry_run: undefined }, true],
    ["a run that says it is none", { dry_run: false }, true],
    ["a preview", { dry_run: true }, false],
    ["no result", null, true],
  ])("written paths of %s can be revealed: %s", (_name, result, revealable) => {
    expect(reveals_written_paths(result)).toBe(revealable);
  });

  it.each([
    ["one line", false],
    ["one line\n", false],
    ["two\nlines", true],
    ["windows\r\nlines", true],
    ["", false],
    [undefined, false],
  ])("message %j is multi-line: %s", (message, expected) => {
    expect(is_multiline(message)).toBe(expected);
  });

  it.each([
    ["the first showing of an ok result", true, 1, true],
    ["a later showing", true, 2, false],
    ["a failed result", false, 1, false],
    ["before any showing", true, 0, false],
  ])("the check icon on %s", (_name, isOk, times, shown) => {
    const task = {
      status: { running: false, result_read: times > 0, result_read_times: times },
      result: { status: "ok", message: "", output: null, displayStatus: { isOk, isError: !isOk, errorMessage: "" } },
    };
    expect(shows_done_icon(task)).toBe(shown);
  });
});

describe("the count view", () => {
  const counts = {
    "~/work": {
      dir_quantity: 2,
      file_quantity: 3,
      file_size_sum: 1536,
      file_type_quantity: 2,
      file_quantity_of_types: { txt: 2, "": 1 },
      file_size_of_types: { txt: 1500, "": 36 },
    },
    "/tmp/one.bin": { dir_quantity: 0, file_quantity: 1, file_size_sum: 1_234_567, file_type_quantity: 1 },
    total: {
      dir_quantity: 2,
      file_quantity: 4,
      file_size_sum: 1_236_103,
      file_type_quantity: 3,
      file_quantity_of_types: { txt: 2, "": 1, bin: 1 },
      file_size_of_types: { txt: 1500, "": 36, bin: 1_234_567 },
    },
  };

  it.each([
    [0, "0 B (0 bytes)"],
    [999, "999 B (999 bytes)"],
    [1536, "1.5 KB (1536 bytes)"],
    [1_234_567, "1.2 MB (1234567 bytes)"],
    [undefined, "0 B (0 bytes)"],
  ])("size %s reads %s", (bytes, text) => {
    expect(size_with_bytes(bytes)).toBe(text);
  });

  it("totals come from the total entry", () => {
    expect(total_rows(counts).map((r) => [r.label, r.value])).toEqual([
      ["app.vanes.file.count_files.dir_quantity", "2"],
      ["app.vanes.file.count_files.file_quantity", "4"],
      ["app.vanes.file.count_files.file_type_quantity", "3"],
      ["app.vanes.file.count_files.total_size", "1.2 MB (1236103 bytes)"],
    ]);
  });

  it("lists every counted path but the total, in key order", () => {
    expect(path_rows(counts)).toEqual([
      { key: "~/work", path: "~/work", dir_quantity: 2, file_quantity: 3, size: "1.5 KB" },
      { key: "/tmp/one.bin", path: "/tmp/one.bin", dir_quantity: 0, file_quantity: 1, size: "1.2 MB" },
    ]);
  });

  it("lists the file types of the total, a file without an extension on a row of its own", () => {
    const rows = type_rows(counts);
    expect(rows.map(({ ext, file_quantity, size }) => [ext, file_quantity, size])).toEqual([
      ["txt", 2, "1.5 KB"],
      ["", 1, "36 B"],
      ["bin", 1, "1.2 MB"],
    ]);
    expect(new Set(rows.map((r) => r.key)).size).toBe(3);
    expect(rows.every((r) => r.key !== "")).toBe(true);
  });

  it("shows zeros and no rows for an empty answer", () => {
    expect(total_rows({}).map((r) => r.value)).toEqual(["0", "0", "0", "0 B (0 bytes)"]);
    expect(path_rows(null)).toEqual([]);
    expect(type_rows(undefined)).toEqual([]);
  });
});

describe("what the screen writes on a task record", () => {
  const record = () =>
    ({
      task_id: "t1",
      status: { running: true, result_read: false, result_read_times: 0 },
      progress: {},
    }) as unknown as import("../runner/types").TaskRecord;

  it("update methods overlay the given fields on a new object and tell the row", () => {
    const task = record();
    const seen: unknown[] = [];
    install_update_methods(task, (status, progress) => seen.push([status, progress]));
    const before = task.status;
    task.update_task_progress!({ value: 40 });
    task.update_task_progress!({ message: "half" });
    task.update_task_status!({ running: false });
    expect(task.status).not.toBe(before);
    expect(before.running).toBe(true);
    expect(task.status).toEqual({ running: false, result_read: false, result_read_times: 0 });
    expect(task.progress).toEqual({ value: 40, message: "half" });
    expect(seen).toHaveLength(3);
    expect(seen[0]).toEqual([{ running: true, result_read: false, result_read_times: 0 }, { value: 40 }]);
  });

  it("a showing of the result marks it read and counts, through the row when there is one", () => {
    const plain = record();
    mark_result_shown(plain);
    mark_result_shown(plain);
    expect(plain.status).toMatchObject({ result_read: true, result_read_times: 2 });

    const withRow = record();
    const seen: unknown[] = [];
    install_update_methods(withRow, (status) => seen.push(status));
    mark_result_shown(withRow);
    expect(seen).toEqual([{ running: true, result_read: true, result_read_times: 1 }]);
  });
});
