import { afterEach, describe, expect, it, vi } from "vitest";
import { by_command, install_page, ok, params_of, settle } from "../test/fake-shell";
import { output_of, proposal_extension, propose_output, save_to_kind, set_output, start_form_args, start_to_format } from "./save-to";
import { check_variable_conditions, find_form_problem, type FunctionVariable } from "./variables";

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

describe("the first drawing", () => {
  // An output format chosen by a select of that name, proposed by the save-to field, and two fields that depend on it.
  const variables = (select_default?: string): FunctionVariable[] => [
    { name: "to_format", type: "select", default: select_default, options: [{ value: "png" }, { value: "webp" }, { value: "jpg" }] },
    { name: "quality", type: "integer", required: true, when_matches: { to_format: ["webp", "jpg"] } },
    { name: "palette", type: "switch", default: false, when_not_matches: { to_format: ["webp"] } },
    { name: "@save_to", type: "@save_to", to_format: "webp" },
  ];
  const shown = (list: FunctionVariable[], args: Record<string, unknown>) => list.filter((v) => check_variable_conditions(v, args)).map((v) => v.name);

  it.each([
    // starting arguments, the select's default, the format drawn, the fields drawn, the run check's field
    [{}, undefined, "webp", ["to_format", "quality", "@save_to"], "arg-quality"],
    [{ to_format: "" }, undefined, "webp", ["to_format", "quality", "@save_to"], "arg-quality"],
    [{}, "png", "png", ["to_format", "palette", "@save_to"], null],
    [{ to_format: "jpg" }, "png", "jpg", ["to_format", "quality", "palette", "@save_to"], "arg-quality"],
  ])("args %j with the select's default %s draw %s", (start, select_default, to_format, fields, refused) => {
    const list = variables(select_default);
    const args: Record<string, unknown> = { ...start };
    start_form_args(list, args);
    expect(args.to_format).toBe(to_format);
    expect(shown(list, args)).toEqual(fields);
    // The run check tests the fields that are drawn, and only those.
    const problem = find_form_problem({ variables: list }, { file_function_name: "file.x", save_to: { output_file: "/a/b.webp" }, args });
    expect(problem?.field_id ?? null).toBe(refused);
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
