// Extracts each selected zip archive into a new folder named after its stem,
// beside the archive or, when the form says so, in the folder it chose. The
// folder is always a new one (with "-1", "-2", ... when the name is taken), so
// no file is overwritten.
async function main({ action, task }) {
  const { methods } = task;
  const parameters = action.parameters;
  const input_paths = input_paths_of(task, parameters);
  const output_dir = chosen_output_dir(parameters);
  if (!beside_each_file(parameters) && !output_dir) return fail_task(task, tr(methods, "Choose the folder to save into"));
  await methods.progress(0, tr(methods, "Unzipping"));
  await for_each_file(task, input_paths, async (path, report) => {
    if (!has_extension(path, ["zip"])) return report.ignored(path, tr(methods, "Not a zip archive"));
    const parts = split_path(path);
    const target = await unused_folder_path(methods, join_path(output_dir || parts.dir, parts.stem));
    const answer = await methods.invoke("zip.unzip_file", { input_file: path, output_dir: target });
    report.ok(path, answer.output_paths, tr(methods, "Unzipped"));
  });
  await methods.progress(100, tr(methods, "Done"));
}
