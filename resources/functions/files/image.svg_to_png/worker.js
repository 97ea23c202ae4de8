// Renders each SVG file (also a compressed .svgz) to a PNG file under a free
// name beside the drawing or, when the form says so, in the folder it chose
// (or, for a single drawing, as the file it chose).
async function main({ action, task }) {
  const { methods } = task;
  const parameters = action.parameters;
  const input_paths = input_paths_of(task, parameters);
  // Width and height count only when the form asks for a size of the user's choice.
  const custom = parameters.size === "custom";
  const side = (value) => (custom && Number.isInteger(Number(value)) && Number(value) > 0 ? Number(value) : 0);
  const width = side(parameters.width);
  const height = side(parameters.height);
  const beside = beside_each_file(parameters);
  const chosen_file = !beside && typeof parameters.output_file === "string" ? parameters.output_file : "";
  const output_dir = chosen_output_dir(parameters);
  if (!beside && !chosen_file && !output_dir) return fail_task(task, tr(methods, "Choose where to save"));
  let first = true;

  await methods.progress(0, tr(methods, "Converting images"));
  await for_each_file(task, input_paths, async (path, report) => {
    if (!has_extension(path, ["svg", "svgz"])) return report.ignored(path, tr(methods, "Not an SVG file"));
    const output_file = first && chosen_file ? chosen_file : await output_beside(methods, path, { dir: output_dir, ext: "png" });
    first = false;
    const answer = await methods.invoke("file.svg_to_png", { input_file: path, output_file, width, height });
    report.ok(path, answer.output_paths, tr(methods, "Converted"));
  });
  await methods.progress(100, tr(methods, "Done"));
}
