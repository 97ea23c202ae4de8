// The top component: it holds the state the screens share, installs the path
// methods of the selection, and runs the start-up work once mounted: the debug
// and platform queries, the catalogues 1 s after start, the tool catalogue
// once loaded, the context-menu block and the update checks 5 s after the
// platform is known.
import { useEffect, useReducer, useRef, useState, type ReactNode } from "react";
import { call_action, set_config_items } from "../lib/call";
import { get_lang, translate } from "../lib/i18n";
import { mark } from "../lib/perf";
import { auto_update_functions, auto_update_i18n, check_app_updates } from "../lib/updates";
import { update_selected_paths } from "../processor/selection";
import { AppContext, type PassingProps } from "./context";
import type { AppVersion, FunctionMatchesAnswer, PathItem, ToolCatalogue, UiConfig, VaneConfig } from "./records";
import { on_records_loaded } from "./startup";

export const CATALOGUE_DELAY_MS = 1000;
export const UPDATE_CHECK_DELAY_MS = 5000;

function prepare_tools(content: ToolCatalogue): ToolCatalogue {
  for (const item of Object.values(content?.items ?? {})) {
    item.available = null;
    item.version = null;
    item.installing = false;
  }
  return content;
}

export function AppShell({ children }: { children: ReactNode }) {
  const app = window.app;
  const [isDebug, setIsDebug] = useState<boolean | null>(null);
  const [platform, setPlatform] = useState<string | null>(null);
  const [uiConfig, setUiConfig] = useState<UiConfig>(app.config.ui);
  const [parsedPaths, setParsedPaths] = useState<PathItem[]>([]);
  const [isNoticeInstallNewApp, setIsNoticeInstallNewApp] = useState(false);
  const [fileInfo, setFileInfo] = useState<unknown>(null);
  const [pathOfFileView, setPathOfFileView] = useState("");
  const [selectedTaskId, setSelectedTaskId] = useState<string | null>(null);
  const [showTaskResult, setShowTaskResult] = useState(false);
  const [showModalVane, setShowModalVane] = useState(false);
  const [showModalVaneFinder, setShowModalVaneFinder] = useState(false);
  const [showModelFileMetadata, setShowModalFileMetadata] = useState(false);
  const [selectedFileFunctionName, setSelectedFileFunctionName] = useState("");
  const [supportedFileFunctions, setSupportedFileFunctions] = useState<FunctionMatchesAnswer>({});
  const [appVersion, setAppVersion] = useState<AppVersion>({ ...app.version });
  const [toolsLoaded, setToolsLoaded] = useState(false);
  const [, refresh] = useReducer((n: number) => n + 1, 0);

  const updateAppVersion = <K extends keyof AppVersion>(key: K, value: AppVersion[K]) => {
    window.app.version[key] = value;
    setAppVersion({ ...window.app.version });
  };
  const updateUiConfigItems = (items: UiConfig) => {
    Object.assign(window.app.config.ui, items);
    setUiConfig((current) => ({ ...current, ...window.app.config.ui }));
    void set_config_items("ui", items);
  };
  const updateVaneConfigItems = (items: VaneConfig) => {
    Object.assign(window.app.config.vanes, items);
    refresh();
    void set_config_items("file_function", items);
  };

  const passingProps: PassingProps = {
    isDebug,
    platform,
    uiConfig,
    setUiConfig,
    parsedPaths,
    setParsedPaths,
    isNoticeInstallNewApp,
    setIsNoticeInstallNewApp,
    fileInfo,
    setFileInfo,
    pathOfFileView,
    setPathOfFileView,
    selectedTaskId,
    setSelectedTaskId,
    showTaskResult,
    setShowTaskResult,
    showModalVane,
    setShowModalVane,
    showModalVaneFinder,
    setShowModalVaneFinder,
    showModelFileMetadata,
    setShowModalFileMetadata,
    selectedFileFunctionName,
    setSelectedFileFunctionName,
    supportedFileFunctions,
    setSupportedFileFunctions,
    appVersion,
    T: translate,
    get_lang,
    updateAppVersion,
    updateUiConfigItems,
    updateVaneConfigItems,
  };

  // The selection's operations, anew on every render so they act on the current state.
  const selection = { setParsedPaths, setSupportedFileFunctions, setSelectedTaskId, setSelectedFileFunctionName };
  window.fileProcessor.pathMethods = {
    append: (paths) => update_selected_paths({ action: "append", paths, stateProps: selection }),
    remove: (paths) => update_selected_paths({ action: "remove", paths, stateProps: selection }),
    clear: () => update_selected_paths({ action: "clear", paths: [], stateProps: selection }),
    replace: (paths) => update_selected_paths({ action: "replace", paths, stateProps: selection }),
  };

  // Settings and the translation arrive outside React: draw the screens again then.
  useEffect(() => on_records_loaded(refresh), []);

  // Once mounted: debug flag, platform, and the two catalogues after 1 s.
  useEffect(() => {
    mark("shell-mounted");
    const loading = window.app.isLoading;
    if (!loading.isDebug) {
      loading.isDebug = true;
      call_action("env.is_debug", {}).then(
        (answer) => setIsDebug(answer?.content === true),
        (e) => {
          console.error("Failed to get debug status:", e);
          setIsDebug(false);
        },
      );
    }
    if (!loading.platform) {
      loading.platform = true;
      call_action("env.platform", {}).then(
        (answer) => {
          mark("platform");
          setPlatform(answer?.content ?? null);
        },
        (e) => console.error("Failed to get platform:", e),
      );
    }
    if (!loading.toolFunctions) {
      loading.toolFunctions = true;
      setTimeout(() => {
        mark("load.tools");
        call_action("load.tools", {})
          .then(
            () => setToolsLoaded(true),
            (e) => console.error("load.tools:", e),
          )
          .finally(() => {
            loading.toolFunctions = false;
          });
      }, CATALOGUE_DELAY_MS);
    }
    if (!loading.fileFunctions) {
      loading.fileFunctions = true;
      setTimeout(() => {
        mark("load.file.functions");
        call_action("load.file.functions", {})
          .catch((e) => console.error("load.file.functions:", e))
          .finally(() => {
            loading.fileFunctions = false;
          });
      }, CATALOGUE_DELAY_MS);
    }
  }, []);

  // The tool catalogue, once `load.tools` has answered.
  useEffect(() => {
    if (!toolsLoaded) return;
    call_action<{ content: ToolCatalogue }>("tool_data.get_all_tools", {}).then(
      (answer) => {
        window.app.tools = prepare_tools(answer.content);
        mark("tools");
        refresh();
      },
      (e) => console.error("error", e),
    );
  }, [toolsLoaded]);

  // In a release build the WebView's context menu never opens.
  useEffect(() => {
    if (isDebug !== false || window.app.event_bounds.disable_context_menu) return;
    window.app.event_bounds.disable_context_menu = true;
    window.addEventListener("contextmenu", (event) => {
      event.preventDefault();
      event.stopPropagation();
    });
  }, [isDebug]);

  // The update checks, one after the other, 5 s after the platform is known.
  const latest = useRef(passingProps);
  latest.current = passingProps;
  useEffect(() => {
    if (!platform) return;
    const timer = setTimeout(async () => {
      mark("update-checks");
      try {
        await check_app_updates({ stateProps: latest.current });
      } catch (e) {
        console.error("check_app_updates error:", e);
      }
      try {
        await auto_update_functions(12);
      } catch (e) {
        console.error("auto_update_functions error:", e);
      }
      try {
        await auto_update_i18n(12);
      } catch (e) {
        console.error("auto_update_i18n error:", e);
      }
    }, UPDATE_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, [platform]);

  // The loaded UI settings reach the shared state.
  const seenUi = useRef(app.config.ui);
  useEffect(() => {
    if (window.app.config.ui === seenUi.current) return;
    seenUi.current = window.app.config.ui;
    setUiConfig((current) => ({ ...current, ...window.app.config.ui }));
  });

  return <AppContext.Provider value={{ passingProps }}>{children}</AppContext.Provider>;
}
