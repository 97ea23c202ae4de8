// Renames files by a regular-expression replacement in their names. As a dry
// run it only lists the new names. A name that is already taken is never
// overwritten: that file is reported as failed and left as it is.
function rename_plan(parameters) {
  const flags = (parameters.all_matches === false ? "" : "g") + (parameters.ignore_case === true ? "i" : "");
  return {
    regex: new RegExp(String(parameters.pattern || ""), flags),
    replacement: typeof parameters.replacement === "string" ? parameters.replacement : "",
    whole_name: parameters.part === "name",
  };
}

/**
 * The halves of characters standing alone in a text. A name that is not UTF-8
 * carries each of its stray bytes as one (U+DC80 to U+DCFF); a pattern that
 * cuts a character of two halves in two leaves one that the name never had.
 */
function lone_halves(text) {
  return text.match(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g) || [];
}

/** Whether a new name keeps whole every character it took from the old one. */
function keeps_characters_whole(name, old_name) {
  const carried = new Set(lone_halves(old_name));
  return lone_halves(name).every((half) => carried.has(half));
}

function new_name_of(plan, parts) {
  if (plan.whole_name) return parts.name.replace(plan.regex, plan.replacement);
  const stem = parts.stem.replace(plan.regex, plan.replacement);
  return parts.ext ? stem + "." + parts.ext : stem;
}

async function main({ action, task }) {
  const { methods, result } = task;
  const parameters = action.parameters;
  const input_paths = input_paths_of(task, parameters);
  if (!parameters.pattern) return fail_task(task, tr(methods, "Required field is not filled in"));
  let plan;
  try {
    plan = rename_plan(parameters);
  } catch (e) {
    // The engine's own text may begin with the same words already.
    const detail = error_text(e).replace(/^Invalid regular expression:\s*/i, "");
    return fail_task(task, tr(methods, "Invalid regular expression: {0}", [detail]));
  }
  const dry_run = parameters.rename_pattern_preview !== false;
  if (dry_run) result.dry_run = true;
  const taken = new Set();

  await methods.progress(0, tr(methods, "Renaming files"));
  // A preview changes nothing on disk, so several files are looked at at once;
  // a real run renames one file after another.
  const options = dry_run ? { at_once: 8 } : undefined;
  await for_each_file(
    task,
    input_paths,
    async (path, report) => {
      const parts = split_path(path);
      const name = new_name_of(plan, parts);
      if (name === parts.name) return report.ignored(path, tr(methods, "The pattern does not change this name"));
      // A name that comes to begin with a dot ("IMG_0001.jpg" to ".jpg") would
      // hide the file.
      const hides = name.startsWith(".") && !parts.name.startsWith(".");
      if (!name || name === "." || name === ".." || name.includes("/") || hides || !keeps_characters_whole(name, parts.name)) {
        return report.error(path, tr(methods, "The new name is not a valid file name: {0}", [name]));
      }
      const target = join_path(parts.dir, name);
      // Claimed before the look on disk, so that of two files given the same
      // new name only the first in the walk's order takes it.
      const claimed_before = taken.has(target);
      taken.add(target);
      if (claimed_before || (await path_exists(methods, target))) {
        return report.error(path, tr(methods, "A file named {0} already exists", [name]));
      }
      if (dry_run) return report.ok(path, [target], tr(methods, "Would be renamed to {0}", [name]));
      await methods.invoke("file.rename", { input_file: path, output_file: target });
      report.ok(path, [target], tr(methods, "Renamed to {0}", [name]));
    },
    undefined,
    options,
  );
  await methods.progress(100, tr(methods, "Done"));
}
