// The catalogue's records as the back end sends them: a file-function or tool
// definition with its profile, and the texts it gives in several languages.
// The page-wide records and the task runner both build on these; this module
// imports nothing of either.

/** A text, or a record from a two-letter language code to a text. */
export type LangText = string | Record<string, string>;

export interface FunctionProfile {
  title?: LangText | null;
  summary?: LangText | null;
  version?: string;
  website?: string;
  authors?: unknown;
}

/** A file-function or tool definition as the catalogue sends it. */
export interface FunctionDefinition {
  name: string;
  func_type?: string;
  profile?: FunctionProfile | null;
  matches?: unknown;
  worker_file?: string;
  worker_utils_file?: string;
  variables?: unknown;
  [key: string]: unknown;
}
