"""Writing guest memory through QEMU's gdb stub, and stopping the guest at
an address.

QMP can read guest memory but not write it; the gdb remote protocol can.
This is just enough of that protocol for the tests and the benchmark:
packets with their checksums and acknowledgements, the memory write and
read, the registers, single steps (QEMU takes no interrupt during one),
running to a hardware breakpoint, stopping a running guest, and detaching,
which lets the guest run on. QEMU stops the guest while a debugger is
attached, so a write happens with the guest standing still.
"""

import socket
import time


class GdbError(Exception):
    pass


def _frame(body):
    data = body.encode("ascii")
    return b"$" + data + b"#" + b"%02x" % (sum(data) & 0xFF)


class GdbStub:
    def __init__(self, path, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                self._sock.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                self._sock.close()
                if time.monotonic() > deadline:
                    raise GdbError(f"no gdb stub at {path} after {timeout} s")
                time.sleep(0.02)
        self._sock.settimeout(timeout)
        self._buf = b""
        # The first question every debugger asks; the answer also tells
        # that the stub has stopped the guest.
        self.request("?")

    def _read_packet(self):
        """The next packet's body, acknowledged."""
        while True:
            start = self._buf.find(b"$")
            if start >= 0:
                end = self._buf.find(b"#", start)
                if end >= 0 and len(self._buf) >= end + 3:
                    body = self._buf[start + 1 : end]
                    checksum = int(self._buf[end + 1 : end + 3], 16)
                    self._buf = self._buf[end + 3 :]
                    if sum(body) & 0xFF != checksum:
                        raise GdbError(f"bad checksum on {body!r}")
                    self._sock.sendall(b"+")
                    return body.decode("ascii")
            try:
                chunk = self._sock.recv(4096)
            except socket.timeout:
                raise GdbError("timed out waiting for the gdb stub") from None
            if not chunk:
                raise GdbError("the gdb stub closed the connection")
            # Anything before a "$" (the stub's "+" acknowledgements) is skipped.
            self._buf += chunk

    def request(self, body):
        """Sends a packet and returns the answer. The stub also reports the
        guest's stop on its own, once, shortly after it stopped it; such a
        stop report (T or S) is no answer to anything but "?"."""
        self._sock.sendall(_frame(body))
        while True:
            reply = self._read_packet()
            if body == "?" or reply[:1] not in ("T", "S"):
                return reply

    def write(self, address, data):
        reply = self.request(f"M{address:x},{len(data):x}:{bytes(data).hex()}")
        if reply != "OK":
            raise GdbError(f"memory write at {address:#x} refused: {reply}")

    def read(self, address, size):
        reply = self.request(f"m{address:x},{size:x}")
        if reply.startswith("E"):
            raise GdbError(f"memory read at {address:#x} refused: {reply}")
        return bytes.fromhex(reply)

    # Registers in the order of the 'g' packet, 32 bits each.
    EIP, EFLAGS = 8, 9
    IF = 1 << 9  # the interrupt flag in EFLAGS

    def registers(self):
        """eax, ecx, edx, ebx, esp, ebp, esi, edi, eip, eflags, cs, ss, ds,
        es, fs, gs."""
        data = bytes.fromhex(self.request("g"))
        return [int.from_bytes(data[4 * i : 4 * i + 4], "little") for i in range(16)]

    def set_register(self, index, value):
        """Writes one register, through the whole set ('G'): QEMU answers
        the single-register write only to a debugger that has read its
        register description."""
        data = bytearray(bytes.fromhex(self.request("g")))
        data[4 * index : 4 * index + 4] = value.to_bytes(4, "little")
        reply = self.request("G" + data.hex())
        if reply != "OK":
            raise GdbError(f"register {index} not written: {reply}")

    def wait_stop(self):
        """Waits for the running guest to stop (at a breakpoint, say)."""
        while self._read_packet()[:1] not in ("T", "S"):
            pass

    def step(self):
        """Runs one instruction, with interrupts held back, and returns the
        registers after it."""
        self._sock.sendall(_frame("s"))
        self.wait_stop()
        return self.registers()

    def cont(self):
        """Lets the guest run, still attached; stop() or a breakpoint stops it."""
        self._sock.sendall(_frame("c"))

    def stop(self):
        """Stops the running guest where it is."""
        self._sock.sendall(b"\x03")
        self.wait_stop()

    def set_breakpoint(self, address):
        if self.request(f"Z1,{address:x},1") != "OK":
            raise GdbError(f"no hardware breakpoint at {address:#x}")

    def clear_breakpoint(self, address):
        if self.request(f"z1,{address:x},1") != "OK":
            raise GdbError(f"the breakpoint at {address:#x} could not be removed")

    def continue_to(self, address):
        """Runs until the guest is about to execute `address` and returns
        the registers there."""
        self.set_breakpoint(address)
        self.cont()
        self.wait_stop()
        self.clear_breakpoint(address)
        regs = self.registers()
        if regs[self.EIP] != address:
            raise GdbError(f"stopped at {regs[self.EIP]:#x}, not at the breakpoint {address:#x}")
        return regs

    def run_to(self, address, then=None):
        """Lets the guest run until it is about to execute `address`, and
        stops it there; then(), if given, is called once the guest runs (to
        press the key that leads there, say). A hardware breakpoint, so it
        holds before the loader has written any code there. Returns the
        monotonic moments at which the guest was let go and at which its
        stop was reported."""
        if self.request(f"Z1,{address:x},1") != "OK":
            raise GdbError(f"no hardware breakpoint at {address:#x}")
        let_go = time.monotonic()
        self._sock.sendall(_frame("c"))
        if then is not None:
            then()
        while self._read_packet()[:1] not in ("T", "S"):
            pass
        stopped = time.monotonic()
        if self.request(f"z1,{address:x},1") != "OK":
            raise GdbError(f"the breakpoint at {address:#x} could not be removed")
        # All registers, 32 bits each, little-endian; the ninth is EIP.
        eip = int.from_bytes(bytes.fromhex(self.request("g"))[32:36], "little")
        if eip != address:
            raise GdbError(f"stopped at {eip:#x}, not at the breakpoint {address:#x}")
        return let_go, stopped

    def detach(self):
        """Lets the guest run on and closes the connection."""
        try:
            self.request("D")
        finally:
            self._sock.close()
