#!/usr/bin/python3
"""Writes bundle.json for the web page (`make web`): the size and SHA-256 of
each file the page downloads, so that it can tell a missing, truncated or
damaged file from a good one instead of booting garbage.

    tools/web_bundle.py OUT ISO FILE...

The ISO is also cut into parts of PART_SIZE bytes, written beside OUT as
iso/0, iso/1, ... and listed one by one. A BIOS boot reads some 0.6 MB of
the 4.6 MB image: GRUB for the PC, its menu and the kernel, never the EFI
loaders. The parts that hold those files are listed as the boot's, which
the page fetches with the emulator before the machine starts; any other
part it fetches and checks when the machine first reads from it. Any
static web server can serve parts, where not all of them answer requests
for a range of a file. The whole ISO stays for its download link. Names
are stored without their folder: the page fetches them from its own.
"""

import hashlib
import json
import re
import shutil
import subprocess
import sys
from pathlib import Path

# A CD's sectors are 2 KiB and GRUB reads a module or the kernel at a time,
# tens of KiB; parts of 64 KiB cost little more than what is read, in a
# few dozen requests.
PART_SIZE = 64 * 1024
PART_FOLDER = "iso"
SECTOR = 2048
# What a BIOS boot reads besides the image's first sectors (its volume
# descriptors, the boot catalogue and the directories, in the first part).
BOOT_FILES = ("/boot/grub/i386-pc/", "/boot/grub/grub.cfg", "/boot/kernel.elf")
EXTENT = re.compile(r"File data lba:\s*\d+\s*,\s*(\d+)\s*,\s*(\d+)\s*,\s*\d+\s*,\s*'(.*)'$")


def entry(data):
    return {"size": len(data), "sha256": hashlib.sha256(data).hexdigest()}


def write_parts(iso, folder):
    """Cuts the ISO into parts in `folder` (emptied first); returns their entries."""
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    data = iso.read_bytes()
    parts = []
    for index, start in enumerate(range(0, len(data), PART_SIZE)):
        part = data[start : start + PART_SIZE]
        (folder / str(index)).write_bytes(part)
        parts.append(entry(part))
    return parts


def boot_parts(iso):
    """Indices of the parts a BIOS boot reads, from the files' extents on the image."""
    report = subprocess.run(["xorriso", "-indev", str(iso), "-find", "/", "-exec", "report_lba"],
                            capture_output=True, text=True, check=True).stdout  # fmt: skip
    parts = {0}
    for line in report.splitlines():
        extent = EXTENT.match(line)
        if extent and extent.group(3).startswith(BOOT_FILES):
            first, blocks = int(extent.group(1)), int(extent.group(2))
            parts.update(range(first * SECTOR // PART_SIZE, ((first + blocks) * SECTOR - 1) // PART_SIZE + 1))
    if len(parts) == 1:
        sys.exit(f"tools/web_bundle.py: no GRUB for the PC and no kernel found on {iso}")
    return sorted(parts)


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: tools/web_bundle.py OUT ISO FILE...")
    out, iso, files = Path(sys.argv[1]), Path(sys.argv[2]), [Path(p) for p in sys.argv[3:]]
    entries = {path.name: entry(path.read_bytes()) for path in [iso, *files]}
    parts = write_parts(iso, out.parent / PART_FOLDER)
    bundle = {"files": entries, "iso": {"name": iso.name, "part_size": PART_SIZE, "folder": PART_FOLDER,
                                        "parts": parts, "boot": boot_parts(iso)}}  # fmt: skip
    out.write_text(json.dumps(bundle, indent=2) + "\n")


if __name__ == "__main__":
    main()
