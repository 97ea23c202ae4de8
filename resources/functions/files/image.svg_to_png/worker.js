// Renders each SVG file to a PNG file: the chosen output file for a single SVG,
// else a free name in the chosen folder or beside the drawing.
async function main({ action, task }) {
  const { methods } = task;
  const parameters = action.parameters;
  const input_paths = input_paths_of(task, parameters);
  // Width and height count only when the form asks for a size of the user's choice.
  const custom = parameters.size === "custom";
  const side = (value) => (custom && Number.isInteger(Number(value)) && Number(value) > 0 ? Number(value) : 0);
  const width = side(parameters.width);
  const height = side(parameters.height);
  const chosen_file = typeof parameters.output_file === "string" ? parameters.output_file : "";
  const output_dir = output_dir_of(parameters);
  let first = true;

  await methods.progress(0, tr(methods, "Converting images"));
  await for_each_file(task, input_paths, async (path, report) => {
    if (!has_extension(path, ["svg"])) return report.ignored(path, tr(methods, "Not an SVG file"));
    const output_file = first && chosen_file ? chosen_file : await output_beside(methods, path, { dir: output_dir, ext: "png" });
    first = false;
    const answer = await methods.invoke("file.svg_to_png", { input_file: path, output_file, width, height });
    report.ok(path, answer.output_paths, tr(methods, "Converted"));
  });
  await methods.progress(100, tr(methods, "Done"));
}
