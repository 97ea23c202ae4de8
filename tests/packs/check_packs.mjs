// The check of the packs that ship with the application (resources/):
//
// - every translation key that the UI sources and the shipped workers use has a
//   non-empty text in every language that languages.json lists, every language
//   has the keys the others have, and the "{0}"-style placeholders agree;
// - every shipped function and tool passes the back end's own admission on this
//   platform (mv-invoke loads both catalogues; a skipped folder fails the check),
//   and its definition holds what the screens read from it: titles and summaries
//   in every language, well-formed form variables, tool paths and links.
//
// Usage: node check_packs.mjs <mv-invoke> [resources dir] [ui src dir]
// Prints one line per problem and exits 1 when there is any.
import { spawnSync } from "node:child_process";
import { cpSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const HERE = dirname(fileURLToPath(import.meta.url));
const ROOT = join(HERE, "..", "..");

// ---------------------------------------------------------------------------
// Reading JavaScript and TypeScript sources

/**
 * The string literals of a source text with the code before each of them,
 * comments left out. Template literals holding "${" are dynamic keys and are
 * left out too. Regular-expression literals are skipped so that their quotes
 * do not open strings.
 */
export function string_literals(source) {
  const found = [];
  let code = ""; // the source without comments and literals, up to the current point
  let i = 0;
  const n = source.length;
  const last_significant = () => {
    for (let k = code.length - 1; k >= 0; k -= 1) if (!/\s/.test(code[k])) return code[k];
    return "";
  };
  while (i < n) {
    const c = source[i];
    const next = source[i + 1];
    if (c === "/" && next === "/") {
      while (i < n && source[i] !== "\n") i += 1;
      continue;
    }
    if (c === "/" && next === "*") {
      const end = source.indexOf("*/", i + 2);
      i = end < 0 ? n : end + 2;
      code += " ";
      continue;
    }
    if (c === "/" && (last_significant() === "" || "(,=:[!&|?{};+-*%<>~^".includes(last_significant()))) {
      // A regular-expression literal.
      let k = i + 1;
      let in_class = false;
      while (k < n && source[k] !== "\n") {
        if (source[k] === "\\") k += 1;
        else if (source[k] === "[") in_class = true;
        else if (source[k] === "]") in_class = false;
        else if (source[k] === "/" && !in_class) break;
        k += 1;
      }
      i = k + 1;
      code += "/r/";
      continue;
    }
    if (c === '"' || c === "'" || c === "`") {
      let k = i + 1;
      let text = "";
      let dynamic = false;
      while (k < n && source[k] !== c) {
        if (source[k] === "\\") {
          const esc = source[k + 1];
          text += { n: "\n", t: "\t", r: "\r" }[esc] ?? esc;
          k += 2;
          continue;
        }
        if (c === "`" && source[k] === "$" && source[k + 1] === "{") dynamic = true;
        text += source[k];
        k += 1;
      }
      if (!dynamic) found.push({ text, before: code.slice(-120) });
      code += "S";
      i = k + 1;
      continue;
    }
    code += c;
    i += 1;
  }
  return found;
}

const DOTTED_KEY = /^(app|file-info)\.[A-Za-z0-9_@-]+(\.[A-Za-z0-9_@-]+)*$/;

/**
 * The translation keys a UI source uses: the literal first argument of every
 * `T(...)` and `translate(...)` call, and every literal that is a dotted key
 * ("app.…", "file-info.…") wherever it stands (tables of keys).
 */
export function ui_keys(source) {
  const keys = new Set();
  for (const { text, before } of string_literals(source)) {
    if (!text) continue;
    if (/(?:^|[^\w.$])(?:T|translate)\s*\(\s*$/.test(before)) keys.add(text);
    else if (DOTTED_KEY.test(text)) keys.add(text);
  }
  return keys;
}

/** The keys a worker or utility script reports through `tr(methods, key, ...)`. */
export function worker_keys(source) {
  const keys = new Set();
  for (const { text, before } of string_literals(source)) {
    if (text && /(?:^|[^\w.$])tr\s*\(\s*[\w.]+\s*,\s*$/.test(before)) keys.add(text);
  }
  return keys;
}

function files_under(dir, accept) {
  if (!existsSync(dir)) return [];
  const out = [];
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...files_under(path, accept));
    else if (accept(path)) out.push(path);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Translations

function read_json(path, problems, what) {
  try {
    return JSON.parse(readFileSync(path, "utf8"));
  } catch (e) {
    problems.push(`${what}: cannot be read: ${e.message}`);
    return null;
  }
}

/** Every dotted key path that leads to a text in a nested record. */
function text_paths(record, prefix = "") {
  const out = [];
  for (const [key, value] of Object.entries(record ?? {})) {
    const path = prefix ? `${prefix}.${key}` : key;
    if (value && typeof value === "object" && !Array.isArray(value)) out.push(...text_paths(value, path));
    else out.push(path);
  }
  return out;
}

function walk(record, path) {
  let value = record;
  for (const part of path.split(".")) {
    if (value === null || typeof value !== "object" || !Object.prototype.hasOwnProperty.call(value, part)) return undefined;
    value = value[part];
  }
  return value;
}

const placeholders = (text) => [...new Set(String(text).match(/\{\d+\}/g) ?? [])].sort().join(" ");

/**
 * Loads the translation pack: the language codes and, per code, the record the
 * back end answers ({app, file-info, raw}).
 */
export function load_translations(i18n_dir, problems) {
  const languages = read_json(join(i18n_dir, "languages.json"), problems, "i18n/languages.json");
  const codes = Array.isArray(languages) ? languages.map((l) => l && l.code).filter((c) => typeof c === "string" && c) : [];
  if (!codes.length) problems.push("i18n/languages.json: lists no language");
  if (!existsSync(join(i18n_dir, "version.txt"))) problems.push("i18n/version.txt: missing");
  const translations = {};
  for (const code of codes) {
    translations[code] = {};
    for (const file of ["app", "file-info", "raw"]) {
      const path = join(i18n_dir, code, `${file}.json`);
      translations[code][file] = existsSync(path) ? read_json(path, problems, `i18n/${code}/${file}.json`) ?? {} : {};
      if (!existsSync(path)) problems.push(`i18n/${code}/${file}.json: missing`);
    }
  }
  return translations;
}

/**
 * Problems of the translations themselves: a key that one language has and
 * another lacks, an empty text, and placeholders that differ from English.
 */
export function translation_problems(translations) {
  const problems = [];
  const codes = Object.keys(translations);
  for (const file of ["app", "file-info", "raw"]) {
    const all = new Set();
    for (const code of codes) {
      const paths = file === "raw" ? Object.keys(translations[code][file]) : text_paths(translations[code][file]);
      for (const p of paths) all.add(p);
    }
    for (const key of [...all].sort()) {
      const reference = translations.en ? lookup_in(translations.en, file, key) : undefined;
      for (const code of codes) {
        const value = lookup_in(translations[code], file, key);
        if (typeof value !== "string" || value === "") {
          problems.push(`i18n/${code}/${file}.json: missing text for key "${key}"`);
        } else if (typeof reference === "string" && placeholders(value) !== placeholders(reference)) {
          problems.push(`i18n/${code}/${file}.json: key "${key}" has the placeholders [${placeholders(value)}], English has [${placeholders(reference)}]`);
        }
      }
    }
  }
  return problems;
}

function lookup_in(translation, file, key) {
  return file === "raw" ? (Object.prototype.hasOwnProperty.call(translation.raw, key) ? translation.raw[key] : undefined) : walk(translation[file], key);
}

/**
 * The text `translate` finds for a key: a dotted key is walked from the top of
 * the translation, then every key is looked up whole in raw. With `walk` false
 * (the workers' translate) only raw counts.
 */
export function find_text(translation, key, walk_keys = true) {
  if (walk_keys) {
    const value = walk({ app: translation.app, "file-info": translation["file-info"], raw: translation.raw }, key);
    if (typeof value === "string" && value) return value;
  }
  const raw = translation.raw ?? {};
  return Object.prototype.hasOwnProperty.call(raw, key) && typeof raw[key] === "string" && raw[key] ? raw[key] : undefined;
}

/** Problems of keys used by `where` (a name per key) that a language lacks. */
export function missing_key_problems(translations, used, walk_keys) {
  const problems = [];
  for (const [key, where] of [...used].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) {
    for (const code of Object.keys(translations)) {
      if (find_text(translations[code], key, walk_keys) === undefined) {
        problems.push(`missing translation: "${key}" in ${code} (used by ${[...where].sort().join(", ")})`);
      }
    }
  }
  return problems;
}

// ---------------------------------------------------------------------------
// Definitions of functions and tools

const VARIABLE_TYPES = new Set(["integer", "int", "number", "float", "text", "string", "color", "select", "switch", "file", "@save_to"]);

function language_text_problems(value, codes, what) {
  if (typeof value === "string") return value ? [] : [`${what}: empty text`];
  if (!value || typeof value !== "object") return [`${what}: missing`];
  return codes.filter((code) => typeof value[code] !== "string" || !value[code]).map((code) => `${what}: no text for ${code}`);
}

function condition_problems(variable, key, what) {
  const condition = variable[key];
  if (condition === undefined) return [];
  const ok = condition && typeof condition === "object" && !Array.isArray(condition) && Object.keys(condition).length > 0 &&
    Object.values(condition).every(Array.isArray);
  return ok ? [] : [`${what}: ${key} must be an object of lists`];
}

/** Problems of a file function's form variables (the records the function form reads). */
export function variable_problems(variables, codes, what) {
  if (variables === undefined || variables === null) return [];
  if (!Array.isArray(variables)) return [`${what}: variables must be a list`];
  const problems = [];
  const names = new Set();
  variables.forEach((v, index) => {
    const at = `${what}: variable ${v && v.name ? v.name : index}`;
    if (!v || typeof v.name !== "string" || !v.name) return problems.push(`${at}: no name`);
    if (names.has(v.name)) problems.push(`${at}: name used twice`);
    names.add(v.name);
    if (!VARIABLE_TYPES.has(v.type)) return problems.push(`${at}: unknown type ${JSON.stringify(v.type)}`);
    if (v.type === "@save_to" && v.name !== "@save_to") problems.push(`${at}: a save-to variable is named "@save_to"`);
    if (!["switch", "@save_to"].includes(v.type)) problems.push(...language_text_problems(v.label, codes, `${at} label`));
    if (v.type === "select") {
      if (!Array.isArray(v.options) || !v.options.length) problems.push(`${at}: a select needs options`);
      else v.options.forEach((o, k) => problems.push(...language_text_problems(o && o.label, codes, `${at} option ${k} label`)));
    }
    if (v.type === "switch") {
      for (const side of ["true", "false"]) problems.push(...language_text_problems(v[side] && v[side].label, codes, `${at} ${side} label`));
    }
    for (const key of ["description", "placeholder", "unit"]) {
      if (v[key] !== undefined && v[key] !== "@human_readable_byte_size") problems.push(...language_text_problems(v[key], codes, `${at} ${key}`));
    }
    if (v.validation !== undefined) {
      try {
        new RegExp(v.validation.regex);
      } catch (e) {
        problems.push(`${at}: validation.regex is not a pattern: ${e.message}`);
      }
    }
    problems.push(...condition_problems(v, "when_matches", at), ...condition_problems(v, "when_not_matches", at));
  });
  return problems;
}

/** Problems of one definition folder that the back end's admission does not look at. */
export function definition_problems(folder, kind, codes) {
  const what = relative(join(folder, "..", ".."), folder);
  const problems = [];
  const config = read_json(join(folder, "config.json"), problems, `${what}/config.json`);
  if (!config) return problems;
  if (!existsSync(join(folder, "worker.js"))) problems.push(`${what}: worker.js missing`);
  const profile = config.profile ?? {};
  problems.push(...language_text_problems(profile.title, codes, `${what} title`));
  problems.push(...language_text_problems(profile.summary, codes, `${what} summary`));
  if (kind === "files") problems.push(...variable_problems(config.variables, codes, what));
  if (kind !== "files") {
    const installation = config.bin && config.bin.installation;
    if (installation && installation.auto === false) {
      for (const code of codes) {
        const links = installation.manual && installation.manual[code] && installation.manual[code].links;
        if (!Array.isArray(links) || !links.length) problems.push(`${what}: no manual installation links for ${code}`);
      }
    }
  }
  return problems;
}

function read_logs(data) {
  const logs = join(data, "Merrowvane", "logs");
  return existsSync(logs) ? readdirSync(logs).sort().map((n) => readFileSync(join(logs, n), "utf8")).join("") : "";
}

/**
 * Loads both catalogues with the real back end (mv-invoke, in a data folder of
 * its own where `functions_dir` is installed as the downloaded function pack of
 * the running version) and answers the problems its log reports: folders it
 * skipped, with the reason, and a count of loaded definitions that differs from
 * the number of folders.
 */
export function admission_problems(mv_invoke, functions_dir) {
  const data = mkdtempSync(join(tmpdir(), "check-packs-"));
  try {
    const env = { ...process.env, XDG_DATA_HOME: data, MERROWVANE_LOG: "info" };
    const call = (action) => spawnSync(mv_invoke, ["action_call", action, "{}"], { env, encoding: "utf8" });
    const first = call("env.platform");
    if (first.status !== 0) return [`mv-invoke does not run: ${first.stderr || first.error}`];
    const before = read_logs(data);
    const version = /App version: (\d+)\.(\d+)/.exec(before);
    if (!version) return ["mv-invoke logged no application version"];
    cpSync(functions_dir, join(data, "Merrowvane", "functions", `v${version[1]}.${version[2]}`), { recursive: true });
    for (const action of ["load.file.functions", "load.tools"]) {
      const run = call(action);
      if (run.status !== 0) return [`${action} failed: ${run.stderr || run.error}`];
    }
    // Only what the loads of the installed pack logged.
    const log = read_logs(data).slice(before.length);
    const problems = [];
    for (const line of log.split("\n")) {
      const m = /WARN dalvern::functions::\w+::read: (.*)$/.exec(line);
      if (m) problems.push(`not admitted: ${m[1]}`);
    }
    const folders = (category) => {
      const dir = join(functions_dir, category);
      return existsSync(dir) ? readdirSync(dir).filter((n) => statSync(join(dir, n)).isDirectory()).length : 0;
    };
    const expect = [
      [/Loaded (\d+) file functions/g, folders("files"), "file functions"],
      [/Loaded (\d+) executables tool functions/g, folders("executables"), "executable tools"],
      [/Loaded (\d+) models tool functions/g, folders("models"), "model tools"],
    ];
    for (const [pattern, count, what] of expect) {
      const loaded = [...log.matchAll(pattern)].map((m) => Number(m[1]));
      if (!loaded.length) problems.push(`the back end did not report how many ${what} it loaded`);
      else if (loaded.at(-1) !== count) problems.push(`the back end loaded ${loaded.at(-1)} ${what} of ${count} folders`);
    }
    return problems;
  } finally {
    rmSync(data, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------------------

/** Every problem of the packs in `resources` against the UI sources in `ui_src`. */
export function check(resources, ui_src, mv_invoke) {
  const problems = [];
  const translations = load_translations(join(resources, "i18n"), problems);
  const codes = Object.keys(translations);
  problems.push(...translation_problems(translations));

  const ui_used = new Map();
  const source = (p) => /\.(ts|tsx)$/.test(p) && !/\.test\.tsx?$/.test(p) && !p.includes(`${join(ui_src, "test")}`);
  for (const file of files_under(ui_src, source)) {
    for (const key of ui_keys(readFileSync(file, "utf8"))) {
      if (!ui_used.has(key)) ui_used.set(key, new Set());
      ui_used.get(key).add(relative(join(ui_src, ".."), file));
    }
  }
  problems.push(...missing_key_problems(translations, ui_used, true));

  const functions_dir = join(resources, "functions");
  const worker_used = new Map();
  for (const file of files_under(functions_dir, (p) => p.endsWith(".js"))) {
    for (const key of worker_keys(readFileSync(file, "utf8"))) {
      if (!worker_used.has(key)) worker_used.set(key, new Set());
      worker_used.get(key).add(relative(resources, file));
    }
  }
  problems.push(...missing_key_problems(translations, worker_used, false));

  if (!existsSync(join(functions_dir, "version.txt"))) problems.push("functions/version.txt: missing");
  if (!existsSync(join(resources, "templates", "version.txt"))) problems.push("templates/version.txt: missing");
  for (const kind of ["files", "executables", "models"]) {
    const dir = join(functions_dir, kind);
    if (!existsSync(dir)) continue;
    for (const name of readdirSync(dir).sort()) {
      if (statSync(join(dir, name)).isDirectory()) problems.push(...definition_problems(join(dir, name), kind, codes));
    }
  }
  if (mv_invoke) problems.push(...admission_problems(mv_invoke, functions_dir));
  return problems;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const [mv_invoke, resources = join(ROOT, "resources"), ui_src = join(ROOT, "ui", "src")] = process.argv.slice(2);
  if (!mv_invoke) {
    console.error("usage: check_packs.mjs <mv-invoke> [resources dir] [ui src dir]");
    process.exit(2);
  }
  const problems = check(resources, ui_src, mv_invoke);
  for (const p of problems) console.log(p);
  console.log(problems.length ? `${problems.length} problem(s) in the shipped packs` : "The shipped packs are complete.");
  process.exit(problems.length ? 1 : 0);
}
