import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { by_command, install_page, ok } from "../test/fake-shell";
import { change_language } from "./language";

const toasts = vi.hoisted(() => ({ error: vi.fn() }));
vi.mock("react-hot-toast", () => ({ default: toasts }));

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  toasts.error.mockReset();
});

const english = { app: { error: { "failed-to-load-translation": "Failed to load the translation: {0}" } } };
const chinese = { app: { title: "Merrowvane 中文" } };

describe("change_language", () => {
  it("applies and stores a translation that loads", async () => {
    const { window, sent } = install_page(by_command({ "i18n.load.translation": (p) => ok(p.lang_code === "zh" ? chinese : english) }));
    window.app.translation = english;
    const update = vi.fn();
    expect(await change_language("zh", update)).toBe(true);
    expect(window.app.translation).toEqual(chinese);
    expect(update).toHaveBeenCalledWith({ lang: "zh" });
    expect(document.documentElement.lang).toBe("zh");
    expect(sent.map((s) => JSON.parse(s.args.params))).toEqual([{ lang_code: "zh" }]);
  });

  it("takes English when the pick was emptied", async () => {
    const { window } = install_page(by_command({ "i18n.load.translation": () => ok(english) }));
    const update = vi.fn();
    expect(await change_language("", update)).toBe(true);
    expect(window.app.translation).toEqual(english);
    expect(update).toHaveBeenCalledWith({ lang: "en" });
  });

  it("keeps the old translation and language when the load fails, and says why", async () => {
    const { window } = install_page(() => {
      throw "`lang_code` must be a folder name inside the translation pack";
    });
    window.app.translation = english;
    window.app.config.ui = { lang: "en" };
    const update = vi.fn();
    expect(await change_language("../zz", update)).toBe(false);
    expect(window.app.translation).toBe(english);
    expect(update).not.toHaveBeenCalled();
    expect(document.documentElement.lang).toBe("");
    expect(toasts.error).toHaveBeenCalledWith(
      "Failed to load the translation: `lang_code` must be a folder name inside the translation pack",
      { duration: 4000 },
    );
  });
});
