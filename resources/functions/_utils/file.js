// Shared helpers of the file-function workers. This script runs first in the
// worker's frame; its functions are plain globals that the worker script after
// it calls. Everything the workers report to the user goes through `tr`, so
// that the texts come from the translation pack in the user's language.

/**
 * The translated text of a sentence key, with "{0}", "{1}"... filled from args;
 * the key itself, filled, while no translation is loaded.
 */
function tr(methods, key, args) {
  const list = args || [];
  const text = methods.translate(key, list);
  if (text) return text;
  return list.reduce((filled, arg, i) => filled.split(`{${i}}`).join(String(arg)), key);
}

/**
 * A number as the user's language writes it, with at most `fraction_digits`
 * decimals (none when not given): plain digits in English ("215716"), grouped
 * in Chinese ("215,716"), as Intl writes it for any other language.
 */
function number_text(methods, value, fraction_digits) {
  const lang = String(methods.get_language() || "");
  const forms = { en: ["en-US", false], zh: ["zh-CN", true] };
  const [tag, grouping] = Object.prototype.hasOwnProperty.call(forms, lang) ? forms[lang] : [lang, true];
  try {
    return new Intl.NumberFormat(tag, { useGrouping: grouping, maximumFractionDigits: fraction_digits || 0 }).format(value);
  } catch (_) {
    // A language code Intl does not take.
    return new Intl.NumberFormat("en-US", { useGrouping: false, maximumFractionDigits: fraction_digits || 0 }).format(value);
  }
}

/** The text of a failure: an error's message, or the rejection's own text. */
function error_text(e) {
  if (e && typeof e === "object" && typeof e.message === "string") return e.message;
  return String(e);
}

/**
 * A path taken apart the way the back end does it: the folder, the name, the
 * stem and the extension (the text after the last dot of the name, none when
 * the only dot is the first character).
 */
function split_path(path) {
  const text = String(path).replace(/\/+$/, "") || String(path);
  const cut = text.lastIndexOf("/");
  const dir = cut < 0 ? "" : cut === 0 ? "/" : text.slice(0, cut);
  const name = cut < 0 ? text : text.slice(cut + 1);
  const dot = name.lastIndexOf(".");
  if (dot <= 0) return { dir, name, stem: name, ext: "" };
  return { dir, name, stem: name.slice(0, dot), ext: name.slice(dot + 1) };
}

/** `dir` and `name` joined with one "/". */
function join_path(dir, name) {
  if (!dir) return name;
  return dir.endsWith("/") ? dir + name : dir + "/" + name;
}

/** True when `path` is `parent` itself or lies inside it. */
function is_within(path, parent) {
  const base = parent.endsWith("/") ? parent.slice(0, -1) : parent;
  return path === base || path.startsWith(base + "/");
}

/**
 * The progress of the walk in whole percent. The walk knows its total before
 * it hands out the first path, so this only grows; it is rounded down, so 100
 * means every path has been visited, not that the last few are still to come.
 */
function percent_of(counter) {
  const walk = counter && counter.walk;
  if (!walk || !walk.path_total) return 0;
  return Math.max(0, Math.min(100, Math.floor((walk.path_index / walk.path_total) * 100)));
}

/** Whether something exists at `path` (links followed). */
async function path_exists(methods, path) {
  const answer = await methods.invoke("path.exists", { path });
  return answer.content === true;
}

/**
 * The first free path among <dir>/<stem>.<ext>, <dir>/<stem>-1.<ext>, ... for
 * `path`; `ext` (without dot) replaces the path's own extension when given.
 */
async function unused_path(methods, path, ext) {
  const params = { input_file: path };
  if (ext) params.ext = ext;
  const answer = await methods.invoke("path.make_unused_path", params);
  return answer.content;
}

/**
 * The first free name among <path>, <path>-1, <path>-2, ... for a new folder:
 * a folder's name keeps its dots whole ("my.photos-1", never "my-1.photos"),
 * whatever holds the name now.
 */
async function unused_folder_path(methods, path) {
  const base = String(path).replace(/(.)\/+$/, "$1");
  let candidate = base;
  for (let n = 1; await path_exists(methods, candidate); n++) candidate = `${base}-${n}`;
  return candidate;
}

/**
 * The output path for `src` inside `dir` (the source's own folder when empty):
 * its stem followed by `suffix`, with the extension `ext` (the source's own when
 * empty). An existing file is never chosen: a "-1", "-2"... is added instead.
 * The back end shortens a long stem so that the name stays within the limit of
 * the file system, the suffix and the number kept whole.
 */
async function output_beside(methods, src, { dir, suffix, ext } = {}) {
  const parts = split_path(src);
  const params = { input_file: join_path(dir || parts.dir, parts.name) };
  const new_ext = ext || parts.ext;
  if (new_ext) params.ext = new_ext;
  if (suffix) params.suffix = suffix;
  return (await methods.invoke("path.make_unused_path", params)).content;
}

/**
 * Records the outcome of handled paths in the task's result: one path result
 * each, and the counters of files (or of folders, with `is_dir`). The messages
 * are shown on the Tasks screen.
 */
function make_report(task, is_dir) {
  const result = task.result;
  result.path_results = result.path_results || [];
  const counter = result.counter;
  const kind = is_dir ? "dir" : "file";
  const add = (status, src_path, dest_paths, output, message) => {
    result.path_results.push({
      status,
      src_path,
      dest_paths: dest_paths || [],
      output: output === undefined ? null : output,
      message: message || "",
    });
  };
  return {
    ok(src_path, dest_paths, message, output) {
      counter[kind + "_ok"] += 1;
      add("ok", src_path, dest_paths, output, message);
    },
    error(src_path, e) {
      counter[kind + "_error"] += 1;
      add("error", src_path, [], null, error_text(e));
    },
    ignored(src_path, message) {
      if (!is_dir) counter.file_ignored += 1;
      add("ignored", src_path, [], null, message);
    },
  };
}

/**
 * Hands every file under the input paths (at any depth, or `depth` levels) to
 * `fn` (path, report). A failure of `fn` becomes that path's error and the walk
 * goes on; missing input paths are reported as ignored by the walk itself.
 * Progress goes up as files are done.
 *
 * Files go one after another unless `options.at_once` allows more: a function
 * whose files do not depend on each other (nothing written whose name another
 * file's work could choose too) may keep several in hand, so that their round
 * trips to the back end overlap. Their outcomes are still recorded in the order
 * the walk handed the files out.
 */
async function for_each_file(task, input_paths, fn, depth, options) {
  const { methods, counter } = task;
  const report = make_report(task, false);
  const found = new Set();
  const at_once = Math.max(1, Math.floor((options && options.at_once) || 1));
  const handle = async (path, into) => {
    task.result.counter.file += 1;
    try {
      await fn(path, into);
    } catch (e) {
      into.error(path, e);
    }
  };
  const walk_depth = depth === undefined ? -1 : depth;
  const note_found = (path) => {
    for (const p of input_paths) if (is_within(path, p)) found.add(p);
  };

  if (at_once === 1) {
    await methods.walk_path(task.task_id, input_paths, walk_depth, async (path) => {
      note_found(path);
      await handle(path, report);
      await methods.progress(percent_of(counter), split_path(path).name);
    });
  } else {
    // Files in hand, oldest first; each keeps what its work reported until
    // every file handed out before it is done.
    const waiting = [];
    const in_hand = new Set();
    const record_done = () => {
      let last = null;
      while (waiting.length > 0 && waiting[0].done) {
        last = waiting.shift();
        for (const [kind, args] of last.calls) report[kind](...args);
      }
      if (!last) return null;
      const walk = counter.walk;
      const share = walk.path_total ? Math.floor((last.index / walk.path_total) * 100) : 0;
      return methods.progress(Math.max(0, Math.min(100, share)), split_path(last.path).name);
    };
    await methods.walk_path(task.task_id, input_paths, walk_depth, async (path) => {
      note_found(path);
      while (in_hand.size >= at_once) await Promise.race(in_hand);
      const entry = { path, index: counter.walk.path_index, done: false, calls: [] };
      waiting.push(entry);
      const kept = {
        ok: (...args) => void entry.calls.push(["ok", args]),
        error: (...args) => void entry.calls.push(["error", args]),
        ignored: (...args) => void entry.calls.push(["ignored", args]),
      };
      const job = handle(path, kept).then(() => {
        entry.done = true;
        return record_done();
      });
      const settled = job.then(
        () => in_hand.delete(settled),
        () => in_hand.delete(settled),
      );
      in_hand.add(settled);
    });
    while (in_hand.size > 0) await Promise.race(in_hand);
  }
  await report_folders_without_files(task, input_paths.filter((p) => !found.has(p)));
}

/**
 * Says of each selected folder in which a walk found no file that there was
 * nothing to do in it, so that the task does not end with a bare tick. Paths
 * that the walk reported itself (missing, unreadable) are left to its report.
 */
async function report_folders_without_files(task, paths) {
  const report = make_report(task, true);
  const reported = new Set(task.result.path_results.map((r) => r.src_path));
  for (const path of paths) {
    if (reported.has(path)) continue;
    const info = (await task.methods.invoke("path.read", { path })).content;
    if (info.is_dir) report.ignored(path, tr(task.methods, "No file was found in this folder"));
  }
}

/**
 * Hands each input path itself (file or folder, not walked into) to `fn`
 * (path, report, info), where info is the `path.read` answer of the path; a
 * path that does not exist is reported as ignored.
 */
async function for_each_input(task, input_paths, fn) {
  const { methods, counter } = task;
  await methods.walk_path(task.task_id, input_paths, 1, async (path) => {
    let report = make_report(task, false);
    try {
      const info = (await methods.invoke("path.read", { path })).content;
      if (!info.is_exists) {
        task.result.counter.path_not_exist += 1;
        report.ignored(path, tr(methods, "Path does not exist"));
      } else {
        task.result.counter[info.is_dir ? "dir" : "file"] += 1;
        report = make_report(task, info.is_dir);
        await fn(path, report, info);
      }
    } catch (e) {
      report.error(path, e);
    }
    await methods.progress(percent_of(counter), split_path(path).name);
  });
}

/** Ends the task as failed with `message`, which the Tasks screen shows. */
function fail_task(task, message) {
  task.result.status = "error";
  task.result.message = message;
}

/**
 * Whether an outside tool runs its version command; the back end refuses a
 * tool that is not installed.
 */
async function tool_runs(methods, tool, version_arguments) {
  try {
    await methods.invoke(tool, { arguments: version_arguments });
    return true;
  } catch (_) {
    return false;
  }
}

/** The folder chosen in the form's save-to field, without a trailing "/"; "" when none was chosen. */
function output_dir_of(parameters) {
  return typeof parameters.output_dir === "string" ? parameters.output_dir.replace(/(.)\/+$/, "$1") : "";
}

/**
 * Whether the outputs go beside their inputs: the form's switch "beside each
 * file", on unless the user turned it off to choose a folder (or a file).
 */
function beside_each_file(parameters) {
  return parameters.beside_each_file !== false;
}

/** The folder the form chose for every output; "" when each output goes beside its input. */
function chosen_output_dir(parameters) {
  return beside_each_file(parameters) ? "" : output_dir_of(parameters);
}

/** The text for a count: `one` when it is 1, else `many` (both already translated). */
function one_or_many(count, one, many) {
  return count === 1 ? one : many;
}

/**
 * Creates a folder with its missing ancestors. A fresh temporary name asked
 * for inside a folder brings the folder into being, and nothing else is made.
 */
async function make_folder(methods, dir) {
  await methods.invoke("path.new_temp_file_path", { parent_dir: dir });
}

/** The input paths of a task's parameters; fails when there are none. */
function input_paths_of(task, parameters) {
  const paths = Array.isArray(parameters.input_paths) ? parameters.input_paths.filter((p) => typeof p === "string" && p) : [];
  if (paths.length === 0) throw new Error(tr(task.methods, "No files or folders were given"));
  return paths;
}

/** Whether a file's extension is one of `extensions` (lower-case, without dot). */
function has_extension(path, extensions) {
  return extensions.includes(split_path(path).ext.toLowerCase());
}

/**
 * Deletes, for good, a file that this task wrote itself (a temporary file, an
 * output it no longer wants). Files of the user go to the Trash instead.
 */
async function remove_own_file(methods, path) {
  const name = split_path(path).name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  await methods.invoke("files.clear", { input_paths: [path], includes: { name_patterns: ["^" + name + "$"] } });
}

/** Whether a failure is a full disk (or a used-up quota), as the back end words the system's error. */
function is_disk_full(e) {
  return /\(os error (28|122)\)$/.test(error_text(e));
}
