// Removes all writable metadata from each file with ExifTool: into a new file
// "<name>-clean.<ext>" beside it, or, when the form asks for it, in the file
// itself. ExifTool writes into a hidden temporary file of the back end's, which
// then takes its place (keeping the original's permissions), so an interrupted
// run leaves nothing that blocks or clutters the folder.
// Without ExifTool nothing is tried: the task fails at once.
const EXIFTOOL = "tool.exe.exiftool";
// What goes and what stays: every tag, but the picture keeps the look it had.
// The orientation (a phone's portrait photo is stored on its side) and the
// colour profile (a Display P3 photo) say nothing about the person or the
// place. -CommonIFD0= also takes the camera, dates and author from a TIFF's
// own first directory, which -all= cannot remove.
const CLEAR = ["-all=", "-CommonIFD0=", "--ICC_Profile:all", "-tagsFromFile", "@", "-Orientation"];
const WRITABLE = ["jpg", "jpeg", "png", "tif", "tiff", "webp", "heic", "heif", "gif", "pdf", "mp4", "mov", "m4a", "dng", "cr2", "nef", "arw", "orf", "rw2", "psd"];

async function main({ action, task }) {
  const { methods } = task;
  const parameters = action.parameters;
  const input_paths = input_paths_of(task, parameters);
  const in_place = parameters.exif_change_originals === true;
  if (!(await tool_runs(methods, EXIFTOOL, ["-ver"]))) {
    return fail_task(task, tr(methods, "ExifTool is not installed. See the Tools page for how to install it."));
  }
  await methods.progress(0, tr(methods, "Clearing metadata"));
  await for_each_file(task, input_paths, async (path, report) => {
    if (!has_extension(path, WRITABLE)) return report.ignored(path, tr(methods, "ExifTool cannot write this kind of file"));
    const output_file = in_place ? path : await output_beside(methods, path, { suffix: "-clean" });
    await methods.invoke("file.exiftool.write", { input_file: path, output_file, arguments: ["-q", ...CLEAR] });
    report.ok(path, [output_file], tr(methods, "Metadata cleared"));
  });
  await methods.progress(100, tr(methods, "Done"));
}
