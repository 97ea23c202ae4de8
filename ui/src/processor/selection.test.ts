import { afterEach, describe, expect, it, vi } from "vitest";
import { by_command, install_page, ok, params_of, settle } from "../test/fake-shell";
import { merge_dialog_answer, open_file_dialog, update_selected_paths } from "./selection";

afterEach(() => vi.unstubAllGlobals());

function state() {
  return {
    setParsedPaths: vi.fn(),
    setSupportedFileFunctions: vi.fn(),
    setSelectedTaskId: vi.fn(),
    setSelectedFileFunctionName: vi.fn(),
  };
}

const parse = (paths: string[]) => ok({
  paths: [...paths].sort().map((full) => ({ full })),
  file_exts: ["txt", "/file"],
  file_functions: { names: ["file.x"], items: {} },
  is_multiple_files: false,
  is_multiple_dirs: false,
});

describe("update_selected_paths", () => {
  it("keeps the order of addition, each path once, and parses the selection", async () => {
    const { window, sent } = install_page((s) => JSON.stringify(parse(params_of(s).input_paths)));
    const s = state();
    await update_selected_paths({ action: "append", paths: ["/b", "/a"], stateProps: s });
    await update_selected_paths({ action: "append", paths: new Set(["/a", "/c", "/c"]), stateProps: s });
    expect(window.fileProcessor.paths.selected).toEqual(["/b", "/a", "/c"]);
    expect(params_of(sent[1])).toEqual({ input_paths: ["/b", "/a", "/c"] });
    expect(s.setParsedPaths).toHaveBeenLastCalledWith([{ full: "/a" }, { full: "/b" }, { full: "/c" }]);
    expect(window.fileTaskManager.prepared.args).toEqual({ "@from_format": ["txt", "/file"] });
    expect(s.setSelectedTaskId).toHaveBeenCalledWith(null);
  });

  it("remove drops exact texts; clearing empties the list without asking the back end", async () => {
    const { window, sent } = install_page((s) => JSON.stringify(parse(params_of(s).input_paths)));
    const s = state();
    await update_selected_paths({ action: "replace", paths: ["/a", "/b", "/a/"], stateProps: s });
    await update_selected_paths({ action: "remove", paths: ["/a"], stateProps: s });
    expect(window.fileProcessor.paths.selected).toEqual(["/b", "/a/"]);
    const before = sent.length;
    await update_selected_paths({ action: "clear", stateProps: s });
    expect(sent.length).toBe(before);
    expect(window.fileProcessor.paths).toEqual({ selected: [], parsed: [] });
    expect(s.setParsedPaths).toHaveBeenLastCalledWith([]);
    expect(s.setSupportedFileFunctions).toHaveBeenLastCalledWith({});
  });

  it("shows the answer for the latest selection when parses overlap", async () => {
    const pending: Array<() => void> = [];
    const { window } = install_page(
      (s) =>
        new Promise((resolve) => {
          pending.push(() => resolve(JSON.stringify(parse(params_of(s).input_paths))));
        }),
    );
    const s = state();
    const first = update_selected_paths({ action: "replace", paths: ["/old"], stateProps: s });
    const second = update_selected_paths({ action: "replace", paths: ["/new"], stateProps: s });
    await settle();
    pending[1]();
    await second;
    pending[0]();
    await first;
    expect((window.fileProcessor.paths.parsed as any).paths).toEqual([{ full: "/new" }]);
    expect(s.setParsedPaths).toHaveBeenLastCalledWith([{ full: "/new" }]);
  });

  it("a failed parse leaves @from_format unset", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { window } = install_page(() => {
      throw "Missing input_paths";
    });
    await update_selected_paths({ action: "append", paths: ["/a"], stateProps: state() });
    expect(window.fileTaskManager.prepared.args).toEqual({});
    expect(window.fileProcessor.paths.parsed).toEqual([]);
  });
});

describe("adding a path that is already selected", () => {
  it("keeps the selection, but resets the prepared values and the chosen function and parses again", async () => {
    const { window, sent } = install_page((s) => JSON.stringify(parse(params_of(s).input_paths)));
    const s = state();
    await update_selected_paths({ action: "append", paths: ["/a"], stateProps: s });
    const before = window.fileTaskManager.prepared;
    before.file_function_name = "file.x";
    before.args.typed = "value";
    await update_selected_paths({ action: "append", paths: ["/a"], stateProps: s });
    expect(window.fileProcessor.paths.selected).toEqual(["/a"]);
    expect(sent.length).toBe(2);
    expect(window.fileTaskManager.prepared).not.toBe(before);
    expect(window.fileTaskManager.prepared.args).toEqual({ "@from_format": ["txt", "/file"] });
    expect(s.setSelectedFileFunctionName).toHaveBeenLastCalledWith("");
    // The old record is left as it was, for a task that took its values from it.
    expect(before.args).toEqual({ "@from_format": ["txt", "/file"], typed: "value" });
  });
});

describe("the open dialog", () => {
  it.each([
    ["a list", ["/c", "/a"], ["/a", "/b", "/c"]],
    ["one text", "/c", ["/a", "/b", "/c"]],
    ["records with a path", [{ path: "/d" }, "/a"], ["/a", "/b", "/d"]],
    ["a cancel", null, null],
  ])("merges %s into the selection", (_, answer, merged) => {
    const result = merge_dialog_answer(["/a", "/b"], answer);
    expect(result === null ? null : [...result]).toEqual(merged);
  });

  it.each([
    [false, ["/x.png", "/y.png"], ["/x.png", "/y.png"]],
    [true, null, null],
  ])("asks for several paths (folders: %s) and appends what was chosen", async (isDirectory, answer, appended) => {
    const { window, sent } = install_page(() => answer);
    const append = vi.fn(async () => undefined);
    window.fileProcessor.pathMethods.append = append;
    await open_file_dialog({ isDirectory });
    expect(sent).toEqual([{ cmd: "dialog:open", args: { multiple: true, directory: isDirectory } }]);
    if (appended === null) expect(append).not.toHaveBeenCalled();
    else expect([...(append.mock.calls[0] as unknown as [Set<string>])[0]]).toEqual(appended);
  });

  it("appends through the shell's path methods after the present selection", async () => {
    const { window } = install_page(by_command({ "path.parse_for_task": (p) => parse(p.input_paths) }));
    const s = state();
    window.fileProcessor.pathMethods.append = (paths: Iterable<string>) => update_selected_paths({ action: "append", paths, stateProps: s });
    await update_selected_paths({ action: "append", paths: ["/b"], stateProps: s });
    const dialog_answer = ["/a", "/b"];
    window.__MERROWVANE__.invoke = (cmd: string, args: any) =>
      Promise.resolve(cmd === "dialog:open" ? dialog_answer : JSON.stringify(parse(JSON.parse(args.params).input_paths)));
    await open_file_dialog({ isDirectory: false });
    expect(window.fileProcessor.paths.selected).toEqual(["/b", "/a"]);
  });
});
