// One path on the Viewer: its heading, basic rows, digests, metadata (files)
// or file counts (directories).
import { Button, Snippet } from "@nextui-org/react";
import { get_file_icon } from "../lib/file-icon";
import { display_name } from "../lib/names";
import { ResultViewCounts } from "../tasks/ResultViewCounts";
import {
  basic_rows,
  DIGEST_TYPES,
  file_group,
  file_type_extension,
  shows_no_metadata,
  type DigestType,
  type FileInfoRecord,
} from "./file-info";
import { MetadataTree } from "./MetadataTree";

type Translate = (key: unknown, args?: unknown[], walk?: boolean) => string;

const DIGEST_LABELS: Record<DigestType, string> = { md5: "MD5:", sha1: "SHA1:", sha256: "SHA256:" };

export interface FileRecordViewProps {
  T: Translate;
  record: FileInfoRecord;
  counting: boolean;
  onPickFile: () => void;
  onDigest: (type: DigestType) => void;
  onCount: () => void;
}

export function FileRecordView({ T, record, counting, onPickFile, onDigest, onCount }: FileRecordViewProps) {
  const basic = record.basic.data ?? {};
  const type = basic.PathType;
  const metadata = record.metadata.data;
  const fileGroup = file_group(metadata);

  return (
    <div className="relative flex flex-col gap-2" data-testid="file-record" data-path-type={type}>
      <div className="sticky top-0 z-40 flex flex-row">
        <Button
          size="md"
          radius="full"
          variant="faded"
          className="h-auto min-h-[32px] py-1 mr-6 max-w-full justify-start"
          aria-label="file-record-name"
          onPress={onPickFile}
        >
          <span className="opacity-50 shrink-0">{get_file_icon(type === "DIR", file_type_extension(metadata), 18)}</span>
          <span className="font-bold select-text whitespace-normal break-all text-left" data-path-name>
            {display_name(basic.PathName ?? "")}
          </span>
        </Button>
      </div>

      <div className="grid grid-cols-[minmax(8rem,max-content)_1fr] gap-x-4 gap-y-1 pl-4" aria-label="Basic Info">
        {basic_rows(basic, T).map((row) => (
          <div key={row.key} className="contents" data-basic-row={row.key}>
            <span className="metadata-key">
              {row.label}
              {row.colon ? ":" : ""}
            </span>
            <span className="metadata-data">{row.value}</span>
          </div>
        ))}
      </div>

      {type !== "DIR" && (
        <div className="flex flex-col gap-1 pl-4" aria-label="Digests">
          {DIGEST_TYPES.map((digest) => {
            const entry = record.hash?.[digest];
            return (
              <div key={digest} className="flex flex-row items-center gap-4 min-h-8" data-digest={digest}>
                <span className="metadata-key w-32 shrink-0">{T(DIGEST_LABELS[digest], [], false)}</span>
                {entry?.data ? (
                  <Snippet size="sm" hideSymbol classNames={{ base: "rounded-full", pre: "select-text break-all whitespace-normal" }} data-digest-value>
                    {entry.data}
                  </Snippet>
                ) : (
                  <>
                    <Button
                      size="sm"
                      radius="full"
                      variant="solid"
                      className="shrink-0"
                      isLoading={entry?.loading === true}
                      aria-label={`calculate-${digest}`}
                      onPress={() => onDigest(digest)}
                    >
                      {T("Calculate", [], false)}
                    </Button>
                    {entry?.error && !entry.loading ? (
                      <span className="text-small text-danger select-text break-all min-w-0" data-digest-error>
                        {entry.error}
                      </span>
                    ) : null}
                  </>
                )}
              </div>
            );
          })}
        </div>
      )}

      {type === "FILE" && (
        <div className="flex flex-col gap-2 pt-4" aria-label="Metadata">
          <h3 className="font-bold">{T("More metadata", [], false)}</h3>
          {fileGroup && <MetadataTree T={T} value={fileGroup} label="File Metadata" />}
          <MetadataTree T={T} value={metadata} label="All Metadata" />
          {shows_no_metadata(metadata) && (
            <p className="pl-4 text-small opacity-60" data-no-metadata>
              {T("No more metadata for this file", [], false)}
            </p>
          )}
        </div>
      )}

      {type === "DIR" && (
        <div className="flex flex-col gap-2 pt-4" aria-label="File Counts">
          <h3 className="font-bold">{T("File Counts", [], false)}</h3>
          {record.counts ? (
            <ResultViewCounts T={T} counts={record.counts} />
          ) : (
            <Button
              size="sm"
              radius="full"
              variant="solid"
              fullWidth
              isDisabled={counting}
              isLoading={counting}
              aria-label="count-files"
              onPress={onCount}
            >
              {counting ? T("Counting...", [], false) : T("Count Files in Directory", [], false)}
            </Button>
          )}
        </div>
      )}
    </div>
  );
}
