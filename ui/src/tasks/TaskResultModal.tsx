// The result dialog of one task: the check icon on the first showing of a
// successful result, the Outputs and Details tabs, or the error text. The
// dialog fits the window and its body scrolls, so the title and the close
// button stay in view however long the result; it stands beside the
// navigation bar, never over it.
import { Button, Modal, ModalBody, ModalContent, ModalHeader, Tab, Tabs, Textarea } from "@nextui-org/react";
import { useLayoutEffect, useRef, useState } from "react";
import { BsCheckCircleFill, BsX } from "react-icons/bs";
import { format_time } from "../lib/format";
import { get_function_title } from "../lib/i18n";
import { display_name } from "../lib/names";
import type { TaskRecord } from "../runner/types";
import { ResultDetails } from "./ResultDetails";
import { ResultViewCounts } from "./ResultViewCounts";
import { EDGE } from "./surface";
import {
  COUNT_FILES_FUNCTION,
  is_multiline,
  mark_result_shown,
  result_tabs,
  shown_tab,
  shows_done_icon,
  type ChosenTab,
  type FileCounts,
  type ResultTab,
} from "./results";

type Translate = (key: unknown, args?: unknown[], walk?: boolean) => string;

export interface TaskResultModalProps {
  T: Translate;
  task: TaskRecord;
  isOpen: boolean;
  onClose: () => void;
}

function ErrorBlock({ T, message }: { T: Translate; message: string }) {
  return (
    <div className="flex flex-col items-center gap-2 text-center text-danger select-text" data-task-error>
      <span>{T("app.result.task_error")}</span>
      {is_multiline(message) ? (
        // A double click selects the whole message.
        <div className="w-full" onDoubleClick={(event) => (event.target as HTMLTextAreaElement).select?.()}>
          <Textarea
            isReadOnly
            aria-label="Task Error Message"
            value={message}
            disableAutosize
            classNames={{ base: "w-full", input: "h-[10rem] font-mono text-small !text-danger select-text", inputWrapper: "h-auto" }}
          />
        </div>
      ) : (
        <span className="break-words">{message}</span>
      )}
    </div>
  );
}

/** Space kept between the dialog and the navigation bar or the window's edge, in pixels. */
const DIALOG_SIDE_GAP = 24;

/** The right edge of the navigation bar, where the room for the dialog begins. */
function navigation_edge(): number {
  return document.querySelector('[aria-label="Left Navigation"]')?.getBoundingClientRect().right ?? 0;
}

export function TaskResultModal({ T, task, isOpen, onClose }: TaskResultModalProps) {
  // One count per showing, also when the effect runs twice for one showing.
  const counted = useRef<string | null>(null);
  const [chosen, setChosen] = useState<ChosenTab | null>(null);
  // Measured as the dialog is drawn open, so that it opens in its place.
  const [navEdge, setNavEdge] = useState(() => (isOpen ? navigation_edge() : 0));

  // The showing is counted before the dialog is first drawn, and that drawing
  // already shows what the count makes of it: a big result's dialog is not
  // drawn a second time as it opens.
  useLayoutEffect(() => {
    if (!isOpen) {
      counted.current = null;
      setChosen(null);
      return;
    }
    setNavEdge(navigation_edge());
    if (counted.current === task.task_id) return;
    counted.current = task.task_id;
    mark_result_shown(task);
  }, [isOpen, task]);

  const result = task.result;
  const shown = result?.displayStatus;
  const tabs = result_tabs(result);
  const tab = shown_tab(tabs, chosen, task.task_id);
  // This showing, whether or not it has been counted yet.
  const showings = (task.status?.result_read_times ?? 0) + (counted.current === task.task_id ? 0 : 1);
  const firstShowing = isOpen && shows_done_icon({ result, status: { ...task.status, result_read_times: showings } });

  return (
    <Modal
      aria-label="Task Result Modal"
      size="5xl"
      backdrop="blur"
      scrollBehavior="inside"
      isOpen={isOpen}
      onClose={onClose}
      hideCloseButton
      // No padding above the scrolling body's content: a table's header that
      // stays at its top covers the rows passing under it edge to edge.
      classNames={{ base: `sm:my-10 max-h-[calc(100%_-_5rem)] shadow-none ${EDGE}`, body: "pt-0 pb-6" }}
    >
      <ModalContent style={{ marginLeft: navEdge + DIALOG_SIDE_GAP, marginRight: DIALOG_SIDE_GAP }}>
        <ModalHeader className="flex flex-row items-baseline gap-2 pr-14">
          <span>{get_function_title(task.the_function)}</span>
          <span className="text-small opacity-50">({format_time(task.started_at)})</span>
        </ModalHeader>
        <Button
          isIconOnly
          radius="full"
          variant="ghost"
          size="sm"
          aria-label="Close"
          className="absolute top-3 right-3 z-20"
          onPress={onClose}
        >
          <BsX size={20} />
        </Button>
        <ModalBody>
          {firstShowing && (
            <div className="flex flex-row justify-center">
              <BsCheckCircleFill id="done-icon" size={68} className="text-success animate__animated animate__bounceIn" />
            </div>
          )}
          {tabs.length > 0 ? (
            // The sliding cursor's layout animation would keep the dialog from
            // ever finishing its closing animation: the selected tab is drawn
            // in place instead. A lone tab is drawn as the title of its panel,
            // over a rule, rather than as a button.
            <Tabs
              aria-label="Task result tabs"
              variant={tabs.length > 1 ? "solid" : "underlined"}
              disableCursorAnimation
              selectedKey={tab}
              onSelectionChange={(key) => setChosen({ task_id: task.task_id, tab: String(key) as ResultTab })}
              classNames={
                tabs.length > 1
                  ? { base: "justify-center", tab: "data-[selected=true]:bg-default rounded-small" }
                  : {
                      base: "justify-center border-b border-divider",
                      tabList: "p-0",
                      tab: "h-9 px-1 cursor-default data-[selected=true]:border-b-2 data-[selected=true]:border-foreground -mb-px",
                      tabContent: "font-semibold text-foreground group-data-[selected=true]:text-foreground",
                    }
              }
            >
              {tabs.map((key) =>
                key === "outputs" ? (
                  <Tab key="outputs" title={T("app.result.outputs")}>
                    <div data-tab-panel="outputs">
                      {task.the_function?.name === COUNT_FILES_FUNCTION ? <ResultViewCounts T={T} counts={result.output as FileCounts} /> : null}
                    </div>
                  </Tab>
                ) : (
                  <Tab key="details" title={T("app.result.details")}>
                    <div data-tab-panel="details">
                      <ResultDetails T={T} result={result} />
                    </div>
                  </Tab>
                ),
              )}
            </Tabs>
          ) : shown && !shown.isOk ? (
            <ErrorBlock T={T} message={display_name(shown.errorMessage ?? "")} />
          ) : null}
        </ModalBody>
      </ModalContent>
    </Modal>
  );
}
