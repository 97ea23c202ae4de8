import { afterEach, describe, expect, it, vi } from "vitest";
import { by_command, install_page, ok, params_of, settle } from "../test/fake-shell";
import { output_of, proposal_extension, propose_output, save_to_kind, set_output, start_to_format } from "./save-to";

afterEach(() => vi.unstubAllGlobals());

const parsed = (is_multiple_files: boolean) => ({ paths: [], file_exts: [], file_functions: {}, is_multiple_files, is_multiple_dirs: false });

describe("the output kind", () => {
  it.each([
    [true, parsed(false), "dir"],
    [false, parsed(true), "file"],
    [null, parsed(true), "dir"],
    [undefined, parsed(false), "file"],
    [undefined, [], "file"],
  ] as const)("is_dir %s with %j asks for a %s", (is_dir, answer, kind) => {
    expect(save_to_kind({ is_dir }, answer as never)).toBe(kind);
  });
});

describe("the stored output", () => {
  it("keeps one output: a file replaces a folder and the other way round", () => {
    const save_to: Record<string, unknown> = {};
    set_output(save_to, "dir", "/out");
    expect(save_to).toEqual({ output_dir: "/out" });
    set_output(save_to, "file", "/out/a.png");
    expect(save_to).toEqual({ output_file: "/out/a.png" });
    expect(output_of(save_to, "file")).toBe("/out/a.png");
    expect(output_of(save_to, "dir")).toBe("");
  });

  it.each([
    [{}, "png", "png"],
    [{ to_format: "" }, "png", "png"],
    [{ to_format: "webp" }, "png", "webp"],
    [{}, undefined, undefined],
  ])("args %j with the variable's %s start from %s", (args: Record<string, unknown>, to_format, expected) => {
    start_to_format({ to_format }, args);
    expect(args.to_format).toBe(expected);
    expect(proposal_extension({ to_format }, args)).toBe(expected);
  });

  it("proposes with the variable's format while the argument is empty", () => {
    expect(proposal_extension({ to_format: "png" }, { to_format: null })).toBe("png");
    expect(proposal_extension({}, {})).toBeUndefined();
  });
});

describe("propose_output", () => {
  it("asks for an unused file path with the output extension, or with none", async () => {
    const { sent } = install_page(by_command({ "path.make_unused_path": (p) => ok(`/a/b/photo${p.ext ? "" : "-1"}.${p.ext ?? "jpg"}`) }));
    const got: string[] = [];
    propose_output("file", { to_format: "png" }, {}, "/a/b/photo.jpg", (p) => got.push(p));
    propose_output("file", {}, {}, "/a/b/photo.jpg", (p) => got.push(p));
    await settle();
    expect(sent.map(params_of)).toEqual([{ input_file: "/a/b/photo.jpg", ext: "png" }, { input_file: "/a/b/photo.jpg" }]);
    expect(got).toEqual(["/a/b/photo.png", "/a/b/photo-1.jpg"]);
  });

  it.each([
    [{ is_file: true, parent_dir: "/a/b" }, "/a/b"],
    [{ is_file: false, is_dir: true }, "/a/b/photo.jpg"],
  ])("proposes a folder from %j: %s", async (content, folder) => {
    install_page(by_command({ "path.read": () => ok(content) }));
    const got: string[] = [];
    propose_output("dir", {}, {}, "/a/b/photo.jpg", (p) => got.push(p));
    await settle();
    expect(got).toEqual([folder]);
  });

  it.each(["dir", "file"] as const)("leaves a %s output empty for the user to choose when the variable says not to propose", async (kind) => {
    const { sent } = install_page(by_command({ "path.read": () => ok({ is_file: true, parent_dir: "/a" }), "path.make_unused_path": () => ok("/a/x-1.txt") }));
    const got: string[] = [];
    propose_output(kind, { propose: false }, {}, "/a/x.txt", (p) => got.push(p));
    await settle();
    expect(got).toEqual([""]);
    expect(sent).toEqual([]);
  });

  it("proposes nothing when the back end fails, and writes the failure to the console", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { sent } = install_page(by_command({ "path.read": () => Promise.reject("denied"), "path.make_unused_path": () => Promise.reject("denied"), "log.error": () => ({}) }));
    const got: string[] = [];
    propose_output("dir", {}, {}, "/a", (p) => got.push(p));
    propose_output("file", {}, {}, "/a", (p) => got.push(p));
    await settle();
    expect(got).toEqual([]);
    expect(errors.mock.calls.map((c) => c[0])).toEqual(expect.arrayContaining(["path.read error:", "make_unused_file_path error:"]));
    // The failed file proposal also reaches the back end's log.
    expect(sent.some((s) => s.args.action === "log.error")).toBe(true);
  });
});
