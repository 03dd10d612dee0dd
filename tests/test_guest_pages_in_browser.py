"""The stand-in web application's guest pages in a real browser.

Headless Chromium at a phone's size is driven over its DevTools protocol, which
it speaks on file descriptors 3 and 4 (--remote-debugging-pipe). Exits 77
(skipped) with a message when Chromium cannot run here at all.
"""

import base64
import fcntl
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

WEBAPP = os.environ.get("KESTRION_WEBAPP", "")
SCREENSHOT = os.environ.get("KESTRION_PHONE_SCREENSHOT", "")
PHONE_WIDTH, PHONE_HEIGHT = 390, 844
EVENT = "harbour-lights-gala"
WAIT_SECONDS = 30
SKIPPED = 77


class BrowserUnavailable(Exception):
    pass


class Browser:
    """One headless Chromium with a fresh profile, and one page in it."""

    def __init__(self, profile):
        executable = shutil.which("chromium")
        if not executable:
            raise BrowserUnavailable("chromium is not installed (scripts/install-deps.sh installs it)")
        to_browser_read, to_browser_write = os.pipe()
        from_browser_read, from_browser_write = os.pipe()
        # Free descriptor numbers that bash below moves onto 3 and 4.
        child_in = fcntl.fcntl(to_browser_read, fcntl.F_DUPFD, 10)
        child_out = fcntl.fcntl(from_browser_write, fcntl.F_DUPFD, 10)
        for fd in (to_browser_read, from_browser_write):
            os.close(fd)
        args = [
            "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-extensions", "--disable-dev-shm-usage", "--renderer-process-limit=1",
            "--js-flags=--max-old-space-size=256",
            f"--user-data-dir={profile}", "--remote-debugging-pipe", "about:blank",
        ]
        # Chromium's sandbox refuses to start as root.
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        self.process = subprocess.Popen(
            ["bash", "-c", f'exec "$0" "$@" 3<&{child_in} 4>&{child_out}', executable, *args],
            pass_fds=(child_in, child_out), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.stderr_tail = ""
        os.close(child_in)
        os.close(child_out)
        self.writer = to_browser_write
        self.reader = from_browser_read
        self.buffer = b""
        self.next_id = 0
        self.session = None
        try:
            self.call("Browser.getVersion", session=False)
        except (TimeoutError, BrokenPipeError, EOFError) as error:
            self.close()
            raise BrowserUnavailable(f"chromium did not answer ({error}): {self.stderr_tail}") from error
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True},
                                 session=False)["sessionId"]
        self.call("Page.enable")
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": PHONE_WIDTH, "height": PHONE_HEIGHT, "deviceScaleFactor": 2, "mobile": True})

    def close(self):
        for fd in (self.writer, self.reader):
            try:
                os.close(fd)
            except OSError:
                pass
        if self.process.poll() is None:
            self.process.terminate()
        try:
            _, errors = self.process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            _, errors = self.process.communicate()
        self.stderr_tail = errors.decode(errors="replace")[-2000:]

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no message from the browser in time")
            ready, _, _ = select.select([self.reader], [], [], left)
            if ready:
                chunk = os.read(self.reader, 1 << 16)
                if not chunk:
                    raise EOFError("the browser closed its pipe")
                self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=True):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.writer, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            answer = self._read_message(deadline)
            if answer.get("id") != self.next_id:
                continue  # an event, which no step here waits for
            if "error" in answer:
                raise RuntimeError(f"{method}: {answer['error']}")
            return answer["result"]

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression, what):
        """Polls until the expression is true; navigations in between are waited out."""
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            try:
                if self.evaluate(expression):
                    return
            except RuntimeError:
                pass  # the page was being replaced
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {what}")

    def open(self, url):
        self.call("Page.navigate", {"url": url})
        self.wait_for("document.readyState === 'complete' && location.href === " + json.dumps(url), url)

    def choose_file(self, selector, path):
        root = self.call("DOM.getDocument")["root"]["nodeId"]
        node = self.call("DOM.querySelector", {"nodeId": root, "selector": selector})["nodeId"]
        self.call("DOM.setFileInputFiles", {"nodeId": node, "files": [str(path)]})

    def screenshot(self, path):
        shot = self.call("Page.captureScreenshot", {"format": "png"})
        Path(path).write_bytes(base64.b64decode(shot["data"]))


class WebApp:
    """The stand-in web application on a free loopback port, with a fresh data folder."""

    def __init__(self, data_dir):
        self.process = subprocess.Popen([WEBAPP, "--data", str(data_dir), "--host", "127.0.0.1", "--port", "0"],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.url = self.process.stdout.readline().strip()
        if not self.url.startswith("http://"):
            self.close()
            raise RuntimeError(f"the web application did not start: {self.url}")

    def get_json(self, path):
        with urllib.request.urlopen(self.url + path, timeout=10) as answer:
            return json.load(answer)

    def get_bytes(self, url):
        with urllib.request.urlopen(url, timeout=10) as answer:
            return answer.read()

    def close(self):
        self.process.terminate()
        self.process.wait(10)
        self.process.stdout.close()


def page_width_checks(browser):
    """The page is laid out at the phone's width and never scrolls sideways."""
    return browser.evaluate(
        "({layout: document.documentElement.clientWidth, inner: window.innerWidth,"
        " scroll: document.documentElement.scrollWidth,"
        " font: parseFloat(getComputedStyle(document.body).fontSize)})")


class GuestPagesInBrowser(unittest.TestCase):
    browser = None
    webapp = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = Path(cls.tmp.name)
        try:
            cls.browser = Browser(root / "profile")
        except BrowserUnavailable as error:
            cls.tmp.cleanup()
            raise unittest.SkipTest(f"Chromium cannot run here: {error}")
        cls.webapp = WebApp(root / "web data")
        photos = root / "photos"
        subprocess.run([WEBAPP, "--sample-photos", str(photos)], check=True, stdout=subprocess.DEVNULL)
        cls.jpeg = sorted(photos.glob("*.jpg"))[0]
        cls.files = root / "files"
        cls.files.mkdir()

    @classmethod
    def tearDownClass(cls):
        if cls.webapp:
            cls.webapp.close()
        if cls.browser:
            cls.browser.close()
        cls.tmp.cleanup()

    def register_url(self):
        return f"{self.webapp.url}/register?event={EVENT}"

    def guests(self):
        return self.webapp.get_json(f"/api/operator/event/{EVENT}")["guests"]

    def fill_and_submit(self, name, email, photo):
        browser = self.browser
        browser.open(self.register_url())
        browser.evaluate(f"document.querySelector('input[name=name]').value = {json.dumps(name)};"
                         f"document.querySelector('input[name=email]').value = {json.dumps(email)};"
                         "window.stillTheTypedPage = true")
        browser.choose_file("input[name=selfie]", photo)
        browser.evaluate("document.querySelector('button[type=submit]').click()")

    def test_registration_page_fits_a_phone(self):
        self.browser.open(self.register_url())
        width = page_width_checks(self.browser)
        self.assertEqual(width["layout"], PHONE_WIDTH, f"laid out at {width}")
        self.assertLessEqual(width["scroll"], PHONE_WIDTH, f"scrolls sideways: {width}")
        self.assertGreaterEqual(width["font"], 16, f"text too small: {width}")
        field = self.browser.evaluate(
            "(() => { const f = document.querySelector('input[name=selfie]');"
            " return {accept: f.accept, capture: f.getAttribute('capture'), type: f.type}; })()")
        self.assertEqual(field, {"accept": "image/*", "capture": "user", "type": "file"})
        if SCREENSHOT:
            self.browser.evaluate("document.querySelector('input[name=name]').value = 'Maya Okonkwo';"
                                  "document.querySelector('input[name=email]').value = 'maya@example.org'")
            self.browser.screenshot(SCREENSHOT)
            print(f"Screenshot: {SCREENSHOT}")

    def test_guest_registers_and_shows_for_the_operator(self):
        name, email = "Rosa Quintana-Villalobos", "rosa.quintana.villalobos@example.org"
        self.fill_and_submit(name, email, self.jpeg)
        self.browser.wait_for("document.readyState === 'complete' && !window.stillTheTypedPage", "the answer page")
        self.assertEqual(self.browser.evaluate("performance.getEntriesByType('navigation')[0].responseStatus"), 201)
        self.assertIn(f"Thank you, {name}", self.browser.evaluate("document.body.innerText"))

        self.browser.open(f"{self.webapp.url}/event/{EVENT}")
        self.assertIn(name, self.browser.evaluate("document.body.innerText"))
        width = page_width_checks(self.browser)
        self.assertEqual(width["layout"], PHONE_WIDTH, f"dashboard laid out at {width}")
        self.assertLessEqual(width["scroll"], PHONE_WIDTH, f"dashboard scrolls sideways: {width}")

        guest = [g for g in self.guests() if g["name"] == name]
        self.assertEqual(len(guest), 1, self.guests())
        self.assertEqual(guest[0]["email"], email)
        self.assertEqual(self.webapp.get_bytes(guest[0]["selfieUrl"]), self.jpeg.read_bytes())

    def test_refused_registrations_keep_the_form(self):
        png = self.files / "selfie.png"
        png.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(64))
        text = self.files / "notes.jpg"
        text.write_text("not a picture\n")
        empty = self.files / "empty.jpg"
        empty.write_bytes(b"")
        huge = self.files / "huge.jpg"
        with huge.open("wb") as f:
            f.truncate(35 * 1024 * 1024)  # sparse: the browser refuses it by its size alone
        taken = self.guests()[0]["name"]
        # name, e-mail, photo, HTTP status (None: stopped in the browser), a word of the advice
        cases = {
            "a PNG photo": ("Lena Fischer", "lena@example.org", png, 400, "JPEG"),
            "a text file named .jpg": ("Lena Fischer", "lena@example.org", text, 400, "JPEG"),
            "an empty file": ("Lena Fischer", "lena@example.org", empty, 400, "empty"),
            "a 35 MB photo": ("Lena Fischer", "lena@example.org", huge, None, "larger than"),
            "a taken name": (taken, "someone.else@example.org", self.jpeg, 409, "already registered"),
            "a name of spaces": ("   ", "lena@example.org", self.jpeg, 400, "type your name"),
        }
        before = len(self.guests())
        for what, (name, email, photo, status, advice) in cases.items():
            with self.subTest(what):
                self.fill_and_submit(name, email, photo)
                self.browser.wait_for(
                    "document.readyState === 'complete' && !document.getElementById('problem').hidden"
                    + (" && !window.stillTheTypedPage" if status else ""), f"the refusal of {what}")
                if status:
                    self.assertEqual(
                        self.browser.evaluate("performance.getEntriesByType('navigation')[0].responseStatus"), status)
                shown = self.browser.evaluate(
                    "({problem: document.getElementById('problem').innerText,"
                    " name: document.querySelector('input[name=name]').value,"
                    " email: document.querySelector('input[name=email]').value,"
                    " scroll: document.documentElement.scrollWidth})")
                self.assertIn(advice, shown["problem"])
                self.assertTrue(shown["problem"].endswith("."), shown["problem"])
                self.assertEqual((shown["name"], shown["email"]), (name, email))
                self.assertLessEqual(shown["scroll"], PHONE_WIDTH, shown)
        self.assertEqual(len(self.guests()), before)


def main():
    if not WEBAPP:
        print("KESTRION_WEBAPP must name the kestrion-webapp program", file=sys.stderr)
        return 2
    result = unittest.main(exit=False, verbosity=2).result
    if result.skipped and not result.failures and not result.errors and result.testsRun <= len(result.skipped):
        print(f"SKIPPED: {result.skipped[0][1]}")
        return SKIPPED
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
