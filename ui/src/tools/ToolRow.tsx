import { Button, CircularProgress, Link } from "@nextui-org/react";
import { useEffect, useState } from "react";
import { BsCheckCircleFill, BsCircle } from "react-icons/bs";
import { usePassingProps } from "../app/context";
import { failure_text, open_link } from "../lib/call";
import { get_function_summary, get_function_title } from "../lib/i18n";
import { ManualInstallNotice } from "./ManualInstallNotice";
import { apply_tool_states, check_tool_version, install_tool, recheck_tool_version, VERSION_FAILED } from "./tool-tasks";
import type { ToolEntry, ToolStates } from "./types";

const RING_CLASSES = { svg: "w-8 h-8 drop-shadow-sm" };

/** One tool: whether it is installed and in which version, and how to install it. */
export function ToolRow({ tool }: { tool: ToolEntry }) {
  const { T } = usePassingProps();
  const [row, setRow] = useState<ToolEntry>(() => ({ ...tool }));

  useEffect(() => {
    tool.update_tool_states = (fields: Partial<ToolStates>) => {
      apply_tool_states(tool, fields);
      setRow({ ...tool });
    };
    setRow({ ...tool });
    if (tool.checking || tool.installing) return;
    // Shown again: what was found before may have changed since.
    if (tool.checked) {
      void recheck_tool_version(tool);
      return;
    }
    check_tool_version(tool).then(
      () => {
        tool.checked = true;
      },
      (e) => {
        console.error(e);
        tool.update_tool_states?.({ checking: false, error: VERSION_FAILED + failure_text(e) });
      },
    );
  }, [tool]);

  const title = get_function_title(row);
  const website = row.profile?.website;
  const progress = row.installProgress;
  const auto = row.installation?.auto !== false;

  return (
    <div aria-label={`ToolRow-${row.name}`} className="w-full flex flex-col px-2 py-4 rounded-sm hover:bg-default-50 duration-1000">
      <div className="w-full flex flex-row gap-8 items-center">
        <div className="flex flex-row gap-2 items-center font-bold">
          {row.available === true ? (
            <BsCheckCircleFill aria-label="Tool Available" className="text-success" />
          ) : (
            <BsCircle aria-label="Tool Not Available" className="opacity-50" />
          )}
          <span>{title}</span>
        </div>
        {row.func_type === "tool.exe" && row.version ? (
          <span aria-label="Tool Version" className="text-small opacity-50">
            v{row.version}
          </span>
        ) : null}
        <div className="min-w-0 flex flex-row gap-2 items-center text-small" data-testid="tool-status">
          {row.available === false && !row.installing && <span aria-label="Tool Not Installed" className="opacity-60 whitespace-nowrap">{T("app.tools.not-installed")}</span>}
          {row.available === false && auto && !row.installing && (
            <div aria-label="tool-buttons">
              <Button aria-label={`install-button-${row.name}`} size="sm" color="primary" radius="full" onPress={() => void install_tool(tool)}>
                {T("app.tools.install")}
              </Button>
            </div>
          )}
          {row.available === false && !auto && <ManualInstallNotice tool={row} />}
          {row.checking && (
            <>
              <CircularProgress aria-label="Progress Circle - Checking" classNames={RING_CLASSES} strokeWidth={3} color="success" />
              <span>{T("app.tools.checking")}</span>
            </>
          )}
          {row.installing && progress && (
            <>
              <CircularProgress
                aria-label="Progress Circle - Installing"
                classNames={RING_CLASSES}
                strokeWidth={3}
                color="success"
                value={progress.value}
                showValueLabel={false}
              />
              <span>{T(progress.message || "app.tools.auto-installing")}</span>
            </>
          )}
          {row.installing && !progress && (
            <>
              <CircularProgress aria-label="Progress Circle - Installing" size="sm" color="success" />
              <span>{T("app.tools.auto-installing")}</span>
            </>
          )}
        </div>
        <div className="flex-grow" />
        {website ? (
          <Link
            as="button"
            aria-label="Tool Website Link"
            size="sm"
            showAnchorIcon
            className="opacity-90 cursor-pointer shrink-0"
            onPress={() => open_link(website)}
          >
            {T("app.tools.website")}
          </Link>
        ) : null}
      </div>
      <div className="text-small pt-1" data-testid="tool-second-line">
        {row.error && row.available !== false ? (
          <span className="text-red-500">{T(row.error, [], false)}</span>
        ) : (
          <span className="opacity-50">{get_function_summary(row)}</span>
        )}
      </div>
    </div>
  );
}
