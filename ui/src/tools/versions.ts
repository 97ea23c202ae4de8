// Versions of outside tools: how two dotted version texts compare, and what a
// tool's answered version means for its availability.
import type { ToolEntry, ToolStates } from "./types";

/** The integer of a part's leading digits; NaN when it has none (then it compares neither way). */
function part_value(part: string): number {
  const digits = /^\d+/.exec(part);
  return digits ? Number(digits[0]) : Number.NaN;
}

/**
 * Compares two dotted version texts part by part: 1 when `a` is higher, -1
 * when it is lower, 0 when neither. A part that `b` lacks makes `a` higher, so
 * 1.2.0 is higher than 1.2 and 13 lower than 13.0; 12.10 is higher than 12.9.
 */
export function compare_versions(a: string, b: string): 1 | -1 | 0 {
  const as = String(a).split(".");
  const bs = String(b).split(".");
  for (let i = 0; i < as.length; i++) {
    if (i >= bs.length) return 1;
    const x = part_value(as[i]);
    const y = part_value(bs[i]);
    if (x > y) return 1;
    if (x < y) return -1;
  }
  return bs.length > as.length ? -1 : 0;
}

export const TOO_LOW = (version: string, min: string) => `The installed version is too low: ${version}, at least ${min} is required`;
export const TOO_HIGH = (version: string, max: string) => `The installed version is too high: ${version}, at most ${max} is required`;

/**
 * The availability that follows from a tool's version: nothing while a task
 * runs or no version is known; absent for an empty version; otherwise
 * available, with the range message when the version lies outside
 * `required_bin_version` (the tool stays usable).
 */
export function availability_of(tool: ToolEntry): Partial<ToolStates> {
  if (tool.checking || tool.installing || tool.version === null || tool.version === undefined) return {};
  const version = tool.version;
  if (version === "") return { available: false };
  const range = tool.required_bin_version;
  if (!range) return { available: true };
  let error: string | null = null;
  if (range.min && compare_versions(version, range.min) === -1) error = TOO_LOW(version, range.min);
  if (range.max && compare_versions(version, range.max) === 1) error = TOO_HIGH(version, range.max);
  return { available: true, checking: false, error };
}

/** The version text a "get_version" task answered: `output.version`, empty when missing. */
export function answered_version(output: unknown): string {
  const version = output && typeof output === "object" ? (output as { version?: unknown }).version : undefined;
  if (version === undefined || version === null) return "";
  return typeof version === "string" ? version : String(version);
}
