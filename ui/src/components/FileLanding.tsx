// The empty state of the processor and the viewer: one large button that opens
// the file dialog, and beside it (when asked for) a button for folders.
import { Button, Tooltip } from "@nextui-org/react";
import type { MouseEvent } from "react";
import { BsFolderPlus } from "react-icons/bs";
import { TbFileImport } from "react-icons/tb";

export interface OpenFileDialogArgs {
  event?: MouseEvent | unknown;
  isDirectory?: boolean;
  isAppend?: boolean;
}

export interface FileLandingProps {
  T: (key: unknown, args?: unknown[]) => string;
  openFileDialog: (args: OpenFileDialogArgs) => unknown;
  showDirectoryButton?: boolean;
}

export function FileLanding({ T, openFileDialog, showDirectoryButton = false }: FileLandingProps) {
  return (
    <div className="flex flex-row items-stretch justify-center gap-3 w-full h-full min-h-[16rem] p-6">
      <Button
        id="file-landing"
        aria-label="button-file-landing"
        variant="bordered"
        className="file-landing flex flex-col gap-4 w-full h-full min-h-[14rem] max-w-3xl border-dashed border-2 text-base whitespace-normal"
        onPress={() => openFileDialog({ isDirectory: false })}
      >
        {/* In a span: the kit caps an svg child of a button at 2rem. */}
        <span className="file-landing-icon" aria-hidden="true">
          <TbFileImport className="w-full h-full" />
        </span>
        <span className="file-landing-text text-center px-4">{T("app.paths.file-landing-placeholder", [T("app.paths.files")])}</span>
      </Button>
      {showDirectoryButton && (
        <Tooltip content={T("app.paths.add-folders")} delay={50} closeDelay={50} placement="bottom">
          <Button
            isIconOnly
            aria-label="button-folder-add"
            variant="bordered"
            className="self-start"
            onPress={() => openFileDialog({ isDirectory: true })}
          >
            <BsFolderPlus size={20} />
          </Button>
        </Tooltip>
      )}
    </div>
  );
}
