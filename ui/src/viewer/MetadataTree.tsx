// A metadata value listed as a tree: nested values under their label, plain
// values as "label: value" rows whose values line up within their group.
import { metadata_label, metadata_tree, type TreeNode } from "./file-info";

type Translate = (key: unknown) => string;

// Labels in one column (at most 40% of the width, wrapping beyond it), values in the other.
const ROWS = "grid grid-cols-[fit-content(40%)_minmax(0,1fr)] gap-x-4 gap-y-1";

function Nodes({ T, nodes }: { T: Translate; nodes: TreeNode[] }) {
  return (
    <>
      {nodes.map((node) =>
        node.kind === "group" ? (
          <div key={node.key} className="col-span-2 flex flex-col gap-1" data-metadata-group={node.key}>
            <div className="metadata-key font-semibold">{metadata_label(T, node.key)}</div>
            <div className={`${ROWS} pl-2`}>
              <Nodes T={T} nodes={node.children} />
            </div>
          </div>
        ) : (
          <div key={node.key} className="contents" data-metadata-key={node.key}>
            <span className="metadata-key pl-4 !whitespace-normal">{metadata_label(T, node.key)}:</span>
            <span className="metadata-data">{node.text}</span>
          </div>
        ),
      )}
    </>
  );
}

export function MetadataTree({ T, value, label }: { T: Translate; value: unknown; label: string }) {
  return (
    <div className={ROWS} aria-label={label}>
      <Nodes T={T} nodes={metadata_tree(value)} />
    </div>
  );
}
