// Copies the selected files, and the selected folders with everything in them
// (their empty folders too), into the chosen folder. A file of the same name
// there is kept (the copy is skipped) unless the form asks to replace it.

/**
 * The folders under `dir` (itself included) that hold nothing at all, and
 * whether any file lies under it. Links count as files here: the copy follows
 * them like files.
 */
async function empty_folders_under(methods, dir) {
  const entries = (await methods.invoke("dir.list", { dir, is_full_path: true })).content;
  if (entries.length === 0) return { empty: [dir], has_files: false };
  const not_folders = (await methods.invoke("dir.list", { dir, is_full_path: true, ignore_dir: true })).content;
  const found = { empty: [], has_files: not_folders.length > 0 };
  for (const sub of entries.filter((p) => !not_folders.includes(p))) {
    const inner = await empty_folders_under(methods, sub);
    found.empty.push(...inner.empty);
    found.has_files = found.has_files || inner.has_files;
  }
  return found;
}

async function main({ action, task }) {
  const { methods } = task;
  const parameters = action.parameters;
  const input_paths = input_paths_of(task, parameters);
  const output_dir = output_dir_of(parameters);
  if (!output_dir) return fail_task(task, tr(methods, "Choose the folder to copy into"));
  const replace = parameters.copy_replace_existing === true;
  // A folder copied into itself would take in its own copies while it is walked.
  const inside = input_paths.filter((p) => is_within(output_dir, p));
  const walked = input_paths.filter((p) => !inside.includes(p));
  const folders = make_report(task, true);
  for (const p of inside) folders.error(p, tr(methods, "The destination folder lies inside this folder"));
  if (walked.length === 0) return;
  /** Where a path under one of the selected paths goes in the destination. */
  const target_of = (path) => {
    const root = walked.find((p) => is_within(path, p));
    return join_path(output_dir, split_path(root).name + path.slice(root.replace(/\/+$/, "").length));
  };

  await methods.progress(0, tr(methods, "Copying"));
  // Empty folders first: the walk below meets files only. A selected folder
  // that holds no file at all is copied here and not walked.
  const without_files = new Set();
  for (const root of walked) {
    const info = (await methods.invoke("path.read", { path: root })).content;
    if (!info.is_dir) continue;
    let found;
    try {
      found = await empty_folders_under(methods, root);
    } catch (e) {
      folders.error(root, e);
      without_files.add(root);
      continue;
    }
    if (!found.has_files) without_files.add(root);
    for (const dir of found.empty) {
      const target = target_of(dir);
      try {
        if (target === dir.replace(/\/+$/, "")) {
          folders.ignored(dir, tr(methods, "Source and destination are the same"));
        } else if (await path_exists(methods, target)) {
          folders.ignored(dir, tr(methods, "Skipped: a folder of that name is already there"));
        } else {
          await make_folder(methods, target);
          folders.ok(dir, [target], tr(methods, "Copied (empty folder)"));
        }
      } catch (e) {
        folders.error(dir, e);
      }
    }
  }

  const with_files = walked.filter((p) => !without_files.has(p));
  if (with_files.length > 0) {
    await for_each_file(task, with_files, async (path, report) => {
      const target = target_of(path);
      if (target === path) return report.ignored(path, tr(methods, "Source and destination are the same"));
      if (!replace && (await path_exists(methods, target))) {
        return report.ignored(path, tr(methods, "Skipped: a file of that name is already there"));
      }
      const answer = await methods.invoke("file.copy", { input_file: path, output_file: target });
      report.ok(path, answer.output_paths, tr(methods, "Copied"));
    });
  }
  await methods.progress(100, tr(methods, "Done"));
}
