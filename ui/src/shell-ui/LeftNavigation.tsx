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

export type TasksBadge = "running" | "error" | "ok" | null;

/** The fields of a file-task record that the badge reads. */
interface ListedTask {
  status?: { running?: boolean; result_read?: boolean };
  result?: { status?: string; displayStatus?: { isError: boolean; isOk: boolean } };
}

/**
 * What the Tasks entry shows for the file-task list `tasks` on the page at
 * `pathname`: whether the entry is there at all, and its badge (null: none).
 * A running task wins over unread results, an unread failure over an unread
 * success; on the Tasks screen itself the badge is hidden.
 */
export function tasks_entry_state(tasks: ListedTask[], pathname: string): { hasTasks: boolean; badge: TasksBadge } {
  if (tasks.length === 0) return { hasTasks: false, badge: null };
  const unread = (failed: boolean) =>
    tasks.some((t) => {
      if (t.status?.running || t.status?.result_read) return false;
      const shown = t.result?.displayStatus;
      const isError = shown ? shown.isError : t.result?.status === "error";
      return failed ? isError : !isError && (shown ? shown.isOk : t.result?.status === "ok");
    });
  let badge: TasksBadge = null;
  if (tasks.some((t) => t.status?.running)) badge = "running";
  else if (unread(true)) badge = "error";
  else if (unread(false)) badge = "ok";
  return { hasTasks: true, badge: pathname === "/tasks" ? null : badge };
}

export function LeftNavigation() {
  const { T } = usePassingProps();
  const navigate = useNavigate();
  const { pathname } = useLocation();
  // Read once per mount: every page mounts its own frame.
  const [tasks] = useState(() => tasks_entry_state(Object.values(window.fileTaskManager?.tasks ?? {}), pathname));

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
    tasks.badge === "error" ? (
      <BsExclamationCircle size={12} data-badge-icon="error" />
    ) : tasks.badge === "ok" ? (
      <BsCheckLg size={12} data-badge-icon="ok" />
    ) : (
      ""
    );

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
              classNames={{ base: "flex w-full" }}
              isInvisible={tasks.badge === null}
              // An icon sits in a round badge of its own size; the running dot stays small.
              className={badgeContent === "" ? "right-3 top-3" : "right-3 top-3 w-[18px] h-[18px] min-w-0 p-0"}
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
