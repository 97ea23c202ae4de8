// A path in a table cell: it wraps after a "/" and keeps each name whole
// unless that name alone is wider than the cell.
import { Fragment } from "react";
import { display_name } from "../lib/names";
import { path_pieces } from "./path-text";

export function PathText({ path }: { path: string }) {
  const pieces = path_pieces(display_name(path));
  return (
    <span className="break-words" data-path-text>
      {pieces.map((piece, i) => (
        <Fragment key={i}>
          {piece}
          {i < pieces.length - 1 && <wbr />}
        </Fragment>
      ))}
    </span>
  );
}
