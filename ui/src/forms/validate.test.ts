import { afterEach, describe, expect, it, vi } from "vitest";
import { new_prepared } from "../app/records";
import { install_page } from "../test/fake-shell";
import { focus_form_field, validate_function_form } from "./validate";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("validate_function_form", () => {
  const definition = (variables: unknown) => ({ name: "file.x", variables });

  it.each([
    ["a missing required value", [{ name: "a", type: "text", required: true }], ["Required field is not filled in"], ["arg-a"], 0],
    ["a malformed condition: console only", [{ name: "m", type: "text", when_matches: { a: 1 } }], [], ["arg-m"], 1],
    ["variables that are no list: console only", { a: 1 }, [], [], 1],
  ])("%s refuses the run", (_, variables, messages, focused, console_lines) => {
    install_page(() => "{}");
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const notify = vi.fn();
    const focus = vi.fn();
    expect(validate_function_form({ definition: definition(variables), prepared: new_prepared(), notify, focus })).toBe(true);
    // Without a loaded translation the message's text is empty; the key decides which one it is.
    expect(notify).toHaveBeenCalledTimes(messages.length);
    expect(focus.mock.calls.map((c) => c[0])).toEqual(focused);
    expect(errors.mock.calls).toHaveLength(console_lines);
  });

  it("passes values that hold, and reads the chosen function from the last parse", () => {
    const { window } = install_page(() => "{}");
    window.fileProcessor.paths.parsed = {
      paths: [],
      file_exts: [],
      is_multiple_files: false,
      is_multiple_dirs: false,
      file_functions: { names: ["file.x"], items: { "file.x": definition([{ name: "a", type: "text", required: true }]) } },
    };
    window.fileTaskManager.prepared.file_function_name = "file.x";
    const notify = vi.fn();
    const focus = vi.fn();
    expect(validate_function_form({ notify, focus })).toBe(true);
    window.fileTaskManager.prepared.args.a = "filled";
    expect(validate_function_form({ notify, focus })).toBe(false);
    expect(focus).toHaveBeenCalledTimes(1);
  });

  it("says on the console when the field to focus is not in the form", () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const input = { id: "arg-a", focus: vi.fn() };
    const form = { querySelectorAll: () => [input] };
    vi.stubGlobal("document", { getElementById: (id: string) => (id === "file_function-form" ? form : null) });
    focus_form_field("arg-a");
    expect(input.focus).toHaveBeenCalled();
    focus_form_field("arg-switch");
    expect(errors).toHaveBeenCalledWith("Element not found: #file_function-form #arg-switch");
  });
});
