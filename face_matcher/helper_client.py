"""A run's side of the warm embedding helper: where it listens, the exchange with it, and its start.

The launcher waits for every embedding run, so a run the helper serves imports
no more than this module does: os, socket and hmac of the standard library, not
pathlib, multiprocessing or anything heavy. The exchange is a small one of our
own. Each message is a 4-byte big-endian length and that many bytes, text is
UTF-8, and a run goes through four steps:

  run    -> helper  a fresh nonce
  helper -> run     a fresh nonce of its own, HMAC(key, "helper" + both nonces)
  run    -> helper  HMAC(key, "run" + both nonces), data folder, project folder, event, guest
  helper -> run     "ok", "failed" or "refused", then the path written or the reason

The key is the helper's random key in the data folder's state folder, readable
only by its owner, and HMAC is HMAC-SHA256. Each side proves that it holds the
key before the other goes on, so whatever else listens at the address, a
helper of an older key included, counts as no helper at all.
"""

import hmac
import os
import sys
import time

from face_matcher import locations

KEY_FILE = "embedding-helper.key"
SOCKET_FILE = "embedding-helper.sock"
WINDOWS = os.name == "nt"
NONCE_BYTES = 32
# Longer than any path or guest name the exchange carries.
MAX_MESSAGE = 1 << 16
# How long a run waits for a helper it started to come up, and for an answer.
START_SECONDS = 30.0
ANSWER_SECONDS = 120.0

if not WINDOWS:
    import socket


class Refused(Exception):
    """The helper answered but cannot serve this run, or stopped answering: the run computes itself."""


class Unreachable(Exception):
    """No helper could be asked: none runs, it is not ready yet, or what answers does not hold the key."""


def address(data):
    if WINDOWS:
        import hashlib

        digest = hashlib.sha256(data.encode("utf-8", "surrogatepass")).hexdigest()[:32]
        return rf"\\.\pipe\kestrion-embedding-{digest}"
    # Relative to the state folder, which both sides make their working folder:
    # a socket's path may hold only about a hundred bytes.
    return SOCKET_FILE


def mac(key, role, run_nonce, helper_nonce):
    return hmac.digest(key, role + run_nonce + helper_nonce, "sha256")


def encode(text):
    # Guest names from the command line may hold lone surrogates: they cross unchanged.
    return text.encode("utf-8", "surrogatepass")


def decode(data):
    return data.decode("utf-8", "surrogatepass")


class Link:
    """Messages over a byte stream: RECEIVE gives the next bytes (b"" at its end), SEND takes bytes."""

    def __init__(self, receive, send, close):
        self.receive_bytes = receive
        self.send_bytes = send
        self.close = close
        self.buffer = b""

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def send(self, *messages):
        # One write for all of them: on Windows each write is one pipe message.
        self.send_bytes(b"".join(len(m).to_bytes(4, "big") + m for m in messages))

    def receive(self):
        length = int.from_bytes(self.read(4), "big")
        if length > MAX_MESSAGE:
            raise ValueError(f"a message of {length} bytes")
        return self.read(length)

    def read(self, size):
        while len(self.buffer) < size:
            more = self.receive_bytes()
            if not more:
                raise EOFError("the other side closed the connection")
            self.buffer += more
        taken, self.buffer = self.buffer[:size], self.buffer[size:]
        return taken


def connect(data):
    """A link to the helper that listens for DATA; OSError when nothing does."""
    if WINDOWS:
        pipe = open(address(data), "r+b", buffering=0)
        return Link(lambda: pipe.read(MAX_MESSAGE), pipe.write, pipe.close)
    os.chdir(locations.state_dir(data))
    connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        connection.settimeout(ANSWER_SECONDS)
        connection.connect(address(data))
    except OSError:
        connection.close()
        raise
    return Link(lambda: connection.recv(MAX_MESSAGE), connection.sendall, connection.close)


def exchange(data, key, fields):
    """Hands FIELDS (data folder, project folder, event, guest) to DATA's helper; returns its answer."""
    try:
        link = connect(data)
    except OSError as error:
        raise Unreachable(f"no helper listens: {error}") from None
    with link:
        run_nonce = os.urandom(NONCE_BYTES)
        try:
            link.send(run_nonce)
            helper_nonce = link.receive()
            proof = link.receive()
        except (OSError, EOFError, ValueError) as error:
            raise Unreachable(f"the helper ended before it proved its key: {error}") from None
        if not hmac.compare_digest(proof, mac(key, b"helper", run_nonce, helper_nonce)):
            raise Unreachable("what listens at the helper's address does not hold its key")
        try:
            link.send(mac(key, b"run", run_nonce, helper_nonce), *(encode(field) for field in fields))
            status = decode(link.receive())
            text = decode(link.receive())
        except (OSError, EOFError, ValueError) as error:
            raise Refused(f"the helper ended without answering: {error}") from None
    if status not in ("ok", "failed"):
        raise Refused(text)
    return status == "ok", text


def request(data, event, guest):
    """The helper's answer for one guest: (True, path) or (False, reason); Refused or Unreachable otherwise."""
    try:
        with open(os.path.join(locations.state_dir(data), KEY_FILE), "rb") as file:
            key = file.read()
    except OSError as error:
        raise Unreachable(f"no helper's key: {error}") from None
    fields = (data, locations.PROJECT_DIR, event, guest)
    if not WINDOWS:
        # The socket's time limit bounds every wait.
        return exchange(data, key, fields)
    # A pipe opened as a file waits without a limit: the exchange runs beside the
    # main thread, so a helper that stops answering costs ANSWER_SECONDS at most.
    import threading

    outcome = {}

    def run():
        try:
            outcome["answer"] = exchange(data, key, fields)
        except (Refused, Unreachable) as error:
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(ANSWER_SECONDS)
    if "answer" in outcome:
        return outcome["answer"]
    raise outcome.get("error", Refused("no answer in time"))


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
        [sys.executable, "-m", "face_matcher.helper", data],
        cwd=locations.PROJECT_DIR,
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
        if not os.path.isdir(locations.state_dir(data)):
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
