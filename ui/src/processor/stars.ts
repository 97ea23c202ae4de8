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

/** The part of the starred bar's strip that lies out of sight, as the element measures it. */
export interface StripGeometry {
  scrollLeft: number;
  clientWidth: number;
  scrollWidth: number;
}

/**
 * Which ends of the strip have more buttons beyond them. Less than a pixel
 * does not count: a zoomed page scrolls to fractions of one.
 */
export function strip_ends({ scrollLeft, clientWidth, scrollWidth }: StripGeometry): { left: boolean; right: boolean } {
  return { left: scrollLeft >= 1, right: scrollWidth - clientWidth - scrollLeft >= 1 };
}

/** How far one press of a scroll button moves the strip: most of its width, so one button stays in sight. */
export function strip_step(clientWidth: number): number {
  return Math.max(1, Math.round(clientWidth * 0.8));
}
