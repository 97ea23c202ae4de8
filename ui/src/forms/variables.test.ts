import { afterEach, describe, expect, it, vi } from "vitest";
import { new_prepared, type PreparedTask } from "../app/records";
import { install_page } from "../test/fake-shell";
import {
  build_action_params,
  check_variable_conditions,
  clear_value,
  colour_input_text,
  colour_on_open,
  describe_variable_value,
  dialog_filters,
  field_classes,
  field_id,
  field_kind,
  find_form_problem,
  has_clear_button,
  init_form_args,
  input_step,
  option_filter,
  read_typed_value,
  select_entries,
  typing_error,
  variables_of,
  type FunctionVariable,
} from "./variables";

afterEach(() => vi.unstubAllGlobals());

const v = (fields: Partial<FunctionVariable>): FunctionVariable => ({ name: "x", type: "text", ...fields });

describe("field kinds", () => {
  it.each([
    // type, unit, kind, clear button, clear value, step
    ["integer", undefined, "integer", true, "", 1],
    ["int", "px", "integer", false, "", 1],
    ["number", undefined, "integer", true, "", 1],
    ["float", undefined, "float", false, "", 0.1],
    ["text", undefined, "text", true, "", undefined],
    ["string", "kg", "text", false, "", undefined],
    ["color", undefined, "color", true, "transparent", undefined],
    ["select", undefined, "select", false, "", undefined],
    ["switch", undefined, "switch", false, "", undefined],
    ["file", undefined, "file", false, "", undefined],
    ["@save_to", undefined, "save_to", true, "", undefined],
    ["date", undefined, null, false, "", undefined],
  ])("%s (unit %s) is a %s field", (type, unit, kind, clear, cleared, step) => {
    expect(field_kind(type)).toBe(kind);
    expect(has_clear_button({ type, unit })).toBe(clear);
    expect(clear_value(field_kind(type))).toBe(cleared);
    expect(input_step({ type })).toBe(step);
  });

  it("takes a variable's own step, and knows no type that is not a text", () => {
    expect(input_step({ type: "float", step: 0.5 })).toBe(0.5);
    expect(field_kind(undefined)).toBeNull();
    expect(field_kind("toString")).toBeNull();
  });

  it("gives ids, and width classes with hidden fields marked", () => {
    expect(field_id(v({ name: "count" }))).toBe("arg-count");
    expect(field_id(v({ name: "@save_to", type: "@save_to" }))).toBe("input-save-to-path");
    expect(field_classes(v({}))).toBe("w-5/12 max-w-screen-lg min-w-fit");
    expect(field_classes(v({ style_width: "w-full", hidden: true }))).toBe("w-full hidden");
    // A switch keeps the default width whatever its style_width says.
    expect(field_classes(v({ style_width: "w-full" }), false)).toBe("w-5/12 max-w-screen-lg min-w-fit");
  });
});

describe("typed text", () => {
  it.each([
    ["integer", "2.5", 2],
    ["integer", "12.7", 12],
    ["integer", "-3", -3],
    ["integer", "007", 7],
    ["integer", "", undefined],
    ["integer", "e", undefined],
    ["float", "2.5", 2.5],
    ["float", "1e3", 1000],
    ["float", "", undefined],
    ["text", " a b ", " a b "],
    ["text", "", undefined],
    ["color", "#a0b1c2", "#a0b1c2"],
  ] as const)("%s field: %j stores %j", (kind, text, value) => {
    expect(read_typed_value(kind, text)).toBe(value);
  });

  it.each([
    [{ regex: "^[a-z]+$" }, "abc", null],
    [{ regex: "^[a-z]+$" }, "ABC", "Invalid input, please check the format."],
    [{ regex: "b" }, "abc", null],
    [{ regex: "^0\\d+$" }, "007", null],
    [{ regex: "(" }, "abc", null],
    [null, "abc", null],
  ])("pattern %j on %j while typing gives %j", (validation, text, error) => {
    expect(typing_error({ validation }, text)).toBe(error);
  });

  it("keeps a colour input to colour texts", () => {
    expect(colour_input_text("#A0b1c2")).toBe("#A0b1c2");
    expect(colour_input_text("transparent")).toBe("#000000");
    expect(colour_input_text("")).toBe("#000000");
  });

  it.each([
    // After the clear button the picker opens on black: that is stored at once, so picking black keeps it.
    ["transparent", "#000000"],
    ["", "#000000"],
    [undefined, "#000000"],
    ["red", "#000000"],
    ["#336699", null],
    ["#000000", null],
  ])("opening the colour picker on %j stores %j", (stored, opened) => {
    expect(colour_on_open(stored)).toBe(opened);
  });
});

describe("check_variable_conditions", () => {
  const args = { on: true, off: false, zero: 0, empty: "", one: 1, text: "2", list: ["png", "/file"], none: null };
  it.each([
    ["no condition", {}, true],
    ["a set switch", { when_matches: { on: [true] } }, true],
    ["false never counts as set", { when_matches: { off: [false] } }, false],
    ["0 never counts as set", { when_matches: { zero: [0] } }, false],
    ["the empty text never counts as set", { when_matches: { empty: [""] } }, false],
    ["null never counts as set", { when_matches: { none: [null] } }, false],
    ["an absent argument", { when_matches: { missing: ["x"] } }, false],
    ["kinds differ: 1 is not \"1\"", { when_matches: { one: ["1"] } }, false],
    ["kinds differ: \"2\" is not 2", { when_matches: { text: [2] } }, false],
    ["a select's text", { when_matches: { text: ["2", "3"] } }, true],
    ["a list argument shares an element", { when_matches: { list: ["jpg", "png"] } }, true],
    ["a list argument shares none", { when_matches: { list: ["jpg"] } }, false],
    ["every key must match", { when_matches: { on: [true], one: [2] } }, false],
    ["not_matches: value in the list", { when_not_matches: { one: [1] } }, false],
    ["not_matches: value not in the list", { when_not_matches: { one: [2] } }, true],
    ["not_matches: a list argument sharing an element", { when_not_matches: { list: ["/file"] } }, false],
    ["not_matches: an absent argument", { when_not_matches: { missing: ["x"] } }, true],
    ["not_matches: false in the list", { when_not_matches: { off: [false] } }, false],
    ["both, holding", { when_matches: { on: [true] }, when_not_matches: { list: ["jpg"] } }, true],
  ])("%s", (_, conditions, shown) => {
    expect(check_variable_conditions(v({ name: "f", ...conditions }), args)).toBe(shown);
  });

  it.each([
    [{ when_matches: {} }, "Invalid f.when_matches structure"],
    [{ when_matches: [] }, "Invalid f.when_matches structure"],
    [{ when_matches: null }, "Invalid f.when_matches structure"],
    [{ when_matches: { on: true } }, "Invalid f.when_matches structure"],
    [{ when_not_matches: "png" }, "Invalid f.when_not_matches structure"],
    // The shape of both is tested before either is evaluated.
    [{ when_matches: { missing: ["x"] }, when_not_matches: { on: "x" } }, "Invalid f.when_not_matches structure"],
  ])("%j fails with %s", (conditions, message) => {
    expect(() => check_variable_conditions(v({ name: "f", ...conditions }), args)).toThrow(message);
  });
});

describe("describe_variable_value", () => {
  it.each([
    ["the value's own description", "fast", { value_descriptions: { fast: "Quick" }, description: "General" }, "Quick"],
    ["the description for another value", "slow", { value_descriptions: { fast: "Quick" }, description: "General" }, "General"],
    ["a number value as key", 2, { value_descriptions: { "2": "Two" } }, "Two"],
    ["the current language", "x", { description: { de: "Deutsch", en: "English" } }, "English"],
    ["a byte size", 1048576, { description: "@human_readable_byte_size" }, "1 MB (1 MiB)"],
    ["a byte size from a value description", 1536, { value_descriptions: { "1536": "@human_readable_byte_size" } }, "1.5 KB (1.5 KiB)"],
    ["a blank without any text", "x", {}, " "],
    ["no inherited key", "constructor", { value_descriptions: {} }, " "],
  ])("%s", (_, value, fields, text) => {
    install_page(() => "{}");
    expect(describe_variable_value(value, fields)).toBe(text);
  });
});

describe("the variables of a function", () => {
  it.each([
    [undefined, [], false],
    [null, [], false],
    [false, [], false],
    [[], [], false],
    [{ a: 1 }, [], true],
    ["x", [], true],
  ])("variables %j", (variables, list, invalid) => {
    expect(variables_of({ variables })).toEqual({ list, invalid });
  });

  it("starts each variable from args, else from its default", () => {
    const args: Record<string, unknown> = { kept: "typed", nulled: null, "@from_format": ["txt"] };
    init_form_args([v({ name: "kept", default: "d1" }), v({ name: "nulled", default: 3 }), v({ name: "fresh", default: false }), v({ name: "bare" })], args);
    expect(args).toEqual({ kept: "typed", nulled: 3, fresh: false, bare: undefined, "@from_format": ["txt"] });
    expect("bare" in args).toBe(true);
  });

  it("builds select entries keyed by the value as text", () => {
    install_page(() => "{}");
    expect(select_entries(v({ options: [{ value: 2, label: { en: "Two" } }, { value: "a" }] }))).toEqual([
      { key: "2", label: "Two" },
      { key: "a", label: "a" },
    ]);
    expect(select_entries(v({}))).toEqual([]);
  });

  it("gives a file field's filters in the current language, leaving the variable as it was", () => {
    install_page(() => "{}");
    const variable = v({ type: "file", filters: [{ name: { en: "Images", zh: "图片" }, extensions: ["png", "jpg"] }, { name: "All", extensions: "*" as never }] });
    expect(dialog_filters(variable)).toEqual([
      { name: "Images", extensions: ["png", "jpg"] },
      { name: "All", extensions: [] },
    ]);
    expect(variable.filters?.[0].name).toEqual({ en: "Images", zh: "图片" });
    expect(dialog_filters(v({}))).toBeUndefined();
  });

  it.each([
    ["Été", "ete", true],
    ["Best quality", "QUAL", true],
    ["Fast", "slow", false],
    ["Größe", "grö", true],
  ])("the combo box finds %j for %j: %s", (text, typed, found) => {
    expect(option_filter(text, typed)).toBe(found);
  });
});

describe("find_form_problem", () => {
  const prepared = (args: Record<string, unknown>, save_to: Record<string, unknown> = {}): PreparedTask => ({ ...new_prepared(), args, save_to });
  const required = (name: string, more: Partial<FunctionVariable> = {}) => v({ name, required: true, ...more });
  const save_to = v({ name: "@save_to", type: "@save_to", required: true });

  it.each([
    ["no variables", undefined, prepared({}), null],
    ["an empty list", [], prepared({}), null],
    ["a filled required field", [required("a")], prepared({ a: "x" }), null],
    ["an empty required field", [required("a")], prepared({ a: "" }), { field_id: "arg-a", message: "Required field is not filled in" }],
    ["an absent required field", [required("a")], prepared({}), { field_id: "arg-a", message: "Required field is not filled in" }],
    ["false, 0 and null pass", [required("a"), required("b"), required("c")], prepared({ a: false, b: 0, c: null }), null],
    ["a hidden required field", [required("h", { hidden: true })], prepared({}), { field_id: "arg-h", message: "Required field is not filled in" }],
    ["a required field whose conditions do not hold", [required("d", { when_matches: { on: [true] } })], prepared({ on: false }), null],
    ["save-to without an output", [save_to], prepared({}, { output_file: "" }), { field_id: "input-save-to-path", message: "Required field is not filled in" }],
    ["save-to with an output file", [save_to], prepared({}, { output_file: "/a/b.png" }), null],
    ["save-to with an output folder", [save_to], prepared({}, { output_dir: "/a" }), null],
    ["a pattern failing", [v({ name: "n", validation: { regex: "^[a-z]+$" } })], prepared({ n: "AB" }), { field_id: "arg-n", message: "Invalid input, please check the format." }],
    // The stored number 7 is tested, not the typed 007.
    ["a number tested as its decimal text", [v({ name: "n", type: "integer", validation: { regex: "^0\\d+$" } })], prepared({ n: 7 }), { field_id: "arg-n", message: "Invalid input, please check the format." }],
    ["a switch tested as its word", [v({ name: "s", type: "switch", validation: { regex: "^true$" } })], prepared({ s: true }), null],
    ["an optional empty field is not tested", [v({ name: "n", validation: { regex: "^[a-z]+$" } })], prepared({ n: "" }), null],
    ["the first problem in order", [required("a"), required("b")], prepared({ a: "", b: "" }), { field_id: "arg-a", message: "Required field is not filled in" }],
    ["the required check before the pattern", [required("a", { validation: { regex: "x" } })], prepared({ a: "" }), { field_id: "arg-a", message: "Required field is not filled in" }],
  ])("%s", (_, variables, values, problem) => {
    expect(find_form_problem({ variables }, values)).toEqual(problem);
  });

  it("stops at a malformed condition, an invalid pattern and variables that are no list, without a message", () => {
    const malformed = find_form_problem({ variables: [v({ name: "m", when_matches: { a: "x" } }), required("later")] }, prepared({}));
    expect(malformed).toMatchObject({ field_id: "arg-m", message: null });
    expect(String(malformed?.error)).toContain("Invalid m.when_matches structure");
    const pattern = find_form_problem({ variables: [v({ name: "p", validation: { regex: "(" } })] }, prepared({ p: "x" }));
    expect(pattern).toMatchObject({ field_id: "arg-p", message: null });
    expect(pattern?.error).toBeInstanceOf(SyntaxError);
    expect(find_form_problem({ variables: { a: 1 } }, prepared({}))).toMatchObject({ field_id: null, message: null });
  });
});

describe("build_action_params", () => {
  it("puts the paths first, then the output, then the arguments, later members winning", () => {
    const selected = ["/b", "/a"];
    const prepared: PreparedTask = {
      file_function_name: "file.x",
      save_to: { output_file: "/out.png" },
      args: { "@from_format": ["txt"], to_format: "png", empty: undefined, output_file: "/chosen.png" },
    };
    const params = build_action_params(selected, prepared);
    expect(params).toEqual({ input_paths: ["/b", "/a"], output_file: "/chosen.png", "@from_format": ["txt"], to_format: "png", empty: undefined });
    expect(Object.keys(params)).toEqual(["input_paths", "output_file", "@from_format", "to_format", "empty"]);
    // The selection may change later; the parameters keep their own list.
    selected.push("/c");
    expect(params.input_paths).toEqual(["/b", "/a"]);
  });
});
