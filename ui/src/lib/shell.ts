// The UI's client of the desktop shell.
//
// Every call goes through one channel that the shell injects into each frame of
// the page (`window.__MERROWVANE__`). A call settles with the command's value or
// is rejected with a plain message string: never an Error object, never a code.
//
// The three IPC commands of the back end (`config_call`, `action_call`,
// `file_function_command_invoke`) answer a string holding JSON text; the shell's
// own operations (dialogs, events, application and OS facts, restart, self-update)
// answer JSON values. Shell operations run only when the window holds a grant for
// them; a refused one has no effect and is rejected with the shell's message.

export type Args = Record<string, unknown>;

/** What the shell injects at document start into every frame of the page. */
export interface ShellChannel {
  invoke(cmd: string, args?: Args): Promise<unknown>;
  dispatch(event: string, payload: unknown): void;
  listeners: Map<number, { event: string; handler: (e: ShellEvent<unknown>) => void }>;
}

declare global {
  interface Window {
    __MERROWVANE__?: ShellChannel;
  }
}

export const NO_SHELL = "the desktop shell is not available";

function channel(): ShellChannel | undefined {
  return typeof window === "undefined" ? undefined : window.__MERROWVANE__;
}

function asMessage(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === "object" && "message" in reason) return String((reason as { message: unknown }).message);
  return String(reason);
}

/** True when the page runs inside the desktop shell. */
export function isInShell(): boolean {
  return channel() !== undefined;
}

/**
 * Sends one command to the shell. For the back end's IPC commands the value is
 * the answer text (T defaults to string). Rejects with a plain string.
 */
export function invoke<T = string>(cmd: string, args: Args = {}): Promise<T> {
  const ch = channel();
  if (!ch) return Promise.reject(NO_SHELL);
  let pending: Promise<unknown>;
  try {
    pending = ch.invoke(cmd, args);
  } catch (reason) {
    return Promise.reject(asMessage(reason));
  }
  return Promise.resolve(pending).then(
    (value) => value as T,
    (reason) => Promise.reject(asMessage(reason)),
  );
}

// ---------------------------------------------------------------------------
// Application facts

export const app = {
  /** The product name, "Merrowvane". */
  getName: () => invoke<string>("app:name"),
  /** The application version, "0.7.3". */
  getVersion: () => invoke<string>("app:version"),
  /** The name and version of the native shell (toolkit and web engine). */
  getShellVersion: () => invoke<string>("app:shell_version"),
};

// ---------------------------------------------------------------------------
// Dialogs

export interface DialogFilter {
  /** Shown in the dialog's filter list. */
  name: string;
  /** Extensions without the dot; matched without regard to case. "*" accepts every file. */
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  defaultPath?: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export const dialog = {
  /** null when cancelled; a path, or a list of paths when `multiple` is true. */
  open: (options: OpenDialogOptions = {}) => invoke<string | string[] | null>("dialog:open", { ...options }),
  /** null when cancelled, else the chosen path. */
  save: (options: SaveDialogOptions = {}) => invoke<string | null>("dialog:save", { ...options }),
};

// ---------------------------------------------------------------------------
// Events

export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => Promise<void>;

/** The window's drag-and-drop event; its payload carries the dropped paths. */
export const DRAG_DROP = "drag-drop";

export interface DragDropPayload {
  paths: string[];
  position: { x: number; y: number };
}

export const event = {
  /** Calls `handler` for every emission of `name` until the returned function is called. */
  async listen<T>(name: string, handler: (e: ShellEvent<T>) => void): Promise<UnlistenFn> {
    const id = await invoke<number>("event:listen", { event: name });
    const ch = channel();
    ch?.listeners.set(id, { event: name, handler: handler as (e: ShellEvent<unknown>) => void });
    return async () => {
      ch?.listeners.delete(id);
      await invoke<null>("event:unlisten", { event: name, id });
    };
  },
  /** Like listen, but stops after the first emission. */
  async once<T>(name: string, handler: (e: ShellEvent<T>) => void): Promise<UnlistenFn> {
    let unlisten: UnlistenFn | undefined;
    let done = false;
    unlisten = await event.listen<T>(name, (e) => {
      if (done) return;
      done = true;
      handler(e);
      void unlisten?.();
    });
    return unlisten;
  },
  /** Sends an event to every listener of the page. */
  emit: (name: string, payload?: unknown) => invoke<null>("event:emit", { event: name, payload: payload ?? null }),
};

// ---------------------------------------------------------------------------
// Operating-system facts

export const os = {
  /** "linux" */
  platform: () => invoke<string>("os:platform"),
  /** "x86_64" */
  arch: () => invoke<string>("os:arch"),
  /** "unix" */
  family: () => invoke<string>("os:family"),
  /** "Linux" */
  type: () => invoke<string>("os:os_type"),
  /** The kernel release, e.g. "6.1.0-18-amd64". */
  version: () => invoke<string>("os:version"),
  /** A BCP 47 language tag such as "en-US", or null when the system has none. */
  locale: () => invoke<string | null>("os:locale"),
  /** "" on Linux. */
  exeExtension: () => invoke<string>("os:exe_extension"),
};

// ---------------------------------------------------------------------------
// Process control

export const appProcess = {
  /** Starts the application anew, detached from this one, and ends this one. */
  relaunch: () => invoke<null>("process:restart"),
};

// ---------------------------------------------------------------------------
// The window (read-only facts; the window cannot be changed from the UI)

export const appWindow = {
  innerSize: () => invoke<{ width: number; height: number }>("window:inner_size"),
  outerSize: () => invoke<{ width: number; height: number }>("window:outer_size"),
  title: () => invoke<string>("window:title"),
  theme: () => invoke<"dark" | "light">("window:theme"),
  scaleFactor: () => invoke<number>("window:scale_factor"),
  isMaximized: () => invoke<boolean>("window:is_maximized"),
  isFullscreen: () => invoke<boolean>("window:is_fullscreen"),
  isFocused: () => invoke<boolean>("window:is_focused"),
};

// ---------------------------------------------------------------------------
// Self-update

export interface Update {
  version: string;
  currentVersion: string;
  /** RFC 3339 text, or null when the feed gives none. */
  date: string | null;
  /** Release notes, or null when the feed gives none. */
  body: string | null;
  /** Downloads the package, verifies its signature and installs it; restart afterwards. */
  downloadAndInstall(): Promise<void>;
}

interface UpdateWire {
  id: number;
  version: string;
  current_version: string;
  date: string | null;
  body: string | null;
}

export const updater = {
  /** null when there is no newer version. */
  async check(): Promise<Update | null> {
    const found = await invoke<UpdateWire | null>("updater:check");
    if (!found) return null;
    return {
      version: found.version,
      currentVersion: found.current_version,
      date: found.date,
      body: found.body,
      downloadAndInstall: () => invoke<null>("updater:download_and_install", { id: found.id }).then(() => undefined),
    };
  },
};
