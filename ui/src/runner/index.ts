// The task runner as the screens use it (the worker frame registers itself).
import "./WorkerFrame";

export {
  derive_display_status,
  end_tasks_in_container,
  fill_relative_paths,
  HANDLER_NOT_FOUND,
  is_task_ended,
  make_task_id,
  on_relative_paths,
  start_task,
  walk_path,
  WORKER_CONTAINER_ID,
} from "./function-task-taker";
export type * from "./types";
