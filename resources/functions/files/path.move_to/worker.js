// Moves each selected file or folder, as a whole, into the chosen folder. A
// path of the same name there is kept (the move is skipped) unless the form
// asks to replace it; a folder is never replaced.

/**
 * The back end's text for a move to another disk that could not remove the
 * original, in the user's language: refused before anything was copied, or
 * copied whole but the original left where it was; any other text unchanged.
 */
function removal_failure(methods, text, target) {
  const refused = /^Not moved: the original cannot be removed \((.*)\)$/s.exec(text);
  if (refused) return tr(methods, "Not moved: the original cannot be removed ({0})", [refused[1]]);
  const copied = `Copied to ${target}, but the original could not be removed: `;
  if (text.startsWith(copied)) {
    return tr(methods, "Copied to {0}, but the original could not be removed: {1}", [target, text.slice(copied.length)]);
  }
  return text;
}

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
    let answer;
    try {
      answer = await methods.invoke("path.rename", { input_file: path, output_file: target });
    } catch (e) {
      return report.error(path, removal_failure(methods, error_text(e), target));
    }
    report.ok(path, answer.output_paths, tr(methods, "Moved"));
  });
  await methods.progress(100, tr(methods, "Done"));
}
