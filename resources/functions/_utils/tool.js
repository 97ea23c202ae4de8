// Shared helpers of the tool workers. This script runs first in the worker's
// frame; its functions are plain globals that the worker script after it
// calls. Tool workers reach the back end through the action channel, so every
// command takes a parameter object.

/**
 * The translated text of a sentence key, with "{0}", "{1}"... filled from args;
 * the key itself, filled, while no translation is loaded.
 */
function tr(methods, key, args) {
  const list = args || [];
  const text = methods.translate(key, list);
  if (text) return text;
  return list.reduce((filled, arg, i) => filled.split(`{${i}}`).join(String(arg)), key);
}

/**
 * A number as the user's language writes it, with at most `fraction_digits`
 * decimals (none when not given): plain digits in English ("215716"), grouped
 * in Chinese ("215,716"), as Intl writes it for any other language.
 */
function number_text(methods, value, fraction_digits) {
  const lang = String(methods.get_language() || "");
  const forms = { en: ["en-US", false], zh: ["zh-CN", true] };
  const [tag, grouping] = Object.prototype.hasOwnProperty.call(forms, lang) ? forms[lang] : [lang, true];
  try {
    return new Intl.NumberFormat(tag, { useGrouping: grouping, maximumFractionDigits: fraction_digits || 0 }).format(value);
  } catch (_) {
    // A language code Intl does not take.
    return new Intl.NumberFormat("en-US", { useGrouping: false, maximumFractionDigits: fraction_digits || 0 }).format(value);
  }
}

/** The text of a failure: an error's message, or the rejection's own text. */
function error_text(e) {
  if (e && typeof e === "object" && typeof e.message === "string") return e.message;
  return String(e);
}

/** The first dotted version number (1.2 or 1.2.3) in a program's output; "" when there is none. */
function version_in(text) {
  const found = /(\d+\.\d+(?:\.\d+)?)/.exec(String(text || ""));
  return found ? found[1] : "";
}

/** Ends a tool task as failed with `message`, which the Tools screen shows. */
function fail_task(task, message) {
  task.result.status = "error";
  task.result.message = message;
}

const DEFAULT_RELEASE_SERVER = "https://releases.merrowvane.app";

/**
 * The value of a variable of the application's environment; "" when it is not
 * set. The shell prints an unset variable as nothing and still succeeds, so an
 * optional setting that is left out is no failure (and leaves no error line in
 * the log).
 */
async function environment_value(methods, name) {
  const answer = await methods.invoke("shell.sh", { arguments: ["-c", 'printenv "$1" || true', "sh", name] });
  return String(answer.content || "").trim();
}

/**
 * The release server's base address without a trailing "/": the setting
 * MERROWVANE_RELEASE_SERVER of the application's environment when it is set,
 * else the default. Only https, or plain http to a loopback host, is accepted.
 */
async function release_server(methods) {
  const base = ((await environment_value(methods, "MERROWVANE_RELEASE_SERVER")) || DEFAULT_RELEASE_SERVER).replace(/\/+$/, "");
  let url;
  try {
    url = new URL(base);
  } catch (_) {
    throw new Error(tr(methods, "Invalid release server address: {0}", [base]));
  }
  const loopback = ["localhost", "127.0.0.1", "[::1]"].includes(url.hostname) || /^127\./.test(url.hostname);
  if (!(url.protocol === "https:" || (url.protocol === "http:" && loopback))) {
    throw new Error(tr(methods, "Only https is allowed for the release server, or http to a loopback host: {0}", [base]));
  }
  return base;
}
