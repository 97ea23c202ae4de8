// The Viewer, the start screen: what the back end can tell about one path.
import { Button } from "@nextui-org/react";
import { useEffect, useReducer, useRef, useState } from "react";
import toast from "react-hot-toast";
import { BsArrowRightCircle } from "react-icons/bs";
import { IoClose } from "react-icons/io5";
import { useNavigate } from "react-router-dom";
import { usePassingProps } from "../app/context";
import { register_file_drop } from "../app/drop";
import { FileLanding, type OpenFileDialogArgs } from "../components/FileLanding";
import { dialog } from "../lib/shell";
import { MainLayout } from "../shell-ui/MainLayout";
import { on_tool_states, probe_tool_once } from "../tools/tool-tasks";
import type { ToolEntry } from "../tools/types";
import {
  calculate_digest,
  count_directory,
  error_text,
  EXIFTOOL,
  exiftool_hint_shown,
  follow_records,
  has_basic_data,
  look_up_for_view,
  type DigestType,
  type FileInfoRecord,
} from "../viewer/file-info";
import { FileRecordView } from "../viewer/FileRecordView";
import "../viewer/viewer.css";

/** The path of an open-dialog answer: null, a path, or a record holding `path`. */
function answered_path(answer: unknown): string | null {
  if (answer === null || answer === undefined) return null;
  if (Array.isArray(answer)) return answered_path(answer[0]);
  if (typeof answer === "object" && "path" in answer) return answered_path((answer as { path: unknown }).path);
  return typeof answer === "string" && answer !== "" ? answer : null;
}

function cached_record(path: string | null | undefined): FileInfoRecord | null {
  const record = path ? (window.fileInfos as Record<string, FileInfoRecord> | undefined)?.[path] : undefined;
  return record && has_basic_data(record) ? record : null;
}

export default function ViewerPage() {
  const { T, pathOfFileView, setPathOfFileView } = usePassingProps();
  const navigate = useNavigate();
  const [record, setRecord] = useState<FileInfoRecord | null>(() => cached_record(pathOfFileView));
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  // What is shown, for a failed lookup to go back to.
  const shown = useRef(record);
  shown.current = record;

  // Digests and counts reach the record on view whenever they come, also
  // after the screen was left and shown again.
  useEffect(() => follow_records((change) => setRecord((current) => change(current))), []);

  // Whether ExifTool is there, found out here rather than only on the Tools
  // screen: the metadata of a file and clearing it depend on it.
  const exiftool = window.app.tools?.items?.[EXIFTOOL] as ToolEntry | undefined;
  useEffect(() => on_tool_states((tool) => tool === exiftool && redraw()), [exiftool]);
  useEffect(() => {
    if (exiftool) void probe_tool_once(exiftool);
  }, [exiftool]);
  const exiftoolMissing = exiftool_hint_shown(window.app.tools);

  // Once per window: files dropped onto it.
  useEffect(() => {
    register_file_drop({
      pathname: () => window.location.pathname,
      view: (path) => setPathOfFileView(path),
      navigate: (to) => navigate(to),
    });
    const languagesError = window.app.languages?.error;
    if (languagesError) toast.error(languagesError, { id: "languages-error" });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Only the answer for the path on view changes the view or says that it failed.
  useEffect(() => {
    if (!pathOfFileView) return undefined;
    return look_up_for_view(pathOfFileView, {
      show: setRecord,
      fail: (keys) => {
        // The translation of the lead-in ends with its own separator.
        toast.error(keys.map((key) => T(key, [], false)).join(""));
        // The path stays what is shown, so choosing the failed path again asks again.
        setPathOfFileView(shown.current?.path ?? "");
      },
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pathOfFileView]);

  const openFileDialog = async ({ isDirectory = false }: OpenFileDialogArgs) => {
    try {
      const path = answered_path(await dialog.open({ multiple: false, directory: isDirectory === true }));
      if (path) setPathOfFileView(path);
    } catch (e) {
      console.error("dialog.open error:", e);
    }
  };

  const digest = (type: DigestType) => void calculate_digest(shown.current, type);
  const count = async () => {
    try {
      await count_directory(shown.current);
    } catch (e) {
      toast.error(error_text(e));
    }
  };
  const close = () => {
    setPathOfFileView("");
    setRecord(null);
  };
  const toClearMetadata = () => {
    if (!record) return;
    void window.fileProcessor.pathMethods.append?.([record.path]);
    navigate("/processor");
  };

  const viewing = !!pathOfFileView || !!record;

  return (
    <MainLayout>
      <section className="relative flex flex-col gap-12 px-6 py-4" data-testid="viewer-page">
        {!record && !pathOfFileView && <FileLanding T={T} openFileDialog={openFileDialog} showDirectoryButton />}
        {record && (
          <FileRecordView
            T={T}
            record={record}
            counting={record.counting === true}
            onPickFile={() => openFileDialog({ isDirectory: false })}
            onDigest={digest}
            onCount={count}
          />
        )}
        {exiftoolMissing && (
          <div className="flex flex-row flex-wrap items-center justify-center gap-1 text-small opacity-60" data-exiftool-hint>
            <span>(</span>
            <span>{T("Recommend installing Exiftool for more metadata support.", [], false)}</span>
            <span>{T("Go dependencies page to install Exiftool", [], false)}</span>
            <button type="button" aria-label="Go to Tools" className="cursor-pointer" onClick={() => navigate("/tools")}>
              <BsArrowRightCircle className="text-blue-400" />
            </button>
            <span>)</span>
          </div>
        )}
        {/* Only files have metadata to clear: not a folder, a FIFO, a socket or a device. */}
        {record && (record.basic.data.PathType === "FILE" || record.basic.data.PathType === "SYMLINK") && (
          <div className="flex flex-row flex-wrap items-center justify-center gap-3">
            <Button
              size="sm"
              radius="full"
              variant="solid"
              aria-label="to-clear-metadata"
              aria-describedby={exiftoolMissing ? "clear-metadata-needs" : undefined}
              isDisabled={exiftoolMissing}
              onPress={toClearMetadata}
            >
              {T("to Clear Metadata", [], false)}
            </Button>
            {exiftoolMissing && (
              <span id="clear-metadata-needs" className="text-small opacity-60">
                {T("Clearing metadata needs ExifTool", [], false)}
              </span>
            )}
          </div>
        )}
        <div className="bottom-base-line" />
        {viewing && (
          <Button
            isIconOnly
            variant="ghost"
            size="sm"
            radius="full"
            aria-label="Close File View"
            className="absolute top-4 right-4 z-50"
            onPress={close}
          >
            <IoClose size={24} />
          </Button>
        )}
      </section>
    </MainLayout>
  );
}
