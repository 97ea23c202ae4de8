// Removes the background of each image with the background removal model and
// saves "<name>-nobg.png" beside it (a free name, never an existing file).
// Without the model nothing is tried: the task fails at once and says where to
// install it.
const MODEL_TOOL = "tool.model.briaai_rmbg";
const READABLE = ["png", "jpg", "jpeg", "webp", "bmp", "gif", "tif", "tiff", "tga", "qoi"];

async function main({ action, task }) {
  const { methods } = task;
  const input_paths = input_paths_of(task, action.parameters);
  if (!(await tool_runs(methods, MODEL_TOOL, ["--version"]))) {
    return fail_task(task, tr(methods, "The background removal model is not installed. Install it on the Tools page."));
  }
  await methods.progress(0, tr(methods, "Removing backgrounds"));
  await for_each_file(task, input_paths, async (path, report) => {
    if (!has_extension(path, READABLE)) return report.ignored(path, tr(methods, "Not an image this function can read"));
    const output_file = await output_beside(methods, path, { suffix: "-nobg", ext: "png" });
    const answer = await methods.invoke("file.image.remove_background", { input_file: path, output_file });
    report.ok(path, answer.output_paths, tr(methods, "Background removed"));
  });
  await methods.progress(100, tr(methods, "Done"));
}
