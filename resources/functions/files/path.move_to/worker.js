// Moves each selected file or folder, as a whole, into the chosen folder. A
// path of the same name there is kept (the move is skipped) unless the form
// asks to replace it; a folder is never replaced.
async function main({ action, task }) {
  const { methods } = task;
  const parameters = action.parameters;
  const input_paths = input_paths_of(task, parameters);
  const output_dir = output_dir_of(parameters);
  if (!output_dir) return fail_task(task, tr(methods, "Choose the folder to move into"));
  const replace = parameters.move_replace_existing === true;

  await methods.progress(0, tr(methods, "Moving"));
  await for_each_input(task, input_paths, async (path, report, info) => {
    const target = join_path(output_dir, split_path(path).name);
    if (target === path.replace(/\/+$/, "")) return report.ignored(path, tr(methods, "Source and destination are the same"));
    if (info.is_dir && is_within(output_dir, path)) return report.error(path, tr(methods, "The destination folder lies inside this folder"));
    if (await path_exists(methods, target)) {
      const there = (await methods.invoke("path.read", { path: target })).content;
      if (!replace || info.is_dir || there.is_dir) {
        const taken = there.is_dir
          ? tr(methods, "Skipped: a folder of that name is already there")
          : tr(methods, "Skipped: a file of that name is already there");
        return report.ignored(path, taken);
      }
    }
    const answer = await methods.invoke("path.rename", { input_file: path, output_file: target });
    report.ok(path, answer.output_paths, tr(methods, "Moved"));
  });
  await methods.progress(100, tr(methods, "Done"));
}
