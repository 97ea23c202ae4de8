// A tool of the catalogue with the states the Tools screen keeps on it. The
// states live on the catalogue's item itself, so they outlive the screen.
import type { ToolItem } from "../app/records";

export interface InstallLink {
  url: string;
  text: string;
}

export interface ToolInstallation {
  /** false: the tool must be installed by hand. */
  auto?: boolean;
  /** Language code to the links of a manual installation. */
  manual?: Record<string, { links?: InstallLink[] } | undefined>;
}

export interface ToolStates {
  available: boolean | null;
  version: string | null;
  checking: boolean;
  checked: boolean;
  installing: boolean;
  installProgress: { value: number; message: string } | null;
  error: string | null;
}

export interface ToolEntry extends ToolItem {
  required_bin_version?: { min?: string; max?: string } | null;
  installation?: ToolInstallation | null;
  installProgress?: ToolStates["installProgress"];
  error?: string | null;
  /** The mounted row's method: merges fields into the item and draws the row again. */
  update_tool_states?: (fields: Partial<ToolStates>) => void;
}
