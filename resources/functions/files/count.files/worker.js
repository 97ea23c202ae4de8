// Counts the folders, files, bytes and file types under the selected paths.
// The task's output is the answer of file.count_files, which the Tasks screen
// shows as its counting tables; each selected path gets its own row.
async function main({ action, task }) {
  const { methods, result } = task;
  const input_paths = input_paths_of(task, action.parameters);
  await methods.progress(0, tr(methods, "Counting files"));
  const report = make_report(task, false);
  const present = [];
  for (const path of input_paths) {
    if (await path_exists(methods, path)) present.push(path);
    else {
      result.counter.path_not_exist += 1;
      report.ignored(path, tr(methods, "Path does not exist"));
    }
  }
  if (present.length === 0) return;

  // One count over every path is the usual case. When it fails (an unreadable
  // folder somewhere), each path is counted alone to tell which ones failed,
  // and the others are counted together.
  let counted = present;
  const failed = new Map();
  let answer = null;
  try {
    answer = await methods.invoke("file.count_files", { input_paths: present });
  } catch (_) {
    counted = [];
    for (const path of present) {
      try {
        await methods.invoke("file.count_files", { input_paths: [path] });
        counted.push(path);
      } catch (e) {
        failed.set(path, e);
      }
    }
    if (counted.length > 0) answer = await methods.invoke("file.count_files", { input_paths: counted });
  }

  const counts = answer ? answer.content : null;
  const homes = counted.length ? (await methods.invoke("path.relative.with_home_dir", { input_paths: counted })).content : [];
  for (const path of present) {
    if (failed.has(path)) {
      report.error(path, failed.get(path));
      continue;
    }
    const own = counts[homes[counted.indexOf(path)]] || {};
    const files = own.file_quantity || 0;
    const dirs = own.dir_quantity || 0;
    const files_text = one_or_many(files, tr(methods, "1 file"), tr(methods, "{0} files", [number_text(methods, files)]));
    const dirs_text = one_or_many(dirs, tr(methods, "1 folder"), tr(methods, "{0} folders", [number_text(methods, dirs)]));
    report.ok(path, [], tr(methods, "{0}, {1}", [files_text, dirs_text]), own);
  }
  result.output = counts;
  await methods.progress(100, tr(methods, "Done"));
}
