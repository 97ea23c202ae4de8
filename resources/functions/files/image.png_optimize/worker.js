// Optimises each PNG file losslessly: into a new file "<name>-optimized.png"
// beside it, or, when the form asks for it, in place. The result is kept only
// when it is smaller than the original; otherwise nothing is written and the
// file is reported as already as small as it gets. In place, the back end
// writes the file through a temporary file beside it, and only when it got
// smaller; a copy is made under a hidden temporary name beside the original
// and then renamed. Both temporary names hold the program's process id, so
// the next run removes what an interrupted one left. The saving reported is
// measured on the files themselves, so it is never negative.
async function main({ action, task }) {
  const { methods } = task;
  const parameters = action.parameters;
  const input_paths = input_paths_of(task, parameters);
  const in_place = parameters.png_replace_originals === true;
  const size_of = async (path) => Number((await methods.invoke("file.info.basic", { input_file: path })).content.FileSize || 0);
  const smaller = (before, after) => {
    const saved = before - after;
    const rounded = Math.round((saved / before) * 100);
    const percent = rounded > 0 ? String(rounded) : "<1";
    return one_or_many(saved, tr(methods, "1 byte smaller ({0}%)", [percent]), tr(methods, "{0} bytes smaller ({1}%)", [number_text(methods, saved), percent]));
  };

  await methods.progress(0, tr(methods, "Optimising images"));
  await for_each_file(task, input_paths, async (path, report) => {
    if (!has_extension(path, ["png"])) return report.ignored(path, tr(methods, "Not a PNG file"));
    const before = await size_of(path);
    if (in_place) {
      await methods.invoke("file.image.png_optimize", { input_file: path, output_file: path });
      const after = await size_of(path);
      if (after >= before) return report.ignored(path, tr(methods, "Already as small as it gets"));
      return report.ok(path, [path], smaller(before, after));
    }
    const temp = (await methods.invoke("path.new_temp_file_path", { beside: path })).content;
    try {
      await methods.invoke("file.image.png_optimize", { input_file: path, output_file: temp });
      const after = await size_of(temp);
      if (after >= before) return report.ignored(path, tr(methods, "Already as small as it gets"));
      const output_file = await output_beside(methods, path, { suffix: "-optimized" });
      await methods.invoke("file.rename", { input_file: temp, output_file });
      report.ok(path, [output_file], smaller(before, after));
    } finally {
      if (await path_exists(methods, temp)) await remove_own_file(methods, temp);
    }
  });
  await methods.progress(100, tr(methods, "Done"));
}
