// Renames each photo after its EXIF capture time, filling the placeholders of
// the name pattern from file.exif.get and text.datetime.split. Photos taken in
// the same second get "-1", "-2", ... rather than replacing each other; photos
// without a capture time are left alone.

// Where the capture time is looked for, in this order: when the photo was
// taken, else when it was stored (ExifTool's CreateDate), as renamers built on
// ExifTool do.
const TIME_TAGS = ["DateTimeOriginal", "DateTimeDigitized"];

// Days of each month, February in a common year.
const MONTH_DAYS = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];

// Whether file.exif.get's display of a date ("2024-05-04 13:02:01") is a time
// that was: a camera whose clock was never set writes zeros or blanks.
function is_date(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})$/.exec(text);
  if (!m) return false;
  const [year, month, day, hour, minute, second] = m.slice(1).map(Number);
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
  const days = month === 2 && leap ? 29 : MONTH_DAYS[month - 1];
  return day <= days && hour <= 23 && minute <= 59 && second <= 59;
}

// The photo's capture time as {time}, or as {why} the message why it has none:
// a tag that holds no date says more than one that is missing.
async function capture_time(methods, path) {
  let missing = null;
  let not_a_date = null;
  for (const tag of TIME_TAGS) {
    try {
      const shown = (await methods.invoke("file.exif.get", { input_file: path, tags: [tag] })).content[tag];
      if (is_date(shown)) return { time: shown };
      not_a_date = not_a_date ?? shown;
    } catch (e) {
      missing = missing ?? error_text(e);
    }
  }
  if (not_a_date === null) return { why: tr(methods, "No capture time in the file: {0}", [missing]) };
  if (not_a_date === "unknown") return { why: tr(methods, "No capture time in the file: it was left blank") };
  return { why: tr(methods, "No capture time in the file: {0} is not a date", [not_a_date]) };
}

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
    const { time: taken_at, why } = await capture_time(methods, path);
    if (!taken_at) return report.ignored(path, why);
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
