// The background removal model: a file under the data directory, downloaded
// from the release server. It is put in its place only after its SHA-256 has
// matched the checksum published beside it, so a model file that is present
// counts as installed; a download whose checksum differs is deleted.
const MODEL_TOOL = "tool.model.briaai_rmbg";
const MODEL_VERSION = "1.4";
const MODEL_URL_PATH = "/res/models/briaai_rmbg/model.onnx";
/** The size of the model file, about 176 MB. */
const MODEL_BYTES = 176000000;
/** The stretch of the progress ring that the download fills. */
const DOWNLOAD_FROM = 5;
const DOWNLOAD_TO = 85;

/** A size in decimal units as the user's language writes it: "12.3 MB", "512 B" ("512 字节" in Chinese). */
function size_text(methods, bytes) {
  const units = ["B", "KB", "MB", "GB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const number = number_text(methods, Math.round(value * 10) / 10, 1);
  return unit === 0 ? tr(methods, "{0} B", [number]) : `${number} ${units[unit]}`;
}

/** The model's version when its file is in place, else "" (not installed). */
async function get_version(task) {
  const { methods } = task;
  const model_path = (await methods.invoke("tool_data.get_bin_path", { tool_name: MODEL_TOOL })).content;
  const present = !!model_path && (await methods.invoke("path.exists", { path: model_path })).content === true;
  task.result.output = { version: present ? MODEL_VERSION : "" };
}

/**
 * Downloads `url` to `output_file`, reporting the bytes received so far. The
 * download appends to the file as the bytes arrive (a fresh file, so nothing
 * is resumed), which lets the size of that very file tell how far it got. The
 * back end does not tell the length before the end, so the percentage is
 * measured against the model's known size.
 */
async function download_with_progress(methods, url, output_file) {
  let done = false;
  const download = methods.invoke("http.download_file", { url, output_file, resume: true }).finally(() => {
    done = true;
  });
  while (!done) {
    await Promise.race([download.catch(() => {}), new Promise((resolve) => setTimeout(resolve, 500))]);
    if (done) break;
    let size;
    try {
      size = Number((await methods.invoke("file.info.basic", { input_file: output_file })).content.FileSize || 0);
    } catch (_) {
      continue; // The file is not there yet.
    }
    const share = Math.min(1, size / MODEL_BYTES);
    const message =
      size <= MODEL_BYTES
        ? tr(methods, "Downloading the model: {0} of about {1}", [size_text(methods, size), size_text(methods, MODEL_BYTES)])
        : tr(methods, "Downloading the model: {0}", [size_text(methods, size)]);
    await methods.progress(DOWNLOAD_FROM + Math.floor(share * (DOWNLOAD_TO - DOWNLOAD_FROM)), message);
  }
  return download;
}

async function install(task) {
  const { methods } = task;
  await methods.progress(0, tr(methods, "Preparing the download"));
  const base = await release_server(methods);
  const model_path = (await methods.invoke("tool_data.get_bin_path", { tool_name: MODEL_TOOL })).content;
  if (!model_path) return fail_task(task, tr(methods, "The model's place in the data folder is unknown"));

  const temp_model = (await methods.invoke("path.new_temp_file_path", { ext: "onnx" })).content;
  const temp_sum = (await methods.invoke("path.new_temp_file_path", { ext: "sha256" })).content;
  try {
    await methods.invoke("http.download_file", { url: base + MODEL_URL_PATH + ".sha256", output_file: temp_sum });
    const sum_text = (await methods.invoke("file.read", { input_file: temp_sum, format: "text" })).content;
    const expected = String(sum_text).trim().split(/\s+/)[0].toLowerCase();
    if (!/^[0-9a-f]{64}$/.test(expected)) return fail_task(task, tr(methods, "The model's published checksum cannot be read"));

    await methods.progress(DOWNLOAD_FROM, tr(methods, "Downloading the model"));
    await download_with_progress(methods, base + MODEL_URL_PATH, temp_model);
    await methods.progress(90, tr(methods, "Checking the model's checksum"));
    const actual = (await methods.invoke("file.hash", { input_file: temp_model, hash_type: "sha256" })).content;
    if (actual !== expected) {
      return fail_task(task, tr(methods, "The downloaded model does not match its checksum and was deleted. Please try again."));
    }
    await methods.invoke("file.rename", { input_file: temp_model, output_file: model_path });
    await methods.progress(100, tr(methods, "Installed"));
  } finally {
    // Temporary files lie in the data folder, where path.delete removes them for good.
    await methods.invoke("path.delete", { input_paths: [temp_model, temp_sum] });
  }
}

async function main({ action, task }) {
  if (action.name === "get_version") return get_version(task);
  if (action.name === "install") {
    try {
      await install(task);
    } catch (e) {
      fail_task(task, error_text(e));
    }
    return;
  }
  fail_task(task, tr(task.methods, "Unknown action: {0}", [action.name]));
}
