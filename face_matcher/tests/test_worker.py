"""ai_worker.py run as the launcher runs it, on real photographs of the guests."""

import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

from face_matcher.tests import support


@unittest.skipIf(os.name == "nt", "stops the worker with SIGTERM")
class WorkerTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.data = support.DataFolder(Path(self.tmp.name) / "data")
        self.photos = Path(self.tmp.name) / "photo folder"
        self.photos.mkdir()
        for guest, face in (("Ada", support.ADA), ("Ben", support.BEN)):
            self.data.add_guest(guest, support.jpeg(support.selfie(face)))
            self.assertEqual(self.data.create_embedding(guest).returncode, 0)
        # A guest whose embedding is still missing is not loaded.
        self.data.add_guest("Carl", support.jpeg(support.selfie(support.CARL)))
        pair = support.side_by_side(support.photo("sample3.jpg"), support.photo("sample5.jpg"))
        self.photo_files = {
            "ada at the bar.jpg": support.photo_bytes("sample1.jpg"),
            "IMG_0002.JPEG": support.photo_bytes("sample5.jpg"),
            "both of them.png": support.cv2.imencode(".png", pair)[1].tobytes(),
            "crowd.jpg": support.photo_bytes("sample4.jpg"),
            "broken.jpg": b"\xff\xd8 not really a photo",
            "notes.txt": support.photo_bytes("sample1.jpg"),
        }
        for name, content in self.photo_files.items():
            (self.photos / name).write_bytes(content)
        self.worker = None

    def tearDown(self):
        if self.worker is not None:
            if self.worker.poll() is None:
                self.worker.kill()
                self.worker.wait(timeout=30)
            self.worker.stderr.close()
        self.tmp.cleanup()
        support.wait_for(lambda: not support.helper_processes(self.data.root), "the helper to end", 10)

    def start_worker(self, umask=-1, **env):
        self.worker = subprocess.Popen(
            [sys.executable, str(support.AI_WORKER), self.data.event, str(self.photos)],
            env=self.data.env(**env),
            umask=umask,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        )

    def stop_worker(self):
        self.worker.send_signal(signal.SIGTERM)
        self.assertEqual(self.worker.wait(timeout=60), 0, self.worker.stderr.read())

    def wait_for_status(self, processed, matches=None):
        def reached():
            status = self.data.status()
            if status and status["processed"] >= processed and (matches is None or status["matches"] >= matches):
                return status
            return None

        return support.wait_for(reached, f"{processed} processed, {matches} matches", 120)

    def matched(self):
        matches = self.data.event_dir / "matches"
        return sorted(str(p.relative_to(matches)).replace(os.sep, "/") for p in matches.rglob("*") if p.is_file())

    def test_matches_faces_keeps_watching_and_takes_late_embeddings(self):
        self.start_worker()
        status = self.wait_for_status(5)
        self.assertEqual(status, {"processed": 5, "matches": 4, "guests": 2})
        self.assertEqual(
            self.matched(),
            ["Ada/ada at the bar.jpg", "Ada/both of them.png", "Ben/IMG_0002.JPEG", "Ben/both of them.png"],
        )
        self.assertEqual((self.data.event_dir / "matches" / "Ben" / "IMG_0002.JPEG").read_bytes(),
                         self.photo_files["IMG_0002.JPEG"])

        # A new photo arrives in the folder.
        (self.photos / "late arrival.jpg").write_bytes(support.photo_bytes("sample3.jpg"))
        self.assertEqual(self.wait_for_status(6), {"processed": 6, "matches": 5, "guests": 2})
        # Carl's embedding arrives with a later synchronisation: the crowd photo shows him.
        self.assertEqual(self.data.create_embedding("Carl").returncode, 0)
        self.assertEqual(self.wait_for_status(6, 6), {"processed": 6, "matches": 6, "guests": 3})
        self.stop_worker()

        self.assertEqual(
            self.matched(),
            ["Ada/ada at the bar.jpg", "Ada/both of them.png", "Ada/late arrival.jpg",
             "Ben/IMG_0002.JPEG", "Ben/both of them.png", "Carl/crowd.jpg"],
        )
        self.assertEqual(sorted(p.name for p in self.photos.iterdir()), sorted([*self.photo_files, "late arrival.jpg"]))
        log = self.data.log_lines()
        self.assertIn("Worker started for event gala", log[0])
        for line in ("Loaded 2 guest embedding(s)", "Match: ada at the bar.jpg shows Ada",
                     "Match: both of them.png shows Ada", "Match: both of them.png shows Ben",
                     "Skipped broken.jpg: not a JPEG or PNG image", "Loaded 3 guest embedding(s)",
                     "Match: crowd.jpg shows Carl"):
            self.assertTrue(any(line in entry for entry in log), f"no {line!r} in {log}")
        self.assertFalse(any("notes.txt" in entry for entry in log), log)
        self.assertIn("Worker stopped: 6 processed, 6 matches", log[-1])

    def test_a_photo_of_no_guest_is_only_counted(self):
        for name in list(self.photo_files):
            if name != "crowd.jpg":
                (self.photos / name).unlink()

        self.start_worker()
        self.assertEqual(self.wait_for_status(1), {"processed": 1, "matches": 0, "guests": 2})
        self.stop_worker()

        self.assertEqual(self.matched(), [])
        self.assertTrue(any("Processed crowd.jpg: 4 face(s), no match" in line for line in self.data.log_lines()))

    def test_written_files_get_the_users_usual_mode(self):
        matches = self.data.event_dir / "matches"
        status = self.data.root / "state" / "ai_status.json"
        for umask, mode in ((0o022, 0o644), (0o027, 0o640)):
            with self.subTest(umask=oct(umask)):
                shutil.rmtree(matches)
                matches.mkdir()
                status.unlink(missing_ok=True)
                self.start_worker(umask=umask)
                self.wait_for_status(5)
                self.stop_worker()
                self.worker.stderr.close()
                self.worker = None
                for path in (matches / "Ada" / "ada at the bar.jpg", status):
                    self.assertEqual(oct(stat.S_IMODE(path.stat().st_mode)), oct(mode), path.name)

    def test_posts_counters_and_matches_to_the_web_application(self):
        server = support.CaptureServer()
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            self.start_worker(KESTRION_WEB_URL=server.url + "/", KESTRION_REMOTE_SYNC="1")
            self.wait_for_status(5)
            support.wait_for(lambda: len([r for r in server.requests if r[0] == "/api/operator/match"]) == 4,
                             "four match posts")
            self.stop_worker()
        finally:
            server.shutdown()
            server.server_close()

        status = json.loads([r for r in server.requests if r[0] == "/api/operator/status"][-1][2])
        self.assertEqual(list(status), ["event", "processed", "matches", "guests"])
        self.assertEqual(status, {"event": "gala", "processed": 5, "matches": 4, "guests": 2})
        upload = next(r for r in server.requests if r[0] == "/api/operator/match" and b'filename="IMG_0002.JPEG"' in r[2])
        content_type, body = upload[1], upload[2]
        self.assertTrue(content_type.startswith("multipart/form-data; boundary="))
        self.assertLess(body.index(b'name="event"'), body.index(b'name="guest"\r\n\r\nBen'))
        self.assertIn(b"Content-Type: image/jpeg\r\n\r\n" + self.photo_files["IMG_0002.JPEG"] + b"\r\n", body)


if __name__ == "__main__":
    unittest.main()
