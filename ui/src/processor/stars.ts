// The star table (settings scope "file_function"): which of the functions that
// fit the selection stand in the starred bar.
import type { FunctionMatchesAnswer, VaneConfig } from "../app/records";

type StarEntry = VaneConfig[string];

/** The settings object of a function; one without an entry counts as starred. */
export function star_entry(vanes: VaneConfig, name: string): StarEntry {
  const entry = Object.prototype.hasOwnProperty.call(vanes, name) ? vanes[name] : undefined;
  return entry && typeof entry === "object" ? entry : { star: true };
}

export function is_starred(vanes: VaneConfig, name: string): boolean {
  return (star_entry(vanes, name).star ?? true) === true;
}

/** The items that store a press on a function's star: its whole entry with `star` inverted. */
export function toggled_star(vanes: VaneConfig, name: string): VaneConfig {
  return { [name]: { ...star_entry(vanes, name), star: !is_starred(vanes, name) } };
}

/** The functions of the starred bar, in the back end's order. */
export function starred_names(answer: FunctionMatchesAnswer, vanes: VaneConfig): string[] {
  return (answer.names ?? []).filter((name) => is_starred(vanes, name));
}
