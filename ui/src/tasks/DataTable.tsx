// A table of selectable text whose rows are drawn as they come into view, for
// results of any length: placing them costs about the same for 50 rows as for
// 50,000. It is a real table (table, row, column header and cell roles, with
// the row count and each row's position), laid out as a grid so that the
// header and the rows placed in the body share their columns. The header
// stays at the top of the scrolling area while its rows pass under it.
import { memo, useMemo, useRef, type ReactNode } from "react";
import { EDGE } from "./surface";
import { useTableRows } from "./table-rows";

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
  /**
   * The cells of one row, one per column, in the columns' order. Rows already
   * drawn are drawn again only when this function, the columns or the rows change.
   */
  cells: (row: Row, index: number) => ReactNode[];
  /** A key that stays with its row; pass the same function at every drawing. */
  rowKey?: (row: Row, index: number) => string | number;
  /** Classes and data attributes of one row. */
  rowProps?: (row: Row, index: number) => { className?: string } & Record<`data-${string}`, string | boolean | undefined>;
  /** A first guess of a row's height in pixels. */
  rowHeight?: number;
}

const CELL = "px-3 min-w-0";

interface DataRowProps<Row> {
  row: Row;
  index: number;
  start: number;
  columns: DataColumn[];
  template: string;
  cells: DataTableProps<Row>["cells"];
  rowProps: DataTableProps<Row>["rowProps"];
  measure: (node: HTMLElement | null) => void;
}

/**
 * One row, drawn again only when it moves or its content changes: scrolling
 * adds a few rows and leaves the others as they are.
 */
const DataRow = memo(function DataRow<Row>({ row, index, start, columns, template, cells, rowProps, measure }: DataRowProps<Row>) {
  const { className, ...data } = rowProps?.(row, index) ?? {};
  return (
    <tr
      ref={measure}
      data-index={index}
      role="row"
      aria-rowindex={index + 2}
      className={`grid absolute top-0 left-0 w-full ${className ?? ""}`}
      style={{ gridTemplateColumns: template, transform: `translateY(${start}px)` }}
      {...data}
    >
      {cells(row, index).map((cell, i) => (
        <td key={columns[i].key} role="cell" className={`${CELL} py-2 ${columns[i].className ?? ""}`}>
          {cell}
        </td>
      ))}
    </tr>
  );
}) as <Row>(props: DataRowProps<Row>) => JSX.Element;

export function DataTable<Row>({ label, columns, rows, cells, rowKey, rowProps, rowHeight = 36 }: DataTableProps<Row>) {
  const bodyRef = useRef<HTMLTableSectionElement>(null);
  // The same function for as long as the rows are the same: a new one starts
  // every row from its guessed height again.
  const getItemKey = useMemo(() => (rowKey ? (index: number) => rowKey(rows[index], index) : undefined), [rows, rowKey]);
  const view = useTableRows({ count: rows.length, bodyRef, estimateSize: rowHeight, getItemKey });
  const template = columns.map((c) => c.width).join(" ");

  return (
    <div className={`rounded-large bg-content1/60 ${EDGE} px-3 pb-2 select-text`} data-slot="wrapper">
      <table aria-label={label} aria-rowcount={rows.length + 1} className="grid w-full text-small">
        <thead role="rowgroup" className="grid sticky top-0 z-10 bg-content1 pt-3 pb-1">
          <tr role="row" aria-rowindex={1} className="grid" style={{ gridTemplateColumns: template }}>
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
        <tbody ref={bodyRef} role="rowgroup" className="grid relative" style={{ height: view.height }}>
          {view.rows.map((item) => (
            <DataRow
              key={item.key}
              row={rows[item.index]}
              index={item.index}
              start={item.start}
              columns={columns}
              template={template}
              cells={cells}
              rowProps={rowProps}
              measure={view.measure}
            />
          ))}
        </tbody>
      </table>
    </div>
  );
}
