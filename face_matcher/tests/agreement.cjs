// Runs the npm package's own networks, in its own JavaScript on TensorFlow.js's
// pure JavaScript backend, on the inputs a request file names, and writes their
// outputs beside them.
//   node agreement.cjs MODEL_DIR REQUEST.json
// REQUEST.json: [{"network": "detector" | "landmarks" | "descriptor",
//                 "input": "x.f32", "size": N, "output": "y.f32"}, ...]
// Inputs are N x N x 3 RGB values (0 to 255) as little-endian float32; outputs
// are the networks' results as float32: the detector's boxes (top, left,
// bottom, right) then its scores, the landmarks' 136 relative coordinates, the
// descriptor's 128 values.
'use strict';

const fs = require('fs');
const path = require('path');
const Module = require('module');

// The package's Node build asks for the native TensorFlow binding; the pure
// JavaScript runtime has the same interface.
const resolve = Module._resolveFilename;
Module._resolveFilename = function (request, ...rest) {
  return resolve.call(this, request === '@tensorflow/tfjs-node' ? '@tensorflow/tfjs' : request, ...rest);
};
const tf = require('@tensorflow/tfjs');
const faceapi = require('@vladmandic/face-api');

const NETWORKS = {
  detector: faceapi.nets.ssdMobilenetv1,
  landmarks: faceapi.nets.faceLandmark68Net,
  descriptor: faceapi.nets.faceRecognitionNet,
};

async function outputOf(network, input) {
  if (network === 'detector') {
    const { boxes, scores } = await NETWORKS.detector.forward(input);
    return Float32Array.from([...boxes[0].dataSync(), ...scores[0].dataSync()]);
  }
  return (await NETWORKS[network].forward(input)).dataSync();
}

async function main([modelDir, requestFile]) {
  await tf.setBackend('cpu');
  await tf.ready();
  for (const net of Object.values(NETWORKS)) await net.loadFromDisk(modelDir);
  const folder = path.dirname(requestFile);
  for (const item of JSON.parse(fs.readFileSync(requestFile, 'utf8'))) {
    const bytes = fs.readFileSync(path.join(folder, item.input));
    const values = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
    const input = tf.tensor3d(values, [item.size, item.size, 3]);
    const output = await outputOf(item.network, input);
    fs.writeFileSync(path.join(folder, item.output), Buffer.from(output.buffer, output.byteOffset, output.byteLength));
    input.dispose();
  }
}

main(process.argv.slice(2)).catch((error) => {
  console.error(`agreement.cjs: ${error.stack || error}`);
  process.exit(1);
});
