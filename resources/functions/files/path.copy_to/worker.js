// Copies the selected files, and the files inside the selected folders with
// their folder structure, into the chosen folder. A file of the same name
// there is kept (the copy is skipped) unless the form asks to replace it.
async function main({ action, task }) {
  const { methods } = task;
  const parameters = action.parameters;
  const input_paths = input_paths_of(task, parameters);
  const output_dir = output_dir_of(parameters);
  if (!output_dir) return fail_task(task, tr(methods, "Choose the folder to copy into"));
  const overwrite = parameters.overwrite === true;
  // A folder copied into itself would take in its own copies while it is walked.
  const inside = input_paths.filter((p) => is_within(output_dir, p));
  const walked = input_paths.filter((p) => !inside.includes(p));
  const report = make_report(task, true);
  for (const p of inside) report.error(p, tr(methods, "The destination folder lies inside this folder"));
  if (walked.length === 0) return;

  await methods.progress(0, tr(methods, "Copying"));
  await for_each_file(task, walked, async (path, report) => {
    const root = walked.find((p) => is_within(path, p));
    const rel = split_path(root).name + path.slice(root.replace(/\/+$/, "").length);
    const target = join_path(output_dir, rel);
    if (target === path) return report.ignored(path, tr(methods, "Source and destination are the same"));
    if (!overwrite && (await path_exists(methods, target))) {
      return report.ignored(path, tr(methods, "Skipped: a file of that name is already there"));
    }
    const answer = await methods.invoke("file.copy", { input_file: path, output_file: target });
    report.ok(path, answer.output_paths, tr(methods, "Copied"));
  });
  await methods.progress(100, tr(methods, "Done"));
}
