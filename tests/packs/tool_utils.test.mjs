// The shipped tool workers' shared script (_utils/tool.js) against the real
// back end: mv-invoke answers each command exactly as the window's action
// channel does, in a data folder of its own, whose log is read afterwards.
// Run: MV_INVOKE=<built mv-invoke> node --test tests/packs/tool_utils.test.mjs
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const TOOL_JS = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "resources", "functions", "_utils", "tool.js");
const MV_INVOKE = process.env.MV_INVOKE;
const roots = [];
after(() => roots.forEach((r) => rmSync(r, { recursive: true, force: true })));

/**
 * The globals of tool.js with a task's methods whose `invoke` is the real
 * back end, run with `environment` (on top of a fresh data folder); and that
 * data folder's log text.
 */
function tool_script(environment) {
  const root = mkdtempSync(join(tmpdir(), "tool-utils-"));
  roots.push(root);
  const env = { ...process.env, XDG_DATA_HOME: root, MERROWVANE_LOG: "info" };
  delete env.MERROWVANE_RELEASE_SERVER;
  Object.assign(env, environment);
  const methods = {
    translate: () => "",
    invoke: async (command, params) => {
      const run = spawnSync(MV_INVOKE, ["action_call", command, JSON.stringify(params)], { env, encoding: "utf8" });
      if (run.status !== 0) throw new Error(run.stderr.trim());
      return JSON.parse(run.stdout);
    },
  };
  const context = vm.createContext({ URL });
  vm.runInContext(readFileSync(TOOL_JS, "utf8"), context);
  const log = () => {
    const dir = join(root, "Merrowvane", "logs");
    return existsSync(dir) ? readdirSync(dir).map((n) => readFileSync(join(dir, n), "utf8")).join("") : "";
  };
  return { context, methods, log };
}

describe("the release server of the tool workers", { skip: !MV_INVOKE && "MV_INVOKE is not set" }, () => {
  for (const [name, setting, expected] of [
    ["not set: the default, and no error line in the log", undefined, "https://releases.merrowvane.app"],
    ["empty: the default", "", "https://releases.merrowvane.app"],
    ["set: that address without its trailing slash", "http://127.0.0.1:8123/", "http://127.0.0.1:8123"],
  ]) {
    it(`is read from the environment when the setting is ${name}`, async () => {
      const { context, methods, log } = tool_script(setting === undefined ? {} : { MERROWVANE_RELEASE_SERVER: setting });
      assert.equal(await context.release_server(methods), expected);
      assert.deepEqual(log().split("\n").filter((line) => / ERROR /.test(line)), []);
    });
  }

  it("refuses plain http to a host that is not the machine itself", async () => {
    const { context, methods } = tool_script({ MERROWVANE_RELEASE_SERVER: "http://example.org" });
    await assert.rejects(context.release_server(methods), /Only https is allowed for the release server, or http to a loopback host: http:\/\/example.org/);
  });
});

describe("the model's download progress in the user's language", () => {
  const RESOURCES = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "resources");
  /** tool.js and the model's worker, with methods that speak `lang` from the shipped translation pack. */
  function model_worker(lang) {
    const raw = JSON.parse(readFileSync(join(RESOURCES, "i18n", lang, "raw.json"), "utf8"));
    const methods = {
      get_language: () => lang,
      translate: (key, args) => (raw[key] ?? key).replace(/\{(\d+)\}/g, (whole, i) => (i < args.length ? String(args[i]) : whole)),
    };
    const context = vm.createContext({ URL, Intl });
    vm.runInContext(readFileSync(TOOL_JS, "utf8"), context);
    vm.runInContext(readFileSync(join(RESOURCES, "functions", "models", "briaai_rmbg", "worker.js"), "utf8"), context);
    return { context, methods };
  }

  for (const [lang, sizes] of [
    ["en", [[0, "0 B"], [512, "512 B"], [999_999, "1000 KB"], [12_345_678, "12.3 MB"], [176_000_000, "176 MB"], [1_500_000_000_000, "1500 GB"]]],
    ["zh", [[0, "0 字节"], [512, "512 字节"], [999_999, "1,000 KB"], [12_345_678, "12.3 MB"], [176_000_000, "176 MB"], [1_500_000_000_000, "1,500 GB"]]],
  ]) {
    it(`writes the sizes received so far in ${lang}`, () => {
      const { context, methods } = model_worker(lang);
      assert.deepEqual(sizes.map(([bytes]) => [bytes, context.size_text(methods, bytes)]), sizes);
    });
  }

  it("writes numbers of another language as Intl does, and as English for a code that Intl does not take", () => {
    const { context } = model_worker("en");
    assert.equal(context.number_text({ get_language: () => "c" }, 215716), "215716");
    assert.equal(context.number_text({ get_language: () => "de" }, 215716.25, 1), "215.716,3");
  });
});
