import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import vm from "node:vm";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { app, dialog, event, invoke, NO_SHELL, updater, type ShellChannel } from "./shell";

// The channel script the desktop shell injects into every frame, run here
// against a fake reply-capable message handler.
const bridgeSource = readFileSync(fileURLToPath(new URL("../../../src/shell/bridge_client.js", import.meta.url)), "utf8");

type Envelope = { ok: boolean; value?: unknown; error?: unknown } | unknown;
type Answer = (msg: { cmd: string; args: Record<string, unknown> }) => Envelope | Promise<Envelope>;

function installShell(answer: Answer) {
  const sent: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const fakeWindow: Record<string, unknown> = {
    webkit: {
      messageHandlers: {
        merrowvane: {
          postMessage(msg: { cmd: string; args: Record<string, unknown> }) {
            sent.push(msg);
            return Promise.resolve(answer(msg));
          },
        },
      },
    },
  };
  fakeWindow.window = fakeWindow;
  vm.runInNewContext(bridgeSource, { window: fakeWindow, console, Map, Object, Promise, String });
  (globalThis as unknown as { window: unknown }).window = fakeWindow;
  return { sent, channel: fakeWindow.__MERROWVANE__ as ShellChannel };
}

describe("shell client over the injected channel", () => {
  afterEach(() => {
    delete (globalThis as unknown as { window?: unknown }).window;
  });

  it("answers the value of an ok envelope and sends cmd with args", async () => {
    const { sent } = installShell(() => ({ ok: true, value: '{"content":"linux"}' }));
    await expect(invoke("action_call", { action: "env.platform", params: "{}" })).resolves.toBe('{"content":"linux"}');
    expect(sent).toEqual([{ cmd: "action_call", args: { action: "env.platform", params: "{}" } }]);
  });

  it.each([
    ["an error envelope", () => ({ ok: false, error: "Unknown command: nope" }), "Unknown command: nope"],
    ["an envelope without ok", () => ({ value: 1 }), "invalid reply from the desktop shell"],
    ["a non-string error", () => ({ ok: false, error: { code: 1 } }), "invalid reply from the desktop shell"],
    ["no envelope", () => undefined, "invalid reply from the desktop shell"],
    ["a thrown Error in the handler", () => Promise.reject(new Error("handler gone")), "handler gone"],
  ])("rejects with a plain string for %s", async (_name, answer, message) => {
    installShell(answer as Answer);
    const outcome = await invoke("config_call", {}).then(
      () => "resolved",
      (reason: unknown) => reason,
    );
    expect(outcome).toBe(message);
    expect(typeof outcome).toBe("string");
  });

  it.each([
    ["an ok envelope", '{"ok":true,"value":"{\\"content\\":\\"linux\\"}"}', { resolved: '{"content":"linux"}' }],
    ["an error envelope", '{"error":"Unknown command: nope","ok":false}', { rejected: "Unknown command: nope" }],
    ["text that is no JSON", "{ok", { rejected: "invalid reply from the desktop shell" }],
  ])("reads a reply given as the envelope's JSON text: %s", async (_name, text, outcome) => {
    installShell(() => text);
    const got = await invoke("action_call", { action: "env.platform", params: "{}" }).then(
      (value) => ({ resolved: value }),
      (reason: unknown) => ({ rejected: reason }),
    );
    expect(got).toEqual(outcome);
  });

  it("rejects with the no-shell text outside the shell", async () => {
    await expect(invoke("app:version")).rejects.toBe(NO_SHELL);
  });

  it("passes the dialog options through and answers null on cancel", async () => {
    const { sent } = installShell(() => ({ ok: true, value: null }));
    await expect(dialog.open({ multiple: true, directory: false, filters: [{ name: "Images", extensions: ["png"] }] })).resolves.toBeNull();
    expect(sent[0]).toEqual({
      cmd: "dialog:open",
      args: { multiple: true, directory: false, filters: [{ name: "Images", extensions: ["png"] }] },
    });
  });

  it("delivers dispatched events to listeners until unlisten", async () => {
    let nextId = 7;
    const { channel, sent } = installShell((msg) =>
      msg.cmd === "event:listen" ? { ok: true, value: nextId++ } : { ok: true, value: null },
    );
    const seen: unknown[] = [];
    const unlisten = await event.listen<{ paths: string[] }>("drag-drop", (e) => seen.push([e.id, e.payload.paths]));
    channel.dispatch("drag-drop", { paths: ["/a", "/b"] });
    channel.dispatch("other", { paths: ["/x"] });
    await unlisten();
    channel.dispatch("drag-drop", { paths: ["/c"] });
    expect(seen).toEqual([[7, ["/a", "/b"]]]);
    expect(sent.map((m) => m.cmd)).toEqual(["event:listen", "event:unlisten"]);
    expect(sent[1].args).toEqual({ event: "drag-drop", id: 7 });
  });

  it("keeps other listeners running when one throws", async () => {
    let nextId = 1;
    const { channel } = installShell(() => ({ ok: true, value: nextId++ }));
    const seen: string[] = [];
    const quiet = console.error;
    console.error = () => undefined;
    try {
      await event.listen("tick", () => {
        throw new Error("boom");
      });
      await event.listen("tick", () => seen.push("second"));
      channel.dispatch("tick", null);
    } finally {
      console.error = quiet;
    }
    expect(seen).toEqual(["second"]);
  });

  describe("updater", () => {
    let sent: Array<{ cmd: string; args: Record<string, unknown> }>;
    beforeEach(() => {
      ({ sent } = installShell((msg) =>
        msg.cmd === "updater:check"
          ? { ok: true, value: { id: 3, version: "0.7.4", current_version: "0.7.3", date: null, body: "notes" } }
          : { ok: true, value: null },
      ));
    });

    it("maps a found update and installs it by its id", async () => {
      const update = await updater.check();
      expect(update).toMatchObject({ version: "0.7.4", currentVersion: "0.7.3", date: null, body: "notes" });
      await update!.downloadAndInstall();
      expect(sent[1]).toEqual({ cmd: "updater:download_and_install", args: { id: 3 } });
    });

    it("answers the version from app:version", async () => {
      installShell((msg) => ({ ok: true, value: msg.cmd === "app:version" ? "0.7.3" : null }));
      await expect(app.getVersion()).resolves.toBe("0.7.3");
    });
  });
});
