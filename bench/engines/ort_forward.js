// ONNX Runtime's forward of a model on a raw float input, for the engines benchmark: the
// reference the XNNPACK engine is measured against, never a dependency of the library.
//
//   node ort_forward.js MODEL INPUT_FILE THREADS COUNT
//
// INPUT_FILE holds the [1, 3, side, side] float blob. Prints the median of COUNT forwards in
// milliseconds (after two warm-up forwards). onnxruntime-node comes from npm
// (bench/engines/run.sh installs it into the build folder).
'use strict';
const fs = require('fs');
const ort = require('onnxruntime-node');

async function main() {
  const [model, inputFile, threads, count] = process.argv.slice(2);
  const session = await ort.InferenceSession.create(model, {
    intraOpNumThreads: Number(threads),
    interOpNumThreads: 1,
    executionMode: 'sequential',
    graphOptimizationLevel: 'all',
  });
  const bytes = fs.readFileSync(inputFile);
  const data = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
  const side = Math.round(Math.sqrt(data.length / 3));
  const feeds = {[session.inputNames[0]]: new ort.Tensor('float32', data, [1, 3, side, side])};
  for (let i = 0; i < 2; ++i) await session.run(feeds);
  const times = [];
  for (let i = 0; i < Number(count); ++i) {
    const t0 = process.hrtime.bigint();
    await session.run(feeds);
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  times.sort((a, b) => a - b);
  console.log(times[Math.floor(times.length / 2)].toFixed(3));
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
