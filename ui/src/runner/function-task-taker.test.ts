import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { by_command, install_page, ok, params_of, settle, type Answer } from "../test/fake-shell";
import {
  derive_display_status,
  end_tasks_in_container,
  FRAME_REMOVED,
  HANDLER_NOT_FOUND,
  is_task_ended,
  make_task_id,
  new_task_result,
  NOT_A_PROMISE,
  run_worker_main,
  set_frame_mounter,
  start_task,
  walk_path,
  WALK_PATH_TOOL_TASK,
} from "./function-task-taker";
import type { PathResult, StartTaskOptions, TaskRecord, TaskResult } from "./types";

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const pr = (status: string, message = ""): PathResult => ({ status, src_path: "/p", dest_paths: [], output: null, message });

describe("derive_display_status", () => {
  const result = (status: string, paths?: PathResult[], message = ""): TaskResult => ({ status, message, output: null, path_results: paths });

  it.each([
    ["a tool result follows its status", { status: "ok", message: "", output: null }, false, ""],
    ["a failed tool result", { status: "error", message: "boom", output: null }, true, "boom"],
    ["no path results", result("ok", []), false, ""],
    ["status error wins over ok path results", result("error", [pr("ok"), pr("ok")], "stopped"), true, "stopped"],
    ["one ok", result("ok", [pr("ok")]), false, ""],
    ["one ignored", result("ok", [pr("ignored", "skipped")]), false, ""],
    ["one error", result("ok", [pr("error", "bad file")]), true, "bad file"],
    ["two ignored: done, nothing went wrong", result("ok", [pr("ignored", "a"), pr("ignored", "b")]), false, ""],
    ["ignored beside an unknown status: failed with an empty message", result("ok", [pr("ignored", "a"), pr("OK")]), true, ""],
    ["one ok among errors", result("ok", [pr("error", "x"), pr("ok"), pr("error", "y")]), false, ""],
    ["only errors: the last error's message", result("ok", [pr("error", "first"), pr("ignored", "i"), pr("error", "last"), pr("ignored")]), true, "last"],
    ["status OK in capitals is not ok", result("ok", [pr("OK"), pr("error", "e")]), true, "e"],
  ])("%s", (_name, r, isError, message) => {
    install_page(() => null);
    expect(derive_display_status(r as TaskResult)).toEqual({ isError, isOk: !isError, errorMessage: message });
  });

  it("looks the message up whole as a translation key", () => {
    const { window } = install_page(() => null);
    window.app.translation = { raw: { "Path does not exist": "Pfad fehlt" }, app: { x: { y: "nested" } } };
    expect(derive_display_status(result("error", [], "Path does not exist")).errorMessage).toBe("Pfad fehlt");
    expect(derive_display_status(result("error", [], "app.x.y")).errorMessage).toBe("app.x.y");
  });
});

describe("task ids", () => {
  it("differ for tasks started in the same millisecond", () => {
    vi.spyOn(Date, "now").mockReturnValue(1767225600123);
    const ids = new Set(Array.from({ length: 50 }, make_task_id));
    expect(ids.size).toBe(50);
    for (const id of ids) expect(id).toMatch(/^1767225600123[0-9a-f]+$/);
  });
});

// ---------------------------------------------------------------------------
// A small file tree answered by `path.read`.

type Tree = Record<string, "file" | string[]>;

function path_read(tree: Tree, fail: Record<string, string> = {}) {
  return (p: { path: string }) => {
    if (fail[p.path]) throw fail[p.path];
    const node = tree[p.path];
    if (node === undefined) return ok({ is_exists: false, is_file: false, is_dir: false });
    if (node === "file") return ok({ is_exists: true, is_file: true, is_dir: false });
    return ok({ is_exists: true, is_file: false, is_dir: true, sub_paths: node });
  };
}

/** `dir.list` of the tree with `ignore_file`: the entries that are no plain files (folders, links). */
function dir_list(tree: Tree, links: string[] = []) {
  return (p: { dir: string; is_full_path: boolean; ignore_file: boolean }) => {
    const node = tree[p.dir];
    if (!Array.isArray(node) || !p.is_full_path || !p.ignore_file) throw `unexpected dir.list ${JSON.stringify(p)}`;
    return ok(node.filter((sub) => Array.isArray(tree[sub]) || links.includes(sub)));
  };
}

function file_task(window: any, id = "t1"): TaskRecord {
  const record = {
    task_id: id,
    task_type: "file",
    counter: { walk: { path_index: 0, path_total: 0 } },
    result: new_task_result("file"),
  } as unknown as TaskRecord;
  window.fileTaskManager.tasks[id] = record;
  return record;
}

describe("walk_path", () => {
  const tree: Tree = {
    "/in": ["/in/a.txt", "/in/sub"],
    "/in/a.txt": "file",
    "/in/sub": ["/in/sub/b.txt", "/in/sub/c.txt"],
    "/in/sub/b.txt": "file",
    "/in/sub/c.txt": "file",
    "/two": ["/two/x", "/two/deep"],
    "/two/x": "file",
    "/two/deep": ["/two/deep/bad.txt", "/two/deep/after.txt"],
    "/two/deep/bad.txt": "file",
    "/two/deep/after.txt": "file",
    "/one.txt": "file",
  };

  it.each([
    ["", ["/a"], 1, () => Promise.resolve(), "Missing task id for walk_path"],
    ["t1", [], 1, () => Promise.resolve(), "Missing input paths for walk_path"],
    ["t1", undefined, 1, () => Promise.resolve(), "Missing input paths for walk_path"],
    ["t1", ["/a"], 1, "not a function", "Missing process function for walk_path"],
  ])("rejects its arguments (%j, %j, %j)", async (id, paths, depth, fn, message) => {
    const { window } = install_page(() => null);
    file_task(window);
    await expect(walk_path("file", id, paths as string[], depth, fn as never)).rejects.toThrow(message);
  });

  it("refuses tool tasks, whose result has no path results", async () => {
    install_page(() => null);
    await expect(walk_path("tool", "t1", ["/a"], 1, async () => undefined)).rejects.toThrow(WALK_PATH_TOOL_TASK);
  });

  it("depth 0 hands the whole list once and counts nothing", async () => {
    const { window } = install_page(() => null);
    const record = file_task(window);
    const fn = vi.fn(async (paths: string[]) => paths.length);
    await expect(walk_path("file", "t1", ["/a", "/b"], 0, fn)).resolves.toBe(2);
    expect(fn.mock.calls).toEqual([[["/a", "/b"]]]);
    expect(record.counter.walk).toEqual({ path_index: 0, path_total: 0 });
  });

  it("depth 1 hands every input path, missing ones and directories included, without reading them", async () => {
    const { window, sent } = install_page(() => null);
    const record = file_task(window);
    const seen: string[] = [];
    await walk_path("file", "t1", ["/in", "/missing", "/one.txt"], 1, async (p) => seen.push(p));
    expect(seen).toEqual(["/in", "/missing", "/one.txt"]);
    expect(record.counter.walk).toEqual({ path_index: 3, path_total: 3 });
    expect(sent).toEqual([]);
  });

  it("depth 1 stops at the first rejection and rejects with its reason", async () => {
    const { window } = install_page(() => null);
    const record = file_task(window);
    const seen: string[] = [];
    const fn = async (p: string) => {
      seen.push(p);
      if (p === "/b") throw new Error("cannot");
    };
    await expect(walk_path("file", "t1", ["/a", "/b", "/c"], 1, fn)).rejects.toThrow("cannot");
    expect(seen).toEqual(["/a", "/b"]);
    expect(record.result.path_results).toEqual([]);
  });

  it("depth 2 hands the files of levels 1 and 2 and counts every listed entry", async () => {
    const { window, sent } = install_page(by_command({ "path.read": path_read(tree), "dir.list": dir_list(tree) }));
    const record = file_task(window);
    const seen: string[] = [];
    await walk_path("file", "t1", ["/in"], 2, async (p) => seen.push(p));
    expect(seen).toEqual(["/in/a.txt"]);
    expect(record.counter.walk).toEqual({ path_index: 5, path_total: 5 });
    // The listing tells the plain files apart: only folders are read.
    expect(sent.map((s) => [s.args.command, params_of(s)])).toEqual([
      ["path.read", { path: "/in", list_sub_paths: true }],
      ["dir.list", { dir: "/in", is_full_path: true, ignore_file: true }],
      ["path.read", { path: "/in/sub", list_sub_paths: true }],
    ]);
  });

  it.each([[-1], [null], [undefined]])("depth %s walks without a limit, depth first", async (depth) => {
    const { window } = install_page(by_command({ "path.read": path_read(tree) }));
    const record = file_task(window);
    const seen: string[] = [];
    await walk_path("file", "t1", ["/in", "/one.txt"], depth as number, async (p) => seen.push(p));
    expect(seen).toEqual(["/in/a.txt", "/in/sub/b.txt", "/in/sub/c.txt", "/one.txt"]);
    expect(record.counter.walk).toEqual({ path_index: 6, path_total: 6 });
  });

  it("records a missing path as ignored without calling fn", async () => {
    const { window } = install_page(by_command({ "path.read": path_read(tree) }));
    const record = file_task(window);
    const fn = vi.fn(async () => undefined);
    await walk_path("file", "t1", ["/gone"], 2, fn);
    expect(fn).not.toHaveBeenCalled();
    expect(record.result.counter!.path_not_exist).toBe(1);
    expect(record.result.path_results).toEqual([
      { status: "ignored", src_path: "/gone", dest_paths: [], output: null, message: "Path does not exist" },
    ]);
  });

  it("a failure deep in the second input ends only that input, as an error of the input path", async () => {
    const { window } = install_page(by_command({ "path.read": path_read(tree) }));
    const record = file_task(window);
    const seen: string[] = [];
    const fn = async (p: string) => {
      if (p === "/two/deep/bad.txt") throw new Error("decode failed");
      seen.push(p);
    };
    await walk_path("file", "t1", ["/in", "/two", "/one.txt"], -1, fn);
    expect(seen).toEqual(["/in/a.txt", "/in/sub/b.txt", "/in/sub/c.txt", "/two/x", "/one.txt"]);
    expect(record.result.counter!.file_error).toBe(1);
    expect(record.result.path_results).toEqual([
      { status: "error", src_path: "/two", dest_paths: [], output: null, message: "decode failed" },
    ]);
  });

  it("a rejected path.read becomes an error result with the back end's text", async () => {
    const { window } = install_page(by_command({ "path.read": path_read(tree, { "/in/sub": "Error reading path:/in/sub. Permission denied (os error 13)" }) }));
    const record = file_task(window);
    await walk_path("file", "t1", ["/in"], -1, async () => undefined);
    expect(record.result.path_results!.map((r) => [r.status, r.src_path, r.message])).toEqual([
      ["error", "/in", "Error reading path:/in/sub. Permission denied (os error 13)"],
    ]);
  });
});

describe("walk_path over a tree read before fn runs", () => {
  /** A photo library: years, months, days, then files; plus a link to a folder and a dangling link. */
  function library(): { tree: Tree; links: string[]; files: string[] } {
    const tree: Tree = { "/lib": [] };
    const files: string[] = [];
    for (const y of ["2023", "2024"]) {
      const year = `/lib/${y}`;
      (tree["/lib"] as string[]).push(year);
      tree[year] = [];
      for (const m of ["01", "02", "03"]) {
        const month = `${year}/${m}`;
        (tree[year] as string[]).push(month);
        tree[month] = [];
        for (let i = 0; i < 4; i++) {
          const file = `${month}/IMG_${i}.jpg`;
          (tree[month] as string[]).push(file);
          tree[file] = "file";
          files.push(file);
        }
      }
    }
    tree["/lib"] = [...(tree["/lib"] as string[]), "/lib/latest", "/lib/broken", "/lib/top.jpg"];
    // A link to a folder is read as the folder; a dangling one does not exist.
    tree["/lib/latest"] = ["/lib/latest/x.jpg"];
    tree["/lib/latest/x.jpg"] = "file";
    tree["/lib/top.jpg"] = "file";
    return { tree, links: ["/lib/latest", "/lib/broken"], files: [...files, "/lib/latest/x.jpg", "/lib/top.jpg"] };
  }

  it.each([
    ["with the listing's help", true],
    ["when dir.list fails, reading every entry", false],
  ])("hands every file in walk order, %s, with the total known at the first call", async (_name, listing) => {
    const { tree, links, files } = library();
    const handlers: Record<string, (p: any) => unknown> = { "path.read": path_read(tree) };
    if (listing) handlers["dir.list"] = dir_list(tree, links);
    const { window, sent } = install_page(by_command(handlers));
    const record = file_task(window);
    const seen: string[] = [];
    const counters: [number, number][] = [];
    await walk_path("file", "t1", ["/lib"], -1, async (p) => {
      seen.push(p);
      counters.push([record.counter.walk.path_index, record.counter.walk.path_total]);
    });
    expect(seen).toEqual(files);
    // /lib + 5 entries; 2 years x 3 months; 24 files; the link's file.
    const total = 1 + 5 + 6 + 24 + 1;
    expect(record.counter.walk).toEqual({ path_index: total, path_total: total });
    expect(counters.every(([, t]) => t === total)).toBe(true);
    const indexes = counters.map(([i]) => i);
    expect(indexes).toEqual([...indexes].sort((a, b) => a - b));
    expect(record.result.path_results).toEqual([
      { status: "ignored", src_path: "/lib/broken", dest_paths: [], output: null, message: "Path does not exist" },
    ]);
    expect(record.result.counter!.path_not_exist).toBe(1);
    const reads = sent.filter((s) => s.args.command === "path.read").map((s) => params_of(s).path);
    if (listing) {
      // Folders and links are read; plain files are not.
      expect(reads.sort()).toEqual(["/lib", "/lib/2023", "/lib/2023/01", "/lib/2023/02", "/lib/2023/03", "/lib/2024", "/lib/2024/01", "/lib/2024/02", "/lib/2024/03", "/lib/broken", "/lib/latest"]);
    } else {
      expect(reads).toHaveLength(total);
    }
  });

  it("walks into a link to a folder that was selected itself, never into one met inside a folder", async () => {
    // As the back end describes links to folders: a folder without its entries.
    const links: Record<string, string[]> = {
      "/home/u/Pictures": ["/home/u/Pictures/a.jpg", "/home/u/Pictures/out"],
      "/home/u/Pictures/out": ["/home/u/Pictures/out/elsewhere.jpg"],
    };
    const tree: Tree = { "/home/u/Pictures/a.jpg": "file", "/home/u/Pictures/out/elsewhere.jpg": "file" };
    const { window } = install_page(
      by_command({
        "path.read": (p: { path: string }) =>
          links[p.path] ? ok({ is_exists: true, is_file: false, is_dir: true }) : path_read(tree)(p),
        "dir.list": (p: { dir: string; ignore_file?: boolean }) => {
          const entries = links[p.dir] ?? [];
          return ok(p.ignore_file ? entries.filter((e) => links[e]) : entries);
        },
      }),
    );
    const record = file_task(window);
    const seen: string[] = [];
    await walk_path("file", "t1", ["/home/u/Pictures"], -1, async (p) => void seen.push(p));
    expect(seen).toEqual(["/home/u/Pictures/a.jpg"]);
    expect(record.result.path_results).toEqual([]);
  });

  it("a fn rejecting ends only its input; the paths planned after it are not visited", async () => {
    const { tree, links } = library();
    tree["/in/a.txt"] = "file";
    const { window } = install_page(by_command({ "path.read": path_read(tree), "dir.list": dir_list(tree, links) }));
    const record = file_task(window);
    const seen: string[] = [];
    await walk_path("file", "t1", ["/lib", "/in/a.txt"], -1, async (p) => {
      if (p === "/lib/2023/02/IMG_0.jpg") throw "Permission denied (os error 13)";
      seen.push(p);
    });
    expect(seen).toEqual([...["01"].flatMap((m) => [0, 1, 2, 3].map((i) => `/lib/2023/${m}/IMG_${i}.jpg`)), "/in/a.txt"]);
    expect(record.result.path_results).toEqual([
      { status: "error", src_path: "/lib", dest_paths: [], output: null, message: "Permission denied (os error 13)" },
    ]);
  });
});

// ---------------------------------------------------------------------------
// Starting and ending tasks

interface FakeElement {
  id: string;
  isConnected: boolean;
  children: FakeElement[];
  appendChild(child: FakeElement): void;
  remove(): void;
  contains(other: FakeElement): boolean;
}

function fake_dom(window: any) {
  const all = new Map<string, FakeElement>();
  const make = (): FakeElement => {
    const el: FakeElement = {
      id: "",
      isConnected: false,
      children: [],
      appendChild(child) {
        el.children.push(child);
        child.isConnected = el.isConnected;
        all.set(child.id, child);
      },
      remove() {
        el.isConnected = false;
        all.delete(el.id);
      },
      contains(other) {
        return el === other || el.children.some((c) => c.contains(other));
      },
    };
    return el;
  };
  const container = make();
  container.id = "function-worker-container";
  container.isConnected = true;
  all.set(container.id, container);
  vi.stubGlobal("document", {
    documentElement: { lang: "" },
    getElementById: (id: string) => all.get(id) ?? null,
    createElement: () => make(),
  });
  void window;
  return { container, all };
}

const definition = { name: "file.fixture", worker_file: "/pack/worker.js", worker_utils_file: "/pack/_utils/file.js", matches: { extensions: ["*"] } };

function page_with_scripts(files: Record<string, string | { fail: string }>, extra: Answer = () => "{}") {
  return install_page((s) => {
    if (s.args.action === "file.read") {
      const file = files[params_of(s).input_file];
      if (file === undefined) throw `File not found: '${params_of(s).input_file}'`;
      if (typeof file === "object") throw file.fail;
      return JSON.stringify(ok(file));
    }
    return extra(s);
  });
}

function callbacks() {
  return {
    on_task_started: vi.fn(),
    on_task_progress: vi.fn(),
    on_task_error: vi.fn(),
    on_task_done: vi.fn(),
  } satisfies Partial<StartTaskOptions>;
}

describe("start_task", () => {
  let mounted: TaskRecord[];
  beforeEach(() => {
    mounted = [];
    set_frame_mounter((record) => mounted.push(record));
  });

  it.each([
    ["an unreadable worker", {}, "Failed to read worker code: File not found: '/pack/worker.js'"],
    ["an empty worker", { "/pack/worker.js": "" }, "No worker code loaded"],
    ["an unreadable utility script", { "/pack/worker.js": "function main(){}", "/pack/_utils/file.js": { fail: "Permission denied (os error 13)" } }, "Failed to read worker utils code: Permission denied (os error 13)"],
  ])("fails to start with %s and keeps the failed record", async (_name, files, message) => {
    const { window } = page_with_scripts(files as never);
    fake_dom(window);
    const cb = callbacks();
    await expect(start_task({ task_type: "file", the_function: definition, action_name: "main", ...cb })).rejects.toThrow(message);
    const tasks = Object.values(window.fileTaskManager.tasks) as TaskRecord[];
    expect(tasks).toHaveLength(1);
    expect(tasks[0].result).toMatchObject({ status: "error", message, displayStatus: { isError: true, isOk: false, errorMessage: message } });
    expect(mounted).toEqual([]);
    for (const f of Object.values(cb)) expect(f).not.toHaveBeenCalled();
  });

  it("accepts an empty utility script, makes the record and the holder, then mounts the frame", async () => {
    const { window, sent } = page_with_scripts({ "/pack/worker.js": "function main(){}", "/pack/_utils/file.js": "" });
    const { container } = fake_dom(window);
    const cb = callbacks();
    await start_task({ task_type: "file", the_function: definition, action_name: "main", action_params: { input_paths: ["/a"] }, ...cb });
    expect(sent.map((s) => params_of(s))).toEqual([
      { input_file: "/pack/worker.js", format: "text" },
      { input_file: "/pack/_utils/file.js", format: "text" },
    ]);
    const [record] = Object.values(window.fileTaskManager.tasks) as TaskRecord[];
    expect(record).toMatchObject({
      task_type: "file",
      function_name: "file.fixture",
      status: { running: false, result_read_times: 0, result_read: false },
      progress: {},
      action: { name: "main", parameters: { input_paths: ["/a"] } },
      result: new_task_result("file"),
      counter: { walk: { path_index: 0, path_total: 0 } },
    });
    expect(record.worker).toMatchObject({ code: "function main(){}", utils_code: "", containerId: `function-worker-${record.task_id}` });
    expect(container.children.map((c) => c.id)).toEqual([`function-worker-${record.task_id}`]);
    expect(cb.on_task_started).toHaveBeenCalledWith(record);
    expect(mounted).toEqual([record]);
  });

  it("keeps tool tasks in their own table with the tool result", async () => {
    const { window } = page_with_scripts({ "/pack/worker.js": "function main(){}", "/pack/_utils/file.js": "" });
    fake_dom(window);
    await start_task({ task_type: "tool", the_function: definition, action_name: "get_version" });
    expect(Object.keys(window.fileTaskManager.tasks)).toEqual([]);
    const [record] = Object.values(window.toolTasks) as TaskRecord[];
    expect(record.result).toEqual({ status: "ok", message: "", output: null });
  });

  it("two tasks started in the same millisecond both appear", async () => {
    vi.spyOn(Date, "now").mockReturnValue(1767225600000);
    const { window } = page_with_scripts({ "/pack/worker.js": "function main(){}", "/pack/_utils/file.js": "" });
    fake_dom(window);
    await Promise.all([1, 2].map(() => start_task({ task_type: "file", the_function: definition, action_name: "main" })));
    expect(Object.keys(window.fileTaskManager.tasks)).toHaveLength(2);
  });
});

describe("running the worker's main", () => {
  beforeEach(() => set_frame_mounter(() => undefined));

  async function started(extra: Answer = () => "{}", options: Partial<StartTaskOptions> = {}) {
    const page = page_with_scripts({ "/pack/worker.js": "function main(){}", "/pack/_utils/file.js": "" }, extra);
    const dom = fake_dom(page.window);
    const cb = callbacks();
    await start_task({ task_type: "file", the_function: definition, action_name: "main", action_params: { input_paths: ["/a"] }, ...cb, ...options });
    const [record] = Object.values(page.window.fileTaskManager.tasks) as TaskRecord[];
    return { ...page, ...dom, cb, record };
  }

  it("calls main with the action and the task, and ends done when it resolves", async () => {
    const { record, cb, container } = await started((s) =>
      s.args.action === "path.relative.with_home_dir" ? JSON.stringify(ok(params_of(s).input_paths.map((p: string) => p.replace("/home/u", "~")))) : "{}",
    );
    let arg: any;
    const frame = {
      task_function_main: async (a: any) => {
        arg = a;
        a.task.result.path_results.push({ status: "ok", src_path: "/home/u/a", dest_paths: ["/home/u/a.md5"], output: null, message: "" });
        await a.task.methods.progress(50, "half");
      },
    };
    await run_worker_main(record, frame, 3, 0);
    expect(arg.action).toBe(record.action);
    expect(arg.task).toEqual({ task_id: record.task_id, methods: record.methods, counter: record.counter, result: record.result, matches: definition.matches });
    expect(arg.task.result).toBe(record.result);
    expect(cb.on_task_progress).toHaveBeenCalledWith({ task: record, value: 50, message: "half" });
    expect(cb.on_task_done).toHaveBeenCalledWith(record);
    expect(cb.on_task_error).not.toHaveBeenCalled();
    expect(record.result.displayStatus).toEqual({ isError: false, isOk: true, errorMessage: "" });
    expect(container.children[0].isConnected).toBe(false);
    await settle();
    expect(record.result.path_results![0]).toMatchObject({ rel_src_path: "~/a", rel_dest_paths: ["~/a.md5"] });
  });

  it.each([
    ["rejects with an error", () => Promise.reject(new Error("M")), "main failed: Error: M"],
    ["rejects with a text", () => Promise.reject("no input"), "main failed: no input"],
    ["throws before answering", () => {
      throw new TypeError("x is not a function");
    }, "main failed: TypeError: x is not a function"],
    ["answers no promise", () => 42, `main failed: ${NOT_A_PROMISE}`],
    ["answers nothing", () => undefined, `main failed: ${NOT_A_PROMISE}`],
  ])("fails the task when main %s", async (_name, main, message) => {
    const { record, cb } = await started();
    await run_worker_main(record, { task_function_main: main }, 3, 0);
    expect(cb.on_task_error).toHaveBeenCalledWith(record);
    expect(cb.on_task_done).not.toHaveBeenCalled();
    expect(record.result).toMatchObject({ status: "error", message, displayStatus: { isError: true, errorMessage: message } });
    expect(is_task_ended(record.task_id)).toBe(true);
  });

  it("accepts a promise-like answer from the frame's own realm", async () => {
    const { record, cb } = await started();
    await run_worker_main(record, { task_function_main: () => ({ then: (resolve: () => void) => resolve() }) }, 3, 0);
    expect(cb.on_task_done).toHaveBeenCalledTimes(1);
  });

  it("looks 21 times, 50 ms apart, before giving up on a missing main", async () => {
    const { record, cb } = await started();
    vi.useFakeTimers();
    let looks = 0;
    const frame = {
      get task_function_main() {
        looks += 1;
        return undefined;
      },
    };
    const running = run_worker_main(record, frame);
    await vi.advanceTimersByTimeAsync(999);
    expect(cb.on_task_error).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    await running;
    expect(looks).toBe(21);
    expect(record.result.message).toBe(HANDLER_NOT_FOUND);
    expect(cb.on_task_error).toHaveBeenCalledTimes(1);
  });

  it("finds a main published late", async () => {
    const { record, cb } = await started();
    const frame: any = {};
    setTimeout(() => (frame.task_function_main = async () => undefined), 20);
    await run_worker_main(record, frame, 21, 10);
    expect(cb.on_task_done).toHaveBeenCalledTimes(1);
  });

  it("ends a task once: a late answer after a failure changes nothing", async () => {
    const { record, cb } = await started();
    let resolve!: () => void;
    const running = run_worker_main(record, { task_function_main: () => new Promise<void>((r) => (resolve = r)) }, 1, 0);
    await settle();
    record.worker!.on_error(record.task_id, "stopped");
    resolve();
    await running;
    expect(cb.on_task_error).toHaveBeenCalledTimes(1);
    expect(cb.on_task_done).not.toHaveBeenCalled();
    expect(record.result.message).toBe("stopped");
  });

  it("fails a running task whose frame leaves the page with the worker container", async () => {
    const { record, cb, container } = await started();
    void run_worker_main(record, { task_function_main: () => new Promise(() => undefined) }, 1, 0);
    await settle();
    expect(cb.on_task_error).not.toHaveBeenCalled();
    container.isConnected = false;
    end_tasks_in_container(container as unknown as Element);
    expect(cb.on_task_error).toHaveBeenCalledWith(record);
    expect(record.result).toMatchObject({ status: "error", message: FRAME_REMOVED });
  });

  it("offers file tasks the file command channel and tool tasks the action channel", async () => {
    const file = await started((s) => JSON.stringify(ok(s.cmd)));
    await expect(file.record.methods.invoke("file.hash", { input_file: "/a" })).resolves.toEqual(ok("file_function_command_invoke"));
    const tool = await started((s) => JSON.stringify(ok(s.cmd)), { task_type: "tool" });
    const [toolRecord] = Object.values(tool.window.toolTasks) as TaskRecord[];
    await expect(toolRecord.methods.invoke("tool.exe.fakever", { arguments: ["--version"] })).resolves.toEqual(ok("action_call"));
  });

  it("lets workers translate whole keys and read the language", async () => {
    const { record, window } = await started();
    window.app.config.ui.lang = "de-DE";
    window.app.translation = { raw: { "Done {0} of {1}": "{0} von {1} fertig", "app.x": "flat" }, app: { x: "nested" } };
    expect(record.methods.get_language()).toBe("de");
    expect(record.methods.translate("Done {0} of {1}", [1, 2])).toBe("1 von 2 fertig");
    expect(record.methods.translate("app.x")).toBe("flat");
  });
});
