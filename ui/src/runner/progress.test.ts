// The progress that the shipped workers report through the pack's helpers
// (resources/functions/_utils/file.js), over the runner's own walk.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { by_command, install_page, ok } from "../test/fake-shell";
import { new_task_result, walk_path } from "./function-task-taker";
import type { TaskRecord } from "./types";

const helpers_source = readFileSync(fileURLToPath(new URL("../../../resources/functions/_utils/file.js", import.meta.url)), "utf8");

interface Helpers {
  for_each_file(
    task: unknown,
    input_paths: string[],
    fn: (path: string, report: any) => Promise<unknown>,
    depth?: number,
    options?: { at_once?: number },
  ): Promise<void>;
  for_each_input(task: unknown, input_paths: string[], fn: (path: string, report: any, info: any) => Promise<unknown>): Promise<void>;
}

function load_helpers(): Helpers {
  return new Function(`${helpers_source}\nreturn { for_each_file, for_each_input };`)() as Helpers;
}

type Tree = Record<string, "file" | string[]>;

/**
 * Folders of small files in nested subfolders, uneven as a real library is:
 * the first folders are small and the later ones large, so a total that grows
 * while the walk goes would make the share of work done fall.
 */
function uneven_library(): { tree: Tree; files: string[] } {
  const tree: Tree = { "/photos": [] };
  const files: string[] = [];
  const sizes = [2, 3, 40, 1, 120, 7];
  sizes.forEach((count, y) => {
    const year = `/photos/${2019 + y}`;
    (tree["/photos"] as string[]).push(year);
    tree[year] = [];
    for (let m = 0; m < 3; m++) {
      const month = `${year}/${m + 1}`;
      (tree[year] as string[]).push(month);
      tree[month] = [];
      for (let i = 0; i < count * (m + 1); i++) {
        const file = `${month}/IMG_${i}.jpg`;
        (tree[month] as string[]).push(file);
        tree[file] = "file";
        files.push(file);
      }
    }
  });
  return { tree, files };
}

function shell_for(tree: Tree) {
  return by_command({
    "path.read": (p) => {
      const node = tree[p.path];
      if (node === undefined) return ok({ is_exists: false, is_file: false, is_dir: false });
      if (node === "file") return ok({ is_exists: true, is_file: true, is_dir: false });
      return ok({ is_exists: true, is_file: false, is_dir: true, sub_paths: node });
    },
    "dir.list": (p) => ok((tree[p.dir] as string[]).filter((sub) => Array.isArray(tree[sub]))),
  });
}

/** A file task as a worker sees it, reporting its progress into `reports`. */
function worker_task(window: any, reports: [number, string][]) {
  const record = {
    task_id: "t1",
    task_type: "file",
    counter: { walk: { path_index: 0, path_total: 0 } },
    result: new_task_result("file"),
  } as unknown as TaskRecord;
  window.fileTaskManager.tasks.t1 = record;
  const methods = {
    invoke: async () => ok(null),
    translate: () => "",
    progress: async (value: number, message: string) => void reports.push([value, message]),
    walk_path: (id: string, paths: string[], depth: number, fn: (p: any) => Promise<unknown>) => walk_path("file", id, paths, depth, fn),
  };
  return { task_id: "t1", methods, counter: record.counter, result: record.result };
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("progress reported while walking", () => {
  it.each([
    ["one folder of uneven subfolders", ["/photos"]],
    ["two folders and a file", ["/photos/2019", "/photos/2023", "/photos/2024/1/IMG_0.jpg"]],
  ])("never goes backwards and reaches 100 only after the last file: %s", async (_name, inputs) => {
    const { tree, files } = uneven_library();
    const { window } = install_page(shell_for(tree));
    const reports: [number, string][] = [];
    const task = worker_task(window, reports);
    const handled: string[] = [];
    await load_helpers().for_each_file(task, inputs, async (path, report) => {
      handled.push(path);
      report.ok(path, [], "");
    });
    const expected = files.filter((f) => inputs.some((i) => f === i || f.startsWith(`${i}/`)));
    expect(handled).toEqual(expected);
    const values = reports.map(([v]) => v);
    expect(values).toHaveLength(expected.length);
    for (let i = 1; i < values.length; i++) expect(values[i]).toBeGreaterThanOrEqual(values[i - 1]);
    expect(values.at(-1)).toBe(100);
    // Only the last file reports the end; the files before it stay below 100.
    expect(values.filter((v) => v === 100)).toHaveLength(1);
    expect(reports.at(-1)![1]).toBe(expected.at(-1)!.split("/").pop());
  });

  it("each input path of a depth-one walk counts the same share", async () => {
    const { tree } = uneven_library();
    tree["/photos/2019/1/IMG_0.jpg"] = "file";
    const { window } = install_page(shell_for(tree));
    const reports: [number, string][] = [];
    const task = worker_task(window, reports);
    await load_helpers().for_each_input(task, ["/photos/2019", "/photos/2020", "/gone", "/photos/2019/1/IMG_0.jpg"], async (path, report) => {
      report.ok(path, [], "");
    });
    expect(reports.map(([v]) => v)).toEqual([25, 50, 75, 100]);
  });

  it("with several files in hand, records outcomes in the walk's order, keeps the limit, and ends at 100 once", async () => {
    const { tree, files } = uneven_library();
    const { window } = install_page(shell_for(tree));
    const reports: [number, string][] = [];
    const task = worker_task(window, reports);
    let in_hand = 0;
    let most = 0;
    // Later files finish first now and then: a file's delay depends on its name.
    const delay = (path: string) => new Promise((r) => setTimeout(r, (path.length * 7) % 5));
    await load_helpers().for_each_file(
      task,
      ["/photos"],
      async (path, report) => {
        in_hand += 1;
        most = Math.max(most, in_hand);
        await delay(path);
        in_hand -= 1;
        if (path.endsWith("/IMG_3.jpg")) throw new Error(`unreadable: ${path}`);
        report.ok(path, [], "", { seen: path });
      },
      undefined,
      { at_once: 4 },
    );
    expect(most).toBe(4);
    const results = task.result.path_results!;
    expect(results.map((r) => r.src_path)).toEqual(files);
    for (const r of results) {
      if (r.src_path.endsWith("/IMG_3.jpg")) expect(r).toMatchObject({ status: "error", message: `unreadable: ${r.src_path}` });
      else expect(r).toMatchObject({ status: "ok", output: { seen: r.src_path } });
    }
    const values = reports.map(([v]) => v);
    for (let i = 1; i < values.length; i++) expect(values[i]).toBeGreaterThanOrEqual(values[i - 1]);
    expect(values.filter((v) => v === 100)).toHaveLength(1);
    expect(values.at(-1)).toBe(100);
    expect(reports.at(-1)![1]).toBe(files.at(-1)!.split("/").pop());
  });

  it("a rename preview that looks at several files at once names each target once, first in the walk's order", async () => {
    const worker_source = readFileSync(
      fileURLToPath(new URL("../../../resources/functions/files/rename.regex/worker.js", import.meta.url)),
      "utf8",
    );
    const files = ["/r/IMG_1.jpg", "/r/IMG_01.jpg", "/r/IMG_2.jpg", "/r/IMG_3.jpg", "/r/IMG_03.jpg", "/r/IMG_4.jpg"];
    const tree: Tree = { "/r": [...files, "/r/P2.jpg"], "/r/P2.jpg": "file" };
    for (const f of files) tree[f] = "file";
    const looks: string[] = [];
    const { window } = install_page(shell_for(tree));
    const reports: [number, string][] = [];
    const task = worker_task(window, reports);
    let in_hand = 0;
    let most = 0;
    task.methods.invoke = async (command: string, params: any) => {
      if (command !== "path.exists") throw `unexpected ${command}`;
      looks.push(params.path);
      in_hand += 1;
      most = Math.max(most, in_hand);
      // Answers come back out of order.
      await new Promise((r) => setTimeout(r, params.path.length % 3));
      in_hand -= 1;
      return ok(tree[params.path] !== undefined);
    };
    const main = new Function(`${helpers_source}\n${worker_source}\nreturn main;`)();
    const parameters = { input_paths: ["/r"], pattern: "IMG_0?", replacement: "P", rename_pattern_preview: true };
    await main({ action: { name: "main", parameters }, task });
    expect(most).toBeGreaterThan(1);
    expect(task.result.dry_run).toBe(true);
    expect(task.result.path_results!.map((r) => [r.src_path, r.status, r.message])).toEqual([
      ["/r/IMG_1.jpg", "ok", "Would be renamed to P1.jpg"],
      ["/r/IMG_01.jpg", "error", "A file named P1.jpg already exists"],
      ["/r/IMG_2.jpg", "error", "A file named P2.jpg already exists"],
      ["/r/IMG_3.jpg", "ok", "Would be renamed to P3.jpg"],
      ["/r/IMG_03.jpg", "error", "A file named P3.jpg already exists"],
      ["/r/IMG_4.jpg", "ok", "Would be renamed to P4.jpg"],
      ["/r/P2.jpg", "ignored", "The pattern does not change this name"],
    ]);
  });
});
