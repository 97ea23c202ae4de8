import { afterEach, describe, expect, it, vi } from "vitest";
import { by_command, install_page, ok, params_of, settle } from "../test/fake-shell";
import {
  basic_rows,
  calculate_digest,
  count_directory,
  exiftool_hint_shown,
  file_type_extension,
  follow_records,
  get_file_info,
  look_up_for_view,
  metadata_label,
  metadata_tree,
  shows_no_metadata,
  new_file_info_record,
  prepare_metadata,
  type FileInfoRecord,
  type ViewUpdate,
} from "./file-info";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const BASIC = { PathName: "a.jpg", PathType: "FILE", FileSize: "1536", FileModifyDate: "2024-10-11 10:21:41 +08:00" };

/** The record on view as a screen keeps it, following the changes of cached records until `leave`. */
function view_of(record: FileInfoRecord | null) {
  const view = { current: record };
  const update: ViewUpdate = (change) => {
    view.current = change(view.current);
  };
  const leave = follow_records(update);
  views_to_leave.push(leave);
  return { view, leave };
}

const views_to_leave: (() => void)[] = [];
afterEach(() => {
  for (const leave of views_to_leave.splice(0)) leave();
});

const sent_names = (sent: { args: Record<string, any> }[]) => sent.map((s) => s.args.action);

describe("get_file_info", () => {
  it("asks for the basic information, then the metadata, and keeps a found path's record", async () => {
    const { sent } = install_page(
      by_command({
        "file.info.basic": () => ok(BASIC),
        "file.info.metadata": () => ok({ File: { FileTypeExtension: "jpg" }, "Extended file attributes": { "user.xdg.origin.url": "https://x" } }),
      }),
    );
    const record = await get_file_info("/p/a.jpg");
    expect(sent_names(sent)).toEqual(["file.info.basic", "file.info.metadata"]);
    expect(params_of(sent[0])).toEqual({ input_file: "/p/a.jpg" });
    expect(record.basic).toEqual({ loading: false, data: BASIC });
    // Attribute names lose their dots, so no label lookup takes them for key paths.
    expect(record.metadata.data).toEqual({ File: { FileTypeExtension: "jpg" }, "Extended file attributes": { user_xdg_origin_url: "https://x" } });
    expect(record.hash.md5).toEqual({ loading: false, data: "" });
    expect(record.counts).toBeNull();

    expect(await get_file_info("/p/a.jpg")).toBe(record);
    expect(sent).toHaveLength(2);
  });

  it("does not keep a failed look: the path is asked for again and shown once it exists", async () => {
    let exists = false;
    const { sent } = install_page(
      by_command({
        "file.info.basic": () => {
          if (!exists) throw "File not found";
          return ok(BASIC);
        },
        "file.info.metadata": () => {
          if (!exists) throw "Path not exist";
          return ok({});
        },
      }),
    );
    const failed = await get_file_info("/p/new.txt");
    expect(failed.basic).toEqual({ loading: false, data: {}, error: "File not found" });
    expect(failed.metadata.error).toBe("Path not exist");
    expect(window.fileInfos["/p/new.txt"]).toBeUndefined();

    exists = true;
    const found = await get_file_info("/p/new.txt");
    expect(found.basic.data).toEqual(BASIC);
    expect(sent).toHaveLength(4);
    expect(window.fileInfos["/p/new.txt"]).toBe(found);
  });

  it("keeps a found path whose metadata failed, with the metadata's error", async () => {
    install_page(
      by_command({
        "file.info.basic": () => ok(BASIC),
        "file.info.metadata": () => {
          throw "Path not exist";
        },
      }),
    );
    const record = await get_file_info("/p/a.jpg");
    expect(record.metadata).toEqual({ loading: false, data: {}, error: "Path not exist" });
    expect(window.fileInfos["/p/a.jpg"]).toBe(record);
  });

  it("does not keep a root, whose name is empty", async () => {
    install_page(by_command({ "file.info.basic": () => ok({ PathName: "", PathType: "DIR" }), "file.info.metadata": () => ok({}) }));
    await get_file_info("/");
    expect(window.fileInfos["/"]).toBeUndefined();
  });

  it("gives overlapping looks at one path the same record", async () => {
    install_page(by_command({ "file.info.basic": () => ok(BASIC), "file.info.metadata": () => ok({}) }));
    const [a, b] = await Promise.all([get_file_info("/p/a.jpg"), get_file_info("/p/a.jpg")]);
    expect(a).toBe(b);
  });
});

describe("look_up_for_view", () => {
  const ROOT = { PathName: "", PathType: "DIR" };
  it.each([
    // what file.info.basic answers, whether the path is still on view when it does, what the screen is told
    ["a found path", () => ok(BASIC), true, { shown: ["/p/a.jpg"], failed: [] }],
    ["a root, whose name is empty", () => ok(ROOT), true, { shown: [], failed: [["No data returned"]] }],
    ["a path that is missing", () => Promise.reject("File not found"), true, { shown: [], failed: [["File not found"]] }],
    ["a found path no longer on view", () => ok(BASIC), false, { shown: [], failed: [] }],
    ["a root no longer on view", () => ok(ROOT), false, { shown: [], failed: [] }],
    ["a missing path no longer on view", () => Promise.reject("File not found"), false, { shown: [], failed: [] }],
  ])("%s", async (_, basic, still_on_view, told) => {
    let answer: () => void = () => {};
    const held = new Promise<void>((r) => (answer = r));
    install_page((sent) => {
      if (sent.args.action === "file.info.basic") return held.then(() => by_command({ "file.info.basic": basic })(sent));
      return by_command({ "file.info.metadata": () => ok({}) })(sent);
    });
    const shown: string[] = [];
    const failed: string[][] = [];
    const leave = look_up_for_view("/p/a.jpg", { show: (record) => shown.push(record.path), fail: (keys) => failed.push(keys) });
    await settle();
    if (!still_on_view) leave();
    answer();
    await settle();
    expect({ shown, failed }).toEqual(told);
  });

  it("leaves the record of a path no longer on view in the cache, for when it is viewed again", async () => {
    install_page(by_command({ "file.info.basic": () => ok(BASIC), "file.info.metadata": () => ok({}) }));
    const shown: string[] = [];
    look_up_for_view("/p/a.jpg", { show: (record) => shown.push(record.path), fail: () => undefined })();
    await settle();
    expect(shown).toEqual([]);
    expect(window.fileInfos["/p/a.jpg"].basic.data).toEqual(BASIC);
  });
});

describe("prepare_metadata", () => {
  it.each([
    ["null", null, null],
    ["no attributes", { EXIF: { Make: "X" } }, { EXIF: { Make: "X" } }],
    ["attributes that are not an object", { "Extended file attributes": "odd" }, { "Extended file attributes": "odd" }],
    ["dotted names", { "Extended file attributes": { "com.apple.quarantine": "q", plain: "p" } }, { "Extended file attributes": { com_apple_quarantine: "q", plain: "p" } }],
  ])("%s", (_name, content, expected) => {
    expect(prepare_metadata(content)).toEqual(expected);
  });
});

describe("calculate_digest", () => {
  async function cached_record(answer: Parameters<typeof by_command>[0]) {
    const { sent } = install_page(by_command({ "file.info.basic": () => ok(BASIC), "file.info.metadata": () => ok({}), ...answer }));
    const record = await get_file_info("/p/a.jpg");
    sent.length = 0;
    return { sent, record };
  }

  it("computes one digest, spinning meanwhile, into the cache and the view", async () => {
    let finish: (v: unknown) => void = () => {};
    const { sent, record } = await cached_record({ "file.hash": () => new Promise((r) => (finish = r)) });
    const { view } = view_of(record);
    const pending = calculate_digest(view.current, "sha1");
    await settle();
    expect(view.current!.hash.sha1).toEqual({ data: null, loading: true });
    expect(window.fileInfos["/p/a.jpg"].hash.sha1.loading).toBe(true);
    // A second press while it computes sends nothing.
    await calculate_digest(view.current, "sha1");
    finish(ok("abc123"));
    await pending;
    expect(params_of(sent[0])).toEqual({ input_file: "/p/a.jpg", hash_type: "sha1" });
    expect(sent).toHaveLength(1);
    expect(view.current!.hash.sha1).toEqual({ data: "abc123", loading: false });
    expect(window.fileInfos["/p/a.jpg"].hash.sha1).toEqual({ data: "abc123", loading: false });
    expect(view.current!.hash.md5).toEqual({ data: "", loading: false });
  });

  it("takes a digest the cache already has without asking", async () => {
    const { sent, record } = await cached_record({});
    window.fileInfos["/p/a.jpg"].hash = { ...record.hash, md5: { data: "d41d8", loading: false } };
    const { view } = view_of({ ...record, hash: { ...record.hash } });
    await calculate_digest(view.current);
    expect(view.current!.hash.md5).toEqual({ data: "d41d8", loading: false });
    expect(sent).toHaveLength(0);
  });

  it("keeps a failure's text and shows the button again", async () => {
    const { record } = await cached_record({
      "file.hash": () => {
        throw "Permission denied";
      },
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { view } = view_of(record);
    await calculate_digest(view.current, "sha256");
    expect(view.current!.hash.sha256).toEqual({ data: null, loading: false, error: "Permission denied" });
    expect(window.fileInfos["/p/a.jpg"].hash.sha256.error).toBe("Permission denied");
  });

  it("lands in the path's cached record when the view has moved on", async () => {
    let finish: (v: unknown) => void = () => {};
    const { record } = await cached_record({ "file.hash": () => new Promise((r) => (finish = r)) });
    const { view } = view_of(record);
    const pending = calculate_digest(view.current);
    await settle();
    const other = new_file_info_record("/p/other");
    view.current = other;
    finish(ok("ffff"));
    await pending;
    expect(view.current).toBe(other);
    expect(window.fileInfos["/p/a.jpg"].hash.md5).toEqual({ data: "ffff", loading: false });
  });

  // The screen that asked is left while the digest computes; a new one shows
  // the path's cached record (or another path) at some point around the answer.
  it.each([
    ["shown again before the answer", "before", "/p/a.jpg", "abc"],
    ["shown again after the answer", "after", "/p/a.jpg", "abc"],
    ["shown again, between its drawing and its following, when the answer comes", "between", "/p/a.jpg", "abc"],
    ["showing another path when the answer comes", "before", "/p/other", null],
  ])("reaches a screen %s", async (_name, when, shown_path, expected) => {
    let finish: (v: unknown) => void = () => {};
    const { record } = await cached_record({ "file.hash": () => new Promise((r) => (finish = r)) });
    const first = view_of(record);
    const pending = calculate_digest(first.view.current, "sha1");
    await settle();
    first.leave();

    // The new screen starts from the cached record of the path it shows.
    const drawn = () => window.fileInfos[shown_path] ?? new_file_info_record(shown_path);
    let second: { view: { current: FileInfoRecord | null } } | null = null;
    if (when === "before") second = view_of(drawn());
    const between = when === "between" ? drawn() : null;
    finish(ok("abc"));
    await pending;
    if (when === "after") second = view_of(drawn());
    if (between) second = view_of(between);

    expect(second!.view.current!.path).toBe(shown_path);
    expect(second!.view.current!.hash.sha1).toEqual(expected ? { data: expected, loading: false } : { data: "", loading: false });
    expect(window.fileInfos["/p/a.jpg"].hash.sha1).toEqual({ data: "abc", loading: false });
    expect(first.view.current!.hash.sha1).toEqual({ data: null, loading: true });
  });

  it("keeps two digests asked for at once apart", async () => {
    const finish: Record<string, (v: unknown) => void> = {};
    const { record } = await cached_record({ "file.hash": (p: { hash_type: string }) => new Promise((r) => (finish[p.hash_type] = r)) });
    const first = view_of(record);
    const md5 = calculate_digest(first.view.current, "md5");
    const sha256 = calculate_digest(first.view.current, "sha256");
    await settle();
    first.leave();
    const { view } = view_of(window.fileInfos["/p/a.jpg"]);
    finish.sha256(ok("5656"));
    finish.md5(ok("d5d5"));
    await Promise.all([md5, sha256]);
    expect([view.current!.hash.md5.data, view.current!.hash.sha1.data, view.current!.hash.sha256.data]).toEqual(["d5d5", "", "5656"]);
  });
});

describe("count_directory", () => {
  const counts = { "~/d": { dir_quantity: 1, file_quantity: 0 }, total: { dir_quantity: 1, file_quantity: 0 } };

  it("stores the counts in the cache and the view", async () => {
    const { sent } = install_page(
      by_command({
        "file.info.basic": () => ok({ PathName: "d", PathType: "DIR" }),
        "file.info.metadata": () => ok({}),
        "file.count_files": () => ok(counts),
      }),
    );
    const record = await get_file_info("/p/d");
    const { view } = view_of(record);
    await count_directory(view.current);
    expect(params_of(sent.at(-1)!)).toEqual({ input_paths: ["/p/d"] });
    expect(view.current!.counts).toEqual(counts);
    expect(window.fileInfos["/p/d"].counts).toEqual(counts);
  });

  it("rejects with the failure and changes nothing", async () => {
    install_page(
      by_command({
        "file.info.basic": () => ok({ PathName: "d", PathType: "DIR" }),
        "file.info.metadata": () => ok({}),
        "file.count_files": () => {
          throw "Permission denied (os error 13)";
        },
      }),
    );
    const record = await get_file_info("/p/d");
    const { view } = view_of(record);
    await expect(count_directory(view.current)).rejects.toBe("Permission denied (os error 13)");
    expect(view.current!.counts).toBeNull();
    expect(view.current!.counting).toBe(false);
  });

  it("starts no second count of a folder while one runs, also from its view left and shown again", async () => {
    let finish: (value: unknown) => void = () => {};
    const { sent } = install_page(
      by_command({
        "file.info.basic": () => ok({ PathName: "d", PathType: "DIR" }),
        "file.info.metadata": () => ok({}),
        "file.count_files": () => new Promise((resolve) => (finish = resolve)),
      }),
    );
    const record = await get_file_info("/p/d");
    const first = view_of(record);
    const running = count_directory(first.view.current);
    await settle();
    expect(first.view.current!.counting).toBe(true);
    first.leave();

    // The view shown again starts from the cached record: still counting.
    const again = view_of(window.fileInfos["/p/d"]);
    expect(again.view.current!.counting).toBe(true);
    await count_directory(again.view.current);
    expect(sent.filter((m) => m.args.action === "file.count_files")).toHaveLength(1);

    finish(ok(counts));
    await running;
    expect(again.view.current!.counting).toBe(false);
    expect(again.view.current!.counts).toEqual(counts);
    expect(window.fileInfos["/p/d"].counting).toBe(false);
  });
});

describe("shows_no_metadata", () => {
  it.each([
    ["no metadata", null, true],
    ["a missing answer", undefined, true],
    ["a file ExifTool does not know: only the rows the basic rows show", { SourceFile: "/p/x.bin", ExifTool: { ExifToolVersion: 12.57 }, File: { FileName: "x.bin", Directory: "/p", FileSize: "9" } }, true],
    ["a text file: its File group has rows", { SourceFile: "/p/a.txt", File: { FileName: "a.txt", FileType: "TXT", MIMEType: "text/plain" } }, false],
    ["a photo's groups beside the File group", { File: { FileName: "a.jpg" }, EXIF: { Make: "Cam" } }, false],
  ])("%s", (_name, metadata, expected) => {
    expect(shows_no_metadata(metadata)).toBe(expected);
  });
});

describe("metadata_tree", () => {
  it("leaves out the keys the basic rows show, at every depth and in any case", () => {
    const tree = metadata_tree({
      SourceFile: "/p/a.jpg",
      ExifTool: { ExifToolVersion: 12.57 },
      File: { FileName: "a.jpg", FileTypeExtension: "jpg" },
      EXIF: { Make: "Cam", filesize: "9", Nested: { Directory: "/p", ISO: 100 } },
    });
    expect(tree).toEqual([
      {
        kind: "group",
        key: "EXIF",
        children: [
          { kind: "value", key: "Make", text: "Cam" },
          { kind: "group", key: "Nested", children: [{ kind: "value", key: "ISO", text: "100" }] },
        ],
      },
    ]);
  });

  it.each([
    ["null", null, []],
    ["a missing value", undefined, []],
    ["a plain value", "text", []],
    ["an array lists its indexes", { Keywords: ["a", "b"] }, [{ kind: "group", key: "Keywords", children: [{ kind: "value", key: "0", text: "a" }, { kind: "value", key: "1", text: "b" }] }]],
    ["null lists no entries", { Empty: null }, [{ kind: "group", key: "Empty", children: [] }]],
    ["booleans and numbers as text", { A: true, B: 1.5 }, [{ kind: "value", key: "A", text: "true" }, { kind: "value", key: "B", text: "1.5" }]],
  ])("%s", (_name, value, expected) => {
    expect(metadata_tree(value)).toEqual(expected);
  });

  it.each([
    ["a translated key", { "file-info.Make": "Camera maker" }, "Make", "Camera maker"],
    ["a key without a translation shows as itself", {}, "com_apple_quarantine", "com_apple_quarantine"],
    ["no translation loaded at all", null, "ISO", "ISO"],
  ])("label: %s", (_name, table, key, label) => {
    const T = (k: unknown) => (table === null ? "" : ((table as Record<string, string>)[k as string] ?? (k as string)));
    expect(metadata_label(T, key)).toBe(label);
  });

  it.each([
    [{ File: { FileTypeExtension: "jpg" } }, "jpg"],
    [{ File: {} }, ""],
    [{}, ""],
    [null, ""],
  ])("the icon's extension of %j is %j", (metadata, ext) => {
    expect(file_type_extension(metadata)).toBe(ext);
  });
});

describe("basic_rows", () => {
  const T = (key: unknown) => `T(${key})`;
  const rows = (basic: Record<string, string>) => basic_rows(basic, T).map((r) => `${r.label}${r.colon ? ":" : ""} ${r.value}`.trim());

  it.each([
    [
      "a file: its size, decimal, with the bytes",
      { PathName: "a", PathType: "FILE", FileSize: "1234567", FileCreateDate: "c", FileModifyDate: "m", FileAccessDate: "a" },
      [
        "T(file-info.file) 1.2 MB ( 1234567 T(file-info.bytes) )",
        "T(file-info.FileCreateDate): c",
        "T(file-info.FileModifyDate): m",
        "T(file-info.FileAccessDate): a",
      ],
    ],
    ["a folder: no size", { PathName: "d", PathType: "DIR", FileSize: "4096", FileModifyDate: "m" }, ["T(file-info.dir)", "T(file-info.FileModifyDate): m"]],
    [
      "a link: its target, and no size",
      { PathName: "l", PathType: "SYMLINK", LinkTarget: "/t", FileSize: "10", FileAccessDate: "a" },
      ["T(file-info.LinkTarget): /t", "T(file-info.symlink)", "T(file-info.FileAccessDate): a"],
    ],
    ["no creation date from the system", { PathName: "a", PathType: "FILE", FileSize: "0", FileModifyDate: "m" }, ["T(file-info.file) 0 B ( 0 T(file-info.bytes) )", "T(file-info.FileModifyDate): m"]],
    ["no size: no type row", { PathName: "a", PathType: "UNKNOWN" }, []],
  ])("%s", (_name, basic, expected) => {
    expect(rows(basic)).toEqual(expected);
  });
});

describe("exiftool_hint_shown", () => {
  it.each([
    ["no catalogue", null, false],
    ["no ExifTool entry", { items: {} }, false],
    ["availability not known yet", { items: { "tool.exe.exiftool": { available: null } } }, false],
    ["available", { items: { "tool.exe.exiftool": { available: true } } }, false],
    ["not available", { items: { "tool.exe.exiftool": { available: false } } }, true],
  ])("%s: %s", (_name, tools, shown) => {
    expect(exiftool_hint_shown(tools)).toBe(shown);
  });
});
