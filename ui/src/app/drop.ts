// Files dropped onto the window: on the start screen the first one is viewed;
// on any other screen all of them join the processor's selection and the
// processor opens. One listener for the whole time the window is open.
import { DRAG_DROP, event, type DragDropPayload } from "../lib/shell";

export type DropOutcome =
  | { action: "ignore" }
  | { action: "view"; path: string }
  | { action: "append"; paths: string[]; navigate: boolean };

/** What a drop does, given where the user is. */
export function drop_outcome(payload: Partial<DragDropPayload> | null | undefined, pathname: string): DropOutcome {
  const paths = Array.isArray(payload?.paths) ? payload.paths.filter((p): p is string => typeof p === "string" && p !== "") : [];
  if (paths.length === 0) return { action: "ignore" };
  if (pathname === "/") return { action: "view", path: paths[0] };
  return { action: "append", paths, navigate: pathname !== "/processor" };
}

export interface DropHandlers {
  /** The current location path. */
  pathname: () => string;
  view: (path: string) => void;
  navigate: (to: string) => void;
}

/** Carries out a drop. */
export function handle_drop(payload: Partial<DragDropPayload> | null | undefined, handlers: DropHandlers): DropOutcome {
  console.log("file drop:", payload);
  const outcome = drop_outcome(payload, handlers.pathname());
  if (outcome.action === "view") handlers.view(outcome.path);
  if (outcome.action === "append") {
    const append = window.fileProcessor?.pathMethods?.append;
    if (append) append(outcome.paths).catch((e) => console.error("file drop: append error:", e));
    if (outcome.navigate) handlers.navigate("/processor");
  }
  return outcome;
}

/**
 * Registers the drop listener unless it already is (flag `file_drop`). The
 * handlers must stay usable on every screen.
 */
export function register_file_drop(handlers: DropHandlers): void {
  const bounds = window.app.event_bounds;
  if (bounds.file_drop) return;
  bounds.file_drop = true;
  event.listen<DragDropPayload>(DRAG_DROP, (e) => handle_drop(e.payload, handlers)).catch((e) => {
    // Not listening after all: a later mount of the Viewer tries again.
    bounds.file_drop = false;
    console.error("file drop: listen error:", e);
  });
}
