import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { StartTaskOptions, TaskRecord } from "../runner/types";
import { install_page } from "../test/fake-shell";
import {
  apply_tool_states,
  check_tool_version,
  install_tool,
  on_tool_states,
  probe_tool_once,
  recheck_tool_version,
  VERSION_FAILED,
} from "./tool-tasks";
import type { ToolEntry } from "./types";

const toasts = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn() }));
vi.mock("react-hot-toast", () => ({ default: toasts }));
vi.mock("../runner", () => ({ start_task: vi.fn() }));

beforeEach(() => {
  const { window } = install_page(() => "{}");
  window.app.translation = { raw: { "Failed to install {0}.": "Failed to install {0}. " }, app: { tools: { "install-success": "{0} is installed." } } };
  vi.spyOn(console, "log").mockImplementation(() => undefined);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  toasts.error.mockReset();
  toasts.success.mockReset();
});

/** What one started task does, in order: "started", ["progress", v, m], ["done", result], ["error", message], or a start rejection. */
type Step = "started" | ["progress", number, string] | ["done", Partial<TaskRecord["result"]>] | ["error", string];
type Script = Step[] | { reject: string };

/** A stand-in for the task runner that plays one script per started task and records the actions. */
function runner(scripts: Script[]) {
  const actions: string[] = [];
  const start = vi.fn(async (options: StartTaskOptions) => {
    actions.push(options.action_name);
    const script = scripts.shift() ?? [];
    if (!Array.isArray(script)) throw new Error(script.reject);
    const task = { result: { status: "ok", message: "", output: null } } as unknown as TaskRecord;
    for (const step of script) {
      if (step === "started") options.on_task_started?.(task);
      else if (step[0] === "progress") options.on_task_progress?.({ task, value: step[1], message: step[2] });
      else if (step[0] === "done") {
        Object.assign(task.result, step[1]);
        options.on_task_done?.(task);
      } else {
        Object.assign(task.result, { status: "error", message: step[1] });
        options.on_task_error?.(task);
      }
    }
  });
  return { start, actions };
}

function tool(fields: Partial<ToolEntry> = {}): ToolEntry {
  return {
    name: "tool.exe.fake",
    func_type: "tool.exe",
    profile: { title: "Fake" },
    required_bin_version: { min: "1.0", max: "" },
    available: null,
    version: null,
    installing: false,
    ...fields,
  } as ToolEntry;
}

const states = (t: ToolEntry) => ({ available: t.available, version: t.version, checking: t.checking, installing: t.installing, error: t.error ?? null });

describe("check_tool_version", () => {
  it.each([
    ["answers a version", [["started", ["done", { output: { version: "1.4.2" } }]]], { available: true, version: "1.4.2", checking: false, installing: false, error: null }],
    ["answers no version", [["started", ["done", { output: {} }]]], { available: false, version: "", checking: false, installing: false, error: null }],
    ["answers a version below the range", [["started", ["done", { output: { version: "0.9" } }]]], {
      available: true, version: "0.9", checking: false, installing: false,
      error: "The installed version is too low: 0.9, at least 1.0 is required",
    }],
    ["answers an error result", [["started", ["done", { status: "error", message: "not found" }]]], {
      available: null, version: null, checking: false, installing: false, error: `${VERSION_FAILED}not found`,
    }],
    ["fails", [["started", ["error", "get_version failed: boom"]]], {
      available: null, version: null, checking: false, installing: false, error: `${VERSION_FAILED}get_version failed: boom`,
    }],
    ["cannot start", [{ reject: "No worker code loaded" }], {
      available: null, version: null, checking: false, installing: false, error: `${VERSION_FAILED}No worker code loaded`,
    }],
  ] as [string, Script[], object][])("a version task that %s", async (_name, scripts, expected) => {
    const t = tool();
    const { start } = runner(scripts);
    await check_tool_version(t, start);
    expect(states(t)).toEqual(expected);
  });

  it.each([
    ["available", { available: true }],
    ["being probed", { checking: true }],
    ["being installed", { installing: true }],
    ["with a known version", { version: "1.0" }],
  ])("starts no task for a tool %s", async (_name, fields) => {
    const { start } = runner([]);
    await check_tool_version(tool(fields as Partial<ToolEntry>), start);
    expect(start).not.toHaveBeenCalled();
  });

  it("goes through the mounted row's update_tool_states", async () => {
    const t = tool();
    const seen: object[] = [];
    t.update_tool_states = (fields) => {
      seen.push(fields);
      apply_tool_states(t, fields);
    };
    await check_tool_version(t, runner([["started", ["done", { output: { version: "2.0" } }]]]).start);
    expect(seen).toEqual([{ checking: true }, { checking: true }, { version: "2.0", checking: false }]);
  });
});

describe("probe_tool_once", () => {
  it("probes a tool never probed, without a row, and tells the listeners of each change", async () => {
    const t = tool();
    const told: (boolean | null)[] = [];
    const stop = on_tool_states((changed) => changed === t && told.push(changed.available));
    await probe_tool_once(t, runner([["started", ["done", { output: { version: "" } }]]]).start);
    stop();
    expect([t.available, t.checked, t.checking]).toEqual([false, true, false]);
    // checking, started, then the answer with its availability
    expect(told).toEqual([null, null, false]);
    // Once only: a later call starts nothing.
    const { start } = runner([]);
    await probe_tool_once(t, start);
    expect(start).not.toHaveBeenCalled();
  });

  it.each([
    ["probed before", { checked: true }],
    ["being probed", { checking: true }],
    ["being installed", { installing: true }],
  ])("starts nothing for a tool %s", async (_name, fields) => {
    const { start } = runner([]);
    await probe_tool_once(tool(fields as Partial<ToolEntry>), start);
    expect(start).not.toHaveBeenCalled();
  });
});

describe("recheck_tool_version", () => {
  it.each([
    ["an absent tool now installed", { available: false, version: "" }, [["done", { output: { version: "1.2" } }]], { available: true, version: "1.2", error: null }],
    ["an installed tool now removed", { available: true, version: "1.2" }, [["done", { output: { version: "" } }]], { available: false, version: "", error: null }],
    ["a tool whose probe failed, now answering", { available: null, version: null, error: `${VERSION_FAILED}x` }, [["done", { output: { version: "2.0" } }]], {
      available: true, version: "2.0", error: null,
    }],
    ["an installed tool whose probe now fails", { available: true, version: "1.2" }, [["error", "get_version failed: x"]], { available: true, version: "1.2", error: null }],
    ["an installed tool whose probe answers an error", { available: true, version: "1.2" }, [["done", { status: "error", message: "x" }]], { available: true, version: "1.2", error: null }],
    ["a tool never answered, whose probe fails again", { available: null, version: null }, [["error", "gone"]], { available: null, version: null, error: `${VERSION_FAILED}gone` }],
  ] as [string, Partial<ToolEntry>, Step[], object][])("asks %s again and shows what it answers", async (_name, before, script, expected) => {
    const t = tool(before);
    const shown: object[] = [];
    t.update_tool_states = (fields) => {
      shown.push(fields);
      apply_tool_states(t, fields);
    };
    await recheck_tool_version(t, runner([script]).start);
    expect(states(t)).toMatchObject({ ...expected, installing: false });
    // The row keeps what it shows while the probe runs: no checking ring.
    expect(shown.some((f) => "checking" in f)).toBe(false);
  });

  it.each([
    ["being probed", { checking: true }],
    ["being installed", { installing: true }],
  ])("starts nothing for a tool %s", async (_name, fields) => {
    const { start } = runner([]);
    await recheck_tool_version(tool(fields), start);
    expect(start).not.toHaveBeenCalled();
  });
});

describe("install_tool", () => {
  const absent = () => tool({ available: false, version: "" });

  it("reports progress, then reads the version and tells of the success", async () => {
    const t = absent();
    const seen: unknown[] = [];
    const { start, actions } = runner([
      ["started", ["progress", 40, "Downloading"], ["done", {}]],
      ["started", ["done", { output: { version: "1.2" } }]],
    ]);
    t.update_tool_states = (fields) => {
      seen.push(fields.installProgress);
      apply_tool_states(t, fields);
    };
    await install_tool(t, start);
    await vi.waitFor(() => expect(toasts.success).toHaveBeenCalled());
    expect(actions).toEqual(["install", "get_version"]);
    expect(seen.filter(Boolean)).toEqual([{ value: 0, message: "" }, { value: 40, message: "Downloading" }]);
    expect(states(t)).toMatchObject({ available: true, version: "1.2", installing: false });
    expect(toasts.success).toHaveBeenCalledWith("Fake is installed.", { duration: 3000 });
    expect(toasts.error).not.toHaveBeenCalled();
  });

  it("after an install whose version task answers no version, tells of the success and stays absent", async () => {
    const t = absent();
    await install_tool(t, runner([["started", ["done", {}]], ["started", ["done", { output: { version: "" } }]]]).start);
    await vi.waitFor(() => expect(toasts.success).toHaveBeenCalled());
    expect(states(t)).toMatchObject({ available: false, version: "", installing: false });
  });

  it.each([
    ["the install fails", [["started", ["error", "install failed: Error: offline"]]], "install failed: Error: offline", ["install"]],
    ["the install answers an error", [["started", ["done", { status: "error", message: "Download failed: 503" }]]], "Download failed: 503", ["install"]],
    ["the install cannot start", [{ reject: "No worker code loaded" }], "No worker code loaded", ["install"]],
    ["the version task fails", [["started", ["done", {}]], ["started", ["error", "get_version failed: x"]]], "get_version failed: x", ["install", "get_version"]],
    ["the version task answers an error", [["started", ["done", {}]], ["started", ["done", { status: "error", message: "no such file" }]]], "no such file", ["install", "get_version"]],
    ["the version task cannot start", [["started", ["done", {}]], { reject: "Failed to read worker code: gone" }], "Failed to read worker code: gone", ["install", "get_version"]],
  ] as [string, Script[], string, string[]][])("when %s: an error toast and the install button back", async (_name, scripts, message, expectedActions) => {
    const t = absent();
    const { start, actions } = runner(scripts);
    await install_tool(t, start);
    await vi.waitFor(() => expect(toasts.error).toHaveBeenCalled());
    expect(toasts.error).toHaveBeenCalledWith(`Failed to install Fake. ${message}`, { duration: 4000 });
    expect(actions).toEqual(expectedActions);
    expect(states(t)).toMatchObject({ available: false, installing: false });
    expect(toasts.success).not.toHaveBeenCalled();
  });

  it.each([
    ["being installed", { installing: true }],
    ["being probed", { checking: true }],
  ])("starts nothing for a tool %s", async (_name, fields) => {
    const { start } = runner([]);
    await install_tool(tool(fields), start);
    expect(start).not.toHaveBeenCalled();
  });
});
