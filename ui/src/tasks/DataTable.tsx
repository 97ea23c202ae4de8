// A table of selectable text whose rows are drawn as they come into view, for
// results of any length. It is a real table (table, row, column header and
// cell roles, with the row count and each row's position), laid out as a grid
// so that the header and the rows placed in the body share their columns. The
// header stays at the top of the scrolling area while its rows pass under it.
import { useRef, type ReactNode } from "react";
import { useRowsInView } from "../components/rows-in-view";

export interface DataColumn {
  key: string;
  title: ReactNode;
  /** The column's track in the grid, e.g. "4rem" or "minmax(0, 1fr)". */
  width: string;
  /** Classes of this column's cells (header and rows). */
  className?: string;
}

export interface DataTableProps<Row> {
  label: string;
  columns: DataColumn[];
  rows: readonly Row[];
  /** The cells of one row, one per column, in the columns' order. */
  cells: (row: Row, index: number) => ReactNode[];
  rowKey?: (row: Row, index: number) => string | number;
  /** Classes and data attributes of one row. */
  rowProps?: (row: Row, index: number) => { className?: string } & Record<`data-${string}`, string | boolean | undefined>;
  /** A first guess of a row's height in pixels. */
  rowHeight?: number;
}

const CELL = "px-3 min-w-0";

export function DataTable<Row>({ label, columns, rows, cells, rowKey, rowProps, rowHeight = 36 }: DataTableProps<Row>) {
  const bodyRef = useRef<HTMLTableSectionElement>(null);
  const view = useRowsInView({
    count: rows.length,
    bodyRef,
    estimateSize: rowHeight,
    getItemKey: rowKey ? (index) => rowKey(rows[index], index) : undefined,
  });
  const template = { gridTemplateColumns: columns.map((c) => c.width).join(" ") };

  return (
    <div className="rounded-large bg-content1/60 shadow-small px-3 pb-2 select-text" data-slot="wrapper">
      <table aria-label={label} aria-rowcount={rows.length + 1} className="grid w-full text-small">
        <thead role="rowgroup" className="grid sticky top-0 z-10 bg-content1 pt-3 pb-1">
          <tr role="row" aria-rowindex={1} className="grid" style={template}>
            {columns.map((column) => (
              <th
                key={column.key}
                role="columnheader"
                className={`${CELL} flex items-center h-10 bg-default-100 text-foreground-500 text-tiny font-semibold text-start first:rounded-l-lg last:rounded-r-lg ${column.className ?? ""}`}
              >
                {column.title}
              </th>
            ))}
          </tr>
        </thead>
        <tbody ref={bodyRef} role="rowgroup" className="grid relative" style={{ height: view.getTotalSize() }}>
          {view.getVirtualItems().map((item) => {
            const row = rows[item.index];
            const { className, ...data } = rowProps?.(row, item.index) ?? {};
            return (
              <tr
                key={item.key}
                ref={view.measureElement}
                data-index={item.index}
                role="row"
                aria-rowindex={item.index + 2}
                className={`grid absolute top-0 left-0 w-full ${className ?? ""}`}
                style={{ ...template, transform: `translateY(${item.start}px)` }}
                {...data}
              >
                {cells(row, item.index).map((cell, i) => (
                  <td key={columns[i].key} role="cell" className={`${CELL} py-2 ${columns[i].className ?? ""}`}>
                    {cell}
                  </td>
                ))}
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}
