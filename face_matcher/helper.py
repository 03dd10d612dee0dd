"""The warm embedding helper: one process per data folder that keeps the networks loaded.

The launcher runs the embedding script once per guest and waits for each run,
so a first synchronisation of thousands of guests would pay thousands of NumPy
and OpenCV imports and model loads. Instead the first run starts this helper
and every run hands it its guest over a local connection: a Unix socket in the
data folder's "state" folder, or a named pipe on Windows, both guarded by a
random key kept in that folder. The helper serves only that data folder and
that project folder, ends after IDLE_SECONDS without a request or as soon as
its socket or key leaves the data folder, and a run that cannot reach it
computes its embedding itself.

Standard library only, so that a run served by the helper imports nothing heavy.

Usage: python -m face_matcher.helper DATA_DIR [IDLE_SECONDS]
"""

import json
import os
import sys
import threading
import time
from pathlib import Path
from multiprocessing.connection import AuthenticationError, Client, Listener

from face_matcher import files

IDLE_SECONDS = 30.0
# How long a run waits for a helper it started to come up, and for an answer.
START_SECONDS = 30.0
ANSWER_SECONDS = 120.0
KEY_FILE = "embedding-helper.key"
LOCK_FILE = "embedding-helper.lock"
SOCKET_FILE = "embedding-helper.sock"
WINDOWS = os.name == "nt"


def state_dir(data):
    return data / "state"


def address(data):
    if WINDOWS:
        import hashlib

        digest = hashlib.sha256(str(data).encode("utf-8")).hexdigest()[:32]
        return rf"\\.\pipe\kestrion-embedding-{digest}"
    # Relative to the state folder, which both sides make their working folder:
    # a socket's path may hold only about a hundred bytes.
    return SOCKET_FILE


def family():
    return "AF_PIPE" if WINDOWS else "AF_UNIX"


def project():
    return str(files.PROJECT_DIR)


class Refused(Exception):
    """The helper answered but cannot serve this run, or stopped answering: the run computes itself."""


class Unreachable(Exception):
    """No helper could be asked: none runs, or it is not ready yet."""


def request(data, event, guest):
    """The helper's answer for one guest: (True, path) or (False, reason); Refused or Unreachable otherwise."""
    outcome = {}

    def exchange():
        try:
            outcome["answer"] = ask(data, event, guest)
        except (Refused, Unreachable) as error:
            outcome["error"] = error

    # The exchange runs beside the main thread so that a helper that stops
    # answering costs at most ANSWER_SECONDS, never the launcher's whole wait.
    thread = threading.Thread(target=exchange, daemon=True)
    thread.start()
    thread.join(ANSWER_SECONDS)
    if "answer" in outcome:
        return outcome["answer"]
    raise outcome.get("error", Refused("no answer in time"))


def ask(data, event, guest):
    try:
        key = (state_dir(data) / KEY_FILE).read_bytes()
        if not WINDOWS:
            os.chdir(state_dir(data))
        connection = Client(address(data), family(), authkey=key)
    except (OSError, EOFError, AuthenticationError) as error:
        raise Unreachable(str(error)) from None
    with connection:
        try:
            message = {"data": str(data), "project": project(), "event": event, "guest": guest}
            connection.send_bytes(json.dumps(message).encode("utf-8"))
            if not connection.poll(ANSWER_SECONDS):
                raise Refused("no answer in time")
            answer = json.loads(connection.recv_bytes().decode("utf-8"))
        except (OSError, EOFError, ValueError) as error:
            raise Refused(f"the helper ended without answering: {error}") from None
    if "refused" in answer:
        raise Refused(answer["refused"])
    return bool(answer["ok"]), str(answer["text"])


def start(data):
    """Starts a helper for DATA, detached from this run and its streams; returns its process."""
    # Imported here: only the run that finds no helper starts one.
    import subprocess

    options = {}
    if WINDOWS:
        options["creationflags"] = subprocess.CREATE_NO_WINDOW | subprocess.CREATE_NEW_PROCESS_GROUP
    else:
        options["start_new_session"] = True
    return subprocess.Popen(
        [sys.executable, "-m", "face_matcher.helper", str(data)],
        cwd=files.PROJECT_DIR,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        close_fds=True,
        **options,
    )


def request_starting(data, event, guest):
    """Asks the running helper, or starts one and asks it once it is up; Refused or Unreachable otherwise."""
    try:
        return request(data, event, guest)
    except Unreachable:
        # Without the launcher's data tree there is nowhere to keep the key.
        if not state_dir(data).is_dir():
            raise
    process = start(data)
    deadline = time.monotonic() + START_SECONDS
    while True:
        ended = process.poll() is not None
        try:
            return request(data, event, guest)
        except Unreachable:
            if ended or time.monotonic() > deadline:
                raise
            time.sleep(0.05)


class Lock:
    """An exclusive lock on a file, held for the process's life, or not taken at all."""

    def __init__(self, path):
        self.file = open(path, "a+b")
        self.file.seek(0)
        try:
            if WINDOWS:
                import msvcrt

                msvcrt.locking(self.file.fileno(), msvcrt.LK_NBLCK, 1)
            else:
                import fcntl

                fcntl.flock(self.file.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            self.file.close()
            raise


def serve(data, idle_seconds):
    """Serves DATA's embedding runs until idle; returns at once when another helper serves it."""
    state = state_dir(data)
    try:
        # Held, unused, until the process ends.
        lock = Lock(state / LOCK_FILE)
    except OSError:
        return
    if not WINDOWS:
        os.chdir(state)
    import secrets

    from face_matcher import embedding, faces

    analyzer = faces.FaceAnalyzer()
    key = secrets.token_bytes(32)
    if not WINDOWS:
        # Whoever held the lock before left this behind.
        (state / SOCKET_FILE).unlink(missing_ok=True)
    listener = Listener(address(data), family(), authkey=key)
    files.write_atomically(state / KEY_FILE, key, mode=0o600)
    last = [time.monotonic()]
    watch = threading.Thread(target=watchdog, args=(data, key, last, idle_seconds), daemon=True)
    watch.start()
    while True:
        try:
            connection = listener.accept()
        except (OSError, EOFError, AuthenticationError):
            continue
        with connection:
            try:
                answer = answer_for(json.loads(connection.recv_bytes().decode("utf-8")), data, analyzer, embedding)
                connection.send_bytes(json.dumps(answer).encode("utf-8"))
            except (OSError, EOFError, ValueError, KeyError, TypeError):
                pass
        last[0] = time.monotonic()


def answer_for(message, data, analyzer, embedding):
    if message["data"] != str(data) or message["project"] != project():
        return {"refused": f"this helper serves {data} for {project()}"}
    try:
        return {"ok": True, "text": str(embedding.create(analyzer, data, message["event"], message["guest"]))}
    except (embedding.EmbeddingError, OSError) as error:
        return {"ok": False, "text": str(error)}


def watchdog(data, key, last, idle_seconds):
    """Ends the helper when idle, or when its data folder no longer points at it."""
    state = state_dir(data)
    while True:
        time.sleep(min(1.0, idle_seconds))
        try:
            ours = (state / KEY_FILE).read_bytes() == key and (WINDOWS or (state / SOCKET_FILE).exists())
        except OSError:
            ours = False
        if not ours or time.monotonic() - last[0] > idle_seconds:
            if ours:
                (state / KEY_FILE).unlink(missing_ok=True)
                if not WINDOWS:
                    (state / SOCKET_FILE).unlink(missing_ok=True)
            os._exit(0)


def main(argv):
    if len(argv) not in (2, 3):
        print("usage: python -m face_matcher.helper DATA_DIR [IDLE_SECONDS]", file=sys.stderr)
        return 2
    serve(Path(argv[1]).resolve(), float(argv[2]) if len(argv) == 3 else IDLE_SECONDS)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
