// What the Viewer knows about one path: the record of its basic information,
// its metadata, its digests and its file counts, cached per path in
// `window.fileInfos` until the application ends.
import { call_action } from "../lib/call";
import { format_count, format_date_time, format_size } from "../lib/format";
import { get_lang } from "../lib/i18n";
import { display_name } from "../lib/names";
import type { FileCounts } from "../tasks/results";

export type DigestType = "md5" | "sha1" | "sha256";
export const DIGEST_TYPES: DigestType[] = ["md5", "sha1", "sha256"];

export interface BasicInfo {
  PathName?: string;
  PathType?: "FILE" | "DIR" | "SYMLINK" | "UNKNOWN" | string;
  LinkTarget?: string;
  FileSize?: string;
  FileCreateDate?: string;
  FileModifyDate?: string;
  FileAccessDate?: string;
  [key: string]: unknown;
}

export type Metadata = Record<string, unknown> | null;

export interface DigestEntry {
  data: string | null;
  loading: boolean;
  error?: string;
}

export interface FileInfoRecord {
  path: string;
  basic: { data: BasicInfo; error?: string; loading: boolean };
  metadata: { data: Metadata; error?: string; loading: boolean };
  hash: Record<DigestType, DigestEntry>;
  counts: FileCounts | null;
  /** A count of the folder is running: it goes on while another screen is shown. */
  counting?: boolean;
}

export const XATTR_GROUP = "Extended file attributes";

function cache(): Record<string, FileInfoRecord> {
  window.fileInfos ??= {};
  return window.fileInfos as Record<string, FileInfoRecord>;
}

/** The text of a failure: its message when it has one, else its text. */
export function error_text(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason && typeof reason === "object" && "message" in reason) {
    const message = (reason as { message: unknown }).message;
    if (message !== undefined && message !== null) return String(message);
  }
  return String(reason);
}

export function new_file_info_record(path: string): FileInfoRecord {
  return {
    path,
    basic: { loading: false, data: {} },
    metadata: { loading: false, data: {} },
    hash: {
      md5: { loading: false, data: "" },
      sha1: { loading: false, data: "" },
      sha256: { loading: false, data: "" },
    },
    counts: null,
  };
}

/** True when the record's basic data names the path: such a record can be shown. */
export function has_basic_data(record: FileInfoRecord | null | undefined): boolean {
  const name = record?.basic?.data?.PathName;
  return typeof name === "string" && name !== "";
}

/**
 * The metadata as the screen lists it: the extended attributes' names have
 * every "." replaced by "_", so that no label lookup takes them for key paths.
 */
export function prepare_metadata(content: unknown): Metadata {
  if (content === null || typeof content !== "object" || Array.isArray(content)) return (content as Metadata) ?? null;
  const metadata = content as Record<string, unknown>;
  const group = metadata[XATTR_GROUP];
  if (group === null || typeof group !== "object" || Array.isArray(group)) return metadata;
  const renamed: Record<string, unknown> = {};
  for (const [name, value] of Object.entries(group as Record<string, unknown>)) renamed[name.split(".").join("_")] = value;
  return { ...metadata, [XATTR_GROUP]: renamed };
}

/**
 * The record of a path: from the cache, else asked of the back end (basic
 * information, then metadata). Only a record whose basic lookup named the path
 * is kept: a failed look is asked again the next time, so a path that appears
 * later is then shown.
 */
export async function get_file_info(path: string): Promise<FileInfoRecord> {
  const cached = cache()[path];
  if (cached) return cached;

  const record = new_file_info_record(path);
  try {
    const answer = await call_action<{ content: BasicInfo }>("file.info.basic", { input_file: path });
    record.basic.data = answer?.content ?? {};
  } catch (e) {
    record.basic.error = error_text(e);
  }
  try {
    const answer = await call_action<{ content: unknown }>("file.info.metadata", { input_file: path });
    record.metadata.data = prepare_metadata(answer?.content);
  } catch (e) {
    record.metadata.error = error_text(e);
  }
  // A lookup of the same path that finished first wins, so every screen holds one record per path.
  const existing = cache()[path];
  if (existing) return existing;
  if (!record.basic.error && has_basic_data(record)) cache()[path] = record;
  return record;
}

/** What the screen does with the outcome of a lookup of the path on view. */
export interface ViewOutcome {
  /** The path's record, which names the path: it goes on view. */
  show: (record: FileInfoRecord) => void;
  /** The lookup failed: the translation keys of the message, shown one after the other. */
  fail: (keys: string[]) => void;
}

export const NO_DATA_RETURNED = "No data returned";
export const FAILED_TO_GET_FILE_INFO = "Failed to get file info";

/**
 * Looks a path up for the screen. The outcome reaches `on` until the returned
 * function is called, which the screen does as soon as the path is no longer
 * on view: another path is chosen, the view is closed or the screen is left.
 * A later answer is then dropped; the record it brings stays in the cache.
 */
export function look_up_for_view(path: string, on: ViewOutcome): () => void {
  let on_view = true;
  get_file_info(path).then(
    (record) => {
      if (!on_view) return;
      if (has_basic_data(record)) on.show(record);
      else on.fail([record.basic.error || NO_DATA_RETURNED]);
    },
    (e) => {
      if (on_view) on.fail([FAILED_TO_GET_FILE_INFO, error_text(e)]);
    },
  );
  return () => {
    on_view = false;
  };
}

/** The record on view, replaced as a whole when one of its parts changes. */
export type ViewUpdate = (change: (record: FileInfoRecord | null) => FileInfoRecord | null) => void;

// The screens showing a record now. An answer that comes after the screen that
// asked for it was left, even after it was shown again, reaches the screen
// showing the path then, and none that shows another path.
const followers = new Set<ViewUpdate>();

/**
 * The record with the digests and counts that the cache holds for its path,
 * as a new record: the one on view may be the cached record itself, changed
 * in place since it was drawn.
 */
function as_cached(record: FileInfoRecord): FileInfoRecord {
  const cached = cache()[record.path];
  return cached ? { ...record, hash: cached.hash, counts: cached.counts } : record;
}

/**
 * Lets `update` follow the outcomes of digests and counts for as long as it
 * shows records. It is first brought up to date with the cache, for an
 * outcome that landed between the drawing of the screen and this call.
 * Answers the function that ends the following.
 */
export function follow_records(update: ViewUpdate): () => void {
  followers.add(update);
  update((r) => (r ? as_cached(r) : r));
  return () => {
    followers.delete(update);
  };
}

/** Changes the record of `path` in the cache, then on every screen showing that path. */
function change_record(path: string, change: (record: FileInfoRecord) => FileInfoRecord): void {
  const target = cache()[path];
  if (target) {
    const changed = change(target);
    target.hash = changed.hash;
    target.counts = changed.counts;
    target.counting = changed.counting;
  }
  for (const update of [...followers]) update((r) => (r && r.path === path ? change(r) : r));
}

function with_digest(record: FileInfoRecord, type: DigestType, entry: DigestEntry): FileInfoRecord {
  return { ...record, hash: { ...record.hash, [type]: entry } };
}

/**
 * Computes one digest of the path on view. The cached record of the path
 * always gets the outcome; a screen only while it shows that path. A failure
 * leaves the digest unknown, with its error kept in the record.
 */
export async function calculate_digest(view: FileInfoRecord | null, type: DigestType = "md5"): Promise<void> {
  if (!view) return;
  const path = view.path;
  const own = view.hash?.[type];
  if (own?.loading || own?.data) return;

  const cached = cache()[path];
  const known = cached?.hash?.[type];
  if (known?.data) {
    change_record(path, (r) => with_digest(r, type, { ...known }));
    return;
  }

  const settle = (entry: DigestEntry) => change_record(path, (r) => with_digest(r, type, entry));
  settle({ data: null, loading: true });
  try {
    const answer = await call_action<{ content: string }>("file.hash", { input_file: path, hash_type: type });
    settle({ data: answer?.content ?? null, loading: false });
  } catch (e) {
    console.error("file.hash error:", e);
    settle({ data: null, loading: false, error: error_text(e) });
  }
}

/**
 * Counts the files of the directory on view. The counts land in the cached
 * record of the path, and on a screen while it shows it. Rejects with the
 * failure's text.
 */
export async function count_directory(view: FileInfoRecord | null): Promise<void> {
  if (!view) return;
  const path = view.path;
  // One count of a folder at a time, also when its view was left and shown again.
  if (cache()[path]?.counting ?? view.counting) return;
  change_record(path, (r) => ({ ...r, counting: true }));
  try {
    const answer = await call_action<{ content: FileCounts }>("file.count_files", { input_paths: [path] });
    const counts = answer?.content ?? null;
    change_record(path, (r) => ({ ...r, counts }));
  } finally {
    change_record(path, (r) => ({ ...r, counting: false }));
  }
}

// ---------------------------------------------------------------------------
// What the screen shows of a record

/** Keys left out of every metadata tree, at every depth: the basic rows already show them. */
const HIDDEN_KEYS = new Set([
  "file",
  "exiftool",
  "sourcefile",
  "directory",
  "filename",
  "filesize",
  "filecreatedate",
  "filemodifydate",
  "fileaccessdate",
]);

export type TreeNode =
  | { kind: "group"; key: string; children: TreeNode[] }
  | { kind: "value"; key: string; text: string };

/** The entries of a metadata value as a tree; arrays list their indexes, null lists nothing. */
export function metadata_tree(value: unknown): TreeNode[] {
  if (value === null || value === undefined || typeof value !== "object") return [];
  const nodes: TreeNode[] = [];
  for (const [key, child] of Object.entries(value as Record<string, unknown>)) {
    if (HIDDEN_KEYS.has(key.toLowerCase())) continue;
    if (child === null || typeof child === "object") nodes.push({ kind: "group", key, children: metadata_tree(child) });
    else nodes.push({ kind: "value", key, text: String(child) });
  }
  return nodes;
}

/**
 * Whether the metadata section would stand empty: neither the `File` group nor
 * the rest of the metadata has a row to show (a kind of file ExifTool does not
 * know, or a lookup without ExifTool).
 */
export function shows_no_metadata(metadata: Metadata | undefined): boolean {
  return metadata_tree(file_group(metadata)).length === 0 && metadata_tree(metadata).length === 0;
}

/** The `File` group of the metadata, when it has one. */
export function file_group(metadata: Metadata | undefined): Record<string, unknown> | null {
  const group = metadata && typeof metadata === "object" ? (metadata as Record<string, unknown>).File : undefined;
  return group && typeof group === "object" && !Array.isArray(group) ? (group as Record<string, unknown>) : null;
}

/** The extension ExifTool found for a file, for its icon; empty when unknown. */
export function file_type_extension(metadata: Metadata | undefined): string {
  const ext = file_group(metadata)?.FileTypeExtension;
  return typeof ext === "string" ? ext : "";
}

/** The label of a metadata key: its "file-info." translation, else the key itself. */
export function metadata_label(T: (key: unknown) => string, key: string): string {
  const text = T(`file-info.${key}`);
  return text.split("file-info.").join("") || key;
}

export interface BasicRow {
  key: string;
  label: string;
  /** The label is followed by ":". */
  colon: boolean;
  value: string;
}

const DATE_KEYS = ["FileCreateDate", "FileModifyDate", "FileAccessDate"] as const;

function present(value: unknown): value is string {
  return typeof value === "string" && value !== "";
}

/**
 * The basic rows of a record: the link target, the type (with the size of a
 * file: "1.2 MB ( 1234567 bytes )") and the dates the system gave, sizes and
 * dates written in the language `lang`.
 */
export function basic_rows(basic: BasicInfo | null | undefined, T: (key: unknown) => string, lang: string = get_lang()): BasicRow[] {
  const rows: BasicRow[] = [];
  if (!basic) return rows;
  if (present(basic.LinkTarget)) rows.push({ key: "LinkTarget", label: T("file-info.LinkTarget"), colon: true, value: display_name(basic.LinkTarget) });
  if (present(basic.FileSize)) {
    const type = typeof basic.PathType === "string" ? basic.PathType : "";
    const unit = Number(basic.FileSize) === 1 ? T("file-info.byte") : T("file-info.bytes");
    const size = type === "FILE" ? `${format_size(basic.FileSize, true, lang)} ( ${format_count(basic.FileSize, lang)} ${unit} )` : "";
    rows.push({ key: "PathType", label: T(`file-info.${type.toLowerCase()}`), colon: false, value: size });
  }
  for (const key of DATE_KEYS) {
    const value = basic[key];
    if (present(value)) rows.push({ key, label: T(`file-info.${key}`), colon: true, value: format_date_time(value, lang) });
  }
  return rows;
}

/** A tool catalogue as far as the hint reads it. */
interface ToolsLike {
  items?: Record<string, { available?: boolean | null } | undefined>;
}

/** The catalogue's identifier of ExifTool. */
export const EXIFTOOL = "tool.exe.exiftool";

/**
 * The hint to install ExifTool, and the reason why metadata cannot be cleared,
 * show only once the catalogue knows that it is not available.
 */
export function exiftool_hint_shown(tools: ToolsLike | null | undefined): boolean {
  return tools?.items?.[EXIFTOOL]?.available === false;
}
