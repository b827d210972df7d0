"""The PCs the system is tried on: one QEMU configuration each, from which
both the hardware matrix test (test_matrix.py) and the README's "Runs on"
table (tools/runs_on.py) are made."""

from dataclasses import dataclass, field


@dataclass(frozen=True)
class Config:
    name: str  # the test's id
    machine: str  # QEMU -machine
    cpu: str  # QEMU -cpu, "" for the machine's own
    cpu_label: str  # what the README calls the processor
    display: str  # std, cirrus, vmware, bochs-display, virtio-vga
    memory_mb: int = 64
    smp: int = 1
    uefi: str = ""  # the UEFI firmware's width, as kernel.py names it, or the BIOS
    text_screen: bool = False  # the loader can only hand over its text mode
    # No PS/2: a USB keyboard on an xHCI controller behind a root port (where
    # UEFI firmware puts its registers below 4 GiB, as on most PCs), on the
    # root bus (where OVMF puts them above 4 GiB), or on the second of two;
    # or plugged into a hub, or into a hub on a hub, as on a desk whose
    # keyboard goes through the monitor's or a dock's ports.
    usb: str = ""  # "root-port", "root-bus", "second-of-two", "behind-hub", "behind-two-hubs"
    extra: tuple = field(default=())

    def qemu_args(self):
        # The 32-bit UEFI firmware brings the machine options it needs.
        args = [] if self.uefi == "ia32" else ["-machine", self.machine]
        if self.cpu:
            args += ["-cpu", self.cpu]
        if self.smp > 1:
            args += ["-smp", str(self.smp)]
        if self.usb:
            args[-1] += ",i8042=off"
            args += USB_ARGS[self.usb]
        args += DISPLAY_ARGS[self.display]
        return args + list(self.extra)

    @property
    def has_tsc(self):
        return self.cpu != "486" and not (self.machine == "isapc" and not self.cpu)

    # ---- the README's columns ---------------------------------------------

    @property
    def machine_label(self):
        return {"pc": "PC (i440FX)", "q35": "Q35", "isapc": "ISA PC"}[self.machine] + (
            f", {self.smp} processors" if self.smp > 1 else ""
        ) + (f", {self.memory_mb} MiB" if self.memory_mb != 64 else "")

    @property
    def firmware_label(self):
        return {"": "BIOS (SeaBIOS)", "x86_64": "UEFI, 64-bit (OVMF)", "ia32": "UEFI, 32-bit (OVMF)"}[self.uefi]

    @property
    def display_label(self):
        label = DISPLAY_LABELS[self.display] + (" (ISA)" if self.machine == "isapc" else "")
        return label + (", text mode (80 x 25)" if self.text_screen else ", linear framebuffer")


USB_ARGS = {
    "root-port": ["-device", "pcie-root-port,id=rootport,chassis=1", "-device", "qemu-xhci,bus=rootport",
                  "-device", "usb-kbd"],
    "root-bus": ["-device", "qemu-xhci", "-device", "usb-kbd"],
    "second-of-two": ["-device", "nec-usb-xhci,id=first", "-device", "qemu-xhci,id=second",
                      "-device", "usb-kbd,bus=second.0"],
    # QEMU names a port behind hubs by the path to it: the hub's port 2 on
    # root port 1 is "1.2".
    "behind-hub": ["-device", "qemu-xhci,id=xhci", "-device", "usb-hub,bus=xhci.0,port=1",
                   "-device", "usb-kbd,bus=xhci.0,port=1.2"],
    "behind-two-hubs": ["-device", "qemu-xhci,id=xhci", "-device", "usb-hub,bus=xhci.0,port=1",
                        "-device", "usb-hub,bus=xhci.0,port=1.3", "-device", "usb-kbd,bus=xhci.0,port=1.3.2"],
}  # fmt: skip

DISPLAY_ARGS = {
    "std": ["-vga", "std"],
    "cirrus": ["-vga", "cirrus"],
    "vmware": ["-vga", "vmware"],
    "bochs-display": ["-vga", "none", "-device", "bochs-display"],
    "virtio-vga": ["-vga", "virtio"],
}
DISPLAY_LABELS = {
    "std": "standard VGA",
    "cirrus": "Cirrus Logic GD5446",
    "vmware": "VMware SVGA",
    "bochs-display": "Bochs display (no VGA)",
    "virtio-vga": "virtio VGA",
}

CONFIGS = [
    Config("pc", "pc", "", "qemu32 (QEMU's default)", "std"),
    Config("q35", "q35", "", "qemu32 (QEMU's default)", "std"),
    Config("q35-uefi", "q35", "", "qemu64 (QEMU's default)", "std", memory_mb=256, uefi="x86_64"),
    Config("q35-uefi-ia32", "q35", "", "qemu32 (QEMU's default)", "std", memory_mb=256, uefi="ia32"),
    Config("pentium2", "pc", "pentium2", "Pentium II", "std"),
    Config("pentium", "pc", "pentium", "Pentium", "std"),
    Config("486", "pc", "486", "486", "std"),
    Config("max", "pc", "max", "every feature QEMU has", "std"),
    Config("8-mib", "pc", "", "qemu32 (QEMU's default)", "std", memory_mb=8),
    Config("3-gib", "pc", "", "qemu32 (QEMU's default)", "std", memory_mb=3072),
    Config("two-processors", "pc", "", "qemu32 (QEMU's default)", "std", smp=2),
    Config("cirrus", "pc", "", "qemu32 (QEMU's default)", "cirrus"),
    Config("vmware", "pc", "", "qemu32 (QEMU's default)", "vmware"),
    Config("bochs-display", "pc", "", "qemu32 (QEMU's default)", "bochs-display"),
    Config("virtio-vga", "pc", "", "qemu32 (QEMU's default)", "virtio-vga"),
    Config("isapc-pentium2", "isapc", "pentium2", "Pentium II", "cirrus", text_screen=True),
    Config("isapc-486", "isapc", "", "486", "cirrus", text_screen=True),
    Config("q35-usb", "q35", "", "qemu32 (QEMU's default)", "std", usb="root-port"),
    Config("q35-usb-uefi", "q35", "", "qemu64 (QEMU's default)", "std", memory_mb=256, uefi="x86_64",
           usb="root-port"),
    Config("q35-usb-uefi-above-4g", "q35", "", "qemu64 (QEMU's default)", "std", memory_mb=256, uefi="x86_64",
           usb="root-bus"),
    Config("q35-usb-two-controllers", "q35", "", "qemu32 (QEMU's default)", "std", usb="second-of-two"),
    Config("q35-usb-behind-hub", "q35", "", "qemu32 (QEMU's default)", "std", usb="behind-hub"),
    Config("q35-usb-behind-two-hubs", "q35", "", "qemu32 (QEMU's default)", "std", usb="behind-two-hubs"),
    Config("q35-usb-uefi-behind-hub", "q35", "", "qemu64 (QEMU's default)", "std", memory_mb=256, uefi="x86_64",
           usb="behind-hub"),
]


def runs_on_table():
    """The README's "Runs on" table, a row per configuration."""
    lines = [
        "| machine | processor | firmware | display | keyboard |",
        "|---|---|---|---|---|",
    ]
    for c in CONFIGS:
        keyboard = {
            "": "PS/2",
            "root-port": "USB on xHCI (no PS/2 controller)",
            "root-bus": "USB on xHCI, its registers above 4 GiB (no PS/2 controller)",
            "second-of-two": "USB on the second of two xHCI controllers (no PS/2 controller)",
            "behind-hub": "USB behind a hub on xHCI (no PS/2 controller)",
            "behind-two-hubs": "USB behind two hubs on xHCI (no PS/2 controller)",
        }[c.usb]
        lines.append(f"| {c.machine_label} | {c.cpu_label} | {c.firmware_label} | {c.display_label} | {keyboard} |")
    return "\n".join(lines)
