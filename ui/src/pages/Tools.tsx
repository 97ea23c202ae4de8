import { useEffect } from "react";
import { BsArrowRightCircle } from "react-icons/bs";
import { useNavigate } from "react-router-dom";
import { usePassingProps } from "../app/context";
import { LoadingSpinner } from "../shell-ui/LoadingSpinner";
import { MainLayout } from "../shell-ui/MainLayout";
import { recheck_tool_version } from "../tools/tool-tasks";
import { ToolRow } from "../tools/ToolRow";
import type { ToolEntry } from "../tools/types";

function ToolSection({ title, names }: { title: string; names: string[] | null }) {
  const { T } = usePassingProps();
  const items = window.app.tools?.items ?? {};
  return (
    <div className="flex flex-col">
      <div className="opacity-50 font-bold mt-8 mb-2 p-2">{T(title)}</div>
      {names === null ? (
        <LoadingSpinner />
      ) : names.length === 0 ? (
        <div className="opacity-50 px-2">
          ({T("app.tools.no-tools")})
        </div>
      ) : (
        names.filter((name) => items[name]).map((name) => <ToolRow key={name} tool={items[name] as ToolEntry} />)
      )}
    </div>
  );
}

// The Tools screen: the outside tools of the catalogue, executables first and
// models second, each with its state and a way to install it. Each row asks
// its tool again whenever the screen is shown; while it is shown, the tools
// are asked again when the window comes back into focus, as after installing
// a tool in a terminal.
export default function ToolsPage() {
  const { T } = usePassingProps();
  const navigate = useNavigate();
  const tools = window.app.tools;
  useEffect(() => {
    const recheck = () => {
      for (const item of Object.values(window.app.tools?.items ?? {})) {
        const tool = item as ToolEntry;
        if (tool.checked) void recheck_tool_version(tool);
      }
    };
    window.addEventListener("focus", recheck);
    return () => window.removeEventListener("focus", recheck);
  }, []);
  return (
    <MainLayout>
      <section className="flex flex-col px-6 py-4 gap-6" data-testid="tools-page">
        <div className="flex flex-col items-center text-center gap-1">
          <div className="w-full opacity-50">{T("app.tools.description")}</div>
          <div className="flex flex-row items-center gap-2 text-small opacity-45">
            <span>{T("If you encounter difficulties in installing the tool, you can contact us for help.")}</span>
            <button aria-label="Contact Us" className="text-blue-400" onClick={() => navigate("/settings#section-contact")}>
              <BsArrowRightCircle />
            </button>
          </div>
        </div>
        <ToolSection title="app.tools.executable-tools" names={tools ? tools.exe_names : null} />
        <ToolSection title="app.tools.model-tools" names={tools ? tools.model_names : null} />
        <div className="bottom-base-line" />
      </section>
    </MainLayout>
  );
}
