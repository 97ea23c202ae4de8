// The Processor screen: the selection of files and folders, the functions that
// fit it, and the dialog that runs one of them.
import { useNavigate } from "react-router-dom";
import { usePassingProps } from "../app/context";
import { FunctionDialog, FunctionFinder, StarredBar } from "../processor/functions";
import { PathSelector } from "../processor/PathSelector";
import "../processor/processor.css";
import { open_file_dialog } from "../processor/selection";
import type { ProcessorStateProps } from "../processor/types";
import { MainLayout } from "../shell-ui/MainLayout";

export default function ProcessorPage() {
  const navigate = useNavigate();
  const stateProps: ProcessorStateProps = { ...usePassingProps(), navigate };
  const names = stateProps.supportedFileFunctions.names;
  return (
    <MainLayout>
      <section className="flex flex-col h-full min-h-0 px-6 py-4 gap-4" data-testid="processor-page">
        <PathSelector stateProps={stateProps} openFileDialog={open_file_dialog} />
        {Array.isArray(names) && names.length > 0 && <StarredBar stateProps={stateProps} />}
      </section>
      <FunctionDialog stateProps={stateProps} />
      <FunctionFinder stateProps={stateProps} />
    </MainLayout>
  );
}
