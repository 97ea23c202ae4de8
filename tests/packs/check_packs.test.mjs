// The pack check must find what it is there to find: each case builds a small
// pack (and UI source) with one fault and expects the check to name it.
// Run: node --test tests/packs/  (the admission cases need MV_INVOKE, the path
// of the built mv-invoke; without it they are skipped).
import assert from "node:assert/strict";
import { cpSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { admission_problems, check, string_literals, ui_keys, variable_problems, worker_keys } from "./check_packs.mjs";

const RESOURCES = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "resources");
const MV_INVOKE = process.env.MV_INVOKE;
const roots = [];
after(() => roots.forEach((r) => rmSync(r, { recursive: true, force: true })));

function write_tree(root, files) {
  for (const [rel, content] of Object.entries(files)) {
    const path = join(root, rel);
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, typeof content === "string" ? content : JSON.stringify(content, null, 2));
  }
}

const FUNCTION_CONFIG = {
  type: "file",
  profile: { title: { en: "Echo", zh: "回显" }, summary: { en: "Echoes", zh: "回显" } },
  matches: { extensions: ["*"], platforms: ["*"], app: { min: "0.7.0", max: "" } },
  variables: [],
};

/** A complete, correct pack and UI source; `change` overrides files of it. */
function make_pack(change = {}) {
  const root = mkdtempSync(join(tmpdir(), "check-packs-test-"));
  roots.push(root);
  const files = {
    "resources/i18n/version.txt": "0.7.3\n",
    "resources/i18n/languages.json": [{ code: "en", name: "English" }, { code: "zh", name: "中文" }],
    "resources/i18n/en/app.json": { nav: { view: "View" } },
    "resources/i18n/zh/app.json": { nav: { view: "查看" } },
    "resources/i18n/en/file-info.json": {},
    "resources/i18n/zh/file-info.json": {},
    "resources/i18n/en/raw.json": { "Echoing {0}": "Echoing {0}", "Page error": "Page error" },
    "resources/i18n/zh/raw.json": { "Echoing {0}": "正在回显 {0}", "Page error": "页面出错" },
    "resources/functions/version.txt": "0.7.3\n",
    "resources/templates/version.txt": "0.7.3\n",
    "resources/functions/_utils/file.js": "function tr(methods, key, args) { return methods.translate(key, args); }\n",
    "resources/functions/files/echo/config.json": FUNCTION_CONFIG,
    "resources/functions/files/echo/worker.js": 'async function main({ task }) { tr(task.methods, "Echoing {0}", [1]); }\n',
    "ui/src/Page.tsx": 'export const P = ({ T }) => <p title={T("Page error")}>{T("app.nav.view")}</p>;\n',
    ...change,
  };
  write_tree(root, files);
  return { resources: join(root, "resources"), ui: join(root, "ui", "src") };
}

describe("the translation part of the check", () => {
  it("passes a complete pack", () => {
    const { resources, ui } = make_pack();
    assert.deepEqual(check(resources, ui, null), []);
  });

  const cases = [
    {
      fault: "a UI sentence key one language lacks",
      change: { "ui/src/Other.tsx": 'T("Open Folder");' },
      expect: ['missing translation: "Open Folder" in en (used by src/Other.tsx)', 'missing translation: "Open Folder" in zh (used by src/Other.tsx)'],
    },
    {
      fault: "a dotted key standing in a table of keys",
      change: { "ui/src/Nav.ts": 'export const NAV = [{ label: "app.nav.clean" }];' },
      expect: ['missing translation: "app.nav.clean" in en (used by src/Nav.ts)', 'missing translation: "app.nav.clean" in zh (used by src/Nav.ts)'],
    },
    {
      fault: "a worker key that only app.json has (workers look keys up whole, in raw)",
      change: { "resources/functions/files/echo/worker.js": 'tr(methods, "app.nav.view");' },
      expect: ['missing translation: "app.nav.view" in en (used by functions/files/echo/worker.js)', 'missing translation: "app.nav.view" in zh (used by functions/files/echo/worker.js)'],
    },
    {
      fault: "a key that one language has and the other lacks",
      change: { "resources/i18n/zh/app.json": { nav: { view: "查看", clean: "清理" } } },
      expect: ['i18n/en/app.json: missing text for key "nav.clean"'],
    },
    {
      fault: "an empty text",
      change: { "resources/i18n/zh/raw.json": { "Echoing {0}": "正在回显 {0}", "Page error": "" } },
      expect: ['i18n/zh/raw.json: missing text for key "Page error"', 'missing translation: "Page error" in zh (used by src/Page.tsx)'],
    },
    {
      fault: "a translation that drops a placeholder",
      change: { "resources/i18n/zh/raw.json": { "Echoing {0}": "正在回显", "Page error": "页面出错" } },
      expect: ['i18n/zh/raw.json: key "Echoing {0}" has the placeholders [], English has [{0}]'],
    },
    {
      fault: "a language folder that is missing",
      change: { "resources/i18n/languages.json": [{ code: "en" }, { code: "zh" }, { code: "fr" }] },
      expectSome: ["i18n/fr/app.json: missing", 'missing translation: "Page error" in fr (used by src/Page.tsx)'],
    },
    {
      fault: "a function title without Chinese",
      change: { "resources/functions/files/echo/config.json": { ...FUNCTION_CONFIG, profile: { ...FUNCTION_CONFIG.profile, title: { en: "Echo" } } } },
      expect: ["files/echo title: no text for zh"],
    },
  ];
  for (const { fault, change, expect, expectSome } of cases) {
    it(`names ${fault}`, () => {
      const { resources, ui } = make_pack(change);
      const problems = check(resources, ui, null);
      if (expect) assert.deepEqual(problems, expect);
      for (const p of expectSome ?? []) assert.ok(problems.includes(p), `${p}\nnot in\n${problems.join("\n")}`);
    });
  }
});

describe("reading keys out of sources", () => {
  it("takes literal arguments of T, translate and tr, and dotted keys, but not comments or dynamic keys", () => {
    const source = [
      '// T("in a comment")',
      '/* T("in a block comment") */',
      'const a = T("Sentence key");',
      "const b = translate('app.nav.view', [1]);",
      "const c = T(`app.vanes.${name}.title`);",
      'const d = text.replace(/"/g, "x"); T("after a regex");',
      'const e = { key: "app.tasks.title", url: "https://example.invalid/a.b" };',
      'const f = notT("not a call of T");',
    ].join("\n");
    assert.deepEqual([...ui_keys(source)].sort(), ["Sentence key", "after a regex", "app.nav.view", "app.tasks.title"]);
    assert.deepEqual([...worker_keys('tr(methods, "A {0}", [1]); tr(task.methods, "B"); other("C");')].sort(), ["A {0}", "B"]);
    assert.deepEqual(string_literals('x = "a\\"b"').map((l) => l.text), ['a"b']);
  });
});

describe("form variables", () => {
  const table = [
    [{ name: "n", type: "slider", label: "N" }, "f: variable n: unknown type \"slider\""],
    [{ name: "s", type: "select", label: { en: "S", zh: "S" } }, "f: variable s: a select needs options"],
    [{ name: "w", type: "switch", true: { label: { en: "On", zh: "开" } } }, "f: variable w false label: missing"],
    [{ name: "t", type: "text", label: { en: "T" } }, "f: variable t label: no text for zh"],
    [{ name: "r", type: "text", label: "R", validation: { regex: "(" } }, /^f: variable r: validation.regex is not a pattern/],
    [{ name: "c", type: "text", label: "C", when_matches: { to_format: "png" } }, "f: variable c: when_matches must be an object of lists"],
    [{ name: "x", type: "@save_to" }, 'f: variable x: a save-to variable is named "@save_to"'],
  ];
  for (const [variable, expected] of table) {
    it(`refuses ${JSON.stringify(variable)}`, () => {
      const problems = variable_problems([variable], ["en", "zh"], "f");
      assert.equal(problems.length, 1, problems.join("\n"));
      if (expected instanceof RegExp) assert.match(problems[0], expected);
      else assert.equal(problems[0], expected);
    });
  }
  it("accepts the shipped kinds of variables", () => {
    const ok = [
      { name: "size", type: "integer", label: { en: "Size", zh: "大小" }, unit: { en: "bytes", zh: "字节" }, description: "@human_readable_byte_size" },
      { name: "on", type: "switch", true: { label: "On" }, false: { label: "Off" }, when_not_matches: { "@from_format": ["svg"] } },
      { name: "@save_to", type: "@save_to", is_dir: true },
    ];
    assert.deepEqual(variable_problems(ok, ["en", "zh"], "f"), []);
  });
});

describe("admission by the back end", { skip: !MV_INVOKE && "MV_INVOKE is not set" }, () => {
  it("passes the shipped function pack", () => {
    assert.deepEqual(admission_problems(MV_INVOKE, join(RESOURCES, "functions")), []);
  });

  it("names functions and tools the back end skips on this platform", () => {
    const root = mkdtempSync(join(tmpdir(), "check-packs-admission-"));
    roots.push(root);
    const functions = join(root, "functions");
    cpSync(join(RESOURCES, "functions"), functions, { recursive: true });
    write_tree(functions, {
      "files/mac.only/config.json": { ...FUNCTION_CONFIG, matches: { ...FUNCTION_CONFIG.matches, platforms: ["macos"] } },
      "files/mac.only/worker.js": "",
      "executables/nover/config.json": { type: "tool.exe", profile: {}, matches: { platforms: ["*"] }, bin: { path: { "*": "true" } } },
      "executables/nover/worker.js": "",
    });
    const problems = admission_problems(MV_INVOKE, functions);
    assert.ok(problems.some((p) => p.startsWith("not admitted: Ignore function file.mac.only, Ignore the function, not match current platform:")), problems.join("\n"));
    assert.ok(problems.includes("not admitted: Ignore function tool.exe.nover, Missing `version_arguments` in config data for tool.exe"), problems.join("\n"));
    assert.ok(problems.some((p) => /^the back end loaded \d+ file functions of \d+ folders$/.test(p)), problems.join("\n"));
  });
});
