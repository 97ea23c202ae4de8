// The fields of the chosen function's form, built from its `variables`.
import { useEffect, useState } from "react";
import toast from "react-hot-toast";
import type { PassingProps } from "../app/context";
import { FileField, InputField, SaveToField, SelectField, SwitchField } from "./fields";
import { start_form_args } from "./save-to";
import {
  check_variable_conditions,
  field_kind,
  init_form_args,
  is_input_kind,
  NOT_AN_ARRAY_MESSAGE,
  UNKNOWN_TYPE_MESSAGE,
  variables_of,
  type FunctionVariable,
} from "./variables";

export type FormStateProps = Pick<PassingProps, "T" | "supportedFileFunctions" | "selectedFileFunctionName">;

/** The field of one variable, or null when its conditions do not hold (or are malformed). */
function visible(variable: FunctionVariable, args: Record<string, unknown>): boolean {
  try {
    return check_variable_conditions(variable, args);
  } catch (e) {
    console.error(e);
    return false;
  }
}

export function FunctionFormFields({ stateProps }: { stateProps: FormStateProps }) {
  const { T, supportedFileFunctions, selectedFileFunctionName } = stateProps;
  const definition = supportedFileFunctions.items?.[selectedFileFunctionName];
  const { list, invalid } = variables_of(definition);
  const args = window.fileTaskManager.prepared.args;
  // The drawn values: what the fields show (a cleared combo box shows nothing while its value stays).
  // They are taken once the arguments hold every starting value, the save-to field's format included.
  const [drawn, setDrawn] = useState<Record<string, unknown>>(() => {
    start_form_args(list, args);
    return { ...args };
  });
  init_form_args(list, args);

  // Problems of the definition are told once per drawing of the form.
  useEffect(() => {
    if (invalid) {
      toast.error(T(NOT_AN_ARRAY_MESSAGE));
      console.error("Vane variables is not an array");
    }
    for (const variable of list) {
      if (variable && field_kind(variable.type) === null) {
        toast.error(`${T(UNKNOWN_TYPE_MESSAGE)}${String(variable.type)}`);
        console.error(UNKNOWN_TYPE_MESSAGE, variable.type);
      }
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [definition]);

  const store = (name: string) => (value: unknown) => {
    window.fileTaskManager.prepared.args[name] = value;
    setDrawn((current) => ({ ...current, [name]: value }));
  };

  const fields = list.map((variable, index) => {
    if (!variable || typeof variable !== "object" || !visible(variable, args)) return null;
    const kind = field_kind(variable.type);
    const key = `${index}-${variable.name}`;
    const props = { variable, value: drawn[variable.name], T, store: store(variable.name) };
    if (is_input_kind(kind)) return <InputField key={key} {...props} />;
    if (kind === "select")
      return <SelectField key={key} {...props} drawNone={() => setDrawn((current) => ({ ...current, [variable.name]: null }))} />;
    if (kind === "switch") return <SwitchField key={key} {...props} />;
    if (kind === "file") return <FileField key={key} {...props} />;
    if (kind === "save_to") return <SaveToField key={key} variable={variable} T={T} />;
    return null;
  });
  if (list.length === 0) return null;
  return <div className="flex flex-row flex-wrap justify-between gap-x-6 gap-y-3 py-2">{fields}</div>;
}
