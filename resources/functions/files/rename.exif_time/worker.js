// Renames each photo after its EXIF capture time, filling the placeholders of
// the name pattern from file.exif.get and text.datetime.split. Photos taken in
// the same second get "-1", "-2", ... rather than replacing each other; photos
// without a capture time are left alone.
async function main({ action, task }) {
  const { methods, result } = task;
  const parameters = action.parameters;
  const input_paths = input_paths_of(task, parameters);
  const pattern = typeof parameters.name_pattern === "string" ? parameters.name_pattern : "";
  if (!pattern || pattern.includes("/")) return fail_task(task, tr(methods, "The new name must not be empty or hold a /"));
  const dry_run = parameters.rename_time_preview !== false;
  if (dry_run) result.dry_run = true;
  const taken = new Set();

  await methods.progress(0, tr(methods, "Renaming files"));
  await for_each_file(task, input_paths, async (path, report) => {
    let taken_at;
    try {
      taken_at = (await methods.invoke("file.exif.get", { input_file: path, tags: ["DateTimeOriginal"] })).content.DateTimeOriginal;
    } catch (e) {
      return report.ignored(path, tr(methods, "No capture time in the file: {0}", [error_text(e)]));
    }
    let fields;
    try {
      fields = (await methods.invoke("text.datetime.split", { datetime: taken_at })).content;
    } catch (_) {
      return report.ignored(path, tr(methods, "The capture time cannot be read: {0}", [taken_at]));
    }
    // Only the braced placeholders; the time zone has no placeholder of its own.
    const map = Object.fromEntries(Object.entries(fields).filter(([key]) => key.startsWith("{")));
    const stem = (await methods.invoke("text.replace", { text: pattern, map })).content;
    const parts = split_path(path);
    const name = parts.ext ? stem + "." + parts.ext : stem;
    if (name === parts.name) return report.ignored(path, tr(methods, "The name is already right"));
    // A capture time with empty fields, or a pattern that begins with a dot,
    // would give a name without a stem that hides the file.
    if (!stem || (name.startsWith(".") && !parts.name.startsWith("."))) {
      return report.error(path, tr(methods, "The new name is not a valid file name: {0}", [name]));
    }
    let target = join_path(parts.dir, name);
    if (taken.has(target) || (await path_exists(methods, target))) {
      let n = 1;
      do {
        target = join_path(parts.dir, `${stem}-${n}${parts.ext ? "." + parts.ext : ""}`);
        n += 1;
      } while (taken.has(target) || (target !== path && (await path_exists(methods, target))));
      if (target === path) return report.ignored(path, tr(methods, "The name is already right"));
    }
    taken.add(target);
    const new_name = split_path(target).name;
    if (dry_run) return report.ok(path, [target], tr(methods, "Would be renamed to {0}", [new_name]));
    await methods.invoke("file.rename", { input_file: path, output_file: target });
    report.ok(path, [target], tr(methods, "Renamed to {0}", [new_name]));
  });
  await methods.progress(100, tr(methods, "Done"));
}
