"""The warm embedding helper: one process per data folder that keeps the networks loaded.

The launcher runs the embedding script once per guest and waits for each run,
so a first synchronisation of thousands of guests would pay thousands of NumPy
and OpenCV imports and model loads. Instead the first run starts this helper
and every run hands it its guest over a local connection: a Unix socket in the
data folder's "state" folder, or a named pipe on Windows, both guarded by a
random key kept in that folder (face_matcher/helper_client.py has the runs'
side and the exchange). The helper serves only that data folder and that
project folder, ends after IDLE_SECONDS without a request or as soon as its
socket or key leaves the data folder, and a run that cannot reach it computes
its embedding itself.

Usage: python -m face_matcher.helper DATA_DIR [IDLE_SECONDS]
"""

import hmac
import os
import secrets
import sys
import threading
import time

from face_matcher import files, locations
from face_matcher.helper_client import KEY_FILE, NONCE_BYTES, SOCKET_FILE, WINDOWS, Link, address, decode, encode, mac

IDLE_SECONDS = 30.0
LOCK_FILE = "embedding-helper.lock"
# A run that connects and then says nothing holds the helper up no longer than this.
EXCHANGE_SECONDS = 10.0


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


class Listener:
    """The helper's end: a Unix socket in the working folder, or a named pipe on Windows."""

    def __init__(self, data):
        if WINDOWS:
            from multiprocessing.connection import Listener as PipeListener

            self.pipe = PipeListener(address(data), "AF_PIPE")
        else:
            import socket

            # Whoever held the lock before left this behind.
            if os.path.lexists(SOCKET_FILE):
                os.unlink(SOCKET_FILE)
            self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.socket.bind(address(data))
            self.socket.listen()

    def accept(self):
        if WINDOWS:
            connection = self.pipe.accept()

            def receive():
                if not connection.poll(EXCHANGE_SECONDS):
                    raise TimeoutError("the run said nothing in time")
                return connection.recv_bytes()

            return Link(receive, connection.send_bytes, connection.close)
        connection, _ = self.socket.accept()
        connection.settimeout(EXCHANGE_SECONDS)
        return Link(lambda: connection.recv(1 << 16), connection.sendall, connection.close)


def serve(data, idle_seconds):
    """Serves DATA's embedding runs until idle; returns at once when another helper serves it."""
    state = locations.state_dir(data)
    try:
        # Held, unused, until the process ends.
        lock = Lock(os.path.join(state, LOCK_FILE))
    except OSError:
        return
    if not WINDOWS:
        os.chdir(state)
    from face_matcher import embedding, faces

    analyzer = faces.FaceAnalyzer()
    key = secrets.token_bytes(32)
    listener = Listener(data)
    files.write_atomically(os.path.join(state, KEY_FILE), key, mode=0o600)
    last = [time.monotonic()]
    watch = threading.Thread(target=watchdog, args=(data, key, last, idle_seconds), daemon=True)
    watch.start()
    while True:
        try:
            with listener.accept() as link:
                answer(link, key, data, analyzer, embedding)
        except (OSError, EOFError, ValueError):
            pass
        last[0] = time.monotonic()


def answer(link, key, data, analyzer, embedding):
    """One run's exchange; a run that does not prove it holds KEY gets no answer."""
    run_nonce = link.receive()
    if len(run_nonce) != NONCE_BYTES:
        return
    helper_nonce = secrets.token_bytes(NONCE_BYTES)
    link.send(helper_nonce, mac(key, b"helper", run_nonce, helper_nonce))
    if not hmac.compare_digest(link.receive(), mac(key, b"run", run_nonce, helper_nonce)):
        return
    their_data, project, event, guest = (decode(link.receive()) for _ in range(4))
    if their_data != data or project != locations.PROJECT_DIR:
        status, text = "refused", f"this helper serves {data} for {locations.PROJECT_DIR}"
    else:
        try:
            status, text = "ok", str(embedding.create(analyzer, data, event, guest))
        except (embedding.EmbeddingError, OSError) as error:
            status, text = "failed", str(error)
    link.send(encode(status), encode(text))


def watchdog(data, key, last, idle_seconds):
    """Ends the helper when idle, or when its data folder no longer points at it."""
    state = locations.state_dir(data)
    key_file = os.path.join(state, KEY_FILE)
    socket_file = os.path.join(state, SOCKET_FILE)
    while True:
        time.sleep(min(1.0, idle_seconds))
        try:
            with open(key_file, "rb") as file:
                ours = file.read() == key and (WINDOWS or os.path.exists(socket_file))
        except OSError:
            ours = False
        if not ours or time.monotonic() - last[0] > idle_seconds:
            if ours:
                remove(key_file)
                if not WINDOWS:
                    remove(socket_file)
            os._exit(0)


def remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def main(argv):
    if len(argv) not in (2, 3):
        print("usage: python -m face_matcher.helper DATA_DIR [IDLE_SECONDS]", file=sys.stderr)
        return 2
    serve(os.path.realpath(argv[1]), float(argv[2]) if len(argv) == 3 else IDLE_SECONDS)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
