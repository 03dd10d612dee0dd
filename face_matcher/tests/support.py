"""Fixtures of the matcher's tests: a data folder as the launcher lays it out, real photographs."""

import json
import os
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import cv2
import numpy as np

PROJECT_DIR = Path(__file__).resolve().parent.parent.parent
CREATE_EMBEDDING = PROJECT_DIR / "create_embedding.py"
AI_WORKER = PROJECT_DIR / "ai_worker.py"
NPM_MODULES = PROJECT_DIR / "face_matcher" / "npm" / "node_modules"
FACE_API = NPM_MODULES / "@vladmandic" / "face-api"
DEMO = FACE_API / "demo"

# Faces of the package's demo photographs: photo, then left, top, right, bottom.
ADA = ("sample3.jpg", 1073, 215, 1296, 512)
ADA_AGAIN = ("sample1.jpg", 1474, 197, 1676, 435)
BEN = ("sample5.jpg", 787, 109, 941, 321)
CARL = ("sample4.jpg", 256, 182, 418, 432)


def photo(name):
    return cv2.imread(str(DEMO / name))


def photo_bytes(name):
    return (DEMO / name).read_bytes()


def jpeg(image, quality=90):
    ok, data = cv2.imencode(".jpg", image, [cv2.IMWRITE_JPEG_QUALITY, quality])
    assert ok
    return data.tobytes()


def selfie(face, size=360, flip=True):
    """The square of twice FACE's box around its centre, as a phone's front camera shows it."""
    name, left, top, right, bottom = face
    image = photo(name)
    side = 2 * max(right - left, bottom - top)
    x0, y0 = int((left + right - side) / 2), int((top + bottom - side) / 2)
    padded = cv2.copyMakeBorder(image, side, side, side, side, cv2.BORDER_CONSTANT)
    square = cv2.resize(padded[y0 + side : y0 + 2 * side, x0 + side : x0 + 2 * side], (size, size),
                        interpolation=cv2.INTER_AREA)
    return square[:, ::-1] if flip else square


def side_by_side(*images, height=800):
    """One picture of IMAGES next to each other, each scaled to HEIGHT."""
    scaled = [cv2.resize(i, (round(i.shape[1] * height / i.shape[0]), height)) for i in images]
    return np.hstack(scaled)


class DataFolder:
    """A data folder laid out as the launcher lays it out, with one event."""

    def __init__(self, root, event="gala"):
        self.root = Path(root).resolve()
        self.event = event
        self.event_dir = self.root / "cache" / "events" / event
        for sub in ("guests", "matches", "uploads"):
            (self.event_dir / sub).mkdir(parents=True, exist_ok=True)
        (self.root / "state").mkdir(exist_ok=True)
        (self.root / "logs").mkdir(exist_ok=True)

    def env(self, **extra):
        env = dict(os.environ)
        env.pop("KESTRION_WEB_URL", None)
        env["KESTRION_DATA_DIR"] = str(self.root)
        env.update(extra)
        return env

    def guest_dir(self, guest):
        return self.event_dir / "guests" / guest

    def add_guest(self, guest, selfie_bytes=None):
        folder = self.guest_dir(guest)
        folder.mkdir(parents=True, exist_ok=True)
        if selfie_bytes is not None:
            (folder / "selfie.jpg").write_bytes(selfie_bytes)
        return folder

    def create_embedding(self, guest, *options, umask=-1, **env):
        return subprocess.run(
            [sys.executable, *options, str(CREATE_EMBEDDING), self.event, guest],
            env=self.env(**env),
            umask=umask,
            capture_output=True,
            text=True,
            timeout=120,
        )

    def embedding(self, guest):
        return np.load(self.guest_dir(guest) / "embedding.npy", allow_pickle=False)

    def status(self):
        try:
            return json.loads((self.root / "state" / "ai_status.json").read_text(encoding="ascii"))
        except (OSError, ValueError):
            return None

    def log_lines(self):
        return (self.root / "logs" / "worker.log").read_text(encoding="utf-8").splitlines()


def helper_processes(data_root):
    """Process ids of the embedding helpers serving DATA_ROOT (Linux)."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                args = (entry / "cmdline").read_bytes().split(b"\0")
            except OSError:
                continue
            if b"face_matcher.helper" in args and str(data_root).encode() in args:
                found.append(int(entry.name))
    return found


def wait_for(condition, what, limit=60.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class CaptureServer(ThreadingHTTPServer):
    """Records the POST requests the worker sends to the web application."""

    def __init__(self):
        super().__init__(("127.0.0.1", 0), CaptureHandler)
        self.requests = []
        self.lock = threading.Lock()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


class CaptureHandler(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with self.server.lock:
            self.server.requests.append((self.path, self.headers.get("Content-Type", ""), body))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass
