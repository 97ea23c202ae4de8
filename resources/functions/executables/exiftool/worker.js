// ExifTool is installed by hand (from the distribution's package), so the only
// action that does work is get_version: the version ExifTool prints, or an
// empty version when it cannot be run.
async function main({ action, task }) {
  const { methods } = task;
  if (action.name === "get_version") {
    let version = "";
    try {
      version = version_in((await methods.invoke("tool.exe.exiftool", { arguments: ["-ver"] })).content);
    } catch (_) {
      // Not on the PATH, or it does not run: not installed.
    }
    task.result.output = { version };
    return;
  }
  if (action.name === "install") {
    fail_task(task, tr(methods, "Please install it manually."));
    return;
  }
  fail_task(task, tr(methods, "Unknown action: {0}", [action.name]));
}
