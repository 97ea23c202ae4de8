// Traces each image into an SVG file beside it (a free name, never an existing
// file). Files the tracer does not read are reported as ignored.
const TRACEABLE = ["png", "jpg", "jpeg", "gif", "webp", "bmp", "tif", "tiff", "ico", "tga", "qoi"];

async function main({ action, task }) {
  const { methods } = task;
  const parameters = action.parameters;
  const input_paths = input_paths_of(task, parameters);
  const color_colorful = parameters.color_colorful !== false;
  await methods.progress(0, tr(methods, "Converting images"));
  await for_each_file(task, input_paths, async (path, report) => {
    if (!has_extension(path, TRACEABLE)) return report.ignored(path, tr(methods, "Not an image this function can read"));
    const output_file = await output_beside(methods, path, { ext: "svg" });
    const answer = await methods.invoke("file.image_to_svg", { input_file: path, output_file, color_colorful });
    if (answer.status === "ignored") return report.ignored(path, answer.message);
    report.ok(path, answer.output_paths, tr(methods, "Converted"));
  });
  await methods.progress(100, tr(methods, "Done"));
}
