#!/usr/bin/env python3
"""Stand-in for the production AI worker.

Usage: ai_worker.py EVENT FOLDER

Loads the embeddings of the event's guests from the event cache under
KESTRION_DATA_DIR, processes every image in FOLDER and then keeps watching it
for new images until SIGTERM or Ctrl-C. Matching rule: a photo matches a guest
when the photo's embedding, computed as create_embedding.py computes it, equals
the guest's, that is when the photo has the same bytes as the guest's selfie.
A matched photo is copied to matches/GUEST/ in the event's folder. Progress goes
to state/ai_status.json and logs/worker.log. Nothing is ever deleted.

When KESTRION_WEB_URL is set (and KESTRION_REMOTE_SYNC is not "0"), the
counters and matched photos are also posted to the web application.
"""

import json
import os
import signal
import sys
import time
import urllib.error
import urllib.request
import uuid
from datetime import datetime
from pathlib import Path

import create_embedding

IMAGE_SUFFIXES = {".jpg", ".jpeg", ".png"}
POLL_SECONDS = 1.0


class Worker:
    def __init__(self, event, folder):
        data = create_embedding.data_dir()
        self.event = event
        self.folder = Path(folder)
        self.event_dir = data / "cache" / "events" / event
        self.status_file = data / "state" / "ai_status.json"
        self.watch_file = data / "state" / "watch_folder.json"
        self.log_file = data / "logs" / "worker.log"
        self.guests = {}
        self.seen = set()
        self.processed = 0
        self.matches = 0
        self.last_status = None
        self.folder_missing_logged = False
        self.stopping = False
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
        guests = {}
        guests_dir = self.event_dir / "guests"
        if guests_dir.is_dir():
            for guest_dir in sorted(guests_dir.iterdir()):
                embedding = guest_dir / "embedding.npy"
                if not embedding.is_file():
                    continue
                try:
                    guests[guest_dir.name] = create_embedding.vector_bytes(create_embedding.read_npy(embedding))
                except (OSError, create_embedding.EmbeddingError) as error:
                    self.log(f"Skipping guest {guest_dir.name}: {error}")
        if guests.keys() != self.guests.keys():
            self.log(f"Loaded {len(guests)} guest embedding(s)")
        self.guests = guests

    def write_status(self):
        status = {"processed": self.processed, "matches": self.matches, "guests": len(self.guests)}
        if status == self.last_status:
            return
        self.status_file.parent.mkdir(parents=True, exist_ok=True)
        content = json.dumps(status).encode("ascii")
        # A reader holding the file open on Windows makes the rename fail for a moment.
        for attempt in range(5):
            try:
                create_embedding.write_atomically(self.status_file, content)
                break
            except PermissionError:
                time.sleep(0.05 * (attempt + 1))
        else:
            self.log(f"Cannot write the status file {self.status_file}")
            return
        self.last_status = status
        self.post_json("/api/operator/status", {"event": self.event, **status}, 10)

    def copy_match(self, photo, image, guest):
        target_dir = self.event_dir / "matches" / guest
        target = target_dir / photo.name
        if target.exists():
            return
        target_dir.mkdir(parents=True, exist_ok=True)
        create_embedding.write_atomically(target, image)

    def process(self, photo):
        try:
            image = photo.read_bytes()
        except OSError as error:
            self.log(f"Cannot read {photo}: {error.strerror}")
            return
        self.processed += 1
        # Compared as float32 bytes, the precision the guests' files hold.
        embedding = create_embedding.vector_bytes(create_embedding.embedding_of(image))
        matched = [guest for guest, vector in self.guests.items() if vector == embedding]
        for guest in matched:
            self.matches += 1
            self.copy_match(photo, image, guest)
            self.log(f"Match: {photo.name} shows {guest}")
            self.post_match(guest, photo.name, image)
        if not matched:
            self.log(f"Processed {photo.name}: no match")

    def scan(self):
        try:
            entries = sorted(self.folder.iterdir())
        except OSError as error:
            if not self.folder_missing_logged:
                self.log(f"Cannot list the photo folder {self.folder}: {error.strerror}; still watching")
                self.folder_missing_logged = True
            return
        self.folder_missing_logged = False
        for photo in entries:
            if self.stopping:
                return
            if photo in self.seen or photo.suffix.lower() not in IMAGE_SUFFIXES or not photo.is_file():
                continue
            self.seen.add(photo)
            self.process(photo)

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


def main(argv):
    if len(argv) != 3:
        print("usage: ai_worker.py EVENT FOLDER", file=sys.stderr)
        return 2
    if not create_embedding.is_plain_folder_name(argv[1]):
        print(f"ai_worker: not a plain folder name: event {argv[1]!r}", file=sys.stderr)
        return 2
    worker = Worker(argv[1], argv[2])

    def stop(_signum, _frame):
        worker.stopping = True

    signal.signal(signal.SIGTERM, stop)
    try:
        worker.run()
    except KeyboardInterrupt:
        worker.write_status()
        worker.log("Worker stopped by Ctrl-C")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
