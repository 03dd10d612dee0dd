"""The face matcher's three benchmarks, each figure next to its floor or goal from the same run.

  python bench/bench_matcher.py [accuracy] [throughput] [embedding]

accuracy:   true pairs matched and false matches at MATCH_DISTANCE and around it,
            on the faces of the npm package's demo photographs, each shown in ten
            renderings, and on the rehearsal's sample event.
throughput: photos per second for 2 MP photos with 1, 2, 5 and 10 faces on all
            cores, and the cost of a photo on one core next to the floor of
            decoding it and running the networks on its inputs alone.
embedding:  the launcher's embedding runs, one guest at a time, next to a bare
            interpreter start plus 1.5 times one detection and description.
"""

import itertools
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import cv2
import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from face_matcher import faces, images, matching, model_files
from face_matcher.worker import Describer

DEMO = ROOT / "face_matcher" / "npm" / "node_modules" / "@vladmandic" / "face-api" / "demo"
SAMPLES = ROOT / "tools" / "webapp" / "samples"
# The rehearsal's guests and the sample photos that show them (samples/NOTICE.md).
REHEARSAL = {
    "ada-brook": {"IMG_1001.jpg", "IMG_1002.jpg"},
    "bella-okafor": {"IMG_1004.jpg"},
    "chloe-martin": set(),
    "dana-lee": set(),
    "eva-novak": {"IMG_1003.jpg"},
}


def renderings(image):
    """Ten photographs of one scene: as taken, mirrored, small, turned, dark, bright, compressed, blurred, noisy."""
    height, width = image.shape[:2]
    yield "as taken", image, np.eye(3)
    flip = np.array([[-1, 0, width - 1], [0, 1, 0], [0, 0, 1]], dtype=float)
    yield "mirrored", image[:, ::-1].copy(), flip
    yield "a third of the size", cv2.resize(image, (width // 3, height // 3), interpolation=cv2.INTER_AREA), np.diag(
        [1 / 3, 1 / 3, 1])
    for angle in (-15, 15):
        turn = cv2.getRotationMatrix2D((width / 2, height / 2), angle, 1.0)
        yield f"turned {angle}°", cv2.warpAffine(image, turn, (width, height)), np.vstack([turn, [0, 0, 1]])
    yield "dark", np.clip((image / 255.0) ** 1.8 * 255, 0, 255).astype(np.uint8), np.eye(3)
    yield "bright", np.clip((image / 255.0) ** 0.6 * 255, 0, 255).astype(np.uint8), np.eye(3)
    yield "JPEG quality 20", cv2.imdecode(cv2.imencode(".jpg", image, [cv2.IMWRITE_JPEG_QUALITY, 20])[1], 1), np.eye(3)
    yield "blurred", cv2.GaussianBlur(image, (0, 0), 2.5), np.eye(3)
    noise = np.random.default_rng(1).normal(0, 12, image.shape)
    yield "noisy", np.clip(image + noise, 0, 255).astype(np.uint8), np.eye(3)


def accuracy():
    analyzer = faces.FaceAnalyzer()
    records = []  # (photo, person, descriptor)
    found = missed = 0
    for photo in sorted(DEMO.glob("sample*.jpg")):
        image = cv2.imread(str(photo))
        people = [np.array([(f.box[0] + f.box[2]) / 2, (f.box[1] + f.box[3]) / 2]) for f in analyzer.faces(image)]
        for _, rendered, transform in renderings(image):
            seen = set()
            for face in analyzer.faces(rendered):
                centre = np.linalg.inv(transform) @ [(face.box[0] + face.box[2]) / 2, (face.box[1] + face.box[3]) / 2, 1]
                distances = [np.hypot(*(centre[:2] - p)) for p in people]
                person = int(np.argmin(distances))
                if distances[person] < 0.05 * max(image.shape[:2]) and person not in seen:
                    seen.add(person)
                    records.append((photo.name, person, face.descriptor))
            found += len(seen)
            missed += len(people) - len(seen)
    true_pairs, false_pairs = [], []
    for a, b in itertools.combinations(records, 2):
        if a[0] != b[0]:
            continue  # people in different photos may be the same person: no label says
        distance = float(np.linalg.norm(a[2] - b[2]))
        (true_pairs if a[1] == b[1] else false_pairs).append(distance)
    true_pairs, false_pairs = np.array(true_pairs), np.array(false_pairs)
    people = len({(r[0], r[1]) for r in records})
    print(f"\nAccuracy: {people} people of {len(list(DEMO.glob('sample*.jpg')))} demo photographs, each in 10 renderings")
    print(f"  faces found in the renderings: {found} of {found + missed}")
    print(f"  true pairs (one person, two renderings): {len(true_pairs)}; "
          f"false pairs (two people of one photograph): {len(false_pairs)}")
    print(f"  {'distance':>8}  {'true pairs matched':>18}  {'false matches':>13}   goal: >= 95 %, <= 1 %")
    for threshold in (0.40, 0.45, 0.50, 0.52, 0.54, 0.56, 0.58, 0.60):
        mark = "  <- MATCH_DISTANCE" if abs(threshold - matching.MATCH_DISTANCE) < 1e-9 else ""
        print(f"  {threshold:8.2f}  {100 * np.mean(true_pairs < threshold):17.1f}%"
              f"  {100 * np.mean(false_pairs < threshold):12.2f}%{mark}")
    print(f"  closest false pair {false_pairs.min():.3f}; farthest true pair {true_pairs.max():.3f}")

    gallery = matching.Gallery()
    for guest in REHEARSAL:
        selfie = cv2.imread(str(SAMPLES / "selfies" / f"{guest}.jpg"))
        gallery.add(guest, max(analyzer.faces(selfie), key=lambda f: f.box[2] - f.box[0]).descriptor)
    print("\nAccuracy on the rehearsal: the sample events' five guests against the four sample photos")
    right = wrong = 0
    for photo in sorted((SAMPLES / "photos").glob("*.jpg")):
        descriptors = np.array([f.descriptor for f in analyzer.faces(cv2.imread(str(photo)))])
        shown = set(gallery.matches(descriptors))
        expected = {guest for guest, photos in REHEARSAL.items() if photo.name in photos}
        right += len(shown & expected)
        wrong += len(shown - expected)
        print(f"  {photo.name}: {len(descriptors)} faces, matched {sorted(shown) or 'no guest'}"
              f", expected {sorted(expected) or 'no guest'}")
    expected_total = sum(len(p) for p in REHEARSAL.values())
    print(f"  true matches {right} of {expected_total}; false matches {wrong}")


def group_photo(crops, count, rng):
    """A 1920 x 1080 photo (2.1 MP) of COUNT faces on a plain background."""
    canvas = np.full((1080, 1920, 3), 90, dtype=np.uint8)
    columns = int(np.ceil(np.sqrt(count * 16 / 9)))
    rows = int(np.ceil(count / columns))
    cell = min(1920 // columns, 1080 // rows)
    for index in range(count):
        crop = crops[rng.integers(len(crops))]
        tile = cv2.resize(crop, (cell, cell), interpolation=cv2.INTER_AREA)
        y, x = (index // columns) * cell, (index % columns) * cell
        canvas[y : y + cell, x : x + cell] = tile
    return cv2.imencode(".jpg", canvas, [cv2.IMWRITE_JPEG_QUALITY, 90])[1].tobytes()


def face_crops(analyzer):
    crops = []
    for photo in sorted(DEMO.glob("sample*.jpg")):
        image = cv2.imread(str(photo))
        for face in analyzer.faces(image):
            left, top, right, bottom = face.box
            side = 1.8 * max(right - left, bottom - top)
            x0, y0 = (left + right - side) / 2, (top + bottom - side) / 2
            crops.append(faces.square_crop(image, x0, y0, side, 400))
    return crops


def floor_inputs(analyzer, data):
    """The networks' inputs for one photo, made beforehand: the landmark and descriptor
    networks take its faces in batches, as the worker gives them."""
    def batches(crops):
        return [cv2.dnn.blobFromImages(crops[i : i + faces.BATCH_FACES], swapRB=True)
                for i in range(0, len(crops), faces.BATCH_FACES)]

    image = images.decode(data)
    size = model_files.DETECTOR_INPUT
    scale = size / max(image.shape[:2])
    square = np.zeros((size, size, 3), dtype=np.uint8)
    small = cv2.resize(image, (round(image.shape[1] * scale), round(image.shape[0] * scale)),
                       interpolation=cv2.INTER_AREA)
    square[: small.shape[0], : small.shape[1]] = small
    landmark_crops, chips = [], []
    for face in analyzer.faces(image):
        left, top, right, bottom = face.box
        side = max(right - left, bottom - top)
        landmark_crops.append(faces.square_crop(image, (left + right - side) / 2, (top + bottom - side) / 2, side,
                                                model_files.LANDMARKS_INPUT))
        chips.append(faces.chip(image, face.points))
    return data, cv2.dnn.blobFromImage(square, swapRB=True), batches(landmark_crops), batches(chips)


def floor_seconds(analyzer, inputs):
    """Decoding one photo and running the detector and the descriptor on INPUTS, then the landmarks too."""
    data, detector_blob, landmark_blobs, descriptor_blobs = inputs
    started = time.perf_counter()
    cv2.imdecode(np.frombuffer(data, dtype=np.uint8), cv2.IMREAD_COLOR)
    analyzer.detector.setInput(detector_blob)
    analyzer.detector.forward(analyzer.detector_outputs)
    for blob in descriptor_blobs:
        analyzer.descriptor_net.setInput(blob)
        analyzer.descriptor_net.forward()
    middle = time.perf_counter()
    for blob in landmark_blobs:
        analyzer.landmark_net.setInput(blob)
        analyzer.landmark_net.forward()
    return middle - started, time.perf_counter() - started


def throughput():
    cv2.setNumThreads(1)
    analyzer = faces.FaceAnalyzer()
    crops = face_crops(analyzer)
    rng = np.random.default_rng(7)
    cores = os.cpu_count() or 1
    rounds = 3
    print(f"\nWorker throughput: 2.1 MP JPEG photos (1920 x 1080), {cores} cores, one thread per core")
    print(f"  {'faces':>5}  {'photos/s':>9}  {'ideal':>7}  {'1 core: s/photo':>15}  {'floor: 2 nets':>13}"
          f"  {'3 nets':>7}  {'ratio to 2 nets':>15}  {'to 3 nets':>9}   goal: <= 1.3")
    for count in (1, 2, 5, 10):
        photos = [group_photo(crops, count, rng) for _ in range(2 * cores)]
        describer = Describer(1)
        describer.describe(photos[0])
        # Each photo's cost right beside its floor, the best of a few rounds of each: on
        # a machine that other work shares, a busy moment then weighs on both alike.
        sample = photos[:10]
        inputs = [floor_inputs(describer.analyzer(), data) for data in sample]
        costs = np.full(len(sample), np.inf)
        floors = np.full((len(sample), 2), np.inf)
        for _ in range(rounds):
            for index, data in enumerate(sample):
                started = time.perf_counter()
                describer.describe(data)
                costs[index] = min(costs[index], time.perf_counter() - started)
                floors[index] = np.minimum(floors[index], floor_seconds(describer.analyzer(), inputs[index]))
        one_core = costs.mean()
        two_nets, three_nets = floors.mean(axis=0)
        parallel = Describer(cores)
        list(parallel.pool.map(parallel.describe, photos[:cores]))
        started = time.perf_counter()
        list(parallel.pool.map(parallel.describe, photos * 2))
        per_second = 2 * len(photos) / (time.perf_counter() - started)
        parallel.pool.shutdown()
        print(f"  {count:5d}  {per_second:9.1f}  {cores / one_core:7.1f}  {one_core:15.3f}  {two_nets:13.3f}"
              f"  {three_nets:7.3f}  {one_core / two_nets:15.2f}  {one_core / three_nets:9.2f}")
    print(f"  ideal: cores / (one core's seconds per photo). One core: 10 photos, each the best of {rounds} rounds;"
          " the floors decode the photo and run the networks on inputs made beforehand")


def embedding():
    python = sys.executable
    # The helper runs the networks on OpenCV's default threads; so does the floor, whatever ran before.
    cv2.setNumThreads(-1)
    analyzer = faces.FaceAnalyzer()
    # Selfies in which a face is found: a run for a selfie without one stops at the detector.
    crops = [c for c in face_crops(analyzer) if analyzer.faces(cv2.resize(c, (360, 360)))]
    guests = 40
    with tempfile.TemporaryDirectory() as folder:
        data = Path(folder) / "data"
        (data / "state").mkdir(parents=True)
        (data / "logs").mkdir()
        selfies = []
        for index in range(guests):
            guest_dir = data / "cache" / "events" / "gala" / "guests" / f"guest {index}"
            guest_dir.mkdir(parents=True)
            selfie = cv2.imencode(".jpg", cv2.resize(crops[index % len(crops)], (360, 360)))[1].tobytes()
            (guest_dir / "selfie.jpg").write_bytes(selfie)
            selfies.append(selfie)
        # As the launcher runs them: Python keeps the scripts' bytecode, here beside the data folder.
        env = dict(os.environ, KESTRION_DATA_DIR=str(data), PYTHONPYCACHEPREFIX=str(Path(folder) / "bytecode"))
        env.pop("PYTHONDONTWRITEBYTECODE", None)
        analyzer.faces(images.decode(selfies[0]))
        bare, runs, work = [], [], []
        # Each run beside a bare start and a description of its selfie in process: on a
        # machine that other work shares, a busy moment then weighs on both alike.
        for index, selfie in enumerate(selfies):
            started = time.perf_counter()
            subprocess.run([python, "-c", "pass"], check=True)
            bare.append(time.perf_counter() - started)
            started = time.perf_counter()
            subprocess.run([python, str(ROOT / "create_embedding.py"), "gala", f"guest {index}"], env=env, check=True,
                           stdout=subprocess.DEVNULL)
            runs.append(time.perf_counter() - started)
            started = time.perf_counter()
            analyzer.faces(images.decode(selfie))
            work.append(time.perf_counter() - started)
        # The helper started by the first run ends once its data folder is gone.
        shutil.rmtree(data)
    floor = statistics.mean(bare) + 1.5 * statistics.mean(work)
    print(f"\nEmbedding runs: {guests} guests, one run each, one after the other as the launcher waits for them")
    print(f"  bare interpreter start (python -c pass): {statistics.mean(bare) * 1000:7.1f} ms")
    print(f"  one detection and description of a selfie, in process: {statistics.mean(work) * 1000:7.1f} ms")
    print(f"  floor: start + 1.5 x detection and description:       {floor * 1000:7.1f} ms")
    print(f"  first run (starts the helper):                          {runs[0] * 1000:7.1f} ms")
    print(f"  average of the later runs:                              {statistics.mean(runs[1:]) * 1000:7.1f} ms"
          f"  ({statistics.mean(runs[1:]) / floor:.2f} x the floor)")
    print(f"  average of all {guests} runs:                               {statistics.mean(runs) * 1000:7.1f} ms"
          f"  ({statistics.mean(runs) / floor:.2f} x the floor)")
    print(f"  5,000 guests at the later runs' average: {5000 * statistics.mean(runs[1:]) / 60:.1f} minutes")


def main(argv):
    chosen = argv[1:] or ["accuracy", "throughput", "embedding"]
    for name in chosen:
        {"accuracy": accuracy, "throughput": throughput, "embedding": embedding}[name]()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
