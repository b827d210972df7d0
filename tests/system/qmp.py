"""A minimal client for QEMU's machine protocol (QMP) over a unix socket.

Just enough for the system tests: the capabilities handshake, commands that
raise on error, asynchronous events set aside, and helpers for the few
commands the tests use (screen dumps, key presses, guest memory reads).
"""

import json
import os
import socket
import tempfile
import time


class QMPError(Exception):
    """QEMU answered a command with an error, or the connection broke."""


class QMP:
    def __init__(self, path, timeout=30.0):
        self.events = []
        self._buf = b""
        self._sock = self._connect(path, timeout)
        self._sock.settimeout(timeout)
        greeting = self._read_message()
        if "QMP" not in greeting:
            raise QMPError(f"unexpected greeting: {greeting!r}")
        self.execute("qmp_capabilities")

    @staticmethod
    def _connect(path, timeout):
        # QEMU creates the socket shortly after it starts; retry until then.
        deadline = time.monotonic() + timeout
        while True:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.connect(path)
                return sock
            except (FileNotFoundError, ConnectionRefusedError):
                sock.close()
                if time.monotonic() > deadline:
                    raise QMPError(f"no QMP socket at {path} after {timeout} s")
                time.sleep(0.02)

    def close(self):
        if self._sock is not None:
            self._sock.close()
            self._sock = None

    def _read_message(self):
        while b"\n" not in self._buf:
            try:
                chunk = self._sock.recv(65536)
            except socket.timeout:
                raise QMPError("timed out waiting for QEMU") from None
            if not chunk:
                raise QMPError("QEMU closed the QMP connection")
            self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        return json.loads(line)

    def execute(self, command, **arguments):
        """Runs a command and returns its "return" value; raises QMPError."""
        request = {"execute": command}
        if arguments:
            request["arguments"] = arguments
        if self._sock is None:
            raise QMPError("connection is closed")
        self._sock.sendall(json.dumps(request).encode() + b"\n")
        while True:
            reply = self._read_message()
            if "event" in reply:
                self.events.append(reply)
                continue
            if "error" in reply:
                err = reply["error"]
                raise QMPError(f"{command}: {err.get('class')}: {err.get('desc')}")
            if "return" in reply:
                return reply["return"]
            raise QMPError(f"{command}: unexpected reply {reply!r}")

    # ---- helpers -------------------------------------------------------

    def screendump(self, directory=None):
        """The displayed screen as (width, height, rgb bytes, 3 per pixel)."""
        fd, path = tempfile.mkstemp(suffix=".ppm", dir=directory)
        os.close(fd)
        try:
            self.execute("screendump", filename=path)
            with open(path, "rb") as f:
                return parse_ppm(f.read())
        finally:
            os.unlink(path)

    def send_keys(self, *names, hold_time_ms=50):
        """Presses the named keys together (QKeyCode names: "a", "ret", "shift")."""
        keys = [{"type": "qcode", "data": name} for name in names]
        self.execute("send-key", keys=keys, **{"hold-time": hold_time_ms})

    def read_memory(self, address, size, directory=None):
        """size bytes of guest physical memory at address."""
        fd, path = tempfile.mkstemp(suffix=".bin", dir=directory)
        os.close(fd)
        try:
            self.execute("pmemsave", val=address, size=size, filename=path)
            with open(path, "rb") as f:
                data = f.read()
        finally:
            os.unlink(path)
        if len(data) != size:
            raise QMPError(f"pmemsave gave {len(data)} bytes, wanted {size}")
        return data


def parse_ppm(data):
    """Decodes a binary PPM (P6, maxval 255) into (width, height, rgb)."""
    fields = []
    pos = 0
    # Four whitespace-separated header fields, '#' comments allowed between
    # them, then exactly one whitespace byte before the pixels.
    while len(fields) < 4:
        while pos < len(data) and data[pos : pos + 1].isspace():
            pos += 1
        if data[pos : pos + 1] == b"#":
            while pos < len(data) and data[pos : pos + 1] != b"\n":
                pos += 1
            continue
        start = pos
        while pos < len(data) and not data[pos : pos + 1].isspace():
            pos += 1
        if start == pos:
            raise ValueError("truncated PPM header")
        fields.append(data[start:pos])
    pos += 1
    magic, width, height, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    if magic != b"P6" or maxval != 255:
        raise ValueError(f"not an 8-bit binary PPM: {magic!r} maxval {maxval}")
    rgb = data[pos:]
    if len(rgb) != width * height * 3:
        raise ValueError(f"PPM {width}x{height} has {len(rgb)} pixel bytes")
    return width, height, rgb
