// The other side of bench/trace_bench.sh: the VTracer binding for Node.
//
//   node trace_bench_vtracer.js MODULE_DIR IN.png OUT.svg color|bw ROUNDS
//
// Decodes IN.png to RGBA with the binding's own reader (not timed), traces the
// pixels ROUNDS times with the same settings as our tracer and prints the best
// time of one trace in milliseconds; writes the SVG.
'use strict';
const fs = require('fs');
const path = require('path');

const [moduleDir, input, output, mode, roundsText] = process.argv.slice(2);
const v = require(path.join(moduleDir, 'node_modules', '@neplex', 'vectorizer'));

const image = v.readImageSync(fs.readFileSync(input));
const config = {
  colorMode: mode === 'color' ? v.ColorMode.Color : v.ColorMode.Binary,
  hierarchical: v.Hierarchical.Stacked,
  filterSpeckle: 4,
  colorPrecision: 6,
  layerDifference: 16,
  mode: v.PathSimplifyMode.Spline,
  cornerThreshold: 60,
  lengthThreshold: 4.0,
  maxIterations: 10,
  spliceThreshold: 45,
  pathPrecision: 2,
};
let best = Infinity;
let svg = '';
for (let r = 0; r < Math.max(1, Number(roundsText) || 1); r++) {
  const t0 = process.hrtime.bigint();
  svg = v.vectorizeRawSync(image.pixels, { width: image.width, height: image.height }, config);
  const t1 = process.hrtime.bigint();
  best = Math.min(best, Number(t1 - t0) / 1e6);
}
fs.writeFileSync(output, svg);
console.log(best.toFixed(3));
