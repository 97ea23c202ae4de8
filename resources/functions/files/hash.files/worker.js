// Computes one digest of every file under the selected paths. The digest is the
// path's output and its message, so the Tasks screen lists it beside the file.
const HASH_TYPES = ["md5", "sha1", "sha256", "sha512"];

async function main({ action, task }) {
  const { methods } = task;
  const parameters = action.parameters;
  const input_paths = input_paths_of(task, parameters);
  const hash_type = HASH_TYPES.includes(parameters.hash_type) ? parameters.hash_type : "sha256";
  await methods.progress(0, tr(methods, "Hashing files"));
  // Files are only read, so several are hashed at once.
  await for_each_file(
    task,
    input_paths,
    async (path, report) => {
      const answer = await methods.invoke("file.hash", { input_file: path, hash_type });
      report.ok(path, [], answer.content, { [hash_type]: answer.content });
    },
    undefined,
    { at_once: 8 },
  );
  await methods.progress(100, tr(methods, "Done"));
}
