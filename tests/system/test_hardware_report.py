"""The hardware report, GRUB's second menu entry, as a user reaches it: Esc
while GRUB starts shows its menu (it is hidden, with a timeout of 0), Down
and Enter choose the entry, and the kernel shows what it found until a key
is pressed, then starts as it always does.

Two PCs with an xHCI controller and a USB keyboard: QEMU's q35 with its
PS/2 controller, and without one. They run in real time, as a person at
the keyboard would see them.
"""

import re

import pytest

from console import press
from kernel import BOOT_TIMEOUT, ROW_BYTES, TEXT_MEMORY, Guest, shadow_rows
from screen import ROWS

MEMORY_MB = 128
XHCI_AND_KEYBOARD = ["-device", "qemu-xhci", "-device", "usb-kbd"]
MACHINES = {
    "ps2": ["-machine", "q35"],
    "no-ps2": ["-machine", "q35,i8042=off"],
}
PS2_LINE = {"ps2": "PS/2:      controller present", "no-ps2": "PS/2:      no controller"}
QEMU_XHCI = "1B36:000D"  # qemu-xhci's vendor and device IDs


def loader_rows(guest):
    return shadow_rows(guest.read(TEXT_MEMORY, ROWS * ROW_BYTES))


def choose_report_entry(guest):
    """Esc until the menu shows (GRUB looks for it once, as it starts; the
    firmware may not have its keyboard up for the first ones), then the
    second entry. Returns the menu's rows as first shown."""

    def menu():
        rows = loader_rows(guest)
        if any("quorvelinOS (hardware report)" in row for row in rows):
            return rows
        press(guest, "esc")
        return None

    rows = guest.wait_for(menu, "GRUB's menu", timeout=BOOT_TIMEOUT, interval=0.05)

    # A key may be lost while the firmware's own USB keyboard settles: each
    # is pressed again until the menu shows it taken.
    def chosen():
        if any("*quorvelinOS (hardware report)" in row for row in loader_rows(guest)):
            return True
        press(guest, "down")
        return False

    def booted():
        if any(row.strip() for row in guest.rows()):  # the kernel has printed
            return True
        if any("*quorvelinOS (hardware report)" in row for row in loader_rows(guest)):
            press(guest, "ret")
        return False

    guest.wait_for(chosen, "the report's entry chosen", timeout=BOOT_TIMEOUT, interval=0.5)
    guest.wait_for(booted, "the report's entry booted", timeout=BOOT_TIMEOUT, interval=0.5)
    return rows


def shows_a_keyboard(rows):
    return rows[0] == "quorvelinOS hardware report" and any(row.endswith(", keyboard") for row in rows)


@pytest.fixture(scope="module", params=list(MACHINES))
def report(request, image):
    """(machine, guest, GRUB's menu rows, the report's rows once the USB
    keyboard is up)."""
    guest = Guest(image, icount=False, memory_mb=MEMORY_MB, extra_args=MACHINES[request.param] + XHCI_AND_KEYBOARD)
    try:
        guest.start()
        menu = choose_report_entry(guest)
        guest.wait_for_rows(lambda rows: shows_a_keyboard([r.rstrip() for r in rows]), "the report with a keyboard")
        yield request.param, guest, [r.rstrip() for r in menu], [r.rstrip() for r in guest.rows()]
    finally:
        guest.close()


def test_the_menu_keeps_the_usual_entry_first_and_chosen(report):
    _, _, menu, _ = report
    entries = [row.strip(" \xb3") for row in menu if "quorvelinOS" in row]
    assert entries == ["*quorvelinOS", "quorvelinOS (hardware report)"]


def test_processor_memory_and_display(report):
    _, guest, _, rows = report
    assert rows[0] == "quorvelinOS hardware report"
    assert re.fullmatch(r"Processor: TSC yes, PAE yes, physical address bits (3[6-9]|4[0-9]|5[0-2])", rows[2]), rows[2]
    memory = re.fullmatch(r"Memory:    (\d+) MiB usable RAM", rows[3])
    assert memory and MEMORY_MB - 4 <= int(memory[1]) < MEMORY_MB, rows[3]
    width, height = guest.read_var("fb_width"), guest.read_var("fb_height")
    assert rows[4] == f"Display:   {width} x {height} x 32 bits per pixel"


def test_ps2_controller_present_or_not(report):
    machine, _, _, rows = report
    assert rows[5] == PS2_LINE[machine]


def test_the_controller_is_taken_with_the_keyboard_on_its_port(report):
    _, guest, _, rows = report
    assert rows[7] == "xHCI controllers on PCI:"
    taken = re.fullmatch(r"  00:([0-9A-F]{2})\.0 (\S+) at 0x([0-9A-F]{8}): taken", rows[8])
    assert taken and taken[2] == QEMU_XHCI, rows[8]
    assert int(taken[3], 16) == guest.read_var("controllers")[0].base
    assert re.fullmatch(r"      root port \d+: (full|high) speed device, keyboard", rows[9]), rows[9]
    assert rows[10:24] == [""] * 14
    assert rows[24] == "Press any key to continue"


def test_a_key_goes_on_to_the_prompt(report):
    _, guest, _, _ = report
    press(guest, "spc")
    guest.wait_for_prompt()
    assert [r.rstrip() for r in guest.rows()[:3]] == ["quorvelinOS", ">", ""]


def test_a_keyboard_behind_a_hub_is_listed_under_its_hub(image):
    """The hub on the root port, and the keyboard below it by its path (the
    root port, then the hub's port) in USB's third tier."""
    hub_and_keyboard = ["-device", "qemu-xhci,id=x", "-device", "usb-hub,bus=x.0,port=1",
                        "-device", "usb-kbd,bus=x.0,port=1.2"]  # fmt: skip
    with Guest(image, icount=False, memory_mb=MEMORY_MB, extra_args=MACHINES["no-ps2"] + hub_and_keyboard) as guest:
        choose_report_entry(guest)
        guest.wait_for_rows(lambda rows: any(r.rstrip().endswith("keyboard, tier 3") for r in rows),
                            "the keyboard behind the hub")  # fmt: skip
        rows = [r.rstrip() for r in guest.rows()]
        hub = re.fullmatch(r"      root port (\d+): full speed device, hub", rows[9])
        assert hub, rows[9]
        assert rows[10] == f"        {hub[1]}.2: full speed device, keyboard, tier 3"
