"""Where the converted networks lie and the input each one takes."""

from pathlib import Path

MODELS_DIR = Path(__file__).resolve().parent / "models"

DETECTOR_FILE = "face_detector.onnx"
ANCHORS_FILE = "face_detector_anchors.npy"
LANDMARKS_FILE = "face_landmarks.onnx"
DESCRIPTOR_FILE = "face_descriptor.onnx"
FILES = (DETECTOR_FILE, ANCHORS_FILE, LANDMARKS_FILE, DESCRIPTOR_FILE)

# Square inputs, in pixels, as the networks were trained.
DETECTOR_INPUT = 512
LANDMARKS_INPUT = 112
DESCRIPTOR_INPUT = 150
