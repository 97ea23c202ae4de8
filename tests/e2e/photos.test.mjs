// Photos as phones and cameras leave them, run through the real window with
// each form as it proposes itself: portrait photos stored on their side with
// EXIF Orientation 6 and 8 (set by exiftool on a real photograph), traced and
// freed of their background upright; a camera's photo with GPS, dates, a maker
// note and a Display P3 colour profile cleared of its metadata but not of its
// look; photos whose capture time is no time; compressed icons (.svgz). The
// files on disk are checked against ImageMagick (convert -auto-orient),
// exiftool and rsvg-convert, and each form and result is left in
// build/e2e-shots/ for a person to look at.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  byPath,
  choosePaths,
  closeResult,
  formState,
  offeredFunctions,
  openFunction,
  openProcessor,
  run,
  showDetails,
  startWindow,
  toggleSwitch,
} from "./lib/user.mjs";
import { Driver, FIXTURES, makeEnvironment, screenshot, writeSettings } from "./lib/webdriver.mjs";

/** Standard output of a program that must succeed. */
function output(program, args, { binary = false } = {}) {
  const done = spawnSync(program, args, { encoding: binary ? "buffer" : "utf8", maxBuffer: 64 << 20 });
  assert.equal(done.status, 0, `${program} ${args.join(" ")}: ${done.stderr}`);
  return done.stdout;
}

/** Width and height of a picture, as ImageMagick reads it. */
const sizeOf = (file) => output("identify", ["-format", "%w %h", file]).trim().split(" ").map(Number);

/** ImageMagick's root-mean-square difference of two pictures of one size, from 0 (same) to 1. */
function rmse(a, b) {
  const done = spawnSync("compare", ["-metric", "RMSE", a, b, "null:"], { encoding: "utf8" });
  const m = /\(([0-9.e-]+)\)/.exec(done.stderr);
  assert.ok(m, `compare ${a} ${b}: ${done.stderr}`);
  return Number(m[1]);
}

/** The alpha of one pixel, 0 to 1. */
const alphaAt = (file, x, y) => Number(output("convert", [file, "-alpha", "extract", "-format", `%[fx:p{${x},${y}}]`, "info:"]));

/** exiftool's tags of a file, by group:name, with numbers as numbers. */
function tagsOf(file) {
  return JSON.parse(output("exiftool", ["-j", "-a", "-G1", "-n", file]))[0];
}

describe("photos as phones and cameras leave them, run from the window", () => {
  let environment;
  let driver;
  let work;
  const at = (...parts) => join(work, ...parts);
  const shootForm = (name) => screenshot(driver, `photos-form-${name}`, { settle: 300 });
  async function shootResult(name) {
    await showDetails(driver);
    await screenshot(driver, `photos-result-${name}`, { settle: 300 });
    await closeResult(driver);
  }

  before(async () => {
    environment = makeEnvironment({ LANG: "en_US.UTF-8" });
    environment.env.HOME = environment.root;
    work = join(environment.root, "work");
    const made = join(environment.root, "made");
    output(join(FIXTURES, "photos", "make_photos.sh"), [made]);
    const place = (from, to) => {
      mkdirSync(join(work, to, ".."), { recursive: true });
      copyFileSync(join(made, from), join(work, to));
    };
    place("o6.jpg", "phone/portrait-6.jpg");
    place("o8.jpg", "phone/portrait-8.jpg");
    for (const ext of ["jpg", "png", "tif", "webp"]) place(`camera.${ext}`, `camera/camera.${ext}`);
    for (const name of readdirSync(made).filter((n) => n.startsWith("date-"))) place(name, `dates/${name}`);
    place("icon.svgz", "icons/made-by-gzip.svgz");
    place("broken.svgz", "icons/broken.svgz");
    const themed = "/usr/share/icons/hicolor/scalable/apps/display-im6.q16.svgz";
    if (existsSync(themed)) copyFileSync(themed, at("icons", "display-im6.q16.svgz"));

    // The background-removal model that keeps what is red: the yellow block
    // stays, the green dot goes.
    const models = join(environment.root, "models");
    const built = spawnSync("/usr/bin/python3", [join(FIXTURES, "onnx", "make_models.py"), models], { encoding: "utf8" });
    assert.equal(built.status, 0, `make_models.py (needs python3-onnx): ${built.stderr}`);
    mkdirSync(join(environment.dataDir, "models", "briaai_rmbg"), { recursive: true });
    copyFileSync(join(models, "red.onnx"), join(environment.dataDir, "models", "briaai_rmbg", "model.onnx"));

    writeSettings(environment.dataDir, "ui", { lang: "en", switchAutoUpdate: false });
    driver = await Driver.start(environment.env);
    await startWindow(driver, at("phone", "portrait-6.jpg"), "file.image.to_svg");
  });

  after(async () => {
    await driver?.stop();
    if (environment) rmSync(environment.root, { recursive: true, force: true });
  });

  const portraits = () => [at("phone", "portrait-6.jpg"), at("phone", "portrait-8.jpg")];
  /** ImageMagick's upright picture of a photo. */
  function upright(photo) {
    const file = `${photo}.auto-orient.png`;
    output("convert", [photo, "-auto-orient", file]);
    return file;
  }

  it("traces a phone's portrait photos upright, as ImageMagick shows them", async () => {
    await choosePaths(driver, portraits());
    await openFunction(driver, "file.image.to_svg");
    assert.deepEqual((await formState(driver)).switches, [["In colour", true]]);
    await shootForm("image-to-svg");
    const { result } = await run(driver, "file.image.to_svg");
    const svgs = [at("phone", "portrait-6.svg"), at("phone", "portrait-8.svg")];
    assert.deepEqual(byPath(result), {
      [portraits()[0]]: ["ok", "Converted", [svgs[0]]],
      [portraits()[1]]: ["ok", "Converted", [svgs[1]]],
    });
    await shootResult("image-to-svg");

    const seen = portraits().map(upright);
    for (const [i, svg] of svgs.entries()) {
      // Stored 451 x 300 on its side; standing, 300 x 451.
      assert.match(readFileSync(svg, "utf8"), /<svg [^>]*width="300" height="451"/);
      const drawn = `${svg}.png`;
      output("rsvg-convert", [svg, "-o", drawn]);
      assert.deepEqual(sizeOf(drawn), [300, 451]);
      // Close to the photo as a viewer shows it, and far from it turned the other way (6 and 8 are half a turn apart).
      assert.ok(rmse(drawn, seen[i]) < 0.05, `${svg} against convert -auto-orient: ${rmse(drawn, seen[i])}`);
      assert.ok(rmse(drawn, seen[1 - i]) > 0.2, `${svg} is not the other photo`);
    }
  });

  it("removes the background of portrait photos upright, the mask lying on the upright picture", async () => {
    await choosePaths(driver, portraits());
    await openFunction(driver, "file.image.remove_background");
    await shootForm("remove-background");
    const { result } = await run(driver, "file.image.remove_background");
    const outputs = [at("phone", "portrait-6-nobg.png"), at("phone", "portrait-8-nobg.png")];
    assert.deepEqual(byPath(result), {
      [portraits()[0]]: ["ok", "Background removed", [outputs[0]]],
      [portraits()[1]]: ["ok", "Background removed", [outputs[1]]],
    });
    await shootResult("remove-background");

    // The yellow block, stored in the top-left corner at (79, 39), and the green dot at (400, 250):
    // after a quarter turn clockwise (6) and anticlockwise (8).
    const where = [
      { block: [300 - 1 - 39, 79], dot: [300 - 1 - 250, 400] },
      { block: [39, 451 - 1 - 79], dot: [250, 451 - 1 - 400] },
    ];
    for (const [i, png] of outputs.entries()) {
      assert.deepEqual(sizeOf(png), [300, 451]);
      // The colours are the photo's own, upright: the same pixels ImageMagick shows.
      const opaque = `${png}.rgb.png`;
      output("convert", [png, "-alpha", "off", opaque]);
      assert.ok(rmse(opaque, upright(portraits()[i])) < 0.01, `${png} colours against convert -auto-orient`);
      assert.ok(alphaAt(png, ...where[i].block) > 0.9, `${png}: the block is kept`);
      assert.ok(alphaAt(png, ...where[i].dot) < 0.1, `${png}: the dot is taken away`);
      assert.equal(tagsOf(png)["IFD0:Orientation"], undefined, "the output carries no orientation of its own");
    }
  });

  it("clears a camera's metadata but keeps the orientation and the colour profile", async () => {
    // ExifTool writes no clean copy of a WebP under its own name ("Can't write
    // RIFF files"): the copy goes through a temporary name of ours.
    const photos = ["jpg", "png", "tif", "webp"].map((ext) => at("camera", `camera.${ext}`));
    await choosePaths(driver, photos);
    await openFunction(driver, "file.exif.clear_metadata");
    assert.deepEqual((await formState(driver)).switches, [["A clean copy is saved beside each file", false]]);
    await shootForm("clear-metadata");
    const { result } = await run(driver, "file.exif.clear_metadata");
    const clean = ["jpg", "png", "tif", "webp"].map((ext) => at("camera", `camera-clean.${ext}`));
    assert.deepEqual(byPath(result), Object.fromEntries(photos.map((p, i) => [p, ["ok", "Metadata cleared", [clean[i]]]])));
    await shootResult("clear-metadata");

    const profile = (file) => output("exiftool", ["-b", "-ICC_Profile", file], { binary: true });
    for (const [i, file] of clean.entries()) {
      const before = tagsOf(photos[i]);
      const tags = tagsOf(file);
      const names = Object.keys(tags);
      // The originals had them all; the copies have none.
      for (const gone of [/^GPS:/, /:Make$/, /:Model$/, /:DateTimeOriginal$/, /:CreateDate$/, /:ModifyDate$/, /:Artist$/, /^Canon:/, /^XMP/]) {
        if (!file.endsWith(".jpg") && gone.source === "^Canon:") continue;
        assert.ok(Object.keys(before).some((n) => gone.test(n)), `${photos[i]} had ${gone}`);
        assert.deepEqual(names.filter((n) => gone.test(n)), [], `${file}: ${gone} is gone`);
      }
      assert.equal(tags["IFD0:Orientation"], 6, `${file} keeps its orientation`);
      assert.equal(tags["ICC_Profile:ProfileDescription"], "Display P3");
      assert.deepEqual(profile(file), profile(photos[i]), `${file} keeps the very profile`);
      // Not one pixel changed.
      assert.equal(rmse(file, photos[i]), 0);
    }
    // The copies look as the originals do in a viewer: upright and the same size.
    assert.deepEqual(sizeOf(upright(clean[0])), [300, 451]);

    // In place, on a WebP.
    const webp = at("camera", "camera.webp");
    await choosePaths(driver, [webp]);
    await openFunction(driver, "file.exif.clear_metadata");
    await toggleSwitch(driver, "A clean copy is saved beside each file");
    const inPlace = await run(driver, "file.exif.clear_metadata");
    assert.deepEqual(byPath(inPlace.result), { [webp]: ["ok", "Metadata cleared", [webp]] });
    const tags = tagsOf(webp);
    assert.equal(tags["IFD0:Orientation"], 6);
    assert.equal(tags["ICC_Profile:ProfileDescription"], "Display P3");
    assert.deepEqual(Object.keys(tags).filter((n) => /^GPS:|:Make$|:Model$|:DateTimeOriginal$|:CreateDate$|^XMP/.test(n)), []);
    await closeResult(driver);
  });

  it("renames photos by their capture time, and leaves photos whose time is no time", async () => {
    const dates = at("dates");
    await choosePaths(driver, [dates], { folders: true });
    await openFunction(driver, "file.rename.exif_time");
    assert.deepEqual((await formState(driver)).switches, [["Preview only: no file is renamed", true]]);
    await shootForm("rename-exif-time");
    const expected = {
      "date-good.jpg": ["ok", "2024-05-04 13.02.01.jpg"],
      // No DateTimeOriginal: the CreateDate (DateTimeDigitized) serves.
      "date-create-only.jpg": ["ok", "2021-08-09 10.11.12.jpg"],
      "date-zero-create.jpg": ["ok", "2022-02-03 04.05.06.jpg"],
      "date-zero.jpg": ["ignored", "No capture time in the file: 0000-00-00 00:00:00 is not a date"],
      "date-blank.jpg": ["ignored", "No capture time in the file: it was left blank"],
      "date-bad-month.jpg": ["ignored", "No capture time in the file: 2024-13-04 13:02:01 is not a date"],
      "date-none.jpg": ["ignored", "No capture time in the file: No DateTimeOriginal field found"],
    };
    const preview = await run(driver, "file.rename.exif_time");
    assert.deepEqual(
      byPath(preview.result),
      Object.fromEntries(Object.entries(expected).map(([name, [status, text]]) => [
        join(dates, name),
        status === "ok" ? ["ok", `Would be renamed to ${text}`, [join(dates, text)]] : [status, text, []],
      ])),
    );
    await shootResult("rename-exif-time-preview");

    await openProcessor(driver);
    await openFunction(driver, "file.rename.exif_time");
    await toggleSwitch(driver, "Preview only: no file is renamed");
    const renamed = await run(driver, "file.rename.exif_time");
    assert.equal(Object.values(byPath(renamed.result)).filter(([status]) => status === "ok").length, 3);
    assert.deepEqual(readdirSync(dates).sort(), [
      "2021-08-09 10.11.12.jpg", "2022-02-03 04.05.06.jpg", "2024-05-04 13.02.01.jpg",
      "date-bad-month.jpg", "date-blank.jpg", "date-none.jpg", "date-zero.jpg",
    ]);
    await shootResult("rename-exif-time");
  });

  it("renders compressed icons (.svgz) as rsvg-convert does, and says why a broken one cannot be", async () => {
    const icons = readdirSync(at("icons")).sort().map((n) => at("icons", n));
    await choosePaths(driver, icons);
    assert.ok((await offeredFunctions(driver)).includes("file.image.svg_to_png"), "SVG to PNG is offered for .svgz");
    await openFunction(driver, "file.image.svg_to_png");
    assert.equal((await formState(driver)).saveTo, null);
    await shootForm("svgz-to-png");
    const { result } = await run(driver, "file.image.svg_to_png");
    const results = byPath(result);
    assert.deepEqual(results[at("icons", "broken.svgz")], ["error", "The compressed SVG cannot be unpacked: the data ends too early", []]);
    const drawn = icons.filter((p) => !p.endsWith("broken.svgz"));
    assert.ok(drawn.length >= 1);
    for (const svgz of drawn) {
      const png = svgz.replace(/\.svgz$/, ".png");
      assert.deepEqual(results[svgz], ["ok", "Converted", [png]]);
      const theirs = `${svgz}.rsvg.png`;
      output("rsvg-convert", [svgz, "-o", theirs]);
      assert.deepEqual(sizeOf(png), sizeOf(theirs));
      assert.ok(rmse(png, theirs) < 0.01, `${png} against rsvg-convert: ${rmse(png, theirs)}`);
    }
    assert.equal(existsSync(at("icons", "broken.png")), false);
    await shootResult("svgz-to-png");
  });
});
