"""The converted networks give what the npm package's own JavaScript gives, on real photographs."""

import json
import os
import subprocess
import tempfile
import unittest
from pathlib import Path

import cv2
import numpy as np

from face_matcher import convert, faces, model_files
from face_matcher.tests import support

AGREEMENT_SCRIPT = Path(__file__).resolve().parent / "agreement.cjs"
# The networks compute in float32 on both sides, in other orders and with
# batch norms and scale layers folded into the convolutions: their outputs
# agree to this (boxes and landmarks are fractions of the input's side).
TOLERANCE = 1e-4


class ConverterAgreementTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.models = Path(cls.tmp.name) / "models"
        convert.convert(support.FACE_API / "model", cls.models)
        cls.analyzer = faces.FaceAnalyzer(cls.models)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_package(self, items):
        """The package's outputs for [(network, RGB float32 input)], from Node."""
        folder = Path(self.tmp.name)
        request = []
        for index, (network, rgb) in enumerate(items):
            (folder / f"{index}.in").write_bytes(rgb.astype("<f4").tobytes())
            request.append({"network": network, "input": f"{index}.in", "size": rgb.shape[0], "output": f"{index}.out"})
        (folder / "request.json").write_text(json.dumps(request))
        result = subprocess.run(
            [os.environ.get("KESTRION_NODE", "node"), str(AGREEMENT_SCRIPT), str(support.FACE_API / "model"),
             str(folder / "request.json")],
            env=dict(os.environ, NODE_PATH=str(support.NPM_MODULES)),
            capture_output=True,
            text=True,
            timeout=600,
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        return [np.frombuffer((folder / f"{i}.out").read_bytes(), dtype="<f4") for i in range(len(items))]

    def onnx_outputs(self, network, bgr):
        blob = cv2.dnn.blobFromImage(bgr, swapRB=True)
        if network == "detector":
            self.analyzer.detector.setInput(blob)
            boxes, scores = faces.decode_detections(self.analyzer.detector.forward(self.analyzer.detector_outputs),
                                                    self.analyzer.anchors)
            # The package's order: top, left, bottom, right.
            return np.concatenate([boxes[:, [1, 0, 3, 2]].reshape(-1), scores])
        net = self.analyzer.landmark_net if network == "landmarks" else self.analyzer.descriptor_net
        net.setInput(blob)
        return net.forward().reshape(-1)

    def test_each_network_agrees_with_the_package(self):
        inputs = []
        for name in ("sample1.jpg", "sample5.jpg", "sample6.jpg"):
            image = support.photo(name)
            side = min(image.shape[:2])
            inputs.append((f"detector on {name}", "detector",
                           cv2.resize(image[:side, :side], (model_files.DETECTOR_INPUT,) * 2, interpolation=cv2.INTER_AREA)))
        for face in (support.ADA, support.BEN, support.CARL):
            name, left, top, right, bottom = face
            image = support.photo(name)
            side = max(right - left, bottom - top)
            landmark_input = faces.square_crop(image, left, top, side, model_files.LANDMARKS_INPUT)
            inputs.append((f"landmarks on {name}", "landmarks", landmark_input))
            points = self.analyzer.landmarks(image, [(left, top, right, bottom)])[0]
            inputs.append((f"descriptor on {name}", "descriptor", faces.chip(image, points)))

        expected = self.run_package([(network, bgr[:, :, ::-1].astype(np.float32)) for _, network, bgr in inputs])

        for (what, network, bgr), package in zip(inputs, expected):
            with self.subTest(what):
                ours = self.onnx_outputs(network, bgr)
                self.assertEqual(ours.shape, package.shape)
                difference = float(np.abs(ours - package).max())
                self.assertLessEqual(difference, TOLERANCE, f"{what}: outputs differ by up to {difference:.2e}")
                if network == "detector":
                    self.assertGreater(package[-5118:].max(), faces.MIN_SCORE, f"{what} holds no face the package sees")
        # The matcher runs all faces of a photo in one pass: each row of a batch is what the package gives alone.
        for network in ("landmarks", "descriptor"):
            chosen = [(bgr, package) for (_, kind, bgr), package in zip(inputs, expected) if kind == network]
            for count in (2, 2 * len(chosen)):
                with self.subTest(f"{network}, a batch of {count}"):
                    batch = [chosen[i % len(chosen)] for i in range(count)]
                    net = self.analyzer.landmark_net if network == "landmarks" else self.analyzer.descriptor_net
                    ours = faces.in_batches(net, [bgr for bgr, _ in batch])
                    difference = float(np.abs(ours - np.array([package for _, package in batch])).max())
                    self.assertLessEqual(difference, TOLERANCE, f"rows differ by up to {difference:.2e}")

    def test_the_build_converted_the_same_networks(self):
        for name in model_files.FILES:
            with self.subTest(name):
                self.assertEqual((model_files.MODELS_DIR / name).read_bytes(), (self.models / name).read_bytes())


if __name__ == "__main__":
    unittest.main()
