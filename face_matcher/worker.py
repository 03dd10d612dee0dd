"""The AI worker: matches every face in the event's photos to the nearest guest's selfie.

It loads the embeddings of the event's guests, describes every face of every
photo in the folder and of every photo that arrives later, and copies a photo
to matches/GUEST/ for each guest whose embedding lies within MATCH_DISTANCE of
one of its faces. Guests whose embedding appears or changes later are matched
against every face seen so far. Progress goes to state/ai_status.json and
logs/worker.log; nothing is ever deleted. Photos are described in parallel,
one thread per core, each with networks of its own.
"""

import json
import os
import threading
import time
import urllib.error
import urllib.request
import uuid
from collections import deque
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime
from pathlib import Path

import cv2
import numpy as np

from face_matcher import embedding, faces, files, images, locations
from face_matcher.matching import Gallery

IMAGE_SUFFIXES = {".jpg", ".jpeg", ".png"}
POLL_SECONDS = 1.0


class Describer:
    """Faces of photos on a pool of threads, each holding its own networks."""

    def __init__(self, threads):
        # One core per photo: photos in parallel use the cores better than one photo's layers do.
        cv2.setNumThreads(1)
        self.local = threading.local()
        self.threads = threads
        self.pool = ThreadPoolExecutor(max_workers=threads)

    def analyzer(self):
        if not hasattr(self.local, "analyzer"):
            self.local.analyzer = faces.FaceAnalyzer()
        return self.local.analyzer

    def describe(self, data):
        """The descriptors of a photo's faces, (n, 128); ImageError when it is no image."""
        found = self.analyzer().faces(images.decode(data))
        return np.array([face.descriptor for face in found], dtype=np.float32).reshape(-1, 128)

    def submit(self, data):
        return self.pool.submit(self.describe, data)


class Worker:
    def __init__(self, event, folder, threads=None):
        data = Path(locations.data_dir())
        self.event = event
        self.folder = Path(folder)
        self.event_dir = Path(locations.event_dir(data, event))
        self.status_file = data / "state" / "ai_status.json"
        self.watch_file = data / "state" / "watch_folder.json"
        self.log_file = data / "logs" / "worker.log"
        self.gallery = Gallery()
        self.guest_files = {}
        self.photo_faces = []  # (photo path, descriptors) of every photo described
        self.seen = set()
        self.copied = set()
        self.processed = 0
        self.matches = 0
        self.last_status = None
        self.last_status_time = 0.0
        self.folder_missing_logged = False
        self.stopping = False
        self.describer = Describer(threads or os.cpu_count() or 1)
        web_url = os.environ.get("KESTRION_WEB_URL")
        remote = os.environ.get("KESTRION_REMOTE_SYNC", "1") != "0"
        self.web_url = web_url.rstrip("/") if web_url and remote else None

    def log(self, message):
        # Opened per line: the launcher may delete the log while the worker runs.
        self.log_file.parent.mkdir(parents=True, exist_ok=True)
        stamp = datetime.now().strftime("%Y-%m-%d %H:%M:%S")
        with open(self.log_file, "a", encoding="utf-8") as log:
            log.write(f"{stamp} {message}\n")

    def read_watch_file(self):
        try:
            return json.loads(self.watch_file.read_text(encoding="utf-8")).get("folder")
        except (OSError, ValueError, AttributeError):
            return None

    def load_guests(self):
        """Reads the embeddings that are new or changed since the last look; matches the new ones."""
        guests_dir = self.event_dir / "guests"
        current = {}
        try:
            entries = sorted(guests_dir.iterdir()) if guests_dir.is_dir() else []
        except OSError:
            entries = []
        for guest_dir in entries:
            path = guest_dir / "embedding.npy"
            try:
                stat = path.stat()
            except OSError:
                continue
            current[guest_dir.name] = (stat.st_mtime_ns, stat.st_size)
        changed = [name for name, stamp in current.items() if self.guest_files.get(name) != stamp]
        fresh = []
        for name in changed:
            try:
                self.gallery.add(name, embedding.read(guests_dir / name / "embedding.npy"))
                fresh.append(name)
            except (OSError, ValueError) as error:
                self.log(f"Skipping guest {name}: {error}")
        self.guest_files = current
        if fresh:
            self.log(f"Loaded {len(self.gallery)} guest embedding(s)")
            for photo, descriptors in self.photo_faces:
                self.record(photo, [g for g in self.gallery.matches(descriptors) if g in fresh], None)

    def write_status(self):
        status = {"processed": self.processed, "matches": self.matches, "guests": len(self.gallery)}
        if status == self.last_status:
            return
        self.status_file.parent.mkdir(parents=True, exist_ok=True)
        content = json.dumps(status).encode("ascii")
        # A reader holding the file open on Windows makes the rename fail for a moment.
        for attempt in range(5):
            try:
                files.write_atomically(self.status_file, content)
                break
            except PermissionError:
                time.sleep(0.05 * (attempt + 1))
        else:
            self.log(f"Cannot write the status file {self.status_file}")
            return
        self.last_status = status
        self.last_status_time = time.monotonic()
        self.post_json("/api/operator/status", {"event": self.event, **status}, 10)

    def record(self, photo, guests, image):
        """Copies PHOTO once to each guest's matches folder, counts, logs and posts it."""
        for guest in guests:
            if (photo, guest) in self.copied:
                continue
            if image is None:
                try:
                    image = photo.read_bytes()
                except OSError as error:
                    self.log(f"Cannot read {photo} again for {guest}: {error.strerror}")
                    return
            self.copied.add((photo, guest))
            self.matches += 1
            target_dir = self.event_dir / "matches" / guest
            target = target_dir / photo.name
            if not target.exists():
                target_dir.mkdir(parents=True, exist_ok=True)
                files.write_atomically(target, image)
            self.log(f"Match: {photo.name} shows {guest}")
            self.post_match(guest, photo.name, image)

    def finish(self, photo, image, described):
        if self.stopping:
            described.cancel()
            return
        self.processed += 1
        try:
            descriptors = described.result()
        except images.ImageError as error:
            self.log(f"Skipped {photo.name}: {error}")
            return
        self.photo_faces.append((photo, descriptors))
        guests = self.gallery.matches(descriptors)
        self.record(photo, guests, image)
        if not guests:
            found = f"{len(descriptors)} face(s)" if len(descriptors) else "no face"
            self.log(f"Processed {photo.name}: {found}, no match")
        # A long first scan still shows its progress, once a poll.
        if time.monotonic() - self.last_status_time >= POLL_SECONDS:
            self.write_status()

    def scan(self):
        try:
            entries = sorted(self.folder.iterdir())
        except OSError as error:
            if not self.folder_missing_logged:
                self.log(f"Cannot list the photo folder {self.folder}: {error.strerror}; still watching")
                self.folder_missing_logged = True
            return
        self.folder_missing_logged = False
        pending = deque()
        for photo in entries:
            if self.stopping:
                break
            if photo in self.seen or photo.suffix.lower() not in IMAGE_SUFFIXES or not photo.is_file():
                continue
            self.seen.add(photo)
            try:
                image = photo.read_bytes()
            except OSError as error:
                self.log(f"Cannot read {photo}: {error.strerror}")
                continue
            pending.append((photo, image, self.describer.submit(image)))
            # A few photos per thread in flight keep every core busy and memory bounded.
            if len(pending) >= 2 * self.describer.threads:
                self.finish(*pending.popleft())
        # Results are taken in the folder's order, so the log reads as the folder does.
        while pending:
            self.finish(*pending.popleft())

    def run(self):
        self.log(f"Worker started for event {self.event} on folder {self.folder}")
        watched = self.read_watch_file()
        if watched is not None and watched != str(self.folder).replace("\\", "/"):
            self.log(f"The watch file names {watched}; watching {self.folder} as given")
        while not self.stopping:
            self.load_guests()
            self.scan()
            self.write_status()
            deadline = time.monotonic() + POLL_SECONDS
            while not self.stopping and time.monotonic() < deadline:
                time.sleep(0.05)
        self.write_status()
        self.log(f"Worker stopped: {self.processed} processed, {self.matches} matches")

    def post_json(self, path, body, timeout):
        if self.web_url is None:
            return
        request = urllib.request.Request(
            self.web_url + path, data=json.dumps(body).encode("ascii"), headers={"Content-Type": "application/json"}
        )
        self.send(request, timeout)

    def post_match(self, guest, name, image):
        if self.web_url is None:
            return
        boundary = uuid.uuid4().hex
        parts = []
        for field, value in (("event", self.event), ("guest", guest)):
            parts.append(
                f'--{boundary}\r\nContent-Disposition: form-data; name="{field}"\r\n\r\n'.encode("utf-8")
                + value.encode("utf-8")
                + b"\r\n"
            )
        safe_name = name.replace('"', "_").replace("\r", "_").replace("\n", "_")
        parts.append(
            f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="{safe_name}"\r\n'
            "Content-Type: image/jpeg\r\n\r\n".encode("utf-8")
            + image
            + b"\r\n"
        )
        body = b"".join(parts) + f"--{boundary}--\r\n".encode("ascii")
        request = urllib.request.Request(
            self.web_url + "/api/operator/match",
            data=body,
            headers={"Content-Type": f"multipart/form-data; boundary={boundary}"},
        )
        self.send(request, 60)

    def send(self, request, timeout):
        try:
            with urllib.request.urlopen(request, timeout=timeout):
                pass
        except (urllib.error.URLError, OSError, ValueError) as error:
            self.log(f"Web post to {request.full_url} failed: {error}")
