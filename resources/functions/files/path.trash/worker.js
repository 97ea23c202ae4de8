// Moves each selected file or folder to the Trash, one at a time, so that one
// failure does not stop the others. Paths inside the application's own data
// folder are refused: the back end deletes those for good instead of moving
// them to the Trash.
async function main({ action, task }) {
  const { methods } = task;
  const input_paths = input_paths_of(task, action.parameters);
  const data_dir = (await methods.invoke("env.app_data_dir", {})).content;
  await methods.progress(0, tr(methods, "Moving to the Trash"));
  await for_each_input(task, input_paths, async (path, report) => {
    if (data_dir && is_within(path, data_dir)) {
      return report.error(path, tr(methods, "Files of the application's data folder cannot be moved to the Trash"));
    }
    await methods.invoke("path.delete", { input_paths: [path] });
    report.ok(path, [], tr(methods, "Moved to the Trash"));
  });
  await methods.progress(100, tr(methods, "Done"));
}
