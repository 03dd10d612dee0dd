"""The stand-in embedding script and AI worker, run as the launcher runs them."""

import ast
import json
import os
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

PROJECT_DIR = Path(__file__).resolve().parent.parent
CREATE_EMBEDDING = PROJECT_DIR / "create_embedding.py"
AI_WORKER = PROJECT_DIR / "ai_worker.py"
EMBEDDING_LENGTH = 128


def parse_npy(path):
    """Header dictionary and float32 values of an .npy file, checked against format 1.0."""
    data = Path(path).read_bytes()
    assert data[:6] == b"\x93NUMPY", "bad magic"
    assert data[6:8] == b"\x01\x00", f"version {data[6]}.{data[7]}, expected 1.0"
    (header_length,) = struct.unpack("<H", data[8:10])
    header_text = data[10 : 10 + header_length].decode("latin-1")
    assert header_text.endswith("\n"), "header does not end with a line feed"
    assert (10 + header_length) % 64 == 0, "data does not start on a 64-byte boundary"
    header = ast.literal_eval(header_text.strip())
    body = data[10 + header_length :]
    count = 1
    for dimension in header["shape"]:
        count *= dimension
    assert len(body) == 4 * count, f"{len(body)} data bytes for shape {header['shape']}"
    return header, struct.unpack(f"<{count}f", body)


class DataFolder:
    """A data folder laid out as the launcher lays it out, with one event."""

    def __init__(self, root, event="gala"):
        self.root = Path(root)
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

    def add_guest(self, guest, selfie=None):
        folder = self.guest_dir(guest)
        folder.mkdir(parents=True, exist_ok=True)
        if selfie is not None:
            (folder / "selfie.jpg").write_bytes(selfie)
        return folder

    def create_embedding(self, guest, event=None, umask=-1):
        return subprocess.run(
            [sys.executable, str(CREATE_EMBEDDING), event or self.event, guest],
            env=self.env(),
            umask=umask,
            capture_output=True,
            text=True,
            timeout=60,
        )

    def status(self):
        try:
            return json.loads((self.root / "state" / "ai_status.json").read_text(encoding="ascii"))
        except (OSError, ValueError):
            return None


def wait_for(condition, what, limit=30.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def selfie_bytes(tag):
    # The scripts never decode images, so any bytes stand for a photo.
    return b"\xff\xd8\xff\xe0" + tag.encode() * 50 + b"\xff\xd9"


class CreateEmbeddingTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.data = DataFolder(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def test_writes_a_valid_deterministic_npy(self):
        folder = self.data.add_guest("Zoë Ünal", selfie_bytes("zoe"))
        self.data.add_guest("twin", selfie_bytes("zoe"))
        self.data.add_guest("other", selfie_bytes("other"))

        for guest in ("Zoë Ünal", "twin", "other"):
            result = self.data.create_embedding(guest)
            self.assertEqual(result.returncode, 0, result.stderr)

        header, values = parse_npy(folder / "embedding.npy")
        self.assertEqual(header, {"descr": "<f4", "fortran_order": False, "shape": (EMBEDDING_LENGTH,)})
        self.assertTrue(all(-1.0 <= v <= 1.0 for v in values))
        self.assertEqual(sorted(p.name for p in folder.iterdir()), ["embedding.npy", "selfie.jpg"])
        embedding = (folder / "embedding.npy").read_bytes()
        self.assertEqual(embedding, (self.data.guest_dir("twin") / "embedding.npy").read_bytes())
        self.assertNotEqual(embedding, (self.data.guest_dir("other") / "embedding.npy").read_bytes())

    def test_refusals_leave_no_file(self):
        self.data.add_guest("no selfie")
        self.data.add_guest("empty selfie", b"")
        cases = {
            "missing selfie": ("no selfie", "no selfie at"),
            "empty selfie": ("empty selfie", "is empty"),
            "missing guest folder": ("nobody", "no selfie at"),
            "parent folder as guest": ("..", "not a plain folder name"),
            "guest with a slash": ("a/b", "not a plain folder name"),
        }
        for name, (guest, message) in cases.items():
            with self.subTest(name):
                result = self.data.create_embedding(guest)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
        leftovers = [p for p in self.data.root.rglob("*") if p.is_file()]
        self.assertEqual([p.name for p in leftovers], ["selfie.jpg"])

    def test_wrong_argument_count_is_refused(self):
        result = subprocess.run(
            [sys.executable, str(CREATE_EMBEDDING), "gala"], env=self.data.env(), capture_output=True, text=True
        )
        self.assertEqual(result.returncode, 2)
        self.assertIn("usage:", result.stderr)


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


class AiWorkerTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.data = DataFolder(Path(self.tmp.name) / "data")
        self.photos = Path(self.tmp.name) / "photo folder"
        self.photos.mkdir()
        for guest in ("Ann", "Bob"):
            self.data.add_guest(guest, selfie_bytes(guest))
            self.assertEqual(self.data.create_embedding(guest).returncode, 0)
        # A guest without an embedding is not loaded.
        self.data.add_guest("Carl", selfie_bytes("Carl"))
        (self.photos / "ann at the bar.jpg").write_bytes(selfie_bytes("Ann"))
        (self.photos / "IMG_0002.JPEG").write_bytes(selfie_bytes("Bob"))
        (self.photos / "crowd.jpg").write_bytes(selfie_bytes("nobody"))
        (self.photos / "notes.txt").write_bytes(selfie_bytes("Ann"))
        self.worker = None

    def tearDown(self):
        if self.worker is not None:
            if self.worker.poll() is None:
                self.worker.kill()
                self.worker.wait(timeout=10)
            self.worker.stderr.close()
        self.tmp.cleanup()

    def start_worker(self, umask=-1, **env):
        self.worker = subprocess.Popen(
            [sys.executable, str(AI_WORKER), self.data.event, str(self.photos)],
            env=self.data.env(**env),
            umask=umask,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        )

    def stop_worker(self):
        self.worker.send_signal(signal.SIGTERM)
        self.assertEqual(self.worker.wait(timeout=30), 0, self.worker.stderr.read())

    def wait_for_processed(self, count):
        return wait_for(lambda: (s := self.data.status()) and s["processed"] >= count and s, f"{count} processed")

    @unittest.skipIf(os.name == "nt", "stops the worker with SIGTERM")
    def test_processes_the_folder_keeps_watching_and_copies_matches(self):
        self.start_worker()
        status = self.wait_for_processed(3)
        self.assertEqual(status, {"processed": 3, "matches": 2, "guests": 2})
        status_text = (self.data.root / "state" / "ai_status.json").read_bytes()
        self.assertEqual(status_text, b'{"processed": 3, "matches": 2, "guests": 2}')

        (self.photos / "late arrival.jpg").write_bytes(selfie_bytes("Ann"))
        self.assertEqual(self.wait_for_processed(4), {"processed": 4, "matches": 3, "guests": 2})
        self.stop_worker()

        matches = self.data.event_dir / "matches"
        copied = sorted(str(p.relative_to(matches)) for p in matches.rglob("*") if p.is_file())
        self.assertEqual(copied, ["Ann/ann at the bar.jpg", "Ann/late arrival.jpg", "Bob/IMG_0002.JPEG"])
        self.assertEqual((matches / "Bob" / "IMG_0002.JPEG").read_bytes(), selfie_bytes("Bob"))
        self.assertEqual(len(list(self.photos.iterdir())), 5, "the worker changed the photo folder")
        self.assertEqual([p.name for p in (self.data.root / "state").iterdir()], ["ai_status.json"])

        log = (self.data.root / "logs" / "worker.log").read_text(encoding="utf-8").splitlines()
        self.assertIn("Worker started for event gala", log[0])
        self.assertTrue(any("Match: ann at the bar.jpg shows Ann" in line for line in log), log)
        self.assertTrue(any("Processed crowd.jpg: no match" in line for line in log), log)
        self.assertIn("Worker stopped: 4 processed, 3 matches", log[-1])

    @unittest.skipIf(os.name == "nt", "file modes and SIGTERM are POSIX")
    def test_written_files_get_the_users_usual_mode(self):
        embedding = self.data.guest_dir("Ann") / "embedding.npy"
        matches = self.data.event_dir / "matches"
        status = self.data.root / "state" / "ai_status.json"
        # The mode open() would give them, as the photos themselves have.
        for umask, mode in ((0o022, 0o644), (0o027, 0o640), (0o002, 0o664)):
            with self.subTest(umask=oct(umask)):
                embedding.unlink()
                shutil.rmtree(matches)
                matches.mkdir()
                status.unlink(missing_ok=True)
                self.assertEqual(self.data.create_embedding("Ann", umask=umask).returncode, 0)
                self.start_worker(umask=umask)
                self.wait_for_processed(3)
                self.stop_worker()
                self.worker.stderr.close()
                self.worker = None
                written = {"embedding": embedding, "matched photo": matches / "Ann" / "ann at the bar.jpg",
                           "status file": status}
                for what, path in written.items():
                    self.assertEqual(oct(stat.S_IMODE(path.stat().st_mode)), oct(mode), what)

    @unittest.skipIf(os.name == "nt", "stops the worker with SIGTERM")
    def test_posts_counters_and_matches_to_the_web_application(self):
        server = CaptureServer()
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            self.start_worker(KESTRION_WEB_URL=server.url + "/", KESTRION_REMOTE_SYNC="1")
            self.wait_for_processed(3)
            wait_for(lambda: any(r[0] == "/api/operator/status" for r in server.requests), "a status post")
            self.stop_worker()
        finally:
            server.shutdown()
            server.server_close()

        status_posts = [r for r in server.requests if r[0] == "/api/operator/status"]
        self.assertEqual(status_posts[0][1], "application/json")
        status = json.loads(status_posts[0][2])
        self.assertEqual(list(status), ["event", "processed", "matches", "guests"])
        self.assertEqual(status, {"event": "gala", "processed": 3, "matches": 2, "guests": 2})

        uploads = [r for r in server.requests if r[0] == "/api/operator/match"]
        self.assertEqual(len(uploads), 2)
        content_type, body = uploads[0][1], uploads[0][2]
        self.assertTrue(content_type.startswith("multipart/form-data; boundary="))
        self.assertLess(body.index(b'name="event"'), body.index(b'name="guest"'))
        self.assertLess(body.index(b'name="guest"'), body.index(b'name="file"; filename="IMG_0002.JPEG"'))
        self.assertIn(b"Content-Type: image/jpeg\r\n\r\n" + selfie_bytes("Bob") + b"\r\n", body)


if __name__ == "__main__":
    unittest.main()
