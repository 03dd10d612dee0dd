"""create_embedding.py run as the launcher runs it, on real selfies, and its warm helper."""

import ast
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import cv2
import numpy as np

from face_matcher import faces, helper, helper_client, locations, matching
from face_matcher.tests import support


def npy_header(path):
    data = Path(path).read_bytes()
    assert data[:6] == b"\x93NUMPY", "bad magic"
    (length,) = struct.unpack("<H", data[8:10])
    return ast.literal_eval(data[10 : 10 + length].decode("latin-1").strip())


class EmbeddingScriptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.analyzer = faces.FaceAnalyzer()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.data = support.DataFolder(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()
        # The helper ends once its data folder is gone.
        support.wait_for(lambda: not support.helper_processes(self.data.root), "the helper to end", 10)

    def descriptor_in_photo(self, face):
        """The descriptor of FACE found in its whole photograph, by the networks in this process."""
        name, left, top, right, bottom = face
        found = self.analyzer.faces(support.photo(name))
        centre = ((left + right) / 2, (top + bottom) / 2)
        return min(found, key=lambda f: np.hypot((f.box[0] + f.box[2]) / 2 - centre[0],
                                                 (f.box[1] + f.box[3]) / 2 - centre[1])).descriptor

    def assert_same_person(self, vector, face):
        distance = float(np.linalg.norm(vector - self.descriptor_in_photo(face)))
        self.assertLess(distance, matching.MATCH_DISTANCE, f"the embedding is {distance:.3f} from {face[0]}'s face")

    def test_a_selfie_gives_the_descriptor_of_its_face(self):
        folder = self.data.add_guest("Zoë Ünal", support.jpeg(support.selfie(support.ADA)))

        result = self.data.create_embedding("Zoë Ünal", umask=0o027)

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(p.name for p in folder.iterdir()), ["embedding.npy", "selfie.jpg"])
        self.assertEqual(npy_header(folder / "embedding.npy"), {"descr": "<f4", "fortran_order": False, "shape": (128,)})
        self.assertEqual(oct(stat.S_IMODE((folder / "embedding.npy").stat().st_mode)), oct(0o640))
        # The same woman in another photograph is near; her neighbour is not.
        self.assert_same_person(self.data.embedding("Zoë Ünal"), support.ADA_AGAIN)
        other = float(np.linalg.norm(self.data.embedding("Zoë Ünal") - self.descriptor_in_photo(support.BEN)))
        self.assertGreater(other, matching.MATCH_DISTANCE)

    def test_of_two_faces_the_largest_counts(self):
        pair = np.full((420, 640, 3), 200, dtype=np.uint8)
        pair[110:310, :200] = support.selfie(support.BEN, 200)
        pair[:, 220:] = support.selfie(support.ADA, 420)
        self.data.add_guest("pair", support.jpeg(pair))

        result = self.data.create_embedding("pair")

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_same_person(self.data.embedding("pair"), support.ADA)

    def test_a_huge_selfie_is_read_at_a_size_memory_holds(self):
        # 9,600 x 7,200 pixels: decoded at half its size, as JPEG allows.
        huge = cv2.resize(support.selfie(support.ADA, 900), (9600, 7200), interpolation=cv2.INTER_LINEAR)
        self.data.add_guest("huge", support.jpeg(huge, 80))

        result = self.data.create_embedding("huge")

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_same_person(self.data.embedding("huge"), support.ADA)

    def test_selfies_without_a_usable_face_get_no_embedding(self):
        blank = np.full((400, 400, 3), 180, dtype=np.uint8)
        png_bomb = b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + struct.pack(">II", 100000, 100000)
        cases = {
            "no face": ("wall", support.jpeg(blank), "guest wall: no face found in the selfie"),
            "not an image": ("notes", b"Dear guest,\n", "guest notes: the selfie"),
            "empty file": ("empty", b"", "not a JPEG or PNG image"),
            "cut-off JPEG": ("cut", support.jpeg(support.selfie(support.ADA))[:300], "cannot be decoded"),
            "PNG declaring ten gigapixels": ("bomb", png_bomb, "100000 x 100000 pixels is too large"),
            "no selfie": ("absent", None, "guest absent: no selfie at"),
            "a name that is no folder": ("..", None, "not a plain folder name"),
        }
        for name, (guest, content, message) in cases.items():
            with self.subTest(name):
                if guest != "..":
                    self.data.add_guest(guest, content)
                result = self.data.create_embedding(guest)
                self.assertEqual(result.returncode, 1, result.stderr)
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertIn(message, lines[0])
        self.assertEqual(list(self.data.root.rglob("embedding.npy")), [])

    def test_wrong_argument_count_is_refused(self):
        result = subprocess.run([sys.executable, str(support.CREATE_EMBEDDING), "gala"], env=self.data.env(),
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 2)
        self.assertIn("usage:", result.stderr)


class WarmHelperTest(unittest.TestCase):
    """The helper keeps the networks loaded for the runs of one data folder and for nothing else."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.data = support.DataFolder(Path(self.tmp.name) / "data")
        for guest, face in (("Ada", support.ADA), ("Ben", support.BEN), ("Carl", support.CARL)):
            self.data.add_guest(guest, support.jpeg(support.selfie(face)))

    def tearDown(self):
        self.tmp.cleanup()
        support.wait_for(lambda: not support.helper_processes(Path(self.tmp.name)), "the helpers to end", 10)

    def imported_modules(self, result):
        return {line.split("|")[-1].strip() for line in result.stderr.splitlines() if line.startswith("import time:")}

    def test_runs_after_the_first_import_only_the_exchange(self):
        first = self.data.create_embedding("Ada")
        self.assertEqual(first.returncode, 0, first.stderr)
        helpers = support.helper_processes(self.data.root)
        self.assertEqual(len(helpers), 1, "the first run starts one helper")

        later = self.data.create_embedding("Ben", "-X", "importtime")

        self.assertEqual(later.returncode, 0, later.stderr)
        modules = self.imported_modules(later)
        self.assertIn("face_matcher.helper_client", modules)
        # Each of these costs a served run several milliseconds, NumPy and OpenCV half a second.
        self.assertFalse({"numpy", "cv2", "pathlib", "multiprocessing", "json", "subprocess"} & modules, sorted(modules))
        self.assertTrue((self.data.guest_dir("Ben") / "embedding.npy").is_file())
        self.assertEqual(support.helper_processes(self.data.root), helpers)
        self.assertEqual(oct(stat.S_IMODE((self.data.root / "state" / helper_client.KEY_FILE).stat().st_mode)), oct(0o600))

    def test_a_helper_serves_only_runs_of_its_own_data_folder_that_hold_its_key(self):
        self.assertEqual(self.data.create_embedding("Ada").returncode, 0)
        other = support.DataFolder(Path(self.tmp.name) / "other data")
        other.add_guest("Ben", support.jpeg(support.selfie(support.BEN)))

        result = other.create_embedding("Ben")

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(support.helper_processes(self.data.root)), 1)
        self.assertEqual(len(support.helper_processes(other.root)), 1, "the other folder gets a helper of its own")
        self.addCleanup(os.chdir, os.getcwd())
        data = str(self.data.root)
        key = (self.data.root / "state" / helper_client.KEY_FILE).read_bytes()
        ours = (data, locations.PROJECT_DIR, "gala", "Ben")
        with self.subTest("the key, for another folder's guest"):
            with self.assertRaisesRegex(helper_client.Refused, "this helper serves"):
                helper_client.exchange(data, key, (str(other.root),) + ours[1:])
        with self.subTest("another key"):
            with self.assertRaisesRegex(helper_client.Unreachable, "does not hold its key"):
                helper_client.exchange(data, bytes(32), ours)
        with self.subTest("a run that cannot prove the key"):
            # The helper proves its key first; a run that answers with anything else gets no answer.
            with helper_client.connect(data) as link:
                link.send(bytes(helper_client.NONCE_BYTES))
                link.receive(), link.receive()
                link.send(bytes(32), *(helper_client.encode(field) for field in ours))
                with self.assertRaises(EOFError):
                    link.receive()
        self.assertFalse((self.data.guest_dir("Ben") / "embedding.npy").exists())

    def test_a_run_that_cannot_reach_a_helper_computes_itself(self):
        state = self.data.root / "state"
        cases = {
            "a stale key and no socket": lambda: (state / helper_client.KEY_FILE).write_bytes(b"stale"),
            "a socket file nobody listens on": lambda: (state / helper_client.SOCKET_FILE).write_bytes(b""),
            "no state folder to keep a key in": lambda: shutil.rmtree(state),
        }
        for name, prepare in cases.items():
            with self.subTest(name):
                (self.data.guest_dir("Carl") / "embedding.npy").unlink(missing_ok=True)
                for pid in support.helper_processes(self.data.root):
                    os.kill(pid, 9)
                prepare()
                # A helper it starts cannot take the lock while this one holds it.
                blocker = helper.Lock(state / helper.LOCK_FILE) if state.is_dir() else None

                result = self.data.create_embedding("Carl")

                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue((self.data.guest_dir("Carl") / "embedding.npy").is_file())
                if blocker:
                    blocker.file.close()

    def test_the_helper_ends_when_idle_or_when_its_folder_goes(self):
        idle = subprocess.Popen([sys.executable, "-m", "face_matcher.helper", str(self.data.root), "1"],
                                cwd=support.PROJECT_DIR)
        support.wait_for(lambda: (self.data.root / "state" / helper_client.KEY_FILE).exists(), "the helper to come up")
        self.assertEqual(idle.wait(timeout=30), 0)
        self.assertFalse((self.data.root / "state" / helper_client.KEY_FILE).exists(), "an idle helper removes its key")

        self.assertEqual(self.data.create_embedding("Ada").returncode, 0)
        self.assertEqual(len(support.helper_processes(self.data.root)), 1)
        shutil.rmtree(self.data.root)
        # Well before its idle time runs out.
        support.wait_for(lambda: not support.helper_processes(self.data.root), "the helper to end", 10)


if __name__ == "__main__":
    unittest.main()
