// The one way from the UI to the program's back end: wrappers of the three IPC
// commands, and the small operations that several screens share.
//
// Parameter values go as compact JSON text; every answer is JSON text and is
// parsed before the caller sees it. A failure is the back end's message text.
import toast from "react-hot-toast";
import { translate } from "./i18n";
import { CODE_HOSTING_HOST, WEBSITE_HOST, WEBSITE_ROOT } from "./site";
import { invoke } from "./shell";

export type ConfigScope = "ui" | "file_function";

/** The parameter text of a value: "{}" for any value that counts as false. */
function params_or_empty(params: unknown): string {
  return params ? JSON.stringify(params) : "{}";
}

/** The text of a failure: a message text as it is, an error's message, else its text form. */
export function failure_text(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

export interface CallConfigOptions<T> {
  scope: ConfigScope | string;
  action: string;
  params?: unknown;
  ok_callback?: (answer: T) => unknown;
  error_callback?: (reason: unknown) => unknown;
}

/** Sends `config_call` and completes with the parsed answer. */
export async function call_config<T = unknown>({ scope, action, params, ok_callback, error_callback }: CallConfigOptions<T>): Promise<T> {
  try {
    const text = await invoke("config_call", { scope, action, params: params_or_empty(params) });
    const answer = JSON.parse(text) as T;
    if (ok_callback) await ok_callback(answer);
    return answer;
  } catch (e) {
    console.error(`config ${action} error:`, e);
    if (error_callback) error_callback(e);
    throw e;
  }
}

/** Sends `action_call` (an application action or a router command). Failures pass through unchanged. */
export async function call_action<T = any>(action: string, params: unknown): Promise<T> {
  const text = await invoke("action_call", { action, params: JSON.stringify(params) });
  return JSON.parse(text) as T;
}

/** Sends `file_function_command_invoke`, the channel of the file-function workers. */
export async function call_file_command<T = any>(command: string, params?: unknown): Promise<T> {
  const args = { command, params: params_or_empty(params) };
  let text: string;
  try {
    text = await invoke("file_function_command_invoke", args);
  } catch (e) {
    log_frontend_error(`${failure_text(e)}. Args: ${JSON.stringify(args)}`);
    throw e;
  }
  return JSON.parse(text) as T;
}

/** The whole settings document of a scope. */
export async function get_config_all<T = Record<string, unknown>>(scope: ConfigScope): Promise<T> {
  try {
    return await call_config<T>({ scope, action: "get_all" });
  } catch (e) {
    console.error("get_config_all error:", e);
    log_frontend_error({ "get_config_all error": failure_text(e) });
    throw e;
  }
}

/** Stores the top-level keys of `items` in the settings document of a scope. Never fails. */
export async function set_config_items(scope: ConfigScope, items: Record<string, unknown>): Promise<unknown> {
  try {
    return await call_config({ scope, action: "set", params: items });
  } catch (e) {
    console.error("set_config_items error:", e);
    log_frontend_error({ "set_config_items error": failure_text(e) });
    return undefined;
  }
}

/** Writes "[FRONTEND] " and the JSON text of `value` into the back end's log, at error level. */
export function log_frontend_error(value: unknown): void {
  let msg: string;
  try {
    msg = `[FRONTEND] ${JSON.stringify(value)}`;
  } catch {
    msg = `[FRONTEND] ${JSON.stringify(String(value))}`;
  }
  call_action("log.error", { msg }).catch((e) => console.error("Failed to call log error:", failure_text(e)));
}

/** Reveals the paths in the file manager. */
export function locate_paths(paths: string[]): void {
  call_action("path.locate", { input_paths: paths }).catch((e) => {
    console.error("path.locate error:", e);
    toast.error(failure_text(e), { duration: 3000 });
  });
}

export interface MakeUnusedPathOptions {
  path: string;
  ext?: string | null;
  callback?: (path: string) => void;
}

/** Asks for the first free path beside `path` with the extension `ext`. */
export function make_unused_path({ path, ext, callback }: MakeUnusedPathOptions): void {
  const params: Record<string, unknown> = { input_file: path };
  if (ext !== undefined && ext !== null) params.ext = ext;
  call_action<{ content: string }>("path.make_unused_path", params).then(
    (answer) => callback?.(answer.content),
    (e) => {
      console.error("make_unused_file_path error:", e);
      log_frontend_error({ "make_unused_file_path error": failure_text(e) });
    },
  );
}

export const OPEN_LINK_REFUSED = "Only http, https and mailto links can be opened";

/** True for the links the UI may hand to the system: http, https and mailto. */
export function is_openable_link(url: unknown): url is string {
  if (typeof url !== "string") return false;
  const scheme = /^([A-Za-z][A-Za-z0-9+.-]*):/.exec(url.trim())?.[1]?.toLowerCase();
  if (scheme === "mailto") return url.trim().length > "mailto:".length;
  if (scheme !== "http" && scheme !== "https") return false;
  try {
    return new URL(url).host !== "";
  } catch {
    return false;
  }
}

/** The link that `open_link` opens for `url`: web links carry a referrer. */
export function build_link(url: string): string {
  if (url.startsWith("mailto:")) return url;
  if (url.startsWith(`https://${CODE_HOSTING_HOST}`)) return url;
  const query = url.includes("?") ? "&" : "?";
  if (url.startsWith(`https://${WEBSITE_HOST}`)) return `${url}${query}referrer=app`;
  return `${url}${query}referrer=${WEBSITE_ROOT}?app`;
}

/** How long the line about a link that no program opened stays: long enough to copy its address. */
export const LINK_NOT_OPENED_MS = 10000;

/**
 * Opens a link with the system's default handler. Only http, https and mailto
 * links are opened: anything else (a file path, a "file:" or a "javascript:"
 * link) would run or open local things. When the system cannot open it (no
 * browser, no opener), one line says so with the address, for the user to
 * copy; the opener's own output stays in the log.
 */
export function open_link(url: string): void {
  if (!is_openable_link(url)) {
    console.error("open.link error:", OPEN_LINK_REFUSED, url);
    toast.error(OPEN_LINK_REFUSED, { duration: 3000 });
    return;
  }
  call_action("url.open", { url: build_link(url) }).catch((e) => {
    console.error("open.link error:", e);
    toast.error(translate("No program to open links was found. Copy the address to open it yourself: {0}", [url], false), {
      id: `open-link:${url}`,
      duration: LINK_NOT_OPENED_MS,
    });
  });
}
