"""Finding the faces in an image and describing each one, with the three converted networks."""

import math
from dataclasses import dataclass

import cv2
import numpy as np

from face_matcher import model_files

# The detector's own defaults: a face needs this score, and of two boxes that
# overlap this much only the better one stays.
MIN_SCORE = 0.5
NMS_OVERLAP = 0.5
MAX_FACES = 100
# Faces per forward pass of the landmark and descriptor networks: a batch runs
# faster per face than single faces do, and larger ones only take more memory.
BATCH_FACES = 16
# Where an upright face's eye centres, nose tip and mouth corners lie in the
# descriptor's 150 x 150 input: the package's own crop (the landmarks' box
# grown by a fifth), turned level.
CHIP_POINTS = np.array(
    [[50.0, 45.0], [100.0, 45.0], [75.0, 78.0], [54.0, 99.0], [96.0, 99.0]], dtype=np.float32
)


@dataclass
class Face:
    box: tuple  # left, top, right, bottom in the image's pixels
    score: float
    points: np.ndarray  # the 68 landmarks, (x, y) in the image's pixels
    descriptor: np.ndarray  # 128 float32 values


class FaceAnalyzer:
    """The three networks, loaded once; not to be shared between threads."""

    def __init__(self, models_dir=model_files.MODELS_DIR):
        self.detector = cv2.dnn.readNetFromONNX(str(models_dir / model_files.DETECTOR_FILE))
        self.detector_outputs = [f"boxes_{i}" for i in range(6)] + [f"classes_{i}" for i in range(6)]
        self.anchors = np.load(models_dir / model_files.ANCHORS_FILE)
        self.landmark_net = cv2.dnn.readNetFromONNX(str(models_dir / model_files.LANDMARKS_FILE))
        self.descriptor_net = cv2.dnn.readNetFromONNX(str(models_dir / model_files.DESCRIPTOR_FILE))

    def faces(self, image):
        """Every face in a BGR image, best first."""
        detected = self.detect(image)
        points = self.landmarks(image, [box for box, _ in detected])
        descriptors = self.describe([chip(image, face_points) for face_points in points])
        return [Face(box, score, face_points, descriptor)
                for (box, score), face_points, descriptor in zip(detected, points, descriptors)]

    def detect(self, image):
        """(box, score) of each face: the image is padded at the bottom or right to a square, as trained."""
        size = model_files.DETECTOR_INPUT
        height, width = image.shape[:2]
        side = max(height, width)
        scale = size / side
        resized = cv2.resize(
            image,
            (max(1, round(width * scale)), max(1, round(height * scale))),
            interpolation=cv2.INTER_AREA if scale < 1 else cv2.INTER_LINEAR,
        )
        square = np.zeros((size, size, 3), dtype=np.uint8)
        square[: resized.shape[0], : resized.shape[1]] = resized
        self.detector.setInput(cv2.dnn.blobFromImage(square, swapRB=True))
        boxes, scores = decode_detections(self.detector.forward(self.detector_outputs), self.anchors)
        return [
            (tuple(float(v) for v in box), float(score))
            for box, score in select_faces(boxes * side, scores, width, height)
        ]

    def landmarks(self, image, boxes):
        """The 68 points of the face in each of BOXES, found on the square around it."""
        squares = []
        for left, top, right, bottom in boxes:
            side = max(right - left, bottom - top)
            squares.append(((left + right - side) / 2, (top + bottom - side) / 2, side))
        crops = [square_crop(image, x0, y0, side, model_files.LANDMARKS_INPUT) for x0, y0, side in squares]
        relative = in_batches(self.landmark_net, crops).reshape(-1, 68, 2)
        return [points * side + np.array([x0, y0], dtype=np.float32)
                for points, (x0, y0, side) in zip(relative, squares)]

    def describe(self, face_chips):
        """The descriptor of each of FACE_CHIPS, (n, 128)."""
        return in_batches(self.descriptor_net, face_chips).reshape(-1, 128).astype(np.float32)


def in_batches(net, images):
    """NET's outputs for IMAGES, one row each, run BATCH_FACES at a time."""
    outputs = []
    for start in range(0, len(images), BATCH_FACES):
        net.setInput(cv2.dnn.blobFromImages(images[start : start + BATCH_FACES], swapRB=True))
        outputs.append(net.forward())
    return np.concatenate(outputs) if outputs else np.zeros((0, 1), dtype=np.float32)


def decode_detections(outputs, anchors):
    """The detector's raw outputs as boxes (left, top, right, bottom, relative to its square) and scores."""
    encodings = np.concatenate([o.transpose(0, 2, 3, 1).reshape(-1, 4) for o in outputs[:6]])
    logits = np.concatenate([o.transpose(0, 2, 3, 1).reshape(-1, 3) for o in outputs[6:]])
    sizes = anchors[:, 2:] - anchors[:, :2]
    centres = anchors[:, :2] + sizes / 2
    half = np.exp(encodings[:, 2:] / 5) * sizes / 2
    middle = encodings[:, :2] / 10 * sizes + centres
    # The anchors and encodings are (y, x) pairs; the boxes are (x, y).
    corners = np.concatenate([middle - half, middle + half], axis=1)[:, [1, 0, 3, 2]]
    scores = 1 / (1 + np.exp(-logits[:, 1]))
    return corners, scores


def select_faces(boxes, scores, width, height):
    """The boxes that pass the score and overlap rules, best first, cut to the image."""
    # Of the 5118 anchors a handful pass the score: only those go on, as NMSBoxes would keep no others.
    passing = scores >= MIN_SCORE
    boxes, scores = boxes[passing], scores[passing]
    rectangles = [[float(b[0]), float(b[1]), float(b[2] - b[0]), float(b[3] - b[1])] for b in boxes]
    kept = cv2.dnn.NMSBoxes(rectangles, scores.astype(float).tolist(), MIN_SCORE, NMS_OVERLAP, top_k=MAX_FACES)
    selected = []
    for index in np.array(kept, dtype=np.int64).reshape(-1):
        left, top, right, bottom = boxes[index]
        box = (max(0.0, left), max(0.0, top), min(float(width), right), min(float(height), bottom))
        if box[2] - box[0] >= 1 and box[3] - box[1] >= 1:
            selected.append((np.array(box), scores[index]))
    return selected


def square_crop(image, x0, y0, side, size):
    """The square of SIDE pixels at (x0, y0) scaled to SIZE, black where it leaves the image."""
    scale = size / side
    return warp(image, np.array([[scale, 0, -x0 * scale], [0, scale, -y0 * scale]]), size)


def warp(image, transform, size):
    """IMAGE under the similarity TRANSFORM into a SIZE x SIZE square, black outside the image."""
    transform = np.asarray(transform, dtype=np.float64)
    inverse = cv2.invertAffineTransform(transform)
    corners = np.array([[0, 0, 1], [size, 0, 1], [0, size, 1], [size, size, 1]], dtype=np.float64) @ inverse.T
    height, width = image.shape[:2]
    left = min(max(math.floor(corners[:, 0].min()) - 1, 0), width)
    top = min(max(math.floor(corners[:, 1].min()) - 1, 0), height)
    right = min(max(math.ceil(corners[:, 0].max()) + 1, 0), width)
    bottom = min(max(math.ceil(corners[:, 1].max()) + 1, 0), height)
    if right <= left or bottom <= top:
        return np.zeros((size, size, 3), dtype=np.uint8)
    region = image[top:bottom, left:right]
    transform = transform.copy()
    transform[:, 2] += transform[:, :2] @ [left, top]
    factor = int(1 / (2 * np.hypot(transform[0, 0], transform[0, 1])))
    if factor >= 2 and min(region.shape[:2]) >= factor:
        # Shrinking much in one bilinear step would skip pixels: average blocks
        # of FACTOR x FACTOR first; a block's centre lies (FACTOR - 1) / 2 in.
        rows, columns = (region.shape[0] // factor) * factor, (region.shape[1] // factor) * factor
        region = cv2.resize(region[:rows, :columns], (columns // factor, rows // factor), interpolation=cv2.INTER_AREA)
        transform[:, 2] += transform[:, :2] @ [(factor - 1) / 2, (factor - 1) / 2]
        transform[:, :2] *= factor
    return cv2.warpAffine(region, transform, (size, size), flags=cv2.INTER_LINEAR, borderValue=(0, 0, 0))


def reference_points(points):
    """Eye centres, nose tip and mouth corners of the 68 landmarks."""
    return np.array(
        [points[36:42].mean(axis=0), points[42:48].mean(axis=0), points[30], points[48], points[54]],
        dtype=np.float32,
    )


def chip(image, points):
    """The descriptor's 150 x 150 input: the face turned level and scaled to the reference points."""
    transform, _ = cv2.estimateAffinePartial2D(reference_points(points), CHIP_POINTS)
    return warp(image, transform, model_files.DESCRIPTOR_INPUT)
