import { Badge, Button, Tooltip } from "@nextui-org/react";
import { useState, type ReactNode } from "react";
import { BsCardChecklist, BsCheckLg, BsExclamationCircle, BsFiles, BsGear, BsInfoSquare } from "react-icons/bs";
import { PiBroom, PiToolbox } from "react-icons/pi";
import { useLocation, useNavigate } from "react-router-dom";
import { usePassingProps } from "../app/context";

interface Entry {
  label: string;
  route: string;
  labelKey: string;
  tooltipKey?: string;
  icon: ReactNode;
}

const ICON_SIZE = 20;

const TOP: Entry[] = [
  { label: "Navigate to Viewer page", route: "/", labelKey: "app.nav.view", tooltipKey: "View file metadata", icon: <BsInfoSquare size={ICON_SIZE} /> },
  {
    label: "Navigate to Processor page",
    route: "/processor",
    labelKey: "app.nav.process",
    tooltipKey: "File rename, format conversion, parsing, synthesis and other processing",
    icon: <BsFiles size={ICON_SIZE} />,
  },
  { label: "Navigate to Cleaner page", route: "/cleaner", labelKey: "app.nav.clean", tooltipKey: "Clean up junk files", icon: <PiBroom size={ICON_SIZE} /> },
];
const TASKS: Entry = {
  label: "Navigate to Tasks",
  route: "/tasks",
  labelKey: "app.tasks.title",
  tooltipKey: "Task records for file processing",
  icon: <BsCardChecklist size={ICON_SIZE} />,
};
const TOOLS: Entry = { label: "Navigate to Tools", route: "/tools", labelKey: "app.tools.title", icon: <PiToolbox size={ICON_SIZE} /> };
const SETTINGS: Entry = { label: "Navigate to Settings", route: "/settings", labelKey: "app.settings.title", icon: <BsGear size={ICON_SIZE} /> };

type Badge = "running" | "error" | "ok" | null;

/** What the Tasks entry shows, from the file-task list as it is now. */
export function task_list_state(): { hasTasks: boolean; badge: Badge } {
  const tasks = Object.values(window.fileTaskManager?.tasks ?? {});
  if (tasks.length === 0) return { hasTasks: false, badge: null };
  const unread = (failed: boolean) =>
    tasks.some((t) => {
      if (t.status?.running || t.status?.result_read) return false;
      const shown = t.result?.displayStatus;
      const isError = shown ? shown.isError : t.result?.status === "error";
      return failed ? isError : !isError && (shown ? shown.isOk : t.result?.status === "ok");
    });
  if (tasks.some((t) => t.status?.running)) return { hasTasks: true, badge: "running" };
  if (unread(true)) return { hasTasks: true, badge: "error" };
  if (unread(false)) return { hasTasks: true, badge: "ok" };
  return { hasTasks: true, badge: null };
}

export function LeftNavigation() {
  const { T } = usePassingProps();
  const navigate = useNavigate();
  const { pathname } = useLocation();
  // Read once per mount: every page mounts its own frame.
  const [tasks] = useState(task_list_state);

  const entry = (e: Entry) => {
    const active = pathname === e.route;
    const button = (
      <Button
        aria-label={e.label}
        fullWidth
        size="lg"
        radius="none"
        className={`justify-start py-8 ${active ? "bg-default-200/80 opacity-100" : "bg-transparent opacity-65 hover:bg-default-100/80"}`}
        startContent={e.icon}
        onPress={() => navigate(e.route)}
        data-active={active ? "true" : undefined}
      >
        {T(e.labelKey)}
      </Button>
    );
    if (!e.tooltipKey) return <div key={e.route}>{button}</div>;
    return (
      <Tooltip key={e.route} content={T(e.tooltipKey)} placement="right" showArrow color="success" delay={800} closeDelay={50}>
        {button}
      </Tooltip>
    );
  };

  const badgeContent =
    tasks.badge === "error" ? <BsExclamationCircle size={10} /> : tasks.badge === "ok" ? <BsCheckLg size={10} /> : "";

  return (
    <nav aria-label="Left Navigation" className="flex flex-col w-fit h-full shrink-0">
      <div className="flex flex-col">{TOP.map(entry)}</div>
      <div className="flex-grow" />
      <div className="flex flex-col">
        {tasks.hasTasks && (
          <div aria-label="Navigate to Tasks Page">
            <Badge
              content={badgeContent}
              color="success"
              shape="circle"
              size="sm"
              placement="top-right"
              isInvisible={tasks.badge === null || pathname === "/tasks"}
              className="right-3 top-3"
            >
              {entry(TASKS)}
            </Badge>
          </div>
        )}
        {entry(TOOLS)}
        {entry(SETTINGS)}
      </div>
    </nav>
  );
}
