"""The kernel's variables, by name and type, from the debug information of
its image (build/kernel.elf, built with -g).

A variable is found by its name in the DWARF of the compilation unit that
defines it, and its bytes (guest memory or the image's initialised data) are
decoded through its declared type: integers by width and sign, arrays as
lists (byte arrays as bytes), structures by member name at each member's own
offset. A reordered or widened record therefore still reads right, and a
renamed member fails as a missing attribute instead of reading a neighbour.
The kernel does not page, so an address in the image is the physical address
QEMU reads.
"""

import io
import types
from dataclasses import dataclass

from elftools.dwarf.dwarf_expr import DWARFExprParser
from elftools.elf.elffile import ELFFile

# DW_AT_encoding values of the signed integer base types.
SIGNED_ENCODINGS = (0x5, 0x6)  # DW_ATE_signed, DW_ATE_signed_char


@dataclass(frozen=True)
class Int:
    """An integer, character, boolean, enumeration or pointer (an address)."""

    size: int
    signed: bool

    def decode(self, data):
        return int.from_bytes(data[: self.size], "little", signed=self.signed)

    def encode(self, value):
        return value.to_bytes(self.size, "little", signed=self.signed)


@dataclass(frozen=True)
class Array:
    """`count` elements one after the other; more dimensions are arrays of
    arrays."""

    element: object
    count: int

    @property
    def size(self):
        return self.count * self.element.size

    def decode(self, data):
        step = self.element.size
        if isinstance(self.element, Int) and step == 1:
            # Text, the cell buffer, the font, a board row: kept as bytes,
            # which index to unsigned numbers.
            return bytes(data[: self.count])
        return [self.element.decode(data[i * step : (i + 1) * step]) for i in range(self.count)]


@dataclass(frozen=True)
class Struct:
    """A record: (name, offset, type) for each member."""

    name: str
    size: int
    members: tuple

    def decode(self, data):
        return types.SimpleNamespace(**{name: t.decode(data[at : at + t.size]) for name, at, t in self.members})


@dataclass(frozen=True)
class Variable:
    name: str
    unit: str  # the source file of its compilation unit
    address: int
    type: object


def _unit_matches(path, unit):
    return path == unit or path.endswith("/" + unit)


class Elf:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.elf = ELFFile(io.BytesIO(f.read()))
        if self.elf.elfclass != 32 or not self.elf.little_endian:
            raise ValueError(f"{path}: not a 32-bit little-endian ELF")
        if not self.elf.has_dwarf_info():
            raise ValueError(f"{path}: no debug information (the kernel is built with -g)")
        self.dwarf = self.elf.get_dwarf_info()
        self._expr = DWARFExprParser(self.dwarf.structs)
        # (vaddr, bytes) of each loaded segment's initialised part.
        self.segments = [
            (s["p_vaddr"], s.data()) for s in self.elf.iter_segments() if s["p_type"] == "PT_LOAD" and s["p_filesz"]
        ]
        # name -> [(unit path, DIE)] of every variable with storage at file
        # scope; constants folded away have no location and are left out.
        self.variables = {}
        for cu in self.dwarf.iter_CUs():
            top = cu.get_top_DIE()
            unit = top.attributes["DW_AT_name"].value.decode()
            for die in top.iter_children():
                if die.tag == "DW_TAG_variable" and {"DW_AT_name", "DW_AT_location"} <= die.attributes.keys():
                    name = die.attributes["DW_AT_name"].value.decode()
                    self.variables.setdefault(name, []).append((unit, die))
        self._types = {}

    # ---- variables -------------------------------------------------------

    def variable(self, name, unit=None):
        """The variable `name`; `unit` (a source file name such as
        "tetris.cpp", or a path ending in one) picks among file-local
        variables of the same name in several files."""
        found = [(u, die) for u, die in self.variables.get(name, ()) if unit is None or _unit_matches(u, unit)]
        where = f" in {unit}" if unit else ""
        if not found:
            raise KeyError(f"no variable {name!r}{where} in the kernel's debug information")
        if len(found) > 1:
            units = ", ".join(u for u, _ in found)
            raise KeyError(f"variable {name!r}{where} is defined in several files ({units}): name one with unit=")
        path, die = found[0]
        return Variable(name, path, self._address(die), self._type(die.get_DIE_from_attribute("DW_AT_type")))

    def _address(self, die):
        ops = self._expr.parse_expr(die.attributes["DW_AT_location"].value)
        if len(ops) == 1 and ops[0].op_name == "DW_OP_addr":
            return ops[0].args[0]
        if len(ops) == 1 and ops[0].op_name == "DW_OP_addrx":
            return self.dwarf.get_addr(die.cu, ops[0].args[0])
        raise ValueError(f"{die.attributes['DW_AT_name'].value.decode()} is not at a fixed address: {ops}")

    def _type(self, die):
        key = die.offset
        if key not in self._types:
            self._types[key] = self._make_type(die)
        return self._types[key]

    def _make_type(self, die):
        a = die.attributes
        if die.tag in ("DW_TAG_typedef", "DW_TAG_const_type", "DW_TAG_volatile_type"):
            return self._type(die.get_DIE_from_attribute("DW_AT_type"))
        if die.tag == "DW_TAG_base_type":
            return Int(a["DW_AT_byte_size"].value, a["DW_AT_encoding"].value in SIGNED_ENCODINGS)
        if die.tag == "DW_TAG_enumeration_type" and "DW_AT_type" in a:
            return self._type(die.get_DIE_from_attribute("DW_AT_type"))
        if die.tag == "DW_TAG_pointer_type":
            return Int(a["DW_AT_byte_size"].value if "DW_AT_byte_size" in a else die.cu.header.address_size, False)
        if die.tag == "DW_TAG_array_type":
            element = self._type(die.get_DIE_from_attribute("DW_AT_type"))
            for dim in reversed([d for d in die.iter_children() if d.tag == "DW_TAG_subrange_type"]):
                d = dim.attributes
                count = d["DW_AT_count"].value if "DW_AT_count" in d else d["DW_AT_upper_bound"].value + 1
                element = Array(element, count)
            return element
        if die.tag in ("DW_TAG_structure_type", "DW_TAG_class_type"):
            members = tuple(self._member(m) for m in die.iter_children() if m.tag == "DW_TAG_member")
            name = a["DW_AT_name"].value.decode() if "DW_AT_name" in a else "(anonymous)"
            return Struct(name, a["DW_AT_byte_size"].value, members)
        raise ValueError(f"the tests cannot decode a {die.tag} (at DIE {die.offset:#x})")

    def _member(self, die):
        a = die.attributes
        name = a["DW_AT_name"].value.decode()
        offset = a["DW_AT_data_member_location"].value
        if "DW_AT_bit_size" in a or not isinstance(offset, int):
            raise ValueError(f"member {name!r} is a bit-field or has a computed offset: not decoded")
        return name, offset, self._type(die.get_DIE_from_attribute("DW_AT_type"))

    # ---- functions -------------------------------------------------------

    def _function_ranges(self):
        """name -> [(start, end)] of every function with code: the C++ ones
        from the debug information (plain names, not mangled ones), the
        assembly ones from the symbol table."""
        if hasattr(self, "_ranges"):
            return self._ranges
        self._ranges = {}
        for cu in self.dwarf.iter_CUs():
            for die in cu.iter_DIEs():
                if die.tag != "DW_TAG_subprogram" or "DW_AT_low_pc" not in die.attributes:
                    continue
                # An out-of-line copy of a function also inlined elsewhere
                # names it through the abstract one.
                named = die
                while "DW_AT_name" not in named.attributes:
                    origin = next((a for a in ("DW_AT_abstract_origin", "DW_AT_specification") if a in named.attributes), None)
                    if origin is None:
                        break
                    named = named.get_DIE_from_attribute(origin)
                if "DW_AT_name" not in named.attributes:
                    continue
                low = die.attributes["DW_AT_low_pc"].value
                high = die.attributes["DW_AT_high_pc"]
                end = high.value if high.form == "DW_FORM_addr" else low + high.value
                self._ranges.setdefault(named.attributes["DW_AT_name"].value.decode(), []).append((low, end))
        # Assembly labels carry no size: each ends where the next code begins.
        text = self.elf.get_section_by_name(".text")
        text_end = text["sh_addr"] + text["sh_size"]
        labels = [
            symbol
            for symbol in self.elf.get_section_by_name(".symtab").iter_symbols()
            if symbol["st_info"]["type"] in ("STT_FUNC", "STT_NOTYPE")
            and symbol.name
            and not symbol.name.startswith(("_Z", "."))
            and symbol.name not in self._ranges
            and text["sh_addr"] <= symbol["st_value"] < text_end
        ]
        starts = sorted({a for ranges in self._ranges.values() for a, _ in ranges} | {s["st_value"] for s in labels})
        for label in labels:
            start = label["st_value"]
            end = start + label["st_size"] if label["st_size"] else next((a for a in starts if a > start), text_end)
            self._ranges[label.name] = [(start, end)]
        return self._ranges

    def function(self, name):
        """The entry address of the function `name`, which must have one."""
        ranges = self._function_ranges().get(name, [])
        if len(ranges) != 1:
            raise KeyError(f"{len(ranges)} functions named {name!r} in the kernel")
        return ranges[0][0]

    def function_at(self, address):
        """The name of the function whose code holds `address`, or None."""
        for name, ranges in self._function_ranges().items():
            if any(start <= address < end for start, end in ranges):
                return name
        return None

    def _inlined_ranges(self):
        """[(start, end, name)] of every stretch of code a function was
        inlined into: the compiler may fold a small function into its only
        caller, which then holds the code the function's name stands for."""
        if hasattr(self, "_inlined"):
            return self._inlined
        self._inlined = []
        for cu in self.dwarf.iter_CUs():
            for die in cu.iter_DIEs():
                if die.tag != "DW_TAG_inlined_subroutine" or "DW_AT_abstract_origin" not in die.attributes:
                    continue
                origin = die.get_DIE_from_attribute("DW_AT_abstract_origin")
                if "DW_AT_name" not in origin.attributes:
                    continue
                name = origin.attributes["DW_AT_name"].value.decode()
                a = die.attributes
                if "DW_AT_low_pc" in a:
                    low, high = a["DW_AT_low_pc"].value, a["DW_AT_high_pc"]
                    spans = [(low, high.value if high.form == "DW_FORM_addr" else low + high.value)]
                elif "DW_AT_ranges" in a:
                    spans = self._ranges_of(die)
                else:
                    continue
                self._inlined += [(start, end, name) for start, end in spans]
        return self._inlined

    def _ranges_of(self, die):
        """The address ranges a DW_AT_ranges attribute lists."""
        lists = self.dwarf.range_lists()
        if lists is None:
            return []
        base = die.cu.get_top_DIE().attributes.get("DW_AT_low_pc")
        base = base.value if base is not None else 0
        spans = []
        for entry in lists.get_range_list_at_offset(die.attributes["DW_AT_ranges"].value, cu=die.cu):
            kind = type(entry).__name__
            if kind == "BaseAddressEntry":
                base = entry.base_address
            elif getattr(entry, "is_absolute", False):
                spans.append((entry.begin_offset, entry.end_offset))
            else:
                spans.append((base + entry.begin_offset, base + entry.end_offset))
        return spans

    def functions_at(self, address):
        """Every function whose code holds `address`: the one it lies in and
        those inlined there."""
        outer = self.function_at(address)
        inner = {name for start, end, name in self._inlined_ranges() if start <= address < end}
        return ({outer} if outer else set()) | inner

    # ---- the image's initialised data ------------------------------------

    def read(self, address, size):
        """Initialised bytes at an address (read-only data, code)."""
        for vaddr, data in self.segments:
            if vaddr <= address and address + size <= vaddr + len(data):
                return data[address - vaddr : address - vaddr + size]
        raise ValueError(f"{address:#x}+{size} is not initialised data of the image")

    def read_var(self, name, unit=None):
        """A variable's value as the image initialises it."""
        v = self.variable(name, unit)
        return v.type.decode(self.read(v.address, v.type.size))

    def string(self, address):
        """The zero-terminated text at an address of the image."""
        out = bytearray()
        while (byte := self.read(address + len(out), 1)) != b"\0":
            out += byte
        return out.decode("latin-1")
