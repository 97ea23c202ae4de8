// The selection on screen: the file landing while nothing is parsed, else the
// list of path items under its toolbar.
import { Button, Tooltip } from "@nextui-org/react";
import type { ReactNode } from "react";
import { BsFileEarmarkPlus, BsFolderPlus, BsInfoCircle, BsX, BsXCircle } from "react-icons/bs";
import type { PassingProps } from "../app/context";
import type { PathItem } from "../app/records";
import { FileLanding, type OpenFileDialogArgs } from "../components/FileLanding";
import { get_file_icon } from "../lib/file-icon";
import type { ProcessorStateProps } from "./types";

type Translate = PassingProps["T"];
type OpenFileDialog = (args: OpenFileDialogArgs) => unknown;

/** The name a row shows: the stem, and the extension after a dot when there is one. */
export function path_item_name(item: Pick<PathItem, "stem" | "ext" | "is_dir">): string {
  return !item.is_dir && item.ext ? `${item.stem}.${item.ext}` : item.stem;
}

function PathButton({ tip, onPress, children, label }: { tip: string; label?: string; onPress: () => void; children: ReactNode }) {
  return (
    <Tooltip content={tip} delay={50} closeDelay={50}>
      <Button size="sm" variant="light" isIconOnly={label === undefined} aria-label={tip} onPress={onPress} className={label ? "min-w-0 px-2" : undefined}>
        {children}
        {label}
      </Button>
    </Tooltip>
  );
}

export function PathToolbar({ T, openFileDialog, count }: { T: Translate; openFileDialog: OpenFileDialog; count: number }) {
  return (
    <div
      role="toolbar"
      aria-label="PathToolbar"
      className="sticky top-0 z-10 flex flex-row items-center justify-end gap-1 px-2 py-1 border-b border-default-200 bg-content1/80 backdrop-blur"
    >
      <PathButton tip={T("app.paths.add-files")} onPress={() => openFileDialog({ isDirectory: false })}>
        <BsFileEarmarkPlus size={16} />
      </PathButton>
      <PathButton tip={T("app.paths.add-folders")} onPress={() => openFileDialog({ isDirectory: true })}>
        <BsFolderPlus size={16} />
      </PathButton>
      <PathButton tip={T("app.paths.clear-selected")} label={String(count)} onPress={() => void window.fileProcessor.pathMethods.clear?.()}>
        <BsXCircle size={16} />
      </PathButton>
    </div>
  );
}

export function PathRow({ item, index, stateProps }: { item: PathItem; index: number; stateProps: ProcessorStateProps }) {
  const { T, setPathOfFileView } = stateProps;
  return (
    <div
      className="group flex flex-row items-center gap-3 min-h-[2.25rem] px-3 py-1 rounded-lg hover:bg-default-100 focus-within:bg-default-100"
      data-path={item.full}
    >
      <span className="w-6 shrink-0 text-right text-tiny text-default-400">{index + 1}</span>
      <span className="shrink-0 text-default-500">{get_file_icon(item.is_dir, item.ext, 16)}</span>
      <span className={`shrink-0 max-w-[50%] truncate text-small${item.is_exist === false ? " line-through text-default-400" : ""}`}>
        {path_item_name(item)}
      </span>
      <span className="hidden group-hover:inline group-focus-within:inline min-w-0 truncate text-tiny text-default-400">{item.rel_full}</span>
      <span className="flex-1" />
      <div className="flex flex-row shrink-0 gap-1 opacity-0 group-hover:opacity-100 focus-within:opacity-100">
        <PathButton
          tip={T("app.paths.info")}
          onPress={() => {
            setPathOfFileView(item.full);
            stateProps.navigate("/");
          }}
        >
          <BsInfoCircle size={15} />
        </PathButton>
        <PathButton tip={T("app.paths.cancel")} onPress={() => void window.fileProcessor.pathMethods.remove?.([item.full])}>
          <BsX size={20} />
        </PathButton>
      </div>
    </div>
  );
}

export function PathList({ stateProps, openFileDialog }: { stateProps: ProcessorStateProps; openFileDialog: OpenFileDialog }) {
  const { T, parsedPaths } = stateProps;
  return (
    <div aria-label="PathList" className="flex flex-col flex-1 min-h-0 overflow-y-auto scrollbar-hide border-2 border-default-200 rounded-xl">
      <PathToolbar T={T} openFileDialog={openFileDialog} count={window.fileProcessor.paths.selected.length} />
      <div className="flex flex-col gap-0.5 p-2">
        {parsedPaths.map((item, index) => (
          <PathRow key={item.full} item={item} index={index} stateProps={stateProps} />
        ))}
      </div>
    </div>
  );
}

export function PathSelector({ stateProps, openFileDialog }: { stateProps: ProcessorStateProps; openFileDialog: OpenFileDialog }) {
  if (stateProps.parsedPaths.length === 0) {
    return <FileLanding T={stateProps.T} openFileDialog={openFileDialog} showDirectoryButton />;
  }
  return <PathList stateProps={stateProps} openFileDialog={openFileDialog} />;
}
