// The count view: the answer of `file.count_files` as three tables (totals,
// counted paths, file types). Used by the result dialog and by the Viewer. A
// count over thousands of paths or file types draws the rows in view.
import { useMemo } from "react";
import { format_count } from "../lib/format";
import { get_lang } from "../lib/i18n";
import { DataTable, type DataColumn } from "./DataTable";
import { PathText } from "./PathText";
import { path_rows, total_rows, type_rows, type FileCounts } from "./results";

type Translate = (key: unknown, args?: unknown[]) => string;

const K = "app.vanes.file.count_files.";
const keyOf = (row: { key: string }) => row.key;
const NUMBER = "tabular-nums";

export function ResultViewCounts({ T, counts }: { T: Translate; counts: FileCounts | null | undefined }) {
  // Sizes and counts are written in the chosen language: its change draws them anew.
  const lang = get_lang();
  const totals = useMemo(() => total_rows(counts, lang), [counts, lang]);
  const paths = useMemo(() => path_rows(counts, lang), [counts, lang]);
  const types = useMemo(() => type_rows(counts, lang), [counts, lang]);

  const totalColumns: DataColumn[] = [
    { key: "count-file.item-name", title: T(`${K}total_sum`), width: "minmax(0, 1fr)" },
    { key: "count-file.item-value", title: "", width: "minmax(0, 2fr)", className: NUMBER },
  ];
  const pathColumns: DataColumn[] = [
    { key: `${K}file_path`, title: T(`${K}file_path`), width: "minmax(0, 2.5fr)" },
    { key: `${K}dir_quantity`, title: T(`${K}dir_quantity`), width: "minmax(0, 1fr)", className: NUMBER },
    { key: `${K}file_quantity`, title: T(`${K}file_quantity`), width: "minmax(0, 1fr)", className: NUMBER },
    { key: `${K}file_size_sum`, title: T(`${K}file_size_sum`), width: "minmax(0, 1fr)", className: NUMBER },
  ];
  const typeColumns: DataColumn[] = [
    { key: `${K}file_type`, title: T(`${K}file_type`), width: "minmax(0, 1.5fr)", className: "break-words" },
    { key: `${K}file_quantity`, title: T(`${K}file_quantity`), width: "minmax(0, 1fr)", className: NUMBER },
    { key: `${K}total_size`, title: T(`${K}total_size`), width: "minmax(0, 1.5fr)", className: NUMBER },
  ];

  return (
    <div className="flex flex-col gap-4 w-full" data-testid="count-view">
      <DataTable
        label="Count Files - Total"
        columns={totalColumns}
        rows={totals}
        rowKey={keyOf}
        cells={(row) => [T(row.label), row.value]}
      />
      <DataTable
        label="Count Files - Paths"
        columns={pathColumns}
        rows={paths}
        rowKey={keyOf}
        cells={(row) => [<PathText path={row.path} />, format_count(row.dir_quantity, lang), format_count(row.file_quantity, lang), row.size]}
      />
      <DataTable
        label="Count Files File Types"
        columns={typeColumns}
        rows={types}
        rowKey={keyOf}
        cells={(row) => [row.ext === "" ? T(`${K}no_extension`) : row.ext, format_count(row.file_quantity, lang), row.size]}
      />
    </div>
  );
}
