import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { by_command, install_page, ok, params_of, settle } from "../test/fake-shell";
import {
  build_link,
  call_action,
  call_config,
  call_file_command,
  get_config_all,
  log_frontend_error,
  make_unused_path,
  LINK_NOT_OPENED_MS,
  open_link,
  OPEN_LINK_REFUSED,
  set_config_items,
} from "./call";

const toastError = vi.hoisted(() => vi.fn());
vi.mock("react-hot-toast", () => ({ default: { error: toastError } }));

let consoleError: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  toastError.mockClear();
  consoleError = vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("parameter texts", () => {
  it("sends {} for absent parameters of config_call and file commands, and compact JSON in key order", async () => {
    const { sent } = install_page(() => '{"a":1}');
    await call_config({ scope: "ui", action: "get_all" });
    for (const empty of [null, undefined, "", 0, false]) await call_file_command("file.hash", empty);
    await call_action("env.platform", {});
    await call_action("path.read", { z: 1, a: [1, 2], skip: undefined, n: null });
    expect(sent.map((s) => s.args.params)).toEqual(["{}", "{}", "{}", "{}", "{}", "{}", "{}", '{"z":1,"a":[1,2],"n":null}']);
    expect(sent[0]).toEqual({ cmd: "config_call", args: { scope: "ui", action: "get_all", params: "{}" } });
    expect(sent[1]).toEqual({ cmd: "file_function_command_invoke", args: { command: "file.hash", params: "{}" } });
    expect(sent[6]).toEqual({ cmd: "action_call", args: { action: "env.platform", params: "{}" } });
  });

  it("parses every answer before the caller sees it", async () => {
    install_page(by_command({ "file.hash": () => ok("d41d8cd9"), "is.dev": () => false }));
    await expect(call_file_command("file.hash", { input_file: "/a" })).resolves.toEqual(ok("d41d8cd9"));
    await expect(call_action("is.dev", {})).resolves.toBe(false);
  });
});

describe("failures", () => {
  it("a failing file command is reported once to the log and still fails for the worker", async () => {
    const { sent } = install_page((s) => {
      if (s.cmd === "file_function_command_invoke") throw "File not found: '/x'";
      return "{}";
    });
    await expect(call_file_command("file.read", { input_file: "/x" })).rejects.toBe("File not found: '/x'");
    await settle();
    const reports = sent.filter((s) => s.args.action === "log.error");
    expect(reports).toHaveLength(1);
    const msg = params_of(reports[0]).msg as string;
    expect(msg.startsWith("[FRONTEND] ")).toBe(true);
    expect(JSON.parse(msg.slice("[FRONTEND] ".length))).toBe(
      `File not found: '/x'. Args: {"command":"file.read","params":"{\\"input_file\\":\\"/x\\"}"}`,
    );
  });

  it("a failing log.error writes only its console line", async () => {
    const { sent } = install_page(() => {
      throw "log gone";
    });
    log_frontend_error({ what: "x" });
    await settle();
    expect(sent).toHaveLength(1);
    expect(params_of(sent[0])).toEqual({ msg: '[FRONTEND] {"what":"x"}' });
    expect(consoleError).toHaveBeenCalledWith("Failed to call log error:", "log gone");
  });

  it("get_config_all writes two console lines and one report, then fails", async () => {
    const { sent } = install_page((s) => {
      if (s.cmd === "config_call") throw "Failed to acquire lock ui";
      return "{}";
    });
    await expect(get_config_all("ui")).rejects.toBe("Failed to acquire lock ui");
    await settle();
    expect(consoleError.mock.calls.map((c) => c[0])).toEqual(["config get_all error:", "get_config_all error:"]);
    const reports = sent.filter((s) => s.args.action === "log.error");
    expect(reports.map((r) => params_of(r).msg)).toEqual(['[FRONTEND] {"get_config_all error":"Failed to acquire lock ui"}']);
  });

  it("set_config_items never fails", async () => {
    const { sent } = install_page((s) => {
      if (s.cmd === "config_call") throw "Invalid args, require an object";
      return "{}";
    });
    await expect(set_config_items("ui", { lang: "de" })).resolves.toBeUndefined();
    await settle();
    expect(params_of(sent[0])).toEqual({ lang: "de" });
    expect(sent[0].args.action).toBe("set");
    expect(params_of(sent[1]).msg).toBe('[FRONTEND] {"set_config_items error":"Invalid args, require an object"}');
  });

  it("call_config calls the error callback, and an answer that is not JSON takes the failure road", async () => {
    install_page(() => "not json");
    const error_callback = vi.fn();
    const ok_callback = vi.fn();
    await expect(call_config({ scope: "ui", action: "get_all", ok_callback, error_callback })).rejects.toBeInstanceOf(SyntaxError);
    expect(ok_callback).not.toHaveBeenCalled();
    expect(error_callback).toHaveBeenCalledTimes(1);
  });

  it("make_unused_path leaves out an absent extension and calls back only on success", async () => {
    const { sent } = install_page(by_command({ "path.make_unused_path": (p) => ok(`${p.input_file}-1`) }));
    const callback = vi.fn();
    make_unused_path({ path: "/tmp/a.png", callback });
    make_unused_path({ path: "/tmp/a.png", ext: "webp" });
    await settle();
    expect(sent.map(params_of)).toEqual([{ input_file: "/tmp/a.png" }, { input_file: "/tmp/a.png", ext: "webp" }]);
    expect(callback).toHaveBeenCalledWith("/tmp/a.png-1");
  });
});

describe("open_link", () => {
  it.each([
    ["mailto:feedback@merrowvane.app?subject=Feedback%20for%20Merrowvane%20v0.7.3", "mailto:feedback@merrowvane.app?subject=Feedback%20for%20Merrowvane%20v0.7.3"],
    ["https://code.merrowvane.app/merrowvane/merrowvane/discussions", "https://code.merrowvane.app/merrowvane/merrowvane/discussions"],
    ["https://merrowvane.app/en", "https://merrowvane.app/en?referrer=app"],
    ["https://merrowvane.app/download?os=linux", "https://merrowvane.app/download?os=linux&referrer=app"],
    ["http://merrowvane.app/en", "http://merrowvane.app/en?referrer=https://merrowvane.app/?app"],
    ["https://example.org/page?a=1", "https://example.org/page?a=1&referrer=https://merrowvane.app/?app"],
    ["HTTPS://example.org/", "HTTPS://example.org/?referrer=https://merrowvane.app/?app"],
  ])("opens %s as %s", async (url, opened) => {
    expect(build_link(url)).toBe(opened);
    const { sent } = install_page(by_command({ "url.open": (p) => ok(p.url) }));
    open_link(url);
    await settle();
    expect(sent.map((s) => [s.args.action, params_of(s)])).toEqual([["url.open", { url: opened }]]);
    expect(toastError).not.toHaveBeenCalled();
  });

  it.each([
    "file:///etc/passwd",
    "/home/someone/secret.txt",
    "~/Documents",
    "javascript:alert(1)",
    "ftp://example.org/file",
    "smb://server/share",
    "mailto:",
    "https://",
    "",
  ])("refuses %j and opens nothing", async (url) => {
    const { sent } = install_page(() => "{}");
    open_link(url);
    await settle();
    expect(sent).toEqual([]);
    expect(toastError).toHaveBeenCalledWith(OPEN_LINK_REFUSED, { duration: 3000 });
    expect(consoleError.mock.calls[0][0]).toBe("open.link error:");
  });

  it("says in one line that no program opened the link, with its address, and not what the opener printed", async () => {
    const { window } = install_page(() => {
      throw "/usr/bin/xdg-open: 882: x-www-browser: not found\n/usr/bin/xdg-open: 882: firefox: not found\nxdg-open: no method available for opening 'https://example.org/a?referrer=https://merrowvane.app/?app'";
    });
    window.app.translation = { raw: { "No program to open links was found. Copy the address to open it yourself: {0}": "No opener. Copy: {0}" } };
    open_link("https://example.org/a");
    await settle();
    expect(toastError).toHaveBeenCalledWith("No opener. Copy: https://example.org/a", { id: "open-link:https://example.org/a", duration: LINK_NOT_OPENED_MS });
    expect(LINK_NOT_OPENED_MS).toBeGreaterThanOrEqual(3000);
    // The opener's words stay with the developer console (the back end logs them too).
    expect(String(consoleError.mock.calls[0][1])).toContain("x-www-browser: not found");
  });
});
