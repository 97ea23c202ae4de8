// The Details tab of a task result: the counter strip over the table of path
// results, with links and buttons that reveal each path.
import { Button, Link, Table, TableBody, TableCell, TableColumn, TableHeader, TableRow, Tooltip } from "@nextui-org/react";
import type { ReactNode } from "react";
import { BsCheckCircle, BsFileEarmark, BsFolder2Open, BsSlashCircle, BsXSquare } from "react-icons/bs";
import { locate_paths } from "../lib/call";
import type { PathResult, TaskResult } from "../runner/types";
import { count_path_results, is_error_row, source_path, status_cell, target_paths } from "./results";

type Translate = (key: unknown, args?: unknown[], walk?: boolean) => string;

const COUNTER_ICON = 14;

function Counter({ T, tooltipKey, icon, count, name }: { T: Translate; tooltipKey: string; icon: ReactNode; count: number; name: string }) {
  if (count <= 0) return null;
  return (
    <Tooltip content={T(tooltipKey)} showArrow>
      <span className="flex flex-row items-center gap-1" data-counter={name}>
        {icon}
        <span>{count}</span>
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

function TargetCell({ result }: { result: PathResult }) {
  const paths = target_paths(result);
  return (
    <div className="flex flex-col gap-1">
      {paths.map((path, i) => (
        <div key={`${i}:${path}`} className="flex flex-row items-center gap-1">
          <span className="break-all">{path}</span>
          <Button
            isIconOnly
            size="sm"
            radius="full"
            variant="light"
            className="min-w-6 w-6 h-6 shrink-0"
            aria-label="reveal-target"
            onPress={() => reveal(path)}
          >
            <BsFolder2Open size={12} />
          </Button>
        </div>
      ))}
    </div>
  );
}

export function ResultDetails({ T, result }: { T: Translate; result: TaskResult }) {
  const path_results = result.path_results ?? [];
  const counts = count_path_results(path_results);
  const K = "app.result.detail.file.";
  const rows = path_results.map((r, i) => ({ index: i, result: r }));

  return (
    <div className="flex flex-col gap-3">
      <div className="flex flex-row justify-center items-center gap-4 text-small opacity-60" aria-label="Result counters">
        <Counter T={T} name="path" tooltipKey="app.result.detail.counter.path" icon={<BsFileEarmark size={COUNTER_ICON} />} count={counts.all} />
        <Counter T={T} name="ok" tooltipKey="app.result.detail.counter.ok" icon={<BsCheckCircle size={COUNTER_ICON} />} count={counts.ok} />
        <Counter T={T} name="error" tooltipKey="app.result.detail.counter.failed" icon={<BsXSquare size={COUNTER_ICON} />} count={counts.error} />
        <Counter T={T} name="ignored" tooltipKey="app.result.detail.counter.ignored" icon={<BsSlashCircle size={COUNTER_ICON} />} count={counts.ignored} />
      </div>
      <Table aria-label="File Details" classNames={{ base: "select-text", wrapper: "bg-content1/60" }} isCompact>
        <TableHeader>
          <TableColumn key={`${K}serial`} className="w-12">
            {T(`${K}serial`)}
          </TableColumn>
          <TableColumn key={`${K}status`} className="w-16">
            {T(`${K}status`)}
          </TableColumn>
          <TableColumn key={`${K}source`}>{T(`${K}source`)}</TableColumn>
          <TableColumn key={`${K}target`}>{T(`${K}target`)}</TableColumn>
          <TableColumn key={`${K}message`}>{T(`${K}message`)}</TableColumn>
        </TableHeader>
        <TableBody items={rows}>
          {({ index, result: r }) => {
            const source = source_path(r);
            const message = typeof r.message === "string" && r.message ? T(r.message) || r.message : "";
            return (
              <TableRow key={index} className={is_error_row(r.status) ? "text-[color:var(--clr-txt-error)]" : undefined} data-error={is_error_row(r.status) || undefined}>
                <TableCell className="opacity-50">{index + 1}</TableCell>
                <TableCell>
                  <StatusIcon status={r.status} dry_run={result.dry_run} />
                </TableCell>
                <TableCell>
                  {source && (
                    <Link size="sm" underline="hover" className="cursor-pointer break-all" aria-label="reveal-source" onPress={() => reveal(source)}>
                      {source}
                    </Link>
                  )}
                </TableCell>
                <TableCell>
                  <TargetCell result={r} />
                </TableCell>
                <TableCell className="break-words">{message}</TableCell>
              </TableRow>
            );
          }}
        </TableBody>
      </Table>
    </div>
  );
}
