// The selection on screen: the file landing while nothing is parsed, else the
// list of path items under its toolbar. Only the rows in view are drawn, so a
// selection of thousands of files lists, scrolls and loses a row at once.
import { Button, Tooltip } from "@nextui-org/react";
import { memo, useCallback, useMemo, useRef, useState, type ReactNode } from "react";
import { BsFileEarmarkPlus, BsFolderPlus, BsInfoCircle, BsX, BsXCircle } from "react-icons/bs";
import type { PassingProps } from "../app/context";
import type { PathItem } from "../app/records";
import { FileLanding, type OpenFileDialogArgs } from "../components/FileLanding";
import { useRowsInView } from "../components/rows-in-view";
import { get_file_icon } from "../lib/file-icon";
import { format_count } from "../lib/format";
import { display_name } from "../lib/names";
import type { ProcessorStateProps } from "./types";

type Translate = PassingProps["T"];
type OpenFileDialog = (args: OpenFileDialogArgs) => unknown;

/** The name a row shows: the stem, and the extension after a dot when there is one. */
export function path_item_name(item: Pick<PathItem, "stem" | "ext" | "is_dir">): string {
  return display_name(!item.is_dir && item.ext ? `${item.stem}.${item.ext}` : item.stem);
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
      className="sticky top-0 z-10 flex flex-row items-center justify-end gap-1 px-2 py-1 border-b border-default-200 bg-content1"
    >
      <PathButton tip={T("app.paths.add-files")} onPress={() => openFileDialog({ isDirectory: false })}>
        <BsFileEarmarkPlus size={16} />
      </PathButton>
      <PathButton tip={T("app.paths.add-folders")} onPress={() => openFileDialog({ isDirectory: true })}>
        <BsFolderPlus size={16} />
      </PathButton>
      <PathButton tip={T("app.paths.clear-selected")} label={format_count(count)} onPress={() => void window.fileProcessor.pathMethods.clear?.()}>
        <BsXCircle size={16} />
      </PathButton>
    </div>
  );
}

/** The width of the position column for a list of `count` rows: the largest number fits. */
export function position_width(count: number): string {
  return `${Math.max(2, String(count).length) + 0.5}ch`;
}

/** Takes a path out of the selection. */
function remove_path(full: string): void {
  void window.fileProcessor.pathMethods.remove?.([full]);
}

export function PathRow({
  item,
  index,
  stateProps,
  positionWidth = position_width(index + 1),
  onRemove = remove_path,
}: {
  item: PathItem;
  index: number;
  stateProps: ProcessorStateProps;
  positionWidth?: string;
  onRemove?: (full: string) => void;
}) {
  const { T, setPathOfFileView } = stateProps;
  return (
    <div
      className="group flex flex-row items-center gap-3 min-h-[2.25rem] px-3 py-1 rounded-lg hover:bg-default-100 focus-within:bg-default-100"
      data-path={item.full}
    >
      <span className="shrink-0 text-right text-tiny tabular-nums text-default-400" style={{ width: positionWidth }}>
        {index + 1}
      </span>
      <span className="shrink-0 text-default-500">{get_file_icon(item.is_dir, item.ext, 16)}</span>
      <span className={`shrink-0 max-w-[50%] truncate text-small${item.is_exist === false ? " line-through text-default-400" : ""}`}>
        {path_item_name(item)}
      </span>
      <span className="hidden group-hover:inline group-focus-within:inline min-w-0 truncate text-tiny text-default-400" title={display_name(item.rel_full)}>
        {display_name(item.rel_full)}
      </span>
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
        <PathButton tip={T("app.paths.cancel")} onPress={() => onRemove(item.full)}>
          <BsX size={20} />
        </PathButton>
      </div>
    </div>
  );
}

const NO_PATHS: ReadonlySet<string> = new Set();

/** A first guess of a row's height with the space under it, in pixels; drawn rows are measured. */
const PATH_ROW_HEIGHT = 36;
const PATH_ROW_GAP = 2;

/** The items of a list without those whose paths are leaving it. */
export function without_leaving(items: PathItem[], leaving: ReadonlySet<string>): PathItem[] {
  return leaving.size === 0 ? items : items.filter((item) => !leaving.has(item.full));
}

interface PlacedRowProps {
  item: PathItem;
  index: number;
  start: number;
  stateProps: ProcessorStateProps;
  positionWidth: string;
  onRemove: (full: string) => void;
  measure: (node: HTMLElement | null) => void;
}

/** A row at its place in the list, drawn again only when it moves or changes. */
const PlacedRow = memo(function PlacedRow({ item, index, start, stateProps, positionWidth, onRemove, measure }: PlacedRowProps) {
  return (
    <div ref={measure} data-index={index} className="absolute top-0 left-0 w-full" style={{ transform: `translateY(${start}px)` }}>
      <PathRow item={item} index={index} stateProps={stateProps} positionWidth={positionWidth} onRemove={onRemove} />
    </div>
  );
});

export function PathList({ stateProps, openFileDialog }: { stateProps: ProcessorStateProps; openFileDialog: OpenFileDialog }) {
  const { T, parsedPaths: parsed } = stateProps;
  // A removed row goes at once: the new parse of the selection replaces the
  // list a moment later (for thousands of paths, a second or more).
  const [leaving, setLeaving] = useState<{ from: PathItem[]; paths: ReadonlySet<string> }>({ from: parsed, paths: new Set() });
  const gone = leaving.from === parsed ? leaving.paths : NO_PATHS;
  const parsedPaths = useMemo(() => without_leaving(parsed, gone), [parsed, gone]);
  const latest = useRef({ parsed, gone });
  latest.current = { parsed, gone };
  const remove = useCallback((full: string) => {
    const { parsed, gone } = latest.current;
    setLeaving({ from: parsed, paths: new Set([...gone, full]) });
    remove_path(full);
  }, []);
  const bodyRef = useRef<HTMLDivElement>(null);
  const positionWidth = position_width(parsedPaths.length);
  // Thousands of paths: only the rows in view are drawn.
  const view = useRowsInView({
    count: parsedPaths.length,
    bodyRef,
    estimateSize: PATH_ROW_HEIGHT,
    gap: PATH_ROW_GAP,
    getItemKey: useCallback((index: number) => parsedPaths[index].full, [parsedPaths]),
  });
  return (
    <div aria-label="PathList" className="flex flex-col flex-1 min-h-0 overflow-y-auto scrollbar-hide border-2 border-default-200 rounded-xl">
      <PathToolbar T={T} openFileDialog={openFileDialog} count={window.fileProcessor.paths.selected.length} />
      <div className="p-2">
        <div ref={bodyRef} className="relative" style={{ height: view.getTotalSize() }}>
          {view.getVirtualItems().map((row) => (
            <PlacedRow
              key={row.key}
              item={parsedPaths[row.index]}
              index={row.index}
              start={row.start}
              stateProps={stateProps}
              positionWidth={positionWidth}
              onRemove={remove}
              measure={view.measureElement}
            />
          ))}
        </div>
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
