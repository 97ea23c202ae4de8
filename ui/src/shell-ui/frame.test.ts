import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { by_command, install_page, ok, params_of, settle } from "../test/fake-shell";
import { open_installer } from "./installer";
import { tasks_entry_state } from "./LeftNavigation";

const toastError = vi.hoisted(() => vi.fn());
vi.mock("react-hot-toast", () => ({ default: { error: toastError } }));

// Task records as the runner leaves them: running, or ended with a result that
// was or was not read yet.
const running = { status: { running: true, result_read: false }, result: { status: "" } };
const unreadOk = { status: { running: false, result_read: false }, result: { status: "ok", displayStatus: { isError: false, isOk: true } } };
const unreadError = { status: { running: false, result_read: false }, result: { status: "error", displayStatus: { isError: true, isOk: false } } };
const readOk = { ...unreadOk, status: { running: false, result_read: true } };
const readError = { ...unreadError, status: { running: false, result_read: true } };
// Status "ok" with every path failed: the task shows as failed.
const unreadAllPathsFailed = {
  status: { running: false, result_read: false },
  result: { status: "ok", displayStatus: { isError: true, isOk: false } },
};
// Ended before the display status was derived: the result's status decides.
const unreadBareError = { status: { running: false, result_read: false }, result: { status: "error" } };
const unreadBareOk = { status: { running: false, result_read: false }, result: { status: "ok" } };

describe("the Tasks entry of the navigation bar", () => {
  it.each([
    ["no task", [], "/", { hasTasks: false, badge: null }],
    ["no task, on the Tasks screen", [], "/tasks", { hasTasks: false, badge: null }],
    ["a running task", [running], "/", { hasTasks: true, badge: "running" }],
    ["a running task beside unread results", [unreadError, running, unreadOk], "/processor", { hasTasks: true, badge: "running" }],
    ["an unread failure beside an unread success", [unreadOk, unreadError], "/", { hasTasks: true, badge: "error" }],
    ["an unread success only", [unreadOk], "/settings", { hasTasks: true, badge: "ok" }],
    ["a read failure and an unread success", [readError, unreadOk], "/", { hasTasks: true, badge: "ok" }],
    ["only read results", [readOk, readError], "/", { hasTasks: true, badge: null }],
    ["an ok status whose paths all failed", [unreadAllPathsFailed, unreadOk], "/", { hasTasks: true, badge: "error" }],
    ["a failure without display status", [unreadBareError], "/", { hasTasks: true, badge: "error" }],
    ["a success without display status", [unreadBareOk], "/", { hasTasks: true, badge: "ok" }],
    ["a running task, on the Tasks screen", [running], "/tasks", { hasTasks: true, badge: null }],
    ["an unread failure, on the Tasks screen", [unreadError], "/tasks", { hasTasks: true, badge: null }],
    ["an unread success, on the Tasks screen", [unreadOk], "/tasks", { hasTasks: true, badge: null }],
    // Only the Tasks screen's own path hides it.
    ["an unread failure, on a path below /tasks", [unreadError], "/tasks/x", { hasTasks: true, badge: "error" }],
  ])("%s", (_, tasks, pathname, expected) => {
    expect(tasks_entry_state(tasks, pathname)).toEqual(expected);
  });
});

describe("the install button of the new-version notice", () => {
  beforeEach(() => toastError.mockClear());
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it("opens the downloaded installer, shows no toast and closes the notice", async () => {
    const { sent } = install_page(by_command({ "url.open": (params) => ok(params.url) }));
    const close = vi.fn();
    await open_installer("/home/u/.local/share/Merrowvane/downloads/Merrowvane_0.9.0_amd64.deb", close);
    expect(sent.map((s) => [s.args.action, params_of(s)])).toEqual([
      ["url.open", { url: "/home/u/.local/share/Merrowvane/downloads/Merrowvane_0.9.0_amd64.deb" }],
    ]);
    expect(toastError).not.toHaveBeenCalled();
    expect(close).toHaveBeenCalledTimes(1);
  });

  it("shows a failure as an error toast with its text for 2 s, then closes the notice", async () => {
    const failure = "Cannot open `/gone.deb`: No such file or directory (os error 2)";
    install_page(() => {
      throw failure;
    });
    const close = vi.fn(() => expect(toastError).toHaveBeenCalled());
    await open_installer("/gone.deb", close);
    await settle();
    expect(toastError.mock.calls).toEqual([[failure, { duration: 2000 }]]);
    expect(close).toHaveBeenCalledTimes(1);
  });
});
