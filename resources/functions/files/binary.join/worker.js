// Joins sets of numbered parts (<name>.001, <name>.002, ...) back into one file
// beside them, named like the parts without their number; when that name is
// taken, a free name (with "-1", "-2", ...) is used, so no existing file is
// replaced. The selection may hold the first part, any parts of a set, the
// whole set, or folders holding sets: each set is joined once, and reported on
// the row of its first part. Other files inside selected folders are left
// alone without a word.
const PART = /^(.+)\.(\d{3,})$/;

/** The set a part belongs to: the path without its number; null for a file that is no part. */
function set_of(path) {
  const found = PART.exec(path);
  return found && !found[1].endsWith("/") ? found[1] : null;
}

/** The path of part `number` of a set. */
function part_of(set, number) {
  return set + "." + String(number).padStart(3, "0");
}

/** How many parts of a set lie on disk one after another from .001, as the join takes them. */
async function count_parts(methods, set) {
  let count = 0;
  while (await path_exists(methods, part_of(set, count + 1))) count += 1;
  return count;
}

async function main({ action, task }) {
  const { methods } = task;
  const input_paths = input_paths_of(task, action.parameters);
  const report = make_report(task, false);
  await methods.progress(0, tr(methods, "Joining files"));

  // First every part under the selection, grouped into sets in the order met,
  // with the selected paths they were found under.
  const sets = new Map();
  await methods.walk_path(task.task_id, input_paths, -1, async (path) => {
    const roots = input_paths.filter((p) => is_within(path, p));
    const set = set_of(path);
    if (set === null) {
      // A file chosen by itself is worth a word; one inside a folder is not.
      if (roots.includes(path)) report.ignored(path, tr(methods, "Not a part of a split file (.001, .002, …)"));
      return;
    }
    task.result.counter.file += 1;
    if (!sets.has(set)) sets.set(set, { met: path, roots: new Set(), chosen: false });
    const entry = sets.get(set);
    for (const root of roots) entry.roots.add(root);
    if (roots.includes(path)) entry.chosen = true;
  });

  // A set is joined from its first part. Without one, a part chosen by itself
  // is an error; numbered files inside a folder are simply no set.
  const joinable = [];
  for (const [set, { met, roots, chosen }] of sets) {
    if (await path_exists(methods, part_of(set, 1))) joinable.push([set, roots]);
    else if (chosen) report.error(met, tr(methods, "The first part of this set is missing: {0}", [split_path(part_of(set, 1)).name]));
  }
  const used = new Set(joinable.flatMap(([, roots]) => [...roots]));
  const reported = new Set(task.result.path_results.map((r) => r.src_path));
  const folders = make_report(task, true);
  for (const path of input_paths.filter((p) => !used.has(p) && !reported.has(p))) {
    const info = (await methods.invoke("path.read", { path })).content;
    if (info.is_dir) folders.ignored(path, tr(methods, "No split file parts were found in this folder"));
  }

  for (const [index, [set]] of joinable.entries()) {
    const first = part_of(set, 1);
    try {
      const output_file = await unused_path(methods, set);
      const answer = await methods.invoke("file.binary.join", { input_file: first, output_file });
      // Counted after the join, which first finishes a split that was cut short.
      const parts = await count_parts(methods, set);
      report.ok(first, answer.output_paths, one_or_many(parts, tr(methods, "Joined 1 part"), tr(methods, "Joined {0} parts", [number_text(methods, parts)])));
    } catch (e) {
      report.error(first, e);
    }
    await methods.progress(Math.round(((index + 1) / joinable.length) * 100), split_path(first).name);
  }
  await methods.progress(100, tr(methods, "Done"));
}
