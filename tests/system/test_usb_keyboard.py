"""A PC without a PS/2 keyboard: QEMU's q35 machine with its i8042 switched
off, an xHCI controller (qemu-xhci) and a USB keyboard (usb-kbd), booted by
the BIOS and by UEFI firmware, each with both QEMU programs (the 32-bit one
with Debian's 32-bit OVMF, a Secure Boot build that needs SMM, with no keys
enrolled). QMP's keys reach the
USB keyboard, the only one there is; the kernel must find the controller,
bring the keyboard up and hand its keys to the same line editor, shell and
programs as a PS/2 keyboard's.

The keyboard may also sit behind a hub, or behind a hub plugged into
another, as on a desk whose keyboard goes through a monitor's or a dock's
ports: the kernel must bring the hubs up first and find the keyboard on
their ports, and let go of the keyboard when its hub is pulled out.

Under UEFI the controller sits behind a PCI Express root port, whose
window for its registers lies below 4 GiB as on most PCs, or on the root
bus, where OVMF places its 64-bit registers above 4 GiB (as firmware with
'above 4G decoding' does): the kernel reaches those through paging.

These guests run in real time (no icount), as a person at the keyboard
would see them: the falling-block game keeps its pace while keys arrive.
"""

import time

import pytest

from console import Terminal, expect_screen, press, type_text
from kernel import Guest, GuestError
from matrix import USB_ARGS

USB_PC = ["-machine", "q35,i8042=off"]
XHCI_ON_ROOT_BUS = ["-device", "qemu-xhci,id=xhci"]
XHCI_BEHIND_A_PORT = ["-device", "pcie-root-port,id=rootport,chassis=1", "-device", "qemu-xhci,id=xhci,bus=rootport"]
KEYBOARD = ["-device", "usb-kbd,id=keyboard"]
# Five hubs, the most USB allows between a root port and a device, each on
# another port of the one above, so that every tier of the route to the
# keyboard has its own number: "1.2.3.4.5.6".
FIVE_HUBS_DEEP = "1.2.3.4.5.6"
BEHIND_FIVE_HUBS = ["-device", "qemu-xhci,id=xhci"] + [
    arg for hubs in range(1, 6) for arg in ("-device", "usb-hub,bus=xhci.0,port=" + FIVE_HUBS_DEEP[: 2 * hubs - 1])
] + ["-device", f"usb-kbd,bus=xhci.0,port={FIVE_HUBS_DEEP}"]  # fmt: skip

MACHINES = {
    "bios-x86_64": dict(qemu="qemu-system-x86_64", extra_args=USB_PC + XHCI_ON_ROOT_BUS + KEYBOARD),
    "bios-i386": dict(qemu="qemu-system-i386", extra_args=USB_PC + XHCI_ON_ROOT_BUS + KEYBOARD),
    "uefi-x86_64": dict(uefi="x86_64", memory_mb=256, extra_args=USB_PC + XHCI_BEHIND_A_PORT + KEYBOARD),
    "uefi-x86_64-above-4g": dict(uefi="x86_64", memory_mb=256, extra_args=USB_PC + XHCI_ON_ROOT_BUS + KEYBOARD),
    # The 32-bit firmware's machine options (kernel.py) merge with these.
    "uefi-i386": dict(uefi="ia32", memory_mb=256, extra_args=USB_PC + XHCI_BEHIND_A_PORT + KEYBOARD),
    # The matrix's keyboards behind hubs; under UEFI the firmware's own USB
    # driver has been through the hub before the kernel takes over.
    "bios-behind-a-hub": dict(qemu="qemu-system-x86_64", extra_args=USB_PC + USB_ARGS["behind-hub"]),
    "bios-behind-two-hubs": dict(qemu="qemu-system-i386", extra_args=USB_PC + USB_ARGS["behind-two-hubs"]),
    "uefi-x86_64-behind-a-hub": dict(uefi="x86_64", memory_mb=256, extra_args=USB_PC + USB_ARGS["behind-hub"]),
    "bios-behind-five-hubs": dict(qemu="qemu-system-x86_64", extra_args=USB_PC + BEHIND_FIVE_HUBS),
}
# QEMU's name for the port each machine's keyboard is plugged into: a
# keyboard given none takes root port 1; behind hubs, the path to it.
KEYBOARD_PORT = {"bios-behind-a-hub": "1.2", "bios-behind-two-hubs": "1.3.2", "uefi-x86_64-behind-a-hub": "1.2",
                 "bios-behind-five-hubs": FIVE_HUBS_DEEP}  # fmt: skip
# qemu-xhci numbers its four USB 3 ports before its four USB 2 ones: the
# USB 2 side of what QEMU calls root port 1, where its full-speed keyboards
# and hubs go, is the controller's port 5.
USB3_ROOT_PORTS = 4

CLEARED = ["> ", "> "]
BACK_AT_THE_PROMPT = ["quorvelinOS> ", "> "]
CONTROLLER_LINE = 11  # where the firmware routes the controller's interrupt on q35
# The driver's kinds of device; read_var gives an enumeration as its number.
KIND_KEYBOARD, KIND_HUB = 1, 2


def devices(guest, controller=0):
    """The driver's record of each device on a controller, by slot."""
    return guest.read_var("hosts")[controller].devices


def keyboards(guest, controller=0):
    """The USB keyboards the kernel runs on a controller."""
    return [d for d in devices(guest, controller) if d.running and d.kind == KIND_KEYBOARD]


def running_kinds(guest, controller=0):
    """The kinds of every device the kernel runs on a controller, in order."""
    return sorted(d.kind for d in devices(guest, controller) if d.running)


def interrupts_on_line(guest, line):
    """How often QEMU's interrupt controllers saw `line` raised."""
    text = guest.qmp.execute("human-monitor-command", **{"command-line": "info irq"})
    counts = text.split("isa-i8259:")[1]
    for entry in counts.splitlines():
        number, _, count = entry.partition(":")
        if number.strip() == str(line):
            return int(count)
    return 0


@pytest.fixture(scope="module", params=list(MACHINES))
def usb_pc(request, image):
    guest = Guest(image, icount=False, **MACHINES[request.param])
    try:
        guest.start()
        guest.wait_for_prompt()
        # Behind hubs the keyboard comes up well after the prompt; a key sent
        # before would go nowhere.
        guest.wait_for(lambda: keyboards(guest), "the keyboard to come up")
        yield guest
    finally:
        guest.close()


@pytest.fixture
def prompt(usb_pc):
    """The guest with a cleared screen: two prompts, whatever came before.
    The Ctrl+C must have shown before the clear is awaited, or a screen
    already cleared by the test before would pass for the new one."""
    before = usb_pc.rows()
    press(usb_pc, "ctrl", "c")
    usb_pc.wait_for(lambda: usb_pc.rows() != before, "the Ctrl+C")
    type_text(usb_pc, "clear\n")
    expect_screen(usb_pc, Terminal(CLEARED))
    return usb_pc


def test_controller_is_driven_on_its_interrupt_line(prompt):
    hc = prompt.read_var("controllers")[0]
    assert hc.base != 0, "no controller taken"
    assert hc.irq_line == CONTROLLER_LINE
    assert interrupts_on_line(prompt, CONTROLLER_LINE) > 0


def hubs_above(all_devices, device):
    """The records of the hubs a device is plugged in through, nearest
    first, as the kernel links each to the hub it sits on."""
    hubs = []
    while device.location.hub:
        device = all_devices[device.location.hub]
        hubs.append(device)
        assert len(hubs) < len(all_devices), "the hubs link up in a circle"
    return hubs


def test_keyboard_found_where_it_is_plugged_in(prompt, request):
    """The kernel's record of where the keyboard sits leads through its hubs
    to the root port, port by port as QEMU plugged them in: the record by
    which a hub pulled out takes its devices with it."""
    root_port, *hub_ports = KEYBOARD_PORT.get(request.node.callspec.params["usb_pc"], "1").split(".")
    want = [USB3_ROOT_PORTS + int(root_port)] + [int(port) for port in hub_ports]
    slots = devices(prompt)
    [keyboard] = keyboards(prompt)
    hubs = hubs_above(slots, keyboard)
    assert all(hub.running and hub.kind == KIND_HUB for hub in hubs), "plugged in through something not a hub"
    way_down = hubs[::-1] + [keyboard]
    assert [d.location.port for d in way_down] == want
    assert [d.location.depth for d in way_down] == list(range(len(way_down)))
    assert {d.location.root_port for d in way_down} == {want[0]}


def test_a_command_typed_and_edited(prompt):
    type_text(prompt, "echo Typed on USB!x\b\n")
    expect_screen(prompt, Terminal(CLEARED[:1] + ["> echo Typed on USB!", "Typed on USB!", "> "]))


def test_ctrl_c_drops_the_line(prompt):
    type_text(prompt, "echo gone")
    press(prompt, "ctrl", "c")
    screen = Terminal(CLEARED)
    screen.put("echo gone^C\n> ")
    expect_screen(prompt, screen)
    type_text(prompt, "echo c\n")
    screen.put("echo c\nc\n> ")
    expect_screen(prompt, screen)


def test_tetris_drops_a_piece_and_ctrl_c_leaves(prompt):
    type_text(prompt, "tetris\n")
    prompt.wait_for_rows(lambda rows: rows[0][36:42] == "TETRIS", "the game")
    press(prompt, "spc")
    prompt.wait_for_rows(lambda rows: rows[15][47:59].strip() not in ("", "0"), "a score from the hard drop")
    press(prompt, "ctrl", "c")
    expect_screen(prompt, Terminal(BACK_AT_THE_PROMPT))


def test_gamble_answers_a_key_and_q_leaves(prompt):
    type_text(prompt, "gamble\n")
    prompt.wait_for_rows(lambda rows: "== QUORVELIN CASINO ==" in rows[0], "the casino menu")
    press(prompt, "4")  # the Diamond case, 2000 coins
    prompt.wait_for_rows(lambda rows: "** not enough coins **" in rows[22], "the refusal")
    press(prompt, "q")
    expect_screen(prompt, Terminal(BACK_AT_THE_PROMPT))


def test_art_draws_and_esc_leaves(prompt):
    type_text(prompt, "art\n")
    prompt.wait_for(lambda: prompt.read_var("fb_suspended") == 1, "the picture")
    press(prompt, "esc")
    expect_screen(prompt, Terminal(BACK_AT_THE_PROMPT))


def test_portal_plays_and_ctrl_c_leaves(prompt):
    type_text(prompt, "portal\n")
    prompt.wait_for_rows(lambda rows: rows[0][25:51] == "  == APERTURE SCIENCE ==  ", "the song player")
    press(prompt, "ctrl", "c")
    expect_screen(prompt, Terminal(BACK_AT_THE_PROMPT))


def hold(guest, key, down):
    guest.qmp.execute("input-send-event", events=[
        {"type": "key", "data": {"down": down, "key": {"type": "qcode", "data": key}}}])  # fmt: skip


HUB_ON_PORT_1 = ["-device", "usb-hub,bus=xhci.0,port=1"]


# What is there from start-up; what each round plugs in, as QEMU's device
# and port (none: the first free root port); and which of them is pulled out.
@pytest.mark.parametrize("at_start, plugged, pulled", [
    pytest.param([], [("usb-kbd", None)], "usb-kbd", id="on-a-root-port"),
    pytest.param(HUB_ON_PORT_1, [("usb-kbd", "1.1")], "usb-kbd", id="into-a-hub-there-from-start-up"),
    # QEMU takes the keyboard out with its hub.
    pytest.param([], [("usb-hub", "2"), ("usb-kbd", "2.1")], "usb-hub", id="with-its-hub"),
])  # fmt: skip
def test_keyboard_plugged_in_later_pulled_out_with_shift_held_and_plugged_in_again(image, at_start, plugged, pulled):
    """The keyboard comes after start-up and goes while Shift is down, three
    times: each new one types lower case, so the kernel let go of the Shift
    of the one before. A hub there from start-up stays; a hub pulled out
    leaves nothing of it or its keyboard running."""
    machine = USB_PC + XHCI_ON_ROOT_BUS + at_start
    with Guest(image, icount=False, qemu="qemu-system-x86_64", extra_args=machine) as guest:
        guest.wait_for_prompt()
        settled = [KIND_HUB] if at_start else []
        guest.wait_for(lambda: running_kinds(guest) == settled, "the devices there from start-up to come up")
        screen = Terminal(["quorvelinOS", "> "])
        for round, word in enumerate(["first", "second", "third"]):
            for driver, port in plugged:
                at = {"port": port} if port else {}
                guest.qmp.execute("device_add", driver=driver, id=f"{driver}{round}", bus="xhci.0", **at)
            # Until the kernel has brought it up, keys would go nowhere.
            guest.wait_for(lambda: keyboards(guest), "the keyboard to come up")
            type_text(guest, f"echo {word}\n")
            screen.put(f"echo {word}\n{word}\n> ")
            expect_screen(guest, screen)
            hold(guest, "shift", True)
            time.sleep(0.2)
            guest.qmp.execute("device_del", id=f"{pulled}{round}")
            guest.wait_for(lambda: running_kinds(guest) == settled, f"the {pulled} pulled out to go")


def test_ps2_keyboard_types_beside_a_controller(image):
    """With a PS/2 keyboard, an xHCI controller without a USB keyboard
    changes nothing, below 4 GiB or above it (OVMF's root bus, reached
    through paging); nor does one above 4 GiB on a processor without PAE,
    which the kernel leaves alone."""
    window = 0xFF000000  # where paging puts registers above 4 GiB
    for options, reached_at in [
        (dict(qemu="qemu-system-x86_64", extra_args=["-machine", "q35"] + XHCI_ON_ROOT_BUS), range(1, window)),
        (dict(uefi="x86_64", memory_mb=256, extra_args=["-machine", "q35"] + XHCI_ON_ROOT_BUS),
         range(window, 1 << 32)),
        (dict(uefi="x86_64", memory_mb=256, extra_args=["-machine", "q35", "-cpu", "qemu64,-pae"] + XHCI_ON_ROOT_BUS),
         range(0, 1)),
    ]:
        with Guest(image, **options) as guest:
            guest.wait_for_prompt()
            assert guest.read_var("controllers")[0].base in reached_at
            type_text(guest, "echo ps2\n")
            expect_screen(guest, Terminal(["quorvelinOS", "> echo ps2", "ps2", "> "]))


@pytest.mark.parametrize("first, second", [("qemu-xhci", "qemu-xhci"), ("nec-usb-xhci", "qemu-xhci"),
                                           ("qemu-xhci", "nec-usb-xhci")])  # fmt: skip
def test_keyboard_on_the_second_of_two_controllers(image, first, second):
    """Two controllers, the keyboard on the one found second (as on PCs
    whose first controller serves the Type-C ports): it types, and a
    keyboard plugged into the first later types too."""
    controllers = ["-device", f"{first},id=a", "-device", f"{second},id=b"]
    with Guest(image, icount=False, qemu="qemu-system-x86_64",
               extra_args=USB_PC + controllers + ["-device", "usb-kbd,id=kb2,bus=b.0"]) as guest:  # fmt: skip
        guest.wait_for_prompt()
        screen = Terminal(["quorvelinOS", "> "])
        type_text(guest, "echo second\n")
        screen.put("echo second\nsecond\n> ")
        expect_screen(guest, screen)
        guest.qmp.execute("device_del", id="kb2")
        guest.wait_for(lambda: not keyboards(guest, 1), "the keyboard to go")
        guest.qmp.execute("device_add", driver="usb-kbd", id="kb1", bus="a.0")
        guest.wait_for(lambda: keyboards(guest, 0), "the keyboard on the first to come up")
        type_text(guest, "echo first\n")
        screen.put("echo first\nfirst\n> ")
        expect_screen(guest, screen)
