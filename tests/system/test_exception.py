"""A processor exception is fatal: the kernel names it on the console, shows
it once more itself (the timer, which normally repaints, is stopped with
interrupts) and halts for good, whatever had the screen; a second fault on
the way stops at once. And the handlers see the interrupt frame where the
entry stub built it."""

import time

from console import type_text
from fingerprint import wait_for_picture
from gdbstub import GdbStub
from kernel import ROW_BYTES, WAIT_TIMEOUT, shadow_rows
from screen import diff_cells, diff_shadow, make_shadow

MESSAGE = "CPU Exception received: Non Maskable Interrupt"


def test_nmi_halts_with_message_after_prompt(guest_factory, image):
    guest = guest_factory()
    guest.wait_for_prompt()

    # Control: over this much wall-clock time the running system ticks.
    t0 = guest.tick()
    time.sleep(0.5)
    assert guest.tick() > t0

    guest.qmp.execute("inject-nmi")
    guest.wait_for(lambda: any(MESSAGE in row for row in shadow_rows(guest.screen_cells())), "the exception message")
    halted_at = guest.tick()

    # The message goes where the cursor was, right after the prompt, and
    # its line break moves the cursor to the start of row 2.
    expected = make_shadow(["quorvelinOS", "> " + MESSAGE], 0x0F)
    want = image.font.canonical_cells(expected)
    time.sleep(0.5)
    first = guest.snapshot()
    assert first.shadow == expected, diff_shadow(first.shadow, expected)
    assert first.cursor == 2 * ROW_BYTES
    assert first.screen.cells == want, diff_cells(first.screen.cells, want)

    # Nothing runs any more: no tick, no repaint, no change.
    time.sleep(1.0)
    second = guest.snapshot()
    assert first.tick == second.tick == halted_at
    assert second.shadow == expected
    assert second.screen.rgb == first.screen.rgb


def wait_for_halt(guest, image):
    """Waits for the message, then for the clock to stop; returns a
    snapshot taken once it has stood still for a while."""
    guest.wait_for(lambda: MESSAGE in "".join(shadow_rows(guest.screen_cells())), "the exception message")
    first = guest.tick()
    time.sleep(0.5)
    snap = guest.snapshot()
    assert snap.tick == first, "the clock still runs"
    return snap


def test_nmi_while_the_picture_is_shown_takes_the_screen_back(guest_factory, image):
    """The console does not repaint while the picture program has the
    screen; the fatal path takes it back: the picture is cleared away (the
    decoder finds every pixel outside the text image black) and the console
    painted with the message."""
    guest = guest_factory()
    guest.wait_for_prompt()
    type_text(guest, "art\n")
    wait_for_picture(guest)
    guest.qmp.execute("inject-nmi")
    snap = wait_for_halt(guest, image)
    assert any(MESSAGE in row for row in snap.rows())
    want = image.font.canonical_cells(snap.shadow)
    assert snap.screen.cells == want, diff_cells(snap.screen.cells, want)


def test_a_fault_inside_the_fatal_path_halts_leaving_the_first_message(guest_factory, image):
    """An NMI's fatal path is stopped in its final halt, after it has shown
    its message, and made to run an instruction that faults (ud2). The fault
    comes back to the handler, which halts at once: the NMI's message stays,
    alone, rather than the path running again over it."""
    guest = guest_factory(gdb=True)
    guest.wait_for_prompt()
    stub = GdbStub(guest.gdb_path, timeout=WAIT_TIMEOUT)
    try:
        # The path's final halt, once the message is shown.
        halt = image.elf.function("halt_forever")
        stub.set_breakpoint(halt)
        stub.cont()
        guest.wait_for(lambda: guest.qmp.execute("query-status")["status"] == "running", "the guest to run")
        guest.qmp.execute("inject-nmi")
        stub.wait_stop()
        stub.clear_breakpoint(halt)
        assert stub.registers()[GdbStub.EIP] == halt
        fault_at = 0x7000  # conventional memory nothing uses once the kernel runs
        stub.write(fault_at, b"\x0f\x0b")  # ud2: an invalid opcode
        stub.set_register(GdbStub.EIP, fault_at)
    finally:
        stub.detach()
    snap = wait_for_halt(guest, image)
    lines = [row.rstrip() for row in snap.rows() if "CPU Exception" in row]
    assert lines == ["> " + MESSAGE], lines
    want = image.font.canonical_cells(snap.shadow)
    assert snap.screen.cells == want, diff_cells(snap.screen.cells, want)
    assert guest.read_var("fatal_entered") == 1


def test_handlers_get_the_frame_where_the_stub_built_it(guest_factory, image):
    """At the dispatcher's entry its argument is the address of the frame
    just above it on the stack (above the return address and the argument
    itself), not the frame's first word: a frame passed by value would be 64
    bytes of which a same-privilege interrupt pushes 56, the callee owning
    8 bytes of the interrupted code's stack. The frame there is a timer
    interrupt's, taken from kernel code."""
    guest = guest_factory(gdb=True)
    guest.wait_for_prompt()
    stub = GdbStub(guest.gdb_path, timeout=WAIT_TIMEOUT)
    try:
        regs = stub.continue_to(image.elf.function("irq_handler"))
        esp = regs[4]
        frame_at = int.from_bytes(stub.read(esp + 4, 4), "little")
        assert frame_at == esp + 8, f"the argument is {frame_at:#x}, not the frame's address {esp + 8:#x}"
        words = [int.from_bytes(stub.read(frame_at + 4 * i, 4), "little") for i in range(14)]
    finally:
        stub.detach()
    ds, int_no, err_code, eip, cs, eflags = words[0], words[9], words[10], words[11], words[12], words[13]
    assert (ds, cs) == (0x10, 0x08)
    assert int_no in (32, 33) and err_code == int_no - 32
    assert image.elf.function_at(eip) is not None, f"interrupted at {eip:#x}, outside the kernel's code"
    assert eflags & GdbStub.IF


def test_nmi_while_the_song_sounds_shows_the_message_and_silences_the_speaker(guest_factory, image):
    """The song player drives the speaker; an NMI in the middle of a note
    stops the system: the message painted on the display and the speaker
    silent, for nothing would ever silence it afterwards."""
    guest = guest_factory()
    guest.wait_for_prompt()
    type_text(guest, "portal\n")
    guest.wait_for(lambda: "APERTURE SCIENCE" in guest.rows()[0], "the song player")
    guest.wait_for(guest.speaker_sounding, "a note")
    guest.qmp.execute("inject-nmi")
    snap = wait_for_halt(guest, image)
    assert MESSAGE in "".join(snap.rows())
    want = image.font.canonical_cells(snap.shadow)
    assert snap.screen.cells == want, diff_cells(snap.screen.cells, want)
    assert not guest.speaker_sounding(), "the speaker still sounds after the fatal message"
