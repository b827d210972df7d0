"""The system as the web page runs it, watched like the system tests watch
QEMU: kernel variables are read from guest memory by their ELF symbols
(through the emulator's read_memory), and the screen is decoded off the
page's canvas with the kernel's own font and palette.

A PageGuest offers what console.expect_screen needs of a guest (shadow,
cursor, tick, wait_for, snapshot), so the system tests' screen checks
apply to the page unchanged.
"""

import base64
import functools
import http.server
import threading
import time
from pathlib import Path

from browser import BrowserError
from kernel import WAIT_TIMEOUT, ConsoleReader, GuestError, Snapshot, shadow_rows
from screen import Screen, diff_cells

WEB = Path(__file__).resolve().parents[2] / "build" / "web"

# The guest's clock runs in real time in the page, and the page itself
# downloads 25 MB first; generous on a loaded two-core machine.
BOOT_TIMEOUT = 120.0

# The full-screen programs poll one scan-code slot each tick, and the
# emulator runs the guest in bursts: a key held for less than a few ticks
# of wall-clock time may be made and broken within one burst and missed.
PROGRAM_KEY_HOLD = 0.08

# The canvas as RGB bytes, base64: the page converts it so that a frame
# crosses the DevTools connection as one string.
_CANVAS_RGB = """(() => {
  const canvas = document.querySelector('#screen canvas');
  const rgba = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
  const rgb = new Uint8Array(rgba.length / 4 * 3);
  for (let i = 0, j = 0; i < rgba.length; i += 4, j += 3) {
    rgb[j] = rgba[i]; rgb[j + 1] = rgba[i + 1]; rgb[j + 2] = rgba[i + 2];
  }
  let text = '';
  for (let i = 0; i < rgb.length; i += 0x8000) text += String.fromCharCode.apply(null, rgb.subarray(i, i + 0x8000));
  return [canvas.width, canvas.height, btoa(text)];
})()"""


class PageGuest(ConsoleReader):
    """The system booted in one tab's page."""

    def __init__(self, tab, image):
        self.tab, self.image = tab, image

    # ---- guest memory --------------------------------------------------------

    def read(self, address, size):
        """Bytes of guest memory, or None while the page has no machine yet."""
        data = self.tab.evaluate(
            f"(() => {{ const e = window.quorvelin && quorvelin.emulator;"
            f" try {{ return e ? btoa(String.fromCharCode.apply(null, e.read_memory({address}, {size}))) : null; }}"
            f" catch {{ return null; }} }})()"
        )
        return None if data is None else base64.b64decode(data)

    def read_var(self, name, unit=None):
        """A kernel variable's value now, decoded by its type, as the system
        tests' Guest.read_var reads it."""
        v = self.image.elf.variable(name, unit)
        data = self.read(v.address, v.type.size)
        if data is None:
            raise GuestError("the page has no running machine")
        return v.type.decode(data)

    # ---- the display ------------------------------------------------------------

    def canvas(self):
        """(width, height, RGB bytes) of the page's canvas, as shown: the
        page draws on animation frames, which a tab in the background has none of."""
        self.tab.bring_to_front()
        width, height, data = self.tab.evaluate(_CANVAS_RGB)
        return width, height, base64.b64decode(data)

    def screen(self):
        return Screen(*self.canvas(), self.image.font)

    def snapshot(self, timeout=10.0):
        """The console state and the decoded canvas, once the canvas shows
        what the cell buffer holds. The page draws on its own animation
        frames, so the canvas may lag the kernel's repaint for a moment; the
        buffer must not change meanwhile."""
        deadline = time.monotonic() + timeout
        while True:
            tick, shadow, cursor = self.tick(), self.screen_cells(), self.cursor()
            screen = self.screen()
            want = self.image.font.canonical_cells(shadow)
            if screen.cells == want and self.screen_cells() == shadow:
                return Snapshot(tick, shadow, cursor, screen)
            if time.monotonic() > deadline:
                raise GuestError("the canvas does not show the cell buffer:\n" + diff_cells(screen.cells, want))
            time.sleep(0.1)

    # ---- waiting --------------------------------------------------------------

    def wait_for(self, probe, what, timeout=WAIT_TIMEOUT, interval=0.02):
        deadline = time.monotonic() + timeout
        while True:
            value = probe()
            if value:
                return value
            if time.monotonic() > deadline:
                raise GuestError(f"timed out after {timeout:.0f} s waiting for {what}")
            time.sleep(interval)

    def wait_for_rows(self, predicate, what, timeout=WAIT_TIMEOUT):
        """Waits until predicate(rows of the cell buffer) holds."""
        last = []

        def probe():
            shadow = self.image.elf.variable("vga_shadow")
            data = self.read(shadow.address, shadow.type.size)
            last[:] = shadow_rows(data) if data else []
            return bool(last) and predicate(last)

        try:
            self.wait_for(probe, what, timeout)
        except GuestError as e:
            shown = "\n".join(f"{i:2} |{row.rstrip()}" for i, row in enumerate(last))
            raise GuestError(f"{e}; the cell buffer held:\n{shown}") from None

    def wait_for_prompt(self, timeout=BOOT_TIMEOUT):
        """Waits for the first prompt screen (name line and "> ") on the
        canvas; returns the seconds it took from this call."""
        start = time.monotonic()
        self.wait_for_rows(lambda rows: rows[0].rstrip() == "quorvelinOS" and rows[1].rstrip() == ">",
                           "the prompt screen", timeout)  # fmt: skip
        snap = self.snapshot()
        assert snap.screen.text_rows()[1].rstrip() == ">", "the canvas does not show the prompt"
        return time.monotonic() - start

    # ---- keys -------------------------------------------------------------------

    def type(self, text):
        self.tab.type(text)

    def press(self, *keys, hold=PROGRAM_KEY_HOLD):
        self.tab.press(*keys, hold=hold)


def page_error(tab):
    """The text of the page's error panel, or None while it is hidden."""
    try:
        return tab.evaluate("document.getElementById('error').hidden ? null"
                            " : document.getElementById('error-text').textContent")  # fmt: skip
    except BrowserError:
        return None


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class Server:
    """A static web server on a free port of the loopback address, serving
    one folder (the built page by default), in a thread of this process."""

    def __init__(self, directory=WEB):
        handler = functools.partial(_QuietHandler, directory=str(directory))
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
