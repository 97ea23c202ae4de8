// Copies the selected files, and the selected folders with everything in them
// (their empty folders too), into the chosen folder, as `cp -r` copies: inside a
// folder, a symbolic link is copied as a link with the same target (never
// followed, so a link to / or to /etc/passwd stays a link), a folder keeps its
// permission bits, and what cannot be copied (a FIFO, a socket, a device) is
// left out with a row that says so. A link the user selected is their own
// choice and is copied as what it leads to. A file of the same name there is
// kept (the copy is skipped) unless the form asks to replace it. When the disk
// fills up, the copy of that selected path stops and whatever it had made is
// removed again.

/** The rows of the left-out kinds that `file.copy` answers. */
const LEFT_OUT = {
  fifo: "Left out: a named pipe (FIFO) is not copied",
  socket: "Left out: a socket is not copied",
  device: "Left out: a device file is not copied",
};

/** The entries of a folder by their own kind (links not followed), in the order listed. */
async function entries_of(methods, dir) {
  const list = async (extra) => (await methods.invoke("dir.list", { dir, is_full_path: true, ...extra })).content;
  const [all, not_files, not_dirs] = await Promise.all([list({}), list({ ignore_file: true }), list({ ignore_dir: true })]);
  const no_file = new Set(not_files);
  const no_dir = new Set(not_dirs);
  return {
    dirs: all.filter((p) => no_file.has(p) && !no_dir.has(p)),
    files: all.filter((p) => !no_file.has(p)),
    // Links, FIFOs, sockets and devices.
    others: all.filter((p) => no_file.has(p) && no_dir.has(p)),
  };
}

/** The folders (first the root, each before what it holds), files and other entries under a selected folder. */
async function tree_of(methods, root) {
  const tree = { dirs: [], items: [], empty: new Set() };
  const visit = async (dir) => {
    tree.dirs.push(dir);
    const { dirs, files, others } = await entries_of(methods, dir);
    if (dirs.length + files.length + others.length === 0) tree.empty.add(dir);
    for (const file of files) tree.items.push({ path: file, kind: "file" });
    for (const other of others) tree.items.push({ path: other, kind: "other" });
    for (const sub of dirs) await visit(sub);
  };
  await visit(root);
  return tree;
}

async function main({ action, task }) {
  const { methods } = task;
  const parameters = action.parameters;
  const input_paths = input_paths_of(task, parameters);
  const output_dir = output_dir_of(parameters);
  if (!output_dir) return fail_task(task, tr(methods, "Choose the folder to copy into"));
  const replace = parameters.copy_replace_existing === true;
  const result = task.result;
  result.path_results = result.path_results || [];
  const counter = result.counter;
  // A folder copied into itself would take in its own copies while it is walked.
  const inside = input_paths.filter((p) => is_within(output_dir, p));
  const walked = input_paths.filter((p) => !inside.includes(p));
  const folders = make_report(task, true);
  for (const p of inside) folders.error(p, tr(methods, "The destination folder lies inside this folder"));
  if (walked.length === 0) return;

  await methods.progress(0, tr(methods, "Copying"));
  // The destination folder and those above it that are not there yet: this
  // run makes them, and takes them back with the rest when the disk is full.
  const missing_above = [];
  for (let dir = output_dir; dir && dir !== "/" && !(await path_exists(methods, dir)); dir = split_path(dir).dir) {
    missing_above.push(dir);
  }
  let disk_full = false;
  // What each selected path is, and the whole tree under each folder, first:
  // the progress then only grows.
  const roots = [];
  for (const root of walked) {
    let info;
    let tree = null;
    try {
      info = (await methods.invoke("path.read", { path: root })).content;
      if (info.is_dir) tree = await tree_of(methods, root);
    } catch (e) {
      folders.error(root, e);
      continue;
    }
    roots.push({ root, info, tree, target: join_path(output_dir, split_path(root).name) });
  }
  const total = roots.reduce((n, r) => n + (r.tree ? r.tree.dirs.length + r.tree.items.length : 1), 0);
  let done = 0;
  const step = async (path) => {
    done += 1;
    await methods.progress(Math.min(100, Math.floor((done / Math.max(total, 1)) * 100)), split_path(path).name);
  };

  // The entries already in each destination folder (links not followed), as
  // full paths; a folder this run made holds only what it put there.
  const listed = new Map();
  const names_there = async (dir) => {
    if (!listed.has(dir)) listed.set(dir, new Set((await methods.invoke("dir.list", { dir, is_full_path: true })).content));
    return listed.get(dir);
  };

  for (const { root, info, tree, target: root_target } of roots) {
    /** Where a path under this selected path goes. */
    const target_of = (path) => root_target + path.slice(root.replace(/\/+$/, "").length);
    // What this selected path's copy made, in order, and its rows that say
    // "Copied": taken back if the disk fills up.
    const made = [];
    const copied_rows = [];

    // Copies one entry (a selected file is followed when it is a link, an
    // entry inside a folder never is); answers false when the disk is full.
    const copy = async (path, kind, follow) => {
      const target = target_of(path);
      const report = make_report(task, kind === "dir");
      const copied = (answer, message) => {
        report.ok(path, answer.output_paths, message);
        copied_rows.push([result.path_results[result.path_results.length - 1], kind === "dir" ? "dir" : "file"]);
      };
      if (kind !== "dir") counter.file += 1;
      try {
        const shown = kind !== "dir" || tree.empty.has(path);
        if (target === path.replace(/\/+$/, "")) {
          if (shown) report.ignored(path, tr(methods, "Source and destination are the same"));
        } else if (kind === "dir") {
          if (await path_exists(methods, target)) {
            if (shown) report.ignored(path, tr(methods, "Skipped: a folder of that name is already there"));
          } else {
            // A selected folder may be a link to one: the slash at its end has
            // the link followed, so that its copy is a folder too.
            const input_file = path === root ? path.replace(/\/*$/, "/") : path;
            const answer = await methods.invoke("file.copy", { input_file, output_file: target, no_follow: true });
            made.push(target);
            listed.set(target, new Set());
            if (shown) copied(answer, tr(methods, "Copied (empty folder)"));
          }
        } else {
          const there = await names_there(split_path(target).dir);
          if (there.has(target) && !replace) {
            report.ignored(path, tr(methods, "Skipped: a file of that name is already there"));
          } else {
            const answer = await methods.invoke("file.copy", { input_file: path, output_file: target, no_follow: !follow });
            if (answer.status === "ignored") {
              report.ignored(path, tr(methods, LEFT_OUT[answer.content] || LEFT_OUT.device));
            } else {
              if (!there.has(target)) made.push(target);
              there.add(target);
              copied(answer, answer.content === "link" ? tr(methods, "Copied as a link") : tr(methods, "Copied"));
            }
          }
        }
        return true;
      } catch (e) {
        report.error(path, e);
        return !is_disk_full(e);
      } finally {
        await step(path);
      }
    };

    if (!info.is_exists) {
      counter.path_not_exist += 1;
      make_report(task, false).ignored(root, tr(methods, "Path does not exist"));
      await step(root);
      continue;
    }
    let whole = true;
    if (!tree) {
      whole = await copy(root, "file", info.is_file);
    } else {
      for (const dir of tree.dirs) if (!(whole = await copy(dir, "dir", false))) break;
      if (whole) for (const { path, kind } of tree.items) if (!(whole = await copy(path, kind, false))) break;
    }
    if (whole) continue;
    disk_full = true;

    // The disk is full: nothing of this selected path's copy is kept. What it
    // made goes, newest first (a folder after what it holds), and the rows
    // that said it was copied say that it was removed.
    for (const path of made.reverse()) {
      try {
        await methods.invoke("path.remove", { path });
      } catch (_) {
        // Something else was put there meanwhile: it stays.
      }
    }
    const taken_back = tr(methods, "Removed again: the disk was full before everything was copied");
    for (const [row, kind] of copied_rows) {
      counter[kind + "_ok"] -= 1;
      counter[kind + "_error"] += 1;
      Object.assign(row, { status: "error", dest_paths: [], message: taken_back });
    }
    if (tree) folders.error(root, tr(methods, "Not copied: the disk is full, and what had been copied of this folder was removed again"));
  }
  // Those folders go too if the disk filled up and nothing is left in them.
  if (disk_full) {
    for (const dir of missing_above) {
      try {
        await methods.invoke("path.remove", { path: dir });
      } catch (_) {
        break;
      }
    }
  }
  await methods.progress(100, tr(methods, "Done"));
}
