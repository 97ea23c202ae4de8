// The UI's page-wide records: properties of the page's global object, created
// once when the application module loads and kept until the page goes away.
import type { TaskRecord } from "../runner/types";
import type { FunctionDefinition, LangText } from "./catalogue";

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

/** The prepared file task: the function about to run and its values. */
export interface PreparedTask {
  file_function_name: string;
  save_to: Record<string, unknown>;
  args: Record<string, unknown>;
}

export interface FileTaskManager {
  tasks: Record<string, TaskRecord>;
  selected: string | null;
  prepared: PreparedTask;
  init_prepared(): void;
}

export interface PathItem {
  full: string;
  rel_full: string;
  dir: string;
  stem: string;
  ext: string;
  is_dir: boolean;
  is_file: boolean;
  is_exist: boolean;
}

/** The catalogue answer of the file-function matching: {names, items}, or {} */
export interface FunctionMatchesAnswer {
  names?: string[];
  items?: Record<string, FunctionDefinition>;
}

export interface ParsedPaths {
  paths: PathItem[];
  file_exts: string[];
  file_functions: FunctionMatchesAnswer;
  is_multiple_files: boolean;
  is_multiple_dirs: boolean;
}

export type PathAction = "append" | "remove" | "clear" | "replace";

export interface PathMethods {
  append?: (paths: Iterable<string>) => Promise<void>;
  remove?: (paths: Iterable<string>) => Promise<void>;
  clear?: () => Promise<void>;
  replace?: (paths: Iterable<string>) => Promise<void>;
}

export interface FileProcessor {
  pathMethods: PathMethods;
  paths: { selected: string[]; parsed: ParsedPaths | never[] };
}

export interface ToolItem extends FunctionDefinition {
  available: boolean | null;
  version: string | null;
  installing: boolean;
  checking?: boolean;
  checked?: boolean;
}

export interface ToolCatalogue {
  items: Record<string, ToolItem>;
  exe_names: string[];
  model_names: string[];
}

export interface Language {
  code: string;
  name: string;
}

export type LanguageList = Language[] & { error?: string };

export interface Translation {
  app?: Record<string, unknown>;
  "file-info"?: Record<string, unknown>;
  raw?: Record<string, unknown>;
}

export interface AppVersion {
  current: string;
  latest: string;
  checking: boolean;
  updating: boolean;
  newAppReady: boolean;
  newVerInfo: LangText | Record<string, never>;
  newAppDownloaded?: boolean;
  installerPath?: string;
}

export interface UiConfig {
  lang?: string;
  switchAutoUpdate?: boolean;
  appUpdatesCheckingLastTime?: number;
  functionsUpdateLastTime?: number;
  i18nUpdateLastTime?: number;
  [key: string]: unknown;
}

export type VaneConfig = Record<string, { star?: boolean; [key: string]: unknown }>;

export interface AppRecord {
  languages: LanguageList;
  translation?: Translation;
  isLoading: { isDebug?: boolean; platform?: boolean; toolFunctions?: boolean; fileFunctions?: boolean };
  isUpdating: { functions?: boolean; i18n?: boolean };
  version: AppVersion;
  config: { ui: UiConfig; vanes: VaneConfig };
  event_bounds: { disable_context_menu?: boolean; file_drop?: boolean };
  tools: ToolCatalogue | null;
}

declare global {
  interface Window {
    fileTaskManager: FileTaskManager;
    toolTasks: Record<string, TaskRecord>;
    fileInfos: Record<string, unknown>;
    fileProcessor: FileProcessor;
    app: AppRecord;
  }
}

export function new_prepared(): PreparedTask {
  return { file_function_name: "", save_to: {}, args: {} };
}

export function new_app_version(): AppVersion {
  return { current: "", latest: "", checking: false, updating: false, newAppReady: false, newVerInfo: {} };
}

/** Creates the five records on `target` (the page's window), in their order. */
export function create_records(target: Window = window): void {
  const fileTaskManager: FileTaskManager = {
    tasks: {},
    selected: null,
    prepared: new_prepared(),
    init_prepared() {
      // A new record: a task that took its values from the old one keeps them.
      this.prepared = new_prepared();
    },
  };
  target.fileTaskManager = fileTaskManager;
  fileTaskManager.init_prepared();
  target.toolTasks = {};
  target.fileInfos = {};
  target.fileProcessor = { pathMethods: {}, paths: { selected: [], parsed: [] } };
  target.app = {
    languages: [] as LanguageList,
    isLoading: {},
    isUpdating: {},
    version: new_app_version(),
    config: { ui: {}, vanes: {} },
    event_bounds: {},
    tools: null,
  };
}
