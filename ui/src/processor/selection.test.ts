import { afterEach, describe, expect, it, vi } from "vitest";
import { install_page, ok, params_of, settle } from "../test/fake-shell";
import { update_selected_paths } from "./selection";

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
