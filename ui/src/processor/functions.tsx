// The functions that fit the selection: the starred bar under the list, the
// finder with a card per function and its star, and the function dialog.
import { Button, Modal, ModalBody, ModalContent, ModalHeader, ScrollShadow, Tooltip } from "@nextui-org/react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { BsChevronLeft, BsChevronRight, BsGrid, BsStar, BsStarFill } from "react-icons/bs";
import type { FunctionDefinition } from "../app/catalogue";
import { RunBar } from "../forms/fields";
import { FunctionFormFields } from "../forms/FunctionFormFields";
import { FORM_ID } from "../forms/variables";
import { get_function_summary, get_function_title } from "../lib/i18n";
import { run_file_function } from "./run";
import { choose_file_function } from "./selection";
import { is_starred, starred_names, strip_ends, strip_step, toggled_star } from "./stars";
import type { ProcessorStateProps } from "./types";

/** How long the star's notice stays after the last press. */
export const STAR_NOTICE_MS = 800;

function definition_of(stateProps: ProcessorStateProps, name: string): FunctionDefinition {
  return stateProps.supportedFileFunctions.items?.[name] ?? { name };
}

/** A dialog's close mark, Escape and a press on the backdrop only close it. */
function closes(setShown: (shown: boolean) => void): (open: boolean) => void {
  return (open) => {
    if (!open) setShown(false);
  };
}

/** Chooses a function and opens its dialog. */
function open_function(stateProps: ProcessorStateProps, name: string): void {
  choose_file_function({ value: name, stateProps });
  stateProps.setShowModalVane(true);
}

function FunctionTip({ summary, children }: { summary: string; children: JSX.Element }) {
  return (
    <Tooltip content={summary} delay={50} closeDelay={400} isDisabled={!summary} className="max-w-md">
      {children}
    </Tooltip>
  );
}

/**
 * A round button at one end of the strip. While the strip overflows both ends
 * keep their place beside it, so nothing moves as they come and go; each is
 * shown only while there is more to see that way.
 */
function StripEnd({ side, shown, onPress }: { side: "left" | "right"; shown: boolean; onPress: () => void }) {
  return (
    <Button
      isIconOnly
      size="sm"
      radius="full"
      variant="flat"
      aria-label={side === "left" ? "Scroll functions left" : "Scroll functions right"}
      aria-hidden={!shown}
      tabIndex={shown ? undefined : -1}
      isDisabled={!shown}
      data-strip-end={side}
      className={`shrink-0 min-w-7 w-7 h-7 ${shown ? "" : "invisible"}`}
      onPress={onPress}
    >
      {side === "left" ? <BsChevronLeft size={14} /> : <BsChevronRight size={14} />}
    </Button>
  );
}

export function StarredBar({ stateProps }: { stateProps: ProcessorStateProps }) {
  const { T, supportedFileFunctions } = stateProps;
  const names = starred_names(supportedFileFunctions, window.app.config.vanes);
  // The strip scrolls sideways; a button at each end that has more beyond it scrolls it there.
  const strip = useRef<HTMLDivElement>(null);
  const row = useRef<HTMLDivElement>(null);
  const [ends, setEnds] = useState({ left: false, right: false });
  const measure = useCallback(() => {
    const element = strip.current;
    if (!element) return;
    const next = strip_ends(element);
    setEnds((current) => (current.left === next.left && current.right === next.right ? current : next));
  }, []);
  useLayoutEffect(() => {
    const element = strip.current;
    if (!element) return undefined;
    measure();
    element.addEventListener("scroll", measure, { passive: true });
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    if (row.current) observer.observe(row.current);
    return () => {
      element.removeEventListener("scroll", measure);
      observer.disconnect();
    };
  }, [measure]);
  const overflows = ends.left || ends.right;
  const scroll = (direction: -1 | 1) => {
    const element = strip.current;
    if (element) element.scrollBy({ left: direction * strip_step(element.clientWidth), behavior: "smooth" });
  };
  return (
    <div aria-label="BarVanes" className="flex flex-row items-center gap-3 shrink-0 px-3 py-2 rounded-xl bg-default-100/60">
      <span className="shrink-0 text-small text-default-500">{T("app.vanes.title")}</span>
      <div className="flex flex-row items-center gap-1 flex-1 min-w-0">
        {overflows && <StripEnd side="left" shown={ends.left} onPress={() => scroll(-1)} />}
        <ScrollShadow ref={strip} orientation="horizontal" hideScrollBar size={32} className="flex-1 min-w-0">
          <div ref={row} className="flex flex-row gap-2 w-max px-0.5">
            {names.map((name) => {
              const definition = definition_of(stateProps, name);
              return (
                <FunctionTip key={name} summary={get_function_summary(definition)}>
                  <Button
                    size="sm"
                    radius="full"
                    variant="flat"
                    className="shrink-0"
                    data-function-name={name}
                    onPress={() => open_function(stateProps, name)}
                  >
                    {get_function_title(definition)}
                  </Button>
                </FunctionTip>
              );
            })}
          </div>
        </ScrollShadow>
        {overflows && <StripEnd side="right" shown={ends.right} onPress={() => scroll(1)} />}
      </div>
      <Tooltip content={T("app.vanes.expand-all")} delay={50} closeDelay={400}>
        <Button
          isIconOnly
          size="sm"
          radius="full"
          variant="flat"
          aria-label={T("app.vanes.expand-all")}
          className="shrink-0"
          onPress={() => stateProps.setShowModalVaneFinder(true)}
        >
          <BsGrid size={14} />
        </Button>
      </Tooltip>
    </div>
  );
}

export function FunctionCard({ stateProps, name }: { stateProps: ProcessorStateProps; name: string }) {
  const { T, updateVaneConfigItems } = stateProps;
  const definition = definition_of(stateProps, name);
  const starred = is_starred(window.app.config.vanes, name);
  const [notice, setNotice] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);

  const pressStar = () => {
    const items = toggled_star(window.app.config.vanes, name);
    updateVaneConfigItems(items);
    setNotice(T(items[name].star ? "app.vanes.stared" : "app.vanes.un-stared"));
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setNotice(null), STAR_NOTICE_MS);
  };
  return (
    <div className="file_function-card" data-function-name={name}>
      <FunctionTip summary={get_function_summary(definition)}>
        <Button
          variant="light"
          className="justify-start flex-1 min-w-0 truncate"
          onPress={() => {
            choose_file_function({ value: name, stateProps });
            stateProps.setShowModalVaneFinder(false);
            stateProps.setShowModalVane(true);
          }}
        >
          {get_function_title(definition)}
        </Button>
      </FunctionTip>
      <Tooltip content={notice ?? ""} isOpen={notice !== null} placement="right" size="sm" color="foreground">
        <Button
          isIconOnly
          variant="light"
          radius="full"
          className="star"
          aria-label={name}
          aria-pressed={starred}
          onPress={pressStar}
        >
          {starred ? <BsStarFill size={16} /> : <BsStar size={16} />}
        </Button>
      </Tooltip>
    </div>
  );
}

export function FunctionFinder({ stateProps }: { stateProps: ProcessorStateProps }) {
  const { T, supportedFileFunctions, showModalVaneFinder, setShowModalVaneFinder } = stateProps;
  const names = supportedFileFunctions.names ?? [];
  return (
    <Modal
      isOpen={showModalVaneFinder}
      onOpenChange={closes(setShowModalVaneFinder)}
      size="5xl"
      backdrop="blur"
      scrollBehavior="inside"
      aria-label="FunctionFinder"
    >
      <ModalContent>
        <ModalHeader>{T("app.vanes.select")}</ModalHeader>
        <ModalBody className="pb-6">
          {names.length === 0 ? (
            <p className="text-center text-default-500">{T("app.vanes.no-matched")}</p>
          ) : (
            <div className="flex flex-row flex-wrap gap-3">
              {names.map((name) => (
                <FunctionCard key={name} stateProps={stateProps} name={name} />
              ))}
            </div>
          )}
        </ModalBody>
      </ModalContent>
    </Modal>
  );
}

export function FunctionDialog({ stateProps }: { stateProps: ProcessorStateProps }) {
  const { T, showModalVane, setShowModalVane, selectedFileFunctionName, supportedFileFunctions } = stateProps;
  const definition = selectedFileFunctionName ? supportedFileFunctions.items?.[selectedFileFunctionName] : undefined;
  if (!showModalVane || !definition) return null;
  const summary = get_function_summary(definition);
  return (
    <Modal
      isOpen
      onOpenChange={closes(setShowModalVane)}
      size="3xl"
      backdrop="blur"
      scrollBehavior="outside"
      aria-label="Vane Modal"
    >
      <ModalContent>
        <ModalHeader>{get_function_title(definition)}</ModalHeader>
        <ModalBody className="pb-6">
          {summary && <p className="text-small text-default-500 text-center">{summary}</p>}
          <form
            id={FORM_ID}
            aria-label="Vane Form"
            noValidate
            className="flex flex-col gap-2"
            onSubmit={(event) => void run_file_function({ event, stateProps, navigate: stateProps.navigate })}
          >
            <FunctionFormFields key={selectedFileFunctionName} stateProps={stateProps} />
            <RunBar T={T} onCancel={() => setShowModalVane(false)} />
          </form>
        </ModalBody>
      </ModalContent>
    </Modal>
  );
}
