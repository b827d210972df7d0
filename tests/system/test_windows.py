"""Keys pressed at every instruction of the narrow windows, on the machine.

Windows are walked instruction by instruction through QEMU's gdb stub: a
full-screen program's way out, from the moment it takes its way-out key to
the shell's hand-back, for each of the four programs, with a PS/2 keyboard,
with a USB one (its controller's interrupt line taken, or left masked so
that the tick's poll brings the key) and with a terminal on the serial line
(COM1, its receive interrupt and the tick); the poll of the scan-code slot
while the picture program waits for Esc; one pass of the idle loop, with
each of those keyboards; the start-up from its `sti` to its final `cli`,
with the PS/2 keyboard and the terminal; and the fatal path entered with
interrupts on, up to its `cli`.

A window is recorded first: the guest is single-stepped (QEMU takes no
interrupt during a step), and every instruction met with the interrupt flag
set is noted, until the flag goes off. Then, for each noted instruction, a
fresh run is stepped to it and a key pressed (and released) there. QEMU
takes no key while the debugger stops the guest, so the guest is held
running instead: its EIP is pointed at a two-byte loop (jmp $) in low
memory nothing uses, with every other register, the flags and all of
memory as they are at the instruction. The key's interrupt lands on the
loop and meets exactly that state; ticks come meanwhile as they would. The
test sees the keyboard handler's marks (the key's code as the latest key,
the received flag set) with the guest back on the loop, and only then lets
it go on from the instruction. Whichever keyboard sent it, the code goes
through the same take_scancode, which sets the marks.

On the serial terminal a key is one byte: the receive interrupt (IRQ 4)
hands its make to the line editor and keeps its release back for the next
tick, so the guest stays on the loop until that tick has handed the
release on too. The walked programs are started from the terminal as
well, so that they run inside IRQ 4's handler and the walked key's
interrupt nests in it, as a terminal's user meets it.

Bulk work is stepped over as one instruction: the framebuffer's fill
(fb_fill_rect: a megabyte of stores in a loop that touches nothing the
keyboard shares), and a halt, which waits for the tick that ends it. A key
during them meets the state of their call. The start-up is sampled, not
walked whole (the welcome screen alone is some hundred thousand
instructions): every instruction of kernel_main itself, and a spread of
instructions into each function it calls.

After each key the full screen is decoded and compared with what a person
must see, and the speaker must be silent once a program has gone.
"""

import contextlib
import os
import shutil
import tempfile
import time

import pytest

from console import HOLD_MS, Terminal, expect_screen, type_text
from fingerprint import wait_for_picture
from gdbstub import GdbStub
from kernel import WAIT_TIMEOUT, shadow_rows
from screen import diff_cells
from test_serial import SerialTerminal
from test_usb_keyboard import CONTROLLER_LINE, KEYBOARD, USB_PC, XHCI_ON_ROOT_BUS, keyboards

# A loop to hold the guest on, in conventional memory below the boot
# sector, which nothing uses once the kernel runs.
HOLD_LOOP_ADDRESS = 0x7000
HOLD_LOOP = b"\xeb\xfe"  # jmp $
HLT = b"\xf4"
EIP, EFLAGS, ESP, IF = GdbStub.EIP, GdbStub.EFLAGS, 4, GdbStub.IF

SC_ESC, SC_Q, SC_CTRL, SC_RELEASE = 0x01, 0x10, 0x1D, 0x80
STEP_LIMIT = 5000
QUIET_TICKS = 2 + HOLD_MS // 10
IRQ_BASE_VECTOR = 32
SERIAL_SHIFT = 8  # the slot holds code | serial << 8, the cancel request 1 | serial << 1

# The keyboards the walks run with. On q35 the firmware routes the xHCI
# controller's line; "usb-polled" makes the kernel find it unrouted (see
# `boot`), so the line stays masked and only the tick's poll brings keys.
# "serial" types on a terminal on COM1 (see `boot`): a key is its byte,
# whose make IRQ 4 hands on and whose release the next tick does.
USB = dict(qemu="qemu-system-i386", extra_args=USB_PC + XHCI_ON_ROOT_BUS + KEYBOARD)
MACHINES = {"ps2": {}, "usb-interrupt": USB, "usb-polled": USB, "serial": {}}

# The shell's screen after a program, the Enter pressed on the way out
# taken at its prompt.
PROMPT_AGAIN = ["quorvelinOS> ", "> ", "> "]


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
    walked; `stub` is attached only while the guest must stand still. With
    a `terminal` on COM1, keys are typed on it instead of the keyboard."""

    def __init__(self, guest, image, terminal=None):
        self.guest, self.elf, self.terminal = guest, image.elf, terminal
        self.stub = None
        self.step_over = {self.elf.function("fb_fill_rect")}
        self.closed = None  # the registers once a recorded window closed
        ascii_of = self.elf.read_var("sc_ascii")
        self.scancodes = {"esc": SC_ESC, "ctrl": SC_CTRL, "ret": ascii_of.index(b"\n")}
        self.scancodes.update({chr(c): ascii_of.index(bytes([c])) for c in b"abcdefghijklmnopqrstuvwxyz"})

    def var(self, name):
        return self.elf.variable(name, "keyboard.cpp" if name != "fb_suspended" else None)

    def word(self, name):
        return int.from_bytes(self.stub.read(self.var(name).address, 4), "little")

    def attach(self):
        self.stub = GdbStub(self.guest.gdb_path, timeout=WAIT_TIMEOUT)

    def detach(self):
        self.stub.detach()
        self.stub = None

    def type(self, text):
        if self.terminal:
            self.terminal.send(text.replace("\n", "\r").encode())
        else:
            type_text(self.guest, text)

    def start(self, program):
        """Types the program's name and waits until it is ready and the
        release of Enter, queued behind its press on the guest's clock, has
        come in too."""
        wait_ready, _ = WAYS_OUT[program]
        self.type(program + "\n")
        wait_ready(self.guest)
        seen = self.guest.tick()
        self.guest.wait_for(lambda: self.guest.tick() >= seen + QUIET_TICKS, "the keys' releases")

    def return_address(self, regs):
        return int.from_bytes(self.stub.read(regs[ESP], 4), "little")

    def advance(self, regs):
        """One instruction, a whole bulk fill, or a halt up to the interrupt
        that ends it; returns the registers after it."""
        if self.stub.read(regs[EIP], 1) == HLT:
            return self.stub.continue_to(regs[EIP] + 1)
        regs = self.stub.step()
        if regs[EIP] in self.step_over:
            regs = self.stub.continue_to(self.return_address(regs))
        return regs

    def to_decision(self, way_out):
        """Runs the program to the place where it takes its way-out key,
        which is put there as if just pressed, and returns the registers
        right after the program has it. The planted key carries the serial
        of the latest code logged, so the program counts all of them seen."""
        logged = lambda: self.word("raw_logged")
        if way_out[0] == "slot":
            slot = self.var("raw_last_scancode")
            self.stub.continue_to(self.elf.function("keyboard_poll_scancode"))
            self.stub.write(slot.address, (way_out[1] | logged() << SERIAL_SHIFT).to_bytes(4, "little"))
            # Up to the exchange that takes it: a key before that would only
            # replace the code in the slot, as it does any unpolled one.
            regs = self.stub.registers()
            while self.stub.read(slot.address, 4) != bytes(4):
                regs = self.stub.step()
            return regs
        regs = self.stub.continue_to(self.elf.function("keyboard_cancel_requested"))
        self.stub.write(self.var("cancel_requested").address, (1 | logged() << 1).to_bytes(4, "little"))
        return regs

    def record(self, regs, until=None):
        """The instructions from here on at which an interrupt may come:
        until the interrupt flag goes off (the registers then are kept in
        `closed`), or until the guest comes to `until`."""
        walk = []
        while regs[EFLAGS] & IF and not (walk and regs[EIP] == until):
            walk.append(regs[EIP])
            if len(walk) > STEP_LIMIT:
                raise AssertionError(f"the window did not close within {STEP_LIMIT} instructions")
            regs = self.advance(regs)
        self.closed = regs
        return walk

    def closing_cli_caller(self):
        """The functions that hold the call of the cli that closed the
        recorded window (the call just before its return address, inlined
        ones included)."""
        assert self.elf.function_at(self.closed[EIP]) == "arch_cli", "the window closed elsewhere than arch_cli"
        return self.elf.functions_at(self.return_address(self.closed) - 1)

    def hold_and_press(self, at, key, release=False):
        """Holds the guest in the state of instruction `at` (the registers
        now), presses the key (a QEMU key code) there, and releases it there
        too with `release`; sends the guest on from `at` once the keyboard
        handler has taken each code and returned to the hold. On the
        terminal a key is always released, by the tick (see _type_at_hold)."""
        if self.terminal:
            with self._holding(at):
                self._type_at_hold(at, key)
        else:
            self.hold_and_send(at, [(key, True)] + [(key, False)] * release)

    def hold_and_send(self, at, events):
        """As hold_and_press, for key events (QEMU key code, down) in turn."""
        with self._holding(at):
            for key, down in events:
                self._run_at_hold(at, lambda: self.guest.qmp.execute("input-send-event", events=[key_event(key, down)]))
                assert self.latest_code() == self.scancodes[key] | (0 if down else SC_RELEASE), "another key came in"

    def _type_at_hold(self, at, key):
        """The key's byte sent from the terminal: the receive interrupt hands
        its make on and holds its release back, which the next tick hands
        on. That tick may come before the guest is stopped, the release then
        shown already; if not, the guest stays on the hold until it comes.
        Either way the marks show this key's codes and no other: its make
        taken and its release held, then its release taken, nothing held."""
        make, release = self.scancodes[key], self.scancodes[key] | SC_RELEASE
        self._run_at_hold(at, lambda: self.terminal.send(terminal_byte(key)))
        marks = (self.latest_code(), self.held_back())
        assert marks in [(make, [release]), (release, [])], f"another key came in: latest, held back {marks}"
        if marks[0] == make:
            self._run_at_hold(at, lambda: None)
            assert (self.latest_code(), self.held_back()) == (release, []), "another key came in for the release"

    @contextlib.contextmanager
    def _holding(self, at):
        # Written each time: before the kernel runs, the loader uses that memory.
        self.stub.write(HOLD_LOOP_ADDRESS, HOLD_LOOP)
        self.stub.set_register(EIP, HOLD_LOOP_ADDRESS)
        yield
        self.stub.set_register(EIP, at)

    def _run_at_hold(self, at, send):
        """Clears the keyboard handler's marks, lets the guest run on the
        hold, calls `send`, and stops the guest once the handler has taken a
        code and returned to the hold."""
        received, queue = self.var("keyboard_interrupt_received"), self.var("key_queue")
        self.stub.write(received.address, bytes(4))
        self.stub.write(queue.address, bytes(1))
        self.stub.cont()
        self.guest.wait_for(lambda: self.guest.qmp.execute("query-status")["status"] == "running", "the guest to run")
        send()
        deadline = time.monotonic() + WAIT_TIMEOUT
        while True:
            time.sleep(0.02)
            self.stub.stop()
            regs = self.stub.registers()
            if regs[EIP] == HOLD_LOOP_ADDRESS and self.stub.read(received.address, 1) == b"\1":
                return
            if time.monotonic() > deadline:
                where = self.elf.function_at(regs[EIP])
                raise AssertionError(
                    f"the key pressed at {at:#x} ({self.elf.function_at(at)}) did not come back to the hold: "
                    f"the guest is at {regs[EIP]:#x} ({where}), the handler ran a program inside it?"
                )
            self.stub.cont()

    def latest_code(self):
        """The code the keyboard handler took last."""
        return self.stub.read(self.var("key_queue").address, 1)[0]

    def held_back(self):
        """The releases the serial console's keys hold for the next tick."""
        held = self.elf.variable("held", "serial_keys.cpp")
        codes = held.type.decode(self.stub.read(held.address, held.type.size))
        return list(codes.codes[: codes.count])

    def release(self, key):
        self.guest.qmp.execute("input-send-event", events=[key_event(key, False)])


def terminal_byte(key):
    """What a terminal sends for a key of the walks: Enter is CR, a letter
    itself."""
    if key == "ret":
        return b"\r"
    assert len(key) == 1 and key.isalpha(), f"a terminal sends no single byte for {key!r}"
    return key.encode()


def key_event(qcode, down):
    return {"type": "key", "data": {"down": down, "key": {"type": "qcode", "data": qcode}}}


@pytest.fixture
def boot(guest_factory, image):
    """Boots a guest with a keyboard of MACHINES, waits for its prompt and
    returns a Walker on it. For "usb-polled" the guest starts stopped, and
    the kernel is held at its question for the controller's line and told
    it has none, as the PCI interrupt line 0xFF says: the line stays masked
    and the handler unregistered, and nothing else changes. For "serial"
    COM1 is a unix socket in a short directory of its own (socket paths are
    limited to 107 bytes), with a terminal on it."""
    terminals, directories = [], []

    def start(machine, wait=True, **options):
        args = MACHINES[machine]
        polled = machine == "usb-polled"
        extra = args.get("extra_args", []) + (["-S"] if polled else [])
        extra += options.pop("extra_args", [])
        if machine == "serial":
            directories.append(tempfile.mkdtemp(prefix="com1-"))
            options["serial"] = os.path.join(directories[-1], "com1.sock")
        guest = guest_factory(gdb=True, **{**args, "extra_args": extra}, **options)
        terminal = None
        if machine == "serial":
            terminal = SerialTerminal(options["serial"])
            terminals.append(terminal)
        walker = Walker(guest, image, terminal)
        if not wait:
            return walker
        if polled:
            stub = GdbStub(guest.gdb_path, timeout=WAIT_TIMEOUT)
            try:
                stub.continue_to(image.elf.function("xhci_irq_line"))
                line = image.elf.variable("controllers", "xhci.cpp")  # the first is the one there is
                at = next(offset for name, offset, _ in line.type.element.members if name == "irq_line")
                stub.write(line.address + at, (-1).to_bytes(4, "little", signed=True))
            finally:
                stub.detach()
        guest.wait_for_prompt()
        if machine.startswith("usb"):
            guest.wait_for(lambda: keyboards(guest), "the USB keyboard")
            handler = guest.read_var("interrupt_handlers")[IRQ_BASE_VECTOR + CONTROLLER_LINE]
            assert (handler == 0) == polled, "the controller's line is not as the machine wants it"
        return walker

    yield start
    for terminal in terminals:
        terminal.close()
    for directory in directories:
        shutil.rmtree(directory, ignore_errors=True)


def expect_echo_after(guest, rows, context):
    """The screen `rows`, then the prompt answers a command: checked on the
    decoded display."""
    screen = Terminal(rows)
    type_text(guest, "echo ok\n")
    screen.put("echo ok\nok\n> ")
    try:
        expect_screen(guest, screen)
    except AssertionError as e:
        raise AssertionError(f"{context}: {e}") from None


def assert_closed_by_the_hand_back(walker, walk):
    """The window ends at the hand-back's own cli: the program's `ret` leads
    back into shell_run_program (the call of the program lies in it), whose
    code calls arch_cli with no other function run in between. The
    compiler merges the four programs' hand-backs into one tail that the
    debug information gives no function for, so the tail is known by the
    way into it."""
    names = [walker.elf.function_at(at) for at in walk]
    shell = names[-2]
    back = len(names) - 2
    while back > 0 and names[back - 1] == shell:
        back -= 1
    assert back > 0 and walker.stub.read(walk[back - 1], 1) == b"\xc3", f"no return into the shell before the cli: {names}"
    assert "shell_run_program" in walker.elf.functions_at(walk[back] - 1), "the program returned elsewhere"
    assert walker.elf.function_at(walker.return_address(walker.closed) - 1) == shell, "another function's cli"


WAY_OUT_CASES = [(machine, program) for machine in ("ps2", "serial") for program in WAYS_OUT] + [
    (machine, program) for machine in ("usb-interrupt", "usb-polled") for program in ("gamble", "portal")
]


@pytest.mark.parametrize("machine, program", WAY_OUT_CASES)
def test_enter_at_every_instruction_of_the_way_out_is_taken_at_the_prompt(boot, machine, program):
    """From the instruction after the program takes its way-out key to the
    shell's hand-back, Enter pressed and released at any instruction with
    interrupts on is taken after the shell's screen is back: the prompt runs
    the empty line once more. The program never runs again inside itself,
    the speaker is silent, and the prompt answers."""
    _, way_out = WAYS_OUT[program]
    walker = boot(machine)
    guest = walker.guest

    walker.start(program)
    walker.attach()
    walk = walker.record(walker.to_decision(way_out))
    assert_closed_by_the_hand_back(walker, walk)
    walker.detach()
    guest.wait_for(lambda: guest.rows()[1].rstrip() == ">", "the prompt after the recorded way out")
    assert walk, "no instruction with interrupts on between the way-out key and the hand-back"

    for k, at in enumerate(walk):
        context = f"{machine}, {program}: Enter at instruction {k} of {len(walk)}, {at:#x} ({walker.elf.function_at(at)})"
        walker.start(program)
        walker.attach()
        regs = walker.to_decision(way_out)
        for _ in range(k):
            regs = walker.advance(regs)
        assert regs[EIP] == at and regs[EFLAGS] & IF, f"{context}: the way out took another path"
        walker.hold_and_press(at, "ret", release=True)
        walker.detach()
        expect_echo_after(guest, PROMPT_AGAIN, context)
        assert not guest.speaker_sounding(), f"{context}: the speaker sounds at the prompt"


def test_esc_at_every_instruction_of_the_poll_is_taken(boot):
    """The picture program polls the slot once a pass; Esc pressed at any
    instruction of that poll is taken, now or at the next pass, and the
    program leaves."""
    walker = boot("ps2")
    guest = walker.guest
    poll = walker.elf.function("keyboard_poll_scancode")

    walker.start("art")
    walker.attach()
    regs = walker.stub.continue_to(poll)
    walk = walker.record(regs, until=walker.return_address(regs))
    walker.detach()
    assert len(walk) >= 3, walk

    for k, at in enumerate(walk):
        context = f"Esc at instruction {k} of the poll, {at:#x} ({walker.elf.function_at(at)})"
        walker.start("art")
        walker.attach()
        regs = walker.stub.continue_to(poll)
        for _ in range(k):
            regs = walker.advance(regs)
        assert regs[EIP] == at, f"{context}: the poll took another path"
        walker.hold_and_press(at, "esc")
        walker.detach()
        guest.wait_for(lambda: guest.rows()[1].rstrip() == ">", f"{context}: art to leave")
        walker.release("esc")


@pytest.mark.parametrize("machine", list(MACHINES))
def test_a_key_at_every_instruction_of_the_idle_loop_is_typed_at_the_prompt(boot, machine):
    """One pass of the idle loop (its look at the keyboard's flag, the USB
    keyboard's hand-on, the halt), recorded from the look back to it: a
    letter pressed and released at each instruction is typed at the prompt,
    in order."""
    walker = boot(machine)
    guest = walker.guest
    look = walker.elf.function("check_keyboard_interrupt")

    # The pass turns interrupts off while it asks the USB keyboard's queue:
    # it is recorded whole, and keys pressed where the flag is set.
    walker.attach()
    regs = walker.stub.continue_to(look)
    assert walker.elf.function_at(walker.return_address(regs)) == "kernel_main"
    steps = []
    while not (steps and regs[EIP] == look):
        steps.append((regs[EIP], regs[EFLAGS] & IF))
        assert len(steps) <= STEP_LIMIT, "the idle loop's pass did not come round"
        regs = walker.advance(regs)
    walker.detach()
    walk = [(k, at) for k, (at, interrupts_on) in enumerate(steps) if interrupts_on]
    assert "arch_hlt" in {walker.elf.function_at(at) for _, at in walk}, "the pass did not reach the halt"

    typed = ""
    for n, (k, at) in enumerate(walk):
        letter = chr(ord("a") + n % 26)
        walker.attach()
        regs = walker.stub.continue_to(look)
        for _ in range(k):
            regs = walker.advance(regs)
        assert regs[EIP] == at, f"{machine}: the idle loop took another path at instruction {k}"
        walker.hold_and_press(at, letter, release=True)
        walker.detach()
        typed += letter
        try:
            expect_screen(guest, Terminal(["quorvelinOS", "> " + typed]))
        except AssertionError as e:
            raise AssertionError(f"{machine}: {letter!r} at instruction {k} of {len(walk)}, {at:#x} "
                                 f"({walker.elf.function_at(at)}): {e}") from None  # fmt: skip


# How far into each function kernel_main calls during start-up a key is
# pressed: its first instructions, and some way into its loops.
CALLEE_SAMPLES = (0, 3, 30, 300)
# Raw mode logs the latest sixteen codes for the prompt: eight keys, each
# pressed and released, per start-up.
KEYS_PER_BOOT = 8


def start_up_points(walker, regs):
    """From kernel_main's `sti` up to its final `cli`: yields the registers
    at every instruction of kernel_main itself and at CALLEE_SAMPLES
    instructions into each function it calls (the rest of a call is run
    through); leaves the registers after the cli in walker.closed."""
    elf = walker.elf
    while regs[EFLAGS] & IF:
        if elf.function_at(regs[EIP]) == "kernel_main":
            yield regs
            regs = walker.advance(regs)
            continue
        back, done = walker.return_address(regs), 0
        for target in CALLEE_SAMPLES:
            while done < target and regs[EIP] != back and regs[EFLAGS] & IF:
                regs, done = walker.advance(regs), done + 1
            if regs[EIP] == back or not regs[EFLAGS] & IF:
                break
            yield regs
        if regs[EIP] != back and regs[EFLAGS] & IF:
            regs = walker.stub.continue_to(back)
    walker.closed = regs


@pytest.mark.parametrize("machine", ["ps2", "serial"])
def test_keys_during_start_up_leave_its_screens_alone_and_are_typed_at_the_prompt(boot, machine):
    """Keys pressed and released during start-up, at every instruction of
    kernel_main from its `sti` to its final `cli` and at a spread of
    instructions inside what it calls (the log's and the welcome screen's
    printing, the clearing, the pauses): none changes the cell buffer or
    the cursor, and once the prompt is up they are typed there, in order.
    Each start-up takes KEYS_PER_BOOT of the points, the next start-up the
    next ones, until all are done."""
    boots = 0
    while True:
        walker = boot(machine, extra_args=["-S"], wait=False)
        guest, elf = walker.guest, walker.elf
        walker.attach()
        regs = walker.stub.continue_to(elf.function("arch_sti"))
        assert elf.function_at(walker.return_address(regs)) == "kernel_main", "an earlier sti"
        typed = ""
        first = boots * KEYS_PER_BOOT
        for n, regs in enumerate(start_up_points(walker, walker.advance(regs))):
            if not first <= n < first + KEYS_PER_BOOT:
                continue
            at, letter = regs[EIP], chr(ord("a") + n % KEYS_PER_BOOT)
            before = (guest.screen_cells(), guest.cursor())
            walker.hold_and_press(at, letter, release=True)
            assert (guest.screen_cells(), guest.cursor()) == before, (
                f"{letter!r} at start-up point {n}, {at:#x} ({elf.function_at(at)}) changed the screen:\n"
                + "\n".join(row.rstrip() for row in shadow_rows(guest.screen_cells()))
            )
            typed += letter
        assert elf.function_at(walker.closed[EIP]) == "arch_cli"
        assert elf.function_at(walker.return_address(walker.closed) - 1) == "kernel_main", "not start-up's own cli"
        walker.detach()
        expect_screen(guest, Terminal(["quorvelinOS", "> " + typed]))
        guest.close()
        boots += 1
        if len(typed) < KEYS_PER_BOOT:
            break
    assert n > 2 * len(CALLEE_SAMPLES) * 4, f"only {n + 1} start-up points"


def test_ctrl_c_during_start_up_skips_both_pauses(boot):
    """Ctrl+C pressed and let go at the start of the log's pause ends it
    and the welcome screen's: the prompt comes within a fraction of the
    welcome pause (300 ticks of the guest's own clock), and the keys leave
    nothing at it."""
    walker = boot("ps2", wait=False)
    guest = walker.guest
    walker.attach()
    at = walker.stub.continue_to(walker.elf.function("delay_ms"))[EIP]
    walker.hold_and_send(at, [("ctrl", True), ("c", True), ("c", False), ("ctrl", False)])
    pressed = guest.tick()  # the clock runs while the guest is held
    # Start-up's end: its cli, before the prompt (read at once, the clock
    # standing still: an idle guest's runs fast).
    # The tick's USB work turns interrupts off too, where a controller runs.
    for _ in range(10):
        regs = walker.stub.continue_to(walker.elf.function("arch_cli"))
        if walker.elf.function_at(walker.return_address(regs) - 1) == "kernel_main":
            break
    else:
        raise AssertionError("start-up's own cli never came")
    ended = guest.tick()
    walker.detach()
    assert ended - pressed < 100, f"start-up ended {ended - pressed} ticks after Ctrl+C"
    expect_screen(guest, Terminal(["quorvelinOS", "> "]))
    expect_echo_after(guest, ["quorvelinOS", "> "], "Ctrl+C during start-up")


FATAL_MESSAGE = "Context rule broken: interrupts enabled in fb_present"


def into_fatal_path(boot):
    """Starts the song player and, at a look for Ctrl+C while a note
    sounds, makes it call fb_present, which requires interrupts off: the
    fatal path is entered with them on. Returns the walker, stopped at
    fb_present's entry."""
    walker = boot("ps2")
    guest = walker.guest
    walker.start("portal")
    look = walker.elf.function("keyboard_cancel_requested")
    for _ in range(100):
        guest.wait_for(guest.speaker_sounding, "a note")
        walker.attach()
        regs = walker.stub.continue_to(look)
        if guest.speaker_sounding():
            break
        walker.detach()
    else:
        raise AssertionError("the song player never sounded at its look for Ctrl+C")
    esp = regs[ESP] - 4
    walker.stub.write(esp, regs[EIP].to_bytes(4, "little"))
    walker.stub.set_register(ESP, esp)
    walker.stub.set_register(EIP, walker.elf.function("fb_present"))
    return walker, walker.stub.registers()


def test_a_key_at_every_instruction_of_the_fatal_path_leaves_its_message_shown_and_the_speaker_silent(boot):
    """From the call that breaks the rule to the fatal path's `cli`, a key
    pressed and released at any instruction (ticks coming meanwhile) changes
    nothing of the end: the message painted on the display, nothing echoed
    after it, the clock stopped and the speaker silent."""
    walker, regs = into_fatal_path(boot)
    walk = walker.record(regs)
    assert walker.elf.function_at(walker.return_address(walker.closed) - 1) == "fatal", "not the fatal path's cli"
    walker.detach()
    walker.guest.close()
    assert walk, "no instruction with interrupts on before the fatal path's cli"

    for k, at in enumerate(walk):
        context = f"a key at instruction {k} of {len(walk)}, {at:#x} ({walker.elf.function_at(at)})"
        walker, regs = into_fatal_path(boot)
        guest = walker.guest
        for _ in range(k):
            regs = walker.advance(regs)
        assert regs[EIP] == at, f"{context}: the fatal path took another path"
        walker.hold_and_press(at, "x", release=True)
        walker.detach()
        snap = wait_for_fatal_halt(guest, FATAL_MESSAGE)
        assert_message_shown_last(guest, snap, FATAL_MESSAGE, context)
        guest.close()


def wait_for_fatal_halt(guest, message):
    """Waits until the processor halts with interrupts off, as the fatal
    path ends, and returns a snapshot; the message must be in the cell
    buffer by then."""

    def halted():
        state = guest.qmp.execute("human-monitor-command", **{"command-line": "info registers"})
        eflags = int(state.split("EFL=")[1].split()[0], 16)
        return "HLT=1" in state and not eflags & IF

    guest.wait_for(halted, "the processor to halt with interrupts off")
    snap = guest.snapshot()
    assert message in "".join(snap.rows()), "halted without the message:\n" + "\n".join(snap.rows())
    return snap


def assert_message_shown_last(guest, snap, message, context):
    """The display shows the cell buffer, the message in it and nothing
    written after it, and the speaker is silent."""
    text = "".join(snap.rows())
    end = text.find(message) + len(message)
    assert end >= len(message), f"{context}: no message in the cell buffer"
    assert snap.cursor // 2 == -(-end // 80) * 80 or snap.cursor // 2 == end, (
        f"{context}: the cursor stands at {snap.cursor // 2}, the message ends at {end}: something followed it"
    )
    want = guest.image.font.canonical_cells(snap.shadow)
    assert snap.screen.cells == want, f"{context}: the display does not show the message:\n" + diff_cells(
        snap.screen.cells, want
    )
    assert not guest.speaker_sounding(), f"{context}: the speaker still sounds"
