// The Details tab of a task result: the counter strip over the table of path
// results, with links and buttons that reveal each path (a preview names the
// paths it would write, and offers no button for them). The table draws the
// rows in view, so a result of any length opens at once, and the "~" forms of
// the paths show in those rows as they arrive.
import { Tooltip } from "@nextui-org/react";
import { memo, useCallback, useEffect, useMemo, useReducer, type ReactNode } from "react";
import { BsCheckCircle, BsFileEarmark, BsFolder2Open, BsSlashCircle, BsXSquare } from "react-icons/bs";
import { locate_paths } from "../lib/call";
import { format_count } from "../lib/format";
import { display_name } from "../lib/names";
import { on_relative_paths, relative_paths_arrived } from "../runner/function-task-taker";
import type { PathResult, TaskResult } from "../runner/types";
import { DataTable, type DataColumn } from "./DataTable";
import { PathText } from "./PathText";
import { count_path_results, is_error_row, reveals_written_paths, source_path, status_cell, target_paths } from "./results";

type Translate = (key: unknown, args?: unknown[], walk?: boolean) => string;

const COUNTER_ICON = 14;

function Counter({ T, tooltipKey, icon, count, name }: { T: Translate; tooltipKey: string; icon: ReactNode; count: number; name: string }) {
  if (count <= 0) return null;
  return (
    <Tooltip content={T(tooltipKey)} showArrow>
      <span className="flex flex-row items-center gap-1" data-counter={name}>
        {icon}
        <span>{format_count(count)}</span>
      </span>
    </Tooltip>
  );
}

function StatusIcon({ status, dry_run }: { status: unknown; dry_run?: boolean }) {
  const cell = status_cell(status, dry_run);
  const common = { size: COUNTER_ICON, "data-status-cell": cell } as const;
  switch (cell) {
    case "ok":
      return <BsCheckCircle {...common} className="text-success" />;
    case "tick":
      return (
        <span data-status-cell="tick" className="text-success">
          ✓
        </span>
      );
    case "ignored":
      return <BsSlashCircle {...common} className="opacity-70" />;
    case "failed":
      return <BsXSquare {...common} />;
    default:
      return null;
  }
}

function reveal(path: string) {
  locate_paths([path]);
}

// The rows' links and buttons are plain elements: a table scrolled through
// thousands of rows draws dozens of them at every step.
const FOCUS = "outline-none focus-visible:ring-2 focus-visible:ring-focus";

/** A path that reveals itself when clicked, its text selectable as the rest of the table. */
function SourceLink({ path }: { path: string }) {
  return (
    <span
      role="link"
      tabIndex={0}
      aria-label="reveal-source"
      className={`text-primary hover:underline cursor-pointer rounded-small ${FOCUS}`}
      onClick={() => reveal(path)}
      onKeyDown={(event) => {
        if (event.key === "Enter") reveal(path);
      }}
    >
      <PathText path={path} />
    </span>
  );
}

/** The written paths of one result, each with its reveal button unless the run was a preview. */
function TargetCell({ result, revealable }: { result: PathResult; revealable: boolean }) {
  const paths = target_paths(result);
  return (
    <div className="flex flex-col gap-1">
      {paths.map((path, i) => (
        <div key={`${i}:${path}`} className="flex flex-row items-start gap-1">
          {/* Allowed to be narrower than its longest name, which then wraps. */}
          <span className="min-w-0">
            <PathText path={path} />
          </span>
          {revealable && (
            <button
              type="button"
              aria-label="reveal-target"
              className={`inline-flex items-center justify-center shrink-0 w-6 h-6 -my-0.5 rounded-full text-foreground hover:bg-default/40 active:bg-default/60 ${FOCUS}`}
              onClick={() => reveal(path)}
            >
              <BsFolder2Open size={12} />
            </button>
          )}
        </div>
      ))}
    </div>
  );
}

const K = "app.result.detail.file.";

/** The width of the row-number column: room for the largest number. */
function serial_width(count: number): string {
  return `calc(${Math.max(1, String(count).length)}ch + 1.75rem)`;
}

const NO_PATH_RESULTS: PathResult[] = [];

/**
 * Drawn again only when its result or the translation changes, or when "~"
 * forms of its paths arrive, not with each drawing of the dialog around it:
 * the counts go over every path result.
 */
export const ResultDetails = memo(function ResultDetails({ T, result }: { T: Translate; result: TaskResult }) {
  const path_results = result.path_results ?? NO_PATH_RESULTS;
  // Drawn again when "~" forms arrive, also when they arrived between the
  // drawing that starts the watch and the watch.
  const [, formsArrived] = useReducer((n: number) => n + 1, 0);
  const parts = relative_paths_arrived(result);
  useEffect(() => {
    const stop = on_relative_paths(result, formsArrived);
    if (relative_paths_arrived(result) !== parts) formsArrived();
    return stop;
  }, [result]);
  const counts = useMemo(() => count_path_results(path_results), [path_results, path_results.length]);
  const revealable = reveals_written_paths(result);
  const columns: DataColumn[] = useMemo(
    () => [
      { key: `${K}serial`, title: T(`${K}serial`), width: serial_width(path_results.length), className: "justify-end text-end tabular-nums" },
      { key: `${K}status`, title: T(`${K}status`), width: "4.5rem" },
      { key: `${K}source`, title: T(`${K}source`), width: "minmax(0, 1.15fr)" },
      { key: `${K}target`, title: T(`${K}target`), width: "minmax(0, 1.15fr)" },
      { key: `${K}message`, title: T(`${K}message`), width: "minmax(0, 1fr)", className: "break-words" },
    ],
    [T, path_results.length],
  );
  // A new function draws the rows in view again: it reads the "~" forms off
  // the path results, so it changes when they arrive.
  const cells = useCallback(
    (r: PathResult, index: number) => {
      const source = source_path(r);
      const message = typeof r.message === "string" && r.message ? display_name(T(r.message) || r.message) : "";
      return [
        <span className="opacity-50">{index + 1}</span>,
        <StatusIcon status={r.status} dry_run={result.dry_run} />,
        source ? <SourceLink path={source} /> : null,
        <TargetCell result={r} revealable={revealable} />,
        message,
      ];
    },
    [T, result, revealable, parts],
  );

  return (
    <div className="flex flex-col gap-3">
      <div className="flex flex-row justify-center items-center gap-4 text-small opacity-60" aria-label="Result counters">
        <Counter T={T} name="path" tooltipKey="app.result.detail.counter.path" icon={<BsFileEarmark size={COUNTER_ICON} />} count={counts.all} />
        <Counter T={T} name="ok" tooltipKey="app.result.detail.counter.ok" icon={<BsCheckCircle size={COUNTER_ICON} />} count={counts.ok} />
        <Counter T={T} name="error" tooltipKey="app.result.detail.counter.failed" icon={<BsXSquare size={COUNTER_ICON} />} count={counts.error} />
        <Counter T={T} name="ignored" tooltipKey="app.result.detail.counter.ignored" icon={<BsSlashCircle size={COUNTER_ICON} />} count={counts.ignored} />
      </div>
      <DataTable label="File Details" columns={columns} rows={path_results} rowProps={row_props} cells={cells} />
    </div>
  );
});

function row_props(r: PathResult) {
  return is_error_row(r.status) ? { className: "text-[color:var(--clr-txt-error)]", "data-error": true } : {};
}
