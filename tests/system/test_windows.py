"""Keys pressed at every instruction of the narrow windows, on the machine.

Two kinds of window are walked instruction by instruction through QEMU's gdb
stub: a full-screen program's way out, from the moment it takes its way-out
key to the shell's prompt, for each of the four programs; and the poll of
the scan-code slot while the picture program waits for Esc.

A window is recorded first: from the program's decision the guest is
single-stepped (QEMU takes no interrupt during a step), and every
instruction met with the interrupt flag set is noted, until the shell's
hand-back clears the flag. Then, for each noted instruction, a fresh run is
stepped to it and a key pressed there. QEMU takes no key while the debugger
stops the guest, so the guest is held running instead: its EIP is pointed
at a two-byte loop (jmp $) in low memory nothing uses, with every other
register, the flags and all of memory as they are at the instruction. The
key's interrupt lands on the loop and meets exactly that state. The test
sees the keyboard handler's marks (the key's code as the latest key, the
received flag set) with the guest back on the loop, and only then lets it go
on from the instruction.

The framebuffer's bulk fill (fb_fill_rect: a megabyte of stores in a loop
that touches nothing the keyboard shares) is stepped over as one
instruction: a key during it meets the state of its call.
"""

import time

import pytest

from console import HOLD_MS, type_text
from fingerprint import wait_for_picture
from gdbstub import GdbStub
from kernel import WAIT_TIMEOUT

# A loop to hold the guest on, in conventional memory below the boot
# sector, which nothing uses once the kernel runs.
HOLD_LOOP_ADDRESS = 0x7000
HOLD_LOOP = b"\xeb\xfe"  # jmp $
EIP, EFLAGS, ESP, IF = GdbStub.EIP, GdbStub.EFLAGS, 4, GdbStub.IF

SC_ESC, SC_ENTER, SC_Q = 0x01, 0x1C, 0x10
STEP_LIMIT = 5000
QUIET_TICKS = 2 + HOLD_MS // 10

PROMPT_AGAIN = ["quorvelinOS>", ">", ">"]  # the shell's screen, then the Enter taken at the prompt


def rows_now(guest):
    return [row.rstrip() for row in guest.rows()]


def title(text):
    """Waits until the program's screen has `text` in its first row."""
    return lambda guest: guest.wait_for(lambda: text in guest.rows()[0], f"the screen titled {text}")


# Each program, how to wait until it is ready for its way-out key, and the
# way out: a key the program takes from the slot, or Ctrl+C's cancel request.
WAYS_OUT = {
    "art": (wait_for_picture, ("slot", SC_ESC)),
    "tetris": (title("TETRIS"), ("cancel",)),
    "gamble": (title("QUORVELIN CASINO"), ("slot", SC_Q)),
    "portal": (title("APERTURE SCIENCE"), ("cancel",)),
}


class Walker:
    """One guest, started once, through which programs are started and
    walked; `stub` is attached only while the guest must stand still."""

    def __init__(self, guest, image):
        self.guest, self.elf = guest, image.elf
        self.stub = None
        self.step_over = {self.elf.function("fb_fill_rect")}

    def var(self, name):
        return self.elf.variable(name, "keyboard.cpp" if name != "fb_suspended" else None)

    def attach(self):
        self.stub = GdbStub(self.guest.gdb_path, timeout=WAIT_TIMEOUT)
        self.stub.write(HOLD_LOOP_ADDRESS, HOLD_LOOP)

    def detach(self):
        self.stub.detach()
        self.stub = None

    def start(self, program):
        """Types the program's name and waits until it is ready and the
        release of Enter, queued behind its press on the guest's clock, has
        come in too."""
        wait_ready, _ = WAYS_OUT[program]
        type_text(self.guest, program + "\n")
        wait_ready(self.guest)
        seen = self.guest.tick()
        self.guest.wait_for(lambda: self.guest.tick() >= seen + QUIET_TICKS, "the keys' releases")

    def advance(self):
        """One instruction, or a whole bulk fill."""
        regs = self.stub.step()
        if regs[EIP] in self.step_over:
            back = int.from_bytes(self.stub.read(regs[ESP], 4), "little")
            regs = self.stub.continue_to(back)
        return regs

    def to_decision(self, way_out):
        """Runs the program to the place where it takes its way-out key,
        which is put there as if just pressed, and returns the registers
        right after the program has it."""
        if way_out[0] == "slot":
            slot = self.var("raw_last_scancode")
            self.stub.continue_to(self.elf.function("keyboard_poll_scancode"))
            self.stub.write(slot.address, bytes([way_out[1]]))
            # Up to the exchange that takes it: a key before that would only
            # replace the code in the slot, as it does any unpolled one.
            regs = self.stub.registers()
            while self.stub.read(slot.address, 1) != b"\0":
                regs = self.stub.step()
            return regs
        cancel = self.var("cancel_requested")
        regs = self.stub.continue_to(self.elf.function("keyboard_cancel_requested"))
        self.stub.write(cancel.address, (1).to_bytes(4, "little"))
        return regs

    def record(self, regs, until_ret=False):
        """The instructions from here on at which an interrupt may come:
        until the interrupt flag goes off, or, with until_ret, until the
        function just entered returns."""
        back = int.from_bytes(self.stub.read(regs[ESP], 4), "little") if until_ret else None
        walk = []
        while regs[EFLAGS] & IF and regs[EIP] != back:
            walk.append(regs[EIP])
            if len(walk) > STEP_LIMIT:
                raise AssertionError(f"the window did not close within {STEP_LIMIT} instructions")
            regs = self.advance()
        return walk

    def hold_and_press(self, at, scancode, qcode):
        """Holds the guest in the state of instruction `at` (the registers
        now), presses the key there and sends the guest on from `at` once
        the keyboard handler has taken it and returned to the hold."""
        received, queue = self.var("keyboard_interrupt_received"), self.var("key_queue")
        self.stub.write(received.address, bytes(4))
        self.stub.write(queue.address, bytes(1))
        self.stub.set_register(EIP, HOLD_LOOP_ADDRESS)
        self.stub.cont()
        self.guest.wait_for(lambda: self.guest.qmp.execute("query-status")["status"] == "running", "the guest to run")
        self.guest.qmp.execute("input-send-event", events=[key_event(qcode, True)])
        deadline = time.monotonic() + 10.0
        while True:
            time.sleep(0.02)
            self.stub.stop()
            regs = self.stub.registers()
            if regs[EIP] == HOLD_LOOP_ADDRESS and self.stub.read(received.address, 1) == b"\1":
                break
            if time.monotonic() > deadline:
                where = self.elf.function_at(regs[EIP])
                raise AssertionError(
                    f"the key pressed at {at:#x} ({self.elf.function_at(at)}) did not come back to the hold: "
                    f"the guest is at {regs[EIP]:#x} ({where}), the handler ran a program inside it?"
                )
            self.stub.cont()
        assert self.stub.read(queue.address, 1) == bytes([scancode]), "another key came in"
        self.stub.set_register(EIP, at)

    def release(self, qcode):
        self.guest.qmp.execute("input-send-event", events=[key_event(qcode, False)])


def key_event(qcode, down):
    return {"type": "key", "data": {"down": down, "key": {"type": "qcode", "data": qcode}}}


@pytest.fixture
def walker(guest_factory, image):
    guest = guest_factory(gdb=True)
    guest.wait_for_prompt()
    return Walker(guest, image)


def expect_prompt_answers(guest, context):
    type_text(guest, "echo ok\n")
    guest.wait_for(lambda: rows_now(guest)[3:5] == ["ok", ">"], f"the echo after {context}")


@pytest.mark.parametrize("program", list(WAYS_OUT))
def test_enter_at_every_instruction_of_the_way_out_is_taken_at_the_prompt(walker, program):
    """From the instruction after the program takes its way-out key to the
    shell's hand-back, Enter pressed at any instruction with interrupts on
    is taken after the shell's screen is back: the prompt runs the empty line
    once more. The program never runs again inside itself, and the prompt
    answers."""
    _, way_out = WAYS_OUT[program]
    guest = walker.guest

    walker.start(program)
    walker.attach()
    walk = walker.record(walker.to_decision(way_out))
    walker.detach()
    guest.wait_for(lambda: rows_now(guest)[:2] == PROMPT_AGAIN[:2], "the prompt after the recorded way out")
    assert walk, "no instruction with interrupts on between the way-out key and the hand-back"
    assert walker.elf.function_at(walk[-1]) == "arch_cli", "the window ends at the hand-back's cli"

    for k, at in enumerate(walk):
        context = f"{program}: Enter at instruction {k} of {len(walk)}, {at:#x} ({walker.elf.function_at(at)})"
        walker.start(program)
        walker.attach()
        regs = walker.to_decision(way_out)
        for _ in range(k):
            regs = walker.advance()
        assert regs[EIP] == at and regs[EFLAGS] & IF, f"{context}: the way out took another path"
        walker.hold_and_press(at, SC_ENTER, "ret")
        walker.detach()
        guest.wait_for(lambda: rows_now(guest)[:3] == PROMPT_AGAIN, f"{context}: the prompt taking the Enter")
        walker.release("ret")
        expect_prompt_answers(guest, context)


def test_esc_at_every_instruction_of_the_poll_is_taken(walker):
    """The picture program polls the slot once a pass; Esc pressed at any
    instruction of that poll is taken, now or at the next pass, and the
    program leaves."""
    guest = walker.guest
    poll = walker.elf.function("keyboard_poll_scancode")

    walker.start("art")
    walker.attach()
    walk = walker.record(walker.stub.continue_to(poll), until_ret=True)
    walker.detach()
    assert len(walk) >= 3, walk

    for k, at in enumerate(walk):
        context = f"Esc at instruction {k} of the poll, {at:#x} ({walker.elf.function_at(at)})"
        walker.start("art")
        walker.attach()
        regs = walker.stub.continue_to(poll)
        for _ in range(k):
            regs = walker.advance()
        assert regs[EIP] == at, f"{context}: the poll took another path"
        walker.hold_and_press(at, SC_ESC, "esc")
        walker.detach()
        guest.wait_for(lambda: rows_now(guest)[:2] == PROMPT_AGAIN[:2], f"{context}: art to leave")
        walker.release("esc")
