// A metadata value listed as a tree: nested values under their label, plain
// values as "label: value" rows.
import { metadata_label, metadata_tree, type TreeNode } from "./file-info";

type Translate = (key: unknown) => string;

function Nodes({ T, nodes }: { T: Translate; nodes: TreeNode[] }) {
  return (
    <>
      {nodes.map((node) =>
        node.kind === "group" ? (
          <div key={node.key} className="flex flex-col gap-1" data-metadata-group={node.key}>
            <div className="metadata-key font-semibold">{metadata_label(T, node.key)}</div>
            <div className="flex flex-col gap-1 pl-2">
              <Nodes T={T} nodes={node.children} />
            </div>
          </div>
        ) : (
          <div key={node.key} className="flex flex-row pl-4 gap-4" data-metadata-key={node.key}>
            <span className="metadata-key">{metadata_label(T, node.key)}:</span>
            <span className="metadata-data">{node.text}</span>
          </div>
        ),
      )}
    </>
  );
}

export function MetadataTree({ T, value, label }: { T: Translate; value: unknown; label: string }) {
  return (
    <div className="flex flex-col gap-1" aria-label={label}>
      <Nodes T={T} nodes={metadata_tree(value)} />
    </div>
  );
}
