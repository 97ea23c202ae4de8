// Cuts each selected file into parts of `chunk_size` bytes named after it
// (<name>.001, <name>.002, ...), beside the file or, when the form says so, in
// the folder it chose. Parts of an earlier split are replaced only when the
// form asks for it (the split then also removes that earlier split's surplus
// parts, so that joining gives back exactly this file).
function part_path(dir, name, number) {
  return join_path(dir, name + "." + String(number).padStart(3, "0"));
}

/**
 * The name the back end gives the parts of a file of `size` bytes: its own,
 * unless that with the widest part number passes the 255 bytes of a file name;
 * then the stem gives up characters from its end and the extension stays.
 */
function part_base_name(name, size, chunk_size) {
  const up = (a, b) => Math.floor(a / b) + (a % b ? 1 : 0);
  const block = 8192;
  const count = chunk_size >= block ? up(size, chunk_size) : Math.floor(size / block) * up(block, chunk_size) + up(size % block, chunk_size);
  const number_bytes = 1 + Math.max(3, String(count).length);
  const bytes = (text) => new TextEncoder().encode(text).length;
  if (bytes(name) + number_bytes <= 255) return name;
  const { stem } = split_path(name);
  const rest = name.slice(stem.length);
  const kept = [...stem];
  while (kept.length > 0 && bytes(kept.join("")) + bytes(rest) + number_bytes > 255) kept.pop();
  return kept.length > 0 ? kept.join("") + rest : name;
}

async function main({ action, task }) {
  const { methods } = task;
  const parameters = action.parameters;
  const input_paths = input_paths_of(task, parameters);
  const chunk_size = Number(parameters.chunk_size);
  if (!Number.isInteger(chunk_size) || chunk_size < 1) {
    return fail_task(task, tr(methods, "The part size must be a whole number of bytes above 0"));
  }
  const replace = parameters.split_replace_parts === true;
  const output_dir = chosen_output_dir(parameters);
  if (!beside_each_file(parameters) && !output_dir) return fail_task(task, tr(methods, "Choose the folder to save into"));

  await methods.progress(0, tr(methods, "Splitting files"));
  await for_each_file(task, input_paths, async (path, report) => {
    const parts = split_path(path);
    const dir = output_dir || parts.dir;
    const size = Number((await methods.invoke("file.info.basic", { input_file: path })).content.FileSize || 0);
    if (size <= chunk_size) return report.ignored(path, tr(methods, "The file is not larger than one part"));
    if (!replace && (await path_exists(methods, part_path(dir, part_base_name(parts.name, size, chunk_size), 1)))) {
      return report.error(path, tr(methods, "Parts of this file already exist in the output folder"));
    }
    const answer = await methods.invoke("file.binary.split", { input_file: path, chunk_size, output_dir: dir });
    report.ok(path, answer.output_paths, tr(methods, "Split into {0} parts", [number_text(methods, answer.output_paths.length)]));
  });
  await methods.progress(100, tr(methods, "Done"));
}
