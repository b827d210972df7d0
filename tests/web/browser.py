"""Headless Chromium driven over its DevTools protocol, standard library only.

The browser talks to us over a pair of pipes (--remote-debugging-pipe: it
reads commands from its descriptor 3 and writes replies and events to 4,
each message JSON ending in a NUL byte), so no port is opened and several
browsers can run side by side. Tabs are attached in flattened mode: every
message to or from a tab carries its session id.

A Tab drives a page as a person does: real mouse clicks and key events go
through the browser's input pipeline, so the page sees trusted events with
user activation (which is what lets it start its sound).
"""

import base64
import fcntl
import itertools
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

# Headless, and quiet: a fresh profile, and none of the background traffic
# (updates, sync, field trials) that a browser sends on its own.
CHROMIUM_FLAGS = [
    "--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--no-default-browser-check",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-extensions", "--disable-default-apps", "--mute-audio",
]  # fmt: skip

CALL_TIMEOUT = 60.0


class BrowserError(AssertionError):
    pass


def chromium_path():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


def _above_nine(fd):
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
    os.close(fd)
    return moved


class Browser:
    """One headless Chromium process with a fresh profile, closed (and its
    profile removed) by close()."""

    def __init__(self, window=(1280, 900)):
        path = chromium_path()
        if path is None:
            raise BrowserError("chromium is not installed (Debian package chromium)")
        self.profile = tempfile.mkdtemp(prefix="qos-chromium-")
        # The browser's ends are moved above 9 first, so that placing them at
        # 3 and 4 cannot overwrite one with the other.
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()
        to_browser_r, from_browser_w = (_above_nine(fd) for fd in (to_browser_r, from_browser_w))
        args = [path, *CHROMIUM_FLAGS, f"--user-data-dir={self.profile}", "--remote-debugging-pipe",
                f"--window-size={window[0]},{window[1]}", "about:blank"]  # fmt: skip
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # its sandbox refuses to run as root
        self.log_path = os.path.join(self.profile, "chromium.log")
        with open(self.log_path, "wb") as log:
            # bash puts the two pipe ends where the browser expects them.
            self.proc = subprocess.Popen(
                ["bash", "-c", f'exec "$@" 3<&{to_browser_r} 4>&{from_browser_w}', "bash", *args],
                pass_fds=(to_browser_r, from_browser_w), stdin=subprocess.DEVNULL,
                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)  # fmt: skip
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._ids = itertools.count(1)
        self._replies = {}
        self._lock = threading.Condition()
        self._closed = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.call("Browser.getVersion")

    def _read(self):
        pending = b""
        while True:
            try:
                chunk = os.read(self._from_browser, 1 << 16)
            except OSError:
                chunk = b""
            if not chunk:
                with self._lock:
                    self._closed = True
                    self._lock.notify_all()
                return
            pending += chunk
            *messages, pending = pending.split(b"\0")
            for raw in messages:
                message = json.loads(raw)
                if "id" in message:  # events, which have none, are not needed
                    with self._lock:
                        self._replies[message["id"]] = message
                        self._lock.notify_all()

    def call(self, method, session=None, timeout=CALL_TIMEOUT, **params):
        """Sends one command and returns its result."""
        ident = next(self._ids)
        message = {"id": ident, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        with self._lock:
            while ident not in self._replies:
                if self._closed:
                    raise BrowserError(f"the browser closed while answering {method}: {self.log()}")
                if not self._lock.wait(deadline - time.monotonic()):
                    raise BrowserError(f"no answer to {method} within {timeout:.0f} s")
            reply = self._replies.pop(ident)
        if "error" in reply:
            raise BrowserError(f"{method}: {reply['error'].get('message')}")
        return reply.get("result", {})

    def new_tab(self, url="about:blank"):
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        tab = Tab(self, target, session)
        if url != "about:blank":
            tab.goto(url)
        return tab

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read()[-2000:].decode(errors="replace") or "(no output)"
        except OSError:
            return "(no log)"

    def close(self):
        if self.proc.poll() is None:
            try:
                self.call("Browser.close", timeout=10)
                self.proc.wait(timeout=10)
            except (BrowserError, OSError, subprocess.TimeoutExpired):
                pass
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        for fd in (self._to_browser, self._from_browser):
            try:
                os.close(fd)
            except OSError:
                pass
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# Keys as the browser reports them: name -> (key, code, key code, text).
_NAMED_KEYS = {
    "Enter": ("Enter", "Enter", 13, "\r"),
    "Backspace": ("Backspace", "Backspace", 8, ""),
    "Escape": ("Escape", "Escape", 27, ""),
    "Tab": ("Tab", "Tab", 9, ""),
    "ArrowLeft": ("ArrowLeft", "ArrowLeft", 37, ""),
    "ArrowUp": ("ArrowUp", "ArrowUp", 38, ""),
    "ArrowRight": ("ArrowRight", "ArrowRight", 39, ""),
    "ArrowDown": ("ArrowDown", "ArrowDown", 40, ""),
    "Control": ("Control", "ControlLeft", 17, ""),
    "Shift": ("Shift", "ShiftLeft", 16, ""),
    "CapsLock": ("CapsLock", "CapsLock", 20, ""),
    " ": (" ", "Space", 32, " "),
}
_PUNCTUATION = {"/": ("Slash", 191), ".": ("Period", 190), "-": ("Minus", 189), ",": ("Comma", 188)}
_MODIFIER_BITS = {"Alt": 1, "Control": 2, "Meta": 4, "Shift": 8}


def key_event(name, shift=False):
    """(key, code, key code, text) of a named key or a character of the US
    layout (lower-case letters, digits, a little punctuation)."""
    if name in _NAMED_KEYS:
        return _NAMED_KEYS[name]
    if len(name) == 1 and name.isalpha():
        key = name.upper() if shift else name
        return key, f"Key{name.upper()}", ord(name.upper()), key
    if len(name) == 1 and name.isdigit():
        return name, f"Digit{name}", ord(name), name
    if name in _PUNCTUATION:
        code, keycode = _PUNCTUATION[name]
        return name, code, keycode, name
    raise ValueError(f"no key for {name!r}")


class Tab:
    """One page, attached by session."""

    def __init__(self, browser, target, session):
        self.browser, self.target, self.session = browser, target, session
        self.held = set()  # modifier names held down
        self.call("Page.enable")

    def call(self, method, **params):
        return self.browser.call(method, session=self.session, **params)

    def goto(self, url):
        """Opens a page and waits until its document is parsed."""
        self._replace_document(lambda: self.call("Page.navigate", url=url))

    def reload(self):
        self._replace_document(lambda: self.call("Page.reload", ignoreCache=True))

    def _replace_document(self, navigate):
        # The old document is marked, so that it is not taken for the new one.
        self.evaluate("window.replacedByTest = true")
        navigate()
        self.wait_for("!window.replacedByTest && document.readyState !== 'loading'", "the new document")

    def close(self):
        self.browser.call("Target.closeTarget", targetId=self.target)

    def evaluate(self, expression, timeout=CALL_TIMEOUT):
        """The value of a JavaScript expression in the page (awaited if it is
        a promise), as JSON; an exception in the page fails the test."""
        result = self.browser.call("Runtime.evaluate", session=self.session, timeout=timeout,
                                   expression=expression, awaitPromise=True, returnByValue=True)  # fmt: skip
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            raise BrowserError(f"{expression[:80]!r} threw: {text}")
        return result["result"].get("value")

    def wait_for(self, expression, what, timeout=CALL_TIMEOUT, interval=0.05):
        """Evaluates until the value is true and returns it."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise BrowserError(f"timed out after {timeout:.0f} s waiting for {what}")
            time.sleep(interval)

    # ---- input ------------------------------------------------------------

    def bring_to_front(self):
        """Makes this the visible tab: only that one paints its page."""
        self.call("Page.bringToFront")

    def click(self, x, y):
        self.bring_to_front()
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)

    def click_element(self, selector):
        """Clicks the middle of the first element matching a CSS selector."""
        box = self.evaluate(f"(() => {{ const r = document.querySelector({json.dumps(selector)})"
                            ".getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()")
        self.click(*box)

    def key_down(self, name):
        key, code, keycode, text = key_event(name, shift="Shift" in self.held)
        if key in _MODIFIER_BITS:
            self.held.add(key)
        self.call("Input.dispatchKeyEvent", type="keyDown" if text else "rawKeyDown", key=key, code=code,
                  windowsVirtualKeyCode=keycode, text=text, modifiers=self._modifiers())  # fmt: skip

    def key_up(self, name):
        key, code, keycode, _ = key_event(name, shift="Shift" in self.held)
        self.held.discard(key)
        self.call("Input.dispatchKeyEvent", type="keyUp", key=key, code=code,
                  windowsVirtualKeyCode=keycode, modifiers=self._modifiers())  # fmt: skip

    def _modifiers(self):
        return sum(_MODIFIER_BITS[m] for m in self.held)

    def press(self, *names, hold=0.02):
        """Presses keys together (modifiers first) and releases them in the
        reverse order; `hold` seconds between the last press and the first
        release, so a program polling the key sees it."""
        for name in names:
            self.key_down(name)
        time.sleep(hold)
        for name in reversed(names):
            self.key_up(name)

    def type(self, text):
        """Types text: letters, digits, a little punctuation, space, and
        "\\n" for Enter."""
        for ch in text:
            if ch == "\n":
                self.press("Enter")
            elif ch.isupper():
                self.press("Shift", ch.lower())
            else:
                self.press(ch)

    # ---- pictures -----------------------------------------------------------

    def screenshot(self):
        """The page as a PNG."""
        self.bring_to_front()
        return base64.b64decode(self.call("Page.captureScreenshot", format="png")["data"])
