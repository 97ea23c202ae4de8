// A stand-in for the desktop shell in unit tests: the channel the shell injects
// into the page, answering each command through `answer`, and recording what
// was sent.
import { vi } from "vitest";
import { create_records } from "../app/records";

export interface Sent {
  cmd: string;
  args: Record<string, any>;
}

/** What the fake answers: a value, or a thrown/rejected text for a failure. */
export type Answer = (sent: Sent) => unknown;

/** The parsed parameters of an IPC command as sent. */
export function params_of(sent: Sent): any {
  return JSON.parse(sent.args.params);
}

/** Routes `action_call`/`file_function_command_invoke` by command name to a handler answering a value (sent as JSON text). */
export function by_command(handlers: Record<string, (params: any, sent: Sent) => unknown>): Answer {
  return (sent) => {
    const name = sent.args.action ?? sent.args.command ?? `${sent.cmd}`;
    const handler = handlers[name] ?? handlers["*"];
    if (!handler) throw `Unknown command: ${name}`;
    const value = handler(sent.args.params === undefined ? undefined : JSON.parse(sent.args.params), sent);
    if (value instanceof Promise) return value.then((v) => JSON.stringify(v));
    return JSON.stringify(value);
  };
}

/** A CommandResult object with `content`. */
export const ok = (content: unknown) => ({ content, message: "", output_paths: [], status: "ok" });

/**
 * Installs a fresh page: window (with the UI's records and the shell channel),
 * document and navigator stubs. Returns the list of sent commands.
 */
export function install_page(answer: Answer, page: { search?: string; docLang?: string; browserLang?: string } = {}) {
  const sent: Sent[] = [];
  const channel = {
    invoke(cmd: string, args: Record<string, any> = {}) {
      const message = { cmd, args };
      sent.push(message);
      try {
        return Promise.resolve(answer(message));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    dispatch() {},
    listeners: new Map(),
  };
  const fakeWindow: any = { __MERROWVANE__: channel, location: { search: page.search ?? "" } };
  vi.stubGlobal("window", fakeWindow);
  vi.stubGlobal("document", { documentElement: { lang: page.docLang ?? "" } });
  vi.stubGlobal("navigator", { language: page.browserLang ?? "" });
  create_records(fakeWindow);
  return { sent, window: fakeWindow };
}

/** Lets pending promise callbacks run. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
}
