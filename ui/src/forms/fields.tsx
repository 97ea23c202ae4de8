// One field of a function form per component: input, select, switch, file and
// save-to fields, and the run bar under them.
import { Autocomplete, AutocompleteItem, Button, Input, Switch } from "@nextui-org/react";
import { useEffect, useRef, useState } from "react";
import { BsFileEarmark, BsFolder2Open, BsPlayFill, BsXLg } from "react-icons/bs";
import type { PreparedTask } from "../app/records";
import { display_name } from "../lib/names";
import { dialog } from "../lib/shell";
import { get_text_by_lang } from "../lib/utils";
import { output_of, propose_output, save_to_kind, set_output } from "./save-to";
import {
  clear_value,
  colour_input_text,
  colour_on_open,
  describe_variable_value,
  dialog_filters,
  field_classes,
  field_id,
  field_kind,
  has_clear_button,
  input_step,
  option_filter,
  read_typed_value,
  SAVE_TO_INPUT_ID,
  select_entries,
  typing_error,
  type FunctionVariable,
} from "./variables";

type Translate = (key: unknown, args?: unknown[]) => string;

export interface FieldProps {
  variable: FunctionVariable;
  /** The drawn value. */
  value: unknown;
  T: Translate;
  /** Stores a value under the variable's name and draws it. */
  store: (value: unknown) => void;
}

function shown_text(value: unknown): string {
  return value === undefined || value === null ? "" : String(value);
}

/** The first path of a dialog answer: a text, a record's `path`, or the first of a list; null on cancel. */
function dialog_path(answer: unknown): string | null {
  const first = Array.isArray(answer) ? answer[0] : answer;
  if (first === null || first === undefined) return null;
  if (typeof first === "object" && "path" in first) return String((first as { path: unknown }).path);
  return String(first);
}

const INPUT_TYPES = { integer: "number", float: "number", text: "text", color: "color" } as const;

// Number inputs without the engine's spin buttons (they sat under a unit); the
// arrow keys still step within the limits. A colour input is a small swatch.
const INPUT_CLASSES: Record<keyof typeof INPUT_TYPES, string | undefined> = {
  integer: "[appearance:textfield] [&::-webkit-inner-spin-button]:appearance-none [&::-webkit-outer-spin-button]:appearance-none",
  float: "[appearance:textfield] [&::-webkit-inner-spin-button]:appearance-none [&::-webkit-outer-spin-button]:appearance-none",
  text: undefined,
  color: "cursor-pointer max-w-[3.5rem] h-5 rounded-small",
};

// A colour input that holds no colour of its own ("transparent") shows a checkerboard swatch.
const NO_COLOUR_SWATCH =
  "[&::-webkit-color-swatch]:[background-image:repeating-conic-gradient(#a1a1aa_0_25%,#f4f4f5_0_50%)] [&::-webkit-color-swatch]:[background-size:8px_8px]";

/** A number, text or colour input. What is typed stays on screen; the value it reads is stored. */
export function InputField({ variable, value, T, store }: FieldProps) {
  const kind = field_kind(variable.type) as keyof typeof INPUT_TYPES;
  const [text, setText] = useState(() => shown_text(value));
  const [error, setError] = useState<string | null>(null);
  const focused = useRef(false);
  // A value stored from elsewhere (the clear button) shows unless the user is typing.
  useEffect(() => {
    if (!focused.current) setText(shown_text(value));
  }, [value]);

  const onValueChange = (typed: string) => {
    setText(typed);
    const read = read_typed_value(kind, typed);
    if (read === undefined) return;
    store(read);
    setError(null);
    const problem = typing_error(variable, typed);
    if (problem) setError(T(problem));
  };
  const unit = get_text_by_lang(variable.unit);
  const description = kind === "color" ? T(shown_text(value)) : describe_variable_value(value, variable);
  return (
    <Input
      id={field_id(variable)}
      type={INPUT_TYPES[kind]}
      size="sm"
      label={get_text_by_lang(variable.label)}
      placeholder={get_text_by_lang(variable.placeholder) || undefined}
      description={description}
      isRequired={variable.required === true}
      validationBehavior="aria"
      isInvalid={error !== null}
      errorMessage={error ?? undefined}
      className={field_classes(variable)}
      classNames={{ input: kind === "color" && colour_on_open(text) !== null ? `${INPUT_CLASSES.color} ${NO_COLOUR_SWATCH}` : INPUT_CLASSES[kind] }}
      value={kind === "color" ? colour_input_text(text) : text}
      min={variable.min}
      max={variable.max}
      step={input_step(variable)}
      endContent={unit ? <span className="text-small text-default-400 whitespace-nowrap">{unit}</span> : undefined}
      isClearable={has_clear_button(variable)}
      onClear={() => {
        const cleared = clear_value(kind);
        store(cleared);
        setText(cleared);
        setError(null);
      }}
      onClick={
        kind === "color"
          ? () => {
              const opened = colour_on_open(value);
              if (opened === null) return;
              store(opened);
              setText(opened);
            }
          : undefined
      }
      onFocus={() => {
        focused.current = true;
      }}
      onBlur={() => {
        focused.current = false;
        setText(shown_text(value));
      }}
      onValueChange={onValueChange}
    />
  );
}

/** A combo box over the variable's options; the chosen entry's value is stored as text. */
export function SelectField({ variable, value, store, drawNone }: FieldProps & { drawNone: () => void }) {
  const entries = select_entries(variable);
  const chosen = typeof value === "string" && entries.some((e) => e.key === value) ? value : null;
  return (
    <Autocomplete
      id={field_id(variable)}
      size="sm"
      label={get_text_by_lang(variable.label)}
      description={describe_variable_value(value, variable)}
      isRequired={variable.required === true}
      validationBehavior="aria"
      className={field_classes(variable)}
      defaultItems={entries}
      selectedKey={chosen}
      menuTrigger="focus"
      defaultFilter={option_filter}
      onSelectionChange={(key) => {
        // Clearing the box leaves the stored value as it was.
        if (key === null || key === undefined) drawNone();
        else store(String(key));
      }}
    >
      {(entry) => <AutocompleteItem key={entry.key}>{entry.label}</AutocompleteItem>}
    </Autocomplete>
  );
}

/** A switch showing the label of its `true` or `false` side. */
export function SwitchField({ variable, value, store }: FieldProps) {
  const on = value === true;
  const side = on ? variable.true : variable.false;
  const label = get_text_by_lang(side?.label) || get_text_by_lang(variable.label) || variable.name;
  return (
    <div className={field_classes(variable, false)}>
      <Switch color="secondary" size="sm" isSelected={on} onValueChange={(selected) => store(selected)}>
        {label}
      </Switch>
    </div>
  );
}

/** A file path chosen through the open dialog; the text field only shows it. */
export function FileField({ variable, value, store }: FieldProps) {
  const choose = async () => {
    const filters = dialog_filters(variable);
    let answer: unknown;
    try {
      answer = await dialog.open({ directory: false, multiple: false, filters });
    } catch (e) {
      console.error("dialog.open error:", e);
      return;
    }
    const path = dialog_path(answer);
    if (path !== null) store(path);
  };
  return (
    <div className={`flex flex-row items-center gap-2 w-full${variable.hidden === true ? " hidden" : ""}`}>
      <Input
        id={field_id(variable)}
        size="sm"
        isReadOnly
        label={get_text_by_lang(variable.label)}
        isRequired={variable.required === true}
        validationBehavior="aria"
        value={display_name(shown_text(value))}
        className="flex-1"
      />
      <Button isIconOnly variant="flat" aria-label={get_text_by_lang(variable.label) || variable.name} onPress={choose}>
        <BsFileEarmark size={18} />
      </Button>
    </div>
  );
}

/**
 * Where the output goes: a folder or a file, proposed beside the first
 * selected path when the dialog opens and again when the output format changes.
 */
export function SaveToField({ variable, T }: { variable: FunctionVariable; T: Translate }) {
  // The prepared task of this opening: a late proposal never lands in a later one.
  // Its `to_format` was started by the form before any field was drawn.
  const [prepared] = useState<PreparedTask>(() => window.fileTaskManager.prepared);
  const kind = save_to_kind(variable, window.fileProcessor.paths.parsed);
  const [text, setText] = useState(() => output_of(prepared.save_to, kind));
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const setOutput = (path: string) => {
    set_output(prepared.save_to, kind, path);
    if (mounted.current) setText(path);
  };
  const to_format = prepared.args.to_format;
  useEffect(() => {
    propose_output(kind, variable, prepared.args, window.fileProcessor.paths.selected[0], setOutput);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [kind, to_format]);

  const choose = async () => {
    const title = T("app.option.select_save_to_path");
    const defaultPath = output_of(prepared.save_to, kind);
    let answer: unknown;
    try {
      answer = kind === "dir" ? await dialog.open({ title, defaultPath, directory: true }) : await dialog.save({ title, defaultPath });
    } catch (e) {
      console.error("dialog error:", e);
      return;
    }
    const path = dialog_path(answer);
    if (path !== null) setOutput(path);
  };
  return (
    <div className="flex flex-row items-center gap-2 w-full">
      <Input
        id={SAVE_TO_INPUT_ID}
        size="sm"
        label={T("app.option.save_to")}
        isRequired={variable.required === true}
        validationBehavior="aria"
        value={text}
        // The field holds the path itself, as the calls need it; a name that
        // is not UTF-8 is spelt out readably under it.
        description={display_name(text) !== text ? display_name(text) : undefined}
        isClearable
        onClear={() => setOutput("")}
        onValueChange={(typed) => {
          // What the field shows is the output: an emptied field holds none, so a required one stops the run.
          setText(typed);
          set_output(prepared.save_to, kind, typed);
        }}
        className="flex-1"
      />
      <Button isIconOnly variant="flat" aria-label={T("app.option.select_save_to_path")} onPress={choose}>
        <BsFolder2Open size={18} />
      </Button>
    </div>
  );
}

/** Cancel and run, side by side under the fields. */
export function RunBar({ T, onCancel }: { T: Translate; onCancel: () => void }) {
  return (
    <div className="flex flex-row justify-center gap-4 pt-2">
      <Button radius="full" variant="flat" startContent={<BsXLg size={14} />} onPress={onCancel}>
        {T("app.vanes.cancel")}
      </Button>
      <Button radius="full" color="primary" type="submit" startContent={<BsPlayFill size={18} />}>
        {T("app.vanes.run")}
      </Button>
    </div>
  );
}
