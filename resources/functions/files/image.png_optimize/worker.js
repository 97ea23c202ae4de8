// Optimises each PNG file losslessly: into a new file "<name>-optimized.png"
// beside it, or, when the form asks for it, in place. In place, the smaller
// file is written to a temporary file in the same folder and renamed over the
// original only when it is smaller; otherwise the original stays untouched.
async function main({ action, task }) {
  const { methods } = task;
  const parameters = action.parameters;
  const input_paths = input_paths_of(task, parameters);
  const overwrite = parameters.overwrite === true;
  const size_of = async (path) => Number((await methods.invoke("file.info.basic", { input_file: path })).content.FileSize || 0);
  const smaller = (before, after) =>
    tr(methods, "{0} bytes smaller ({1}%)", [before - after, before > 0 ? Math.round(((before - after) / before) * 100) : 0]);

  await methods.progress(0, tr(methods, "Optimising images"));
  await for_each_file(task, input_paths, async (path, report) => {
    if (!has_extension(path, ["png"])) return report.ignored(path, tr(methods, "Not a PNG file"));
    const before = await size_of(path);
    if (!overwrite) {
      const output_file = await output_beside(methods, path, { suffix: "-optimized" });
      await methods.invoke("file.image.png_optimize", { input_file: path, output_file });
      return report.ok(path, [output_file], smaller(before, await size_of(output_file)));
    }
    const temp = (await methods.invoke("path.new_temp_file_path", { ext: "png", parent_dir: split_path(path).dir })).content;
    try {
      await methods.invoke("file.image.png_optimize", { input_file: path, output_file: temp });
      const after = await size_of(temp);
      if (after >= before) return report.ignored(path, tr(methods, "Already as small as it gets"));
      await methods.invoke("file.rename", { input_file: temp, output_file: path });
      report.ok(path, [path], smaller(before, after));
    } finally {
      if (await path_exists(methods, temp)) await remove_own_file(methods, temp);
    }
  });
  await methods.progress(100, tr(methods, "Done"));
}
