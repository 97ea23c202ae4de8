import { afterEach, describe, expect, it, vi } from "vitest";
import { by_command, install_page, settle } from "../test/fake-shell";
import { drop_outcome, handle_drop, register_file_drop } from "./drop";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("drop_outcome", () => {
  it.each([
    ["no payload", null, "/", { action: "ignore" }],
    ["no paths", { paths: [] }, "/tools", { action: "ignore" }],
    ["paths that are no texts", { paths: [1, ""] }, "/", { action: "ignore" }],
    ["on the start screen the first path is viewed", { paths: ["/a", "/b"] }, "/", { action: "view", path: "/a" }],
    ["elsewhere all paths are appended and the processor opens", { paths: ["/a", "/b"] }, "/tools", { action: "append", paths: ["/a", "/b"], navigate: true }],
    ["on the processor it stays", { paths: ["/a"] }, "/processor", { action: "append", paths: ["/a"], navigate: false }],
    ["a sub-path of the start screen is another screen", { paths: ["/a"] }, "/settings", { action: "append", paths: ["/a"], navigate: true }],
  ])("%s", (_name, payload, pathname, expected) => {
    expect(drop_outcome(payload as never, pathname)).toEqual(expected);
  });
});

describe("handle_drop", () => {
  function handlers(pathname: string) {
    return { pathname: () => pathname, view: vi.fn(), navigate: vi.fn() };
  }

  it("views the first path on the start screen, touching no selection", () => {
    const { window } = install_page(() => null);
    vi.spyOn(console, "log").mockImplementation(() => {});
    const append = vi.fn(async () => {});
    window.fileProcessor.pathMethods.append = append;
    const h = handlers("/");
    handle_drop({ paths: ["/a", "/b"] }, h);
    expect(h.view).toHaveBeenCalledWith("/a");
    expect(append).not.toHaveBeenCalled();
    expect(h.navigate).not.toHaveBeenCalled();
  });

  it("appends both paths on another screen and opens the processor", () => {
    const { window } = install_page(() => null);
    vi.spyOn(console, "log").mockImplementation(() => {});
    const append = vi.fn(async () => {});
    window.fileProcessor.pathMethods.append = append;
    const h = handlers("/tools");
    handle_drop({ paths: ["/a", "/b"] }, h);
    expect(append).toHaveBeenCalledWith(["/a", "/b"]);
    expect(h.navigate).toHaveBeenCalledWith("/processor");
    expect(h.view).not.toHaveBeenCalled();
  });
});

describe("register_file_drop", () => {
  it("listens once for the whole window", async () => {
    const { sent, window } = install_page(by_command({ "*": () => 0 }));
    const listens = () => sent.filter((s) => s.cmd === "event:listen");
    // The shell's listen answers a listener id.
    window.__MERROWVANE__.invoke = (cmd: string, args: Record<string, unknown>) => {
      sent.push({ cmd, args });
      return Promise.resolve(7);
    };
    const h = { pathname: () => "/", view: vi.fn(), navigate: vi.fn() };
    register_file_drop(h);
    register_file_drop(h);
    await settle();
    expect(listens()).toEqual([{ cmd: "event:listen", args: { event: "drag-drop" } }]);
    expect(window.app.event_bounds.file_drop).toBe(true);

    vi.spyOn(console, "log").mockImplementation(() => {});
    window.__MERROWVANE__.listeners.get(7).handler({ event: "drag-drop", id: 7, payload: { paths: ["/x"], position: { x: 0, y: 0 } } });
    expect(h.view).toHaveBeenCalledWith("/x");
  });

  it("tries again on a later mount when listening failed", async () => {
    const { window } = install_page(() => null);
    let calls = 0;
    window.__MERROWVANE__.invoke = () => {
      calls += 1;
      return calls === 1 ? Promise.reject("refused") : Promise.resolve(1);
    };
    vi.spyOn(console, "error").mockImplementation(() => {});
    const h = { pathname: () => "/", view: vi.fn(), navigate: vi.fn() };
    register_file_drop(h);
    await settle();
    expect(window.app.event_bounds.file_drop).toBe(false);
    register_file_drop(h);
    await settle();
    expect(calls).toBe(2);
    expect(window.app.event_bounds.file_drop).toBe(true);
  });
});
