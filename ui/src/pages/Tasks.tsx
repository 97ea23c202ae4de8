// The Tasks screen: the file tasks started since the window opened, newest
// first, and the result dialog of the selected one.
import { useEffect } from "react";
import { usePassingProps } from "../app/context";
import { MainLayout } from "../shell-ui/MainLayout";
import { TaskResultModal } from "../tasks/TaskResultModal";
import { TaskRow } from "../tasks/TaskRow";

export default function TasksPage() {
  const { T, selectedTaskId, setSelectedTaskId, showTaskResult, setShowTaskResult } = usePassingProps();
  // Read whenever the page is drawn; rows follow their tasks themselves.
  const tasks = Object.values(window.fileTaskManager?.tasks ?? {}).reverse();
  const selected = selectedTaskId ? window.fileTaskManager?.tasks?.[selectedTaskId] : undefined;

  // The dialog belongs to this screen: leaving it (a drop of files, the
  // navigation bar) closes it, so that the result of the next run can open.
  useEffect(() => () => setShowTaskResult(false), [setShowTaskResult]);

  const openResult = (task_id: string) => {
    setSelectedTaskId(task_id);
    setShowTaskResult(true);
  };

  return (
    <MainLayout>
      <section className="flex flex-col px-6 py-4 gap-3" data-testid="tasks-page">
        <p className="text-center text-small opacity-60" data-tasks-description>
          {T("app.tasks.description")}
        </p>
        <div className="flex flex-col gap-2" aria-label="Task List">
          {tasks.map((task) => (
            <TaskRow key={task.task_id} T={T} task={task} onOpenResult={openResult} />
          ))}
        </div>
        <div className="bottom-base-line" />
        {selected && <TaskResultModal T={T} task={selected} isOpen={showTaskResult} onClose={() => setShowTaskResult(false)} />}
      </section>
    </MainLayout>
  );
}
