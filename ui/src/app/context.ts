// The state that the shell shares with every screen: the record `passingProps`,
// handed out as the value {passingProps} of AppContext.
import { createContext, useContext } from "react";
import type { AppVersion, FunctionMatchesAnswer, PathItem, UiConfig, VaneConfig } from "./records";

type Setter<T> = (value: T | ((previous: T) => T)) => void;

export interface PassingProps {
  isDebug: boolean | null;
  platform: string | null;
  uiConfig: UiConfig;
  setUiConfig: Setter<UiConfig>;
  parsedPaths: PathItem[];
  setParsedPaths: Setter<PathItem[]>;
  isNoticeInstallNewApp: boolean;
  setIsNoticeInstallNewApp: Setter<boolean>;
  fileInfo: unknown;
  setFileInfo: Setter<unknown>;
  pathOfFileView: string;
  setPathOfFileView: Setter<string>;
  selectedTaskId: string | null;
  setSelectedTaskId: Setter<string | null>;
  showTaskResult: boolean;
  setShowTaskResult: Setter<boolean>;
  showModalVane: boolean;
  setShowModalVane: Setter<boolean>;
  showModalVaneFinder: boolean;
  setShowModalVaneFinder: Setter<boolean>;
  showModelFileMetadata: boolean;
  setShowModalFileMetadata: Setter<boolean>;
  selectedFileFunctionName: string;
  setSelectedFileFunctionName: Setter<string>;
  supportedFileFunctions: FunctionMatchesAnswer;
  setSupportedFileFunctions: Setter<FunctionMatchesAnswer>;
  appVersion: AppVersion;
  T: (key: unknown, args?: unknown[], walk?: boolean) => string;
  get_lang: () => string;
  updateAppVersion: <K extends keyof AppVersion>(key: K, value: AppVersion[K]) => void;
  updateUiConfigItems: (items: UiConfig) => void;
  updateVaneConfigItems: (items: VaneConfig) => void;
}

export const AppContext = createContext<{ passingProps: PassingProps } | null>(null);

/** The shared state; only for components inside AppShell. */
export function usePassingProps(): PassingProps {
  const context = useContext(AppContext);
  if (!context) throw new Error("AppContext is missing: the component is not inside AppShell");
  return context.passingProps;
}
