// The count view: the answer of `file.count_files` as three tables (totals,
// counted paths, file types). Used by the result dialog and by the Viewer.
import { Table, TableBody, TableCell, TableColumn, TableHeader, TableRow } from "@nextui-org/react";
import { path_rows, total_rows, type_rows, type FileCounts } from "./results";

type Translate = (key: unknown, args?: unknown[]) => string;

const TABLE_CLASSES = { base: "select-text", wrapper: "bg-content1/60" };

export function ResultViewCounts({ T, counts }: { T: Translate; counts: FileCounts | null | undefined }) {
  const totals = total_rows(counts);
  const paths = path_rows(counts);
  const types = type_rows(counts);
  const K = "app.vanes.file.count_files.";

  return (
    <div className="flex flex-col gap-4 w-full" data-testid="count-view">
      <Table aria-label="Count Files - Total" classNames={TABLE_CLASSES} isCompact>
        <TableHeader>
          <TableColumn key="count-file.item-name">{T(`${K}total_sum`)}</TableColumn>
          <TableColumn key="count-file.item-value">{""}</TableColumn>
        </TableHeader>
        <TableBody items={totals}>
          {(row) => (
            <TableRow key={row.key}>
              <TableCell>{T(row.label)}</TableCell>
              <TableCell>{row.value}</TableCell>
            </TableRow>
          )}
        </TableBody>
      </Table>

      <Table aria-label="Count Files - Paths" classNames={TABLE_CLASSES} isCompact>
        <TableHeader>
          <TableColumn key={`${K}file_path`}>{T(`${K}file_path`)}</TableColumn>
          <TableColumn key={`${K}dir_quantity`}>{T(`${K}dir_quantity`)}</TableColumn>
          <TableColumn key={`${K}file_quantity`}>{T(`${K}file_quantity`)}</TableColumn>
          <TableColumn key={`${K}file_size_sum`}>{T(`${K}file_size_sum`)}</TableColumn>
        </TableHeader>
        <TableBody items={paths}>
          {(row) => (
            <TableRow key={row.key}>
              <TableCell className="break-all">{row.path}</TableCell>
              <TableCell>{row.dir_quantity}</TableCell>
              <TableCell>{row.file_quantity}</TableCell>
              <TableCell>{row.size}</TableCell>
            </TableRow>
          )}
        </TableBody>
      </Table>

      <Table aria-label="Count Files File Types" classNames={TABLE_CLASSES} isCompact>
        <TableHeader>
          <TableColumn key={`${K}file_type`}>{T(`${K}file_type`)}</TableColumn>
          <TableColumn key={`${K}file_quantity`}>{T(`${K}file_quantity`)}</TableColumn>
          <TableColumn key={`${K}total_size`}>{T(`${K}total_size`)}</TableColumn>
        </TableHeader>
        <TableBody items={types}>
          {(row) => (
            <TableRow key={row.key}>
              <TableCell>{row.ext}</TableCell>
              <TableCell>{row.file_quantity}</TableCell>
              <TableCell>{row.size}</TableCell>
            </TableRow>
          )}
        </TableBody>
      </Table>
    </div>
  );
}
