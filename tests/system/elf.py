"""Symbols and initialised data of the kernel image (32-bit little-endian ELF).

The tests take the font, the palette and the welcome text from the very image
that is booted, and find the kernel's variables in guest memory by their
symbol addresses. The kernel does not page, so an address in the image is
the physical address QEMU reads.
"""

import re
import struct

SHT_SYMTAB = 2
PT_LOAD = 1


def _demangle(name):
    # File-local C++ variables are emitted as _ZL<length><name>; everything
    # the tests look up is either that or a plain C-style name. Other mangled
    # names are left as they are.
    m = re.fullmatch(r"_ZL(\d+)(.+)", name)
    if m and int(m.group(1)) == len(m.group(2)):
        return m.group(2)
    return name


class Elf:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b"\x7fELF" or d[4] != 1 or d[5] != 1:
            raise ValueError(f"{path}: not a 32-bit little-endian ELF")
        (e_phoff, e_shoff) = struct.unpack_from("<II", d, 0x1C)
        (e_phentsize, e_phnum, e_shentsize, e_shnum) = struct.unpack_from("<HHHH", d, 0x2A)

        # (vaddr, file offset, file size) of each loaded segment.
        self.segments = []
        for i in range(e_phnum):
            p_type, p_offset, p_vaddr, _, p_filesz, _ = struct.unpack_from(
                "<IIIIII", d, e_phoff + i * e_phentsize
            )
            if p_type == PT_LOAD and p_filesz:
                self.segments.append((p_vaddr, p_offset, p_filesz))

        sections = [
            struct.unpack_from("<IIIIIIIIII", d, e_shoff + i * e_shentsize) for i in range(e_shnum)
        ]
        # name -> (address, size); a local name defined twice is ambiguous
        # and is recorded as None so that a lookup fails loudly.
        self.symbols = {}
        for sh in sections:
            if sh[1] != SHT_SYMTAB:
                continue
            sym_off, sym_size, strtab_index, entsize = sh[4], sh[5], sh[6], sh[9]
            strtab_off = sections[strtab_index][4]
            for at in range(sym_off, sym_off + sym_size, entsize):
                st_name, st_value, st_size, st_info, _, st_shndx = struct.unpack_from("<IIIBBH", d, at)
                if st_name == 0 or st_shndx == 0 or (st_info & 0xF) not in (0, 1):  # NOTYPE, OBJECT
                    continue
                end = d.index(b"\0", strtab_off + st_name)
                name = _demangle(d[strtab_off + st_name : end].decode())
                if name in self.symbols and self.symbols[name] != (st_value, st_size):
                    self.symbols[name] = None
                else:
                    self.symbols[name] = (st_value, st_size)

    def symbol(self, name):
        """(address, size) of a data symbol."""
        found = self.symbols.get(name, KeyError)
        if found is KeyError:
            raise KeyError(f"no data symbol {name!r} in the kernel image")
        if found is None:
            raise KeyError(f"data symbol {name!r} is defined more than once")
        return found

    def address(self, name):
        return self.symbol(name)[0]

    def read(self, address, size):
        """Initialised bytes at an address (read-only data, code)."""
        for vaddr, offset, filesz in self.segments:
            if vaddr <= address and address + size <= vaddr + filesz:
                start = offset + address - vaddr
                return self.data[start : start + size]
        raise ValueError(f"{address:#x}+{size} is not initialised data of the image")

    def read_symbol(self, name):
        address, size = self.symbol(name)
        return self.read(address, size)
