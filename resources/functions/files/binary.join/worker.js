// Joins the parts that start at each selected ".001" file into one file beside
// them, named like the parts without their number. When that name is taken, a
// free name (with "-1", "-2", ...) is used, so no existing file is replaced.
async function main({ action, task }) {
  const { methods } = task;
  const input_paths = input_paths_of(task, action.parameters);
  await methods.progress(0, tr(methods, "Joining files"));
  await for_each_file(task, input_paths, async (path, report) => {
    if (!path.endsWith(".001")) return report.ignored(path, tr(methods, "Not the first part of a split file (.001)"));
    let base = path;
    while (base.endsWith(".001")) base = base.slice(0, -4);
    const output_file = await unused_path(methods, base);
    const answer = await methods.invoke("file.binary.join", { input_file: path, output_file });
    report.ok(path, answer.output_paths, tr(methods, "Joined"));
  });
  await methods.progress(100, tr(methods, "Done"));
}
