"""Reads the text console back from a screen dump.

The console paints 80 x 25 cells of 8 x 16 pixels, a 640 x 400 text image
centred on the framebuffer (at the top-left corner on an axis where the
framebuffer is not larger). Each cell is one glyph of the kernel's font in
two of the 16 palette colours. Decoding turns the pixels back into
(character, foreground, background) per cell, so a test can compare what is
really on the display with what the kernel meant to show.

Pixels cannot tell apart every pair of cells that differ in memory: a space
shows no foreground at all, a full block in colour c looks like a space on
background c, and codes 0 and 32 (and any other blank glyph) look the same.
Both sides of a comparison are therefore reduced to a canonical cell, the
one interpretation the decoder picks among all that draw the same pixels:

* a glyph that shows a single colour c is a space on background c with no
  foreground (fg None);
* otherwise, among the glyphs whose bitmap (or its inverse with the colours
  swapped) matches, a printable ASCII character wins, then the lowest code.

So cells compare equal exactly when they look the same on the display.

A framebuffer smaller than the text image shows only its top-left part;
then only the cells that are wholly visible are decoded.
"""

from collections import namedtuple

COLS, ROWS = 80, 25
GLYPH_W, GLYPH_H = 8, 16
IMAGE_W, IMAGE_H = COLS * GLYPH_W, ROWS * GLYPH_H
SPACE = 0x20

class Cell(namedtuple("Cell", "ch fg bg")):
    """A character code with foreground and background palette indices."""

    __slots__ = ()

    def __repr__(self):
        return f"Cell({chr(self.ch)!r}, fg={self.fg}, bg={self.bg})"


class DecodeError(AssertionError):
    """The screen is not a text image the console could have painted."""


def text_origin(width, height):
    """Top-left pixel of the text image on a width x height framebuffer."""
    x = width // 2 - IMAGE_W // 2 if width > IMAGE_W else 0
    y = height // 2 - IMAGE_H // 2 if height > IMAGE_H else 0
    return x, y


def _printable(ch):
    return 0x21 <= ch <= 0x7E


class Font:
    """The console's glyphs and palette, and the canonical form of cells."""

    def __init__(self, glyph_bytes, palette):
        if len(glyph_bytes) != 256 * GLYPH_H or len(palette) != 16:
            raise ValueError("need 256 glyphs of 16 rows and 16 colours")
        self.palette = list(palette)
        self.colour_index = {}
        for i, rgb in enumerate(self.palette):
            # Two indices of the same colour would make decoding ambiguous.
            if rgb in self.colour_index:
                raise ValueError(f"palette colour {rgb:06x} appears twice")
            self.colour_index[rgb] = i
        self.glyphs = [bytes(glyph_bytes[c * GLYPH_H : (c + 1) * GLYPH_H]) for c in range(256)]
        # The console draws code 0 with the space glyph.
        self.glyphs[0] = self.glyphs[SPACE]
        # bitmap -> the preferred character drawn with it
        self.by_bitmap = {}
        for ch in sorted(range(256), key=lambda c: (not _printable(c), c)):
            self.by_bitmap.setdefault(self.glyphs[ch], ch)

    def resolve(self, bitmap, on, off):
        """Canonical cell for a bitmap whose set pixels are colour index `on`
        and clear pixels index `off`, or None if no glyph draws it."""
        if on == off or not any(bitmap):
            return Cell(SPACE, None, off)
        if all(b == 0xFF for b in bitmap):
            return Cell(SPACE, None, on)
        inverse = bytes(b ^ 0xFF for b in bitmap)
        candidates = []
        if bitmap in self.by_bitmap:
            candidates.append(Cell(self.by_bitmap[bitmap], on, off))
        if inverse in self.by_bitmap:
            candidates.append(Cell(self.by_bitmap[inverse], off, on))
        if not candidates:
            return None
        return min(candidates, key=lambda c: (not _printable(c.ch), c.ch))

    def canonical(self, ch, attr):
        """How a cell of the kernel's buffer (character, attribute) looks."""
        return self.resolve(self.glyphs[ch], attr & 0x0F, attr >> 4)

    def canonical_cells(self, shadow):
        """Canonical 25 x 80 cells of a buffer of (character, attribute) pairs."""
        if len(shadow) != COLS * ROWS * 2:
            raise ValueError(f"a cell buffer has {COLS * ROWS * 2} bytes, not {len(shadow)}")
        return [
            [self.canonical(shadow[2 * (r * COLS + c)], shadow[2 * (r * COLS + c) + 1]) for c in range(COLS)]
            for r in range(ROWS)
        ]

    def render(self, shadow, width, height):
        """The pixels the console paints for a cell buffer (RGB bytes): what a
        correct kernel shows, used to check the decoder itself."""
        ox, oy = text_origin(width, height)
        out = bytearray(width * height * 3)
        for r in range(ROWS):
            for c in range(COLS):
                ch, attr = shadow[2 * (r * COLS + c)], shadow[2 * (r * COLS + c) + 1]
                fg = self.palette[attr & 0x0F].to_bytes(3, "big")
                bg = self.palette[attr >> 4].to_bytes(3, "big")
                x = ox + c * GLYPH_W
                visible = min(GLYPH_W, width - x)
                for k, bits in enumerate(self.glyphs[ch]):
                    y = oy + r * GLYPH_H + k
                    if visible <= 0 or y >= height:
                        break
                    row = b"".join(fg if bits & (0x80 >> i) else bg for i in range(visible))
                    at = (y * width + x) * 3
                    out[at : at + visible * 3] = row
        return bytes(out)


class Screen:
    """A decoded screen dump: rows of canonical cells, normally 25 of 80."""

    def __init__(self, width, height, rgb, font):
        if len(rgb) != width * height * 3:
            raise ValueError("pixel data does not match the size")
        self.width, self.height, self.rgb, self.font = width, height, rgb, font
        self.origin = text_origin(width, height)
        self.cols = min(COLS, (width - self.origin[0]) // GLYPH_W)
        self.rows = min(ROWS, (height - self.origin[1]) // GLYPH_H)
        self._check_outside_black()
        self.cells = [[self._decode_cell(c, r) for c in range(self.cols)] for r in range(self.rows)]

    def visible(self, cells):
        """The part of a full 25 x 80 screen of cells that this display shows."""
        return [row[: self.cols] for row in cells[: self.rows]]

    def pixel(self, x, y):
        at = (y * self.width + x) * 3
        return int.from_bytes(self.rgb[at : at + 3], "big")

    def _first_lit(self, x0, y0, x1, y1):
        for y in range(y0, y1):
            for x in range(x0, x1):
                if self.pixel(x, y):
                    return x, y
        return None

    def _check_outside_black(self):
        # Anything lit outside the expected text image means the console was
        # painted somewhere else (or something else painted the screen).
        ox, oy = self.origin
        stride = self.width * 3
        bands = [(0, 0, self.width, oy), (0, oy + IMAGE_H, self.width, self.height)]
        bands += [(0, oy, ox, oy + IMAGE_H), (ox + IMAGE_W, oy, self.width, oy + IMAGE_H)]
        for x0, y0, x1, y1 in bands:
            x1, y1 = min(x1, self.width), min(y1, self.height)
            if x0 >= x1 or y0 >= y1:
                continue
            blank = bytes((x1 - x0) * 3)
            for y in range(y0, y1):
                if self.rgb[y * stride + x0 * 3 : y * stride + x1 * 3] != blank:
                    x, y = self._first_lit(x0, y, x1, y + 1)
                    raise DecodeError(
                        f"pixel ({x}, {y}) outside the text image at {self.origin} "
                        f"is {self.pixel(x, y):06x}, not black"
                    )

    def _decode_cell(self, col, row):
        x0 = self.origin[0] + col * GLYPH_W
        y0 = self.origin[1] + row * GLYPH_H
        stride = self.width * 3
        lines = [
            self.rgb[(y0 + k) * stride + x0 * 3 : (y0 + k) * stride + (x0 + GLYPH_W) * 3] for k in range(GLYPH_H)
        ]
        where = f"cell (col {col}, row {row}) at pixel ({x0}, {y0})"
        # Most cells of a screen are of one colour throughout (a space): the
        # loops below would find that colour lit in every pixel.
        if lines[0] == lines[0][:3] * GLYPH_W and lines.count(lines[0]) == GLYPH_H:
            index = self.font.colour_index.get(int.from_bytes(lines[0][:3], "big"))
            if index is not None:
                cell = self.font.resolve(bytes([0xFF]) * GLYPH_H, index, index)
                if cell is not None:
                    return cell
        colours = []
        for line in lines:
            for i in range(0, GLYPH_W * 3, 3):
                rgb = line[i : i + 3]
                if rgb not in colours:
                    colours.append(rgb)
        if len(colours) > 2:
            raise DecodeError(f"{where} has {len(colours)} colours: {[c.hex() for c in colours]}")
        indices = []
        for rgb in colours:
            index = self.font.colour_index.get(int.from_bytes(rgb, "big"))
            if index is None:
                raise DecodeError(f"{where} has colour {rgb.hex()}, which is not in the palette")
            indices.append(index)
        on_rgb = colours[0]
        on = indices[0]
        off = indices[1] if len(indices) == 2 else on
        bitmap = bytes(
            sum(0x80 >> i for i in range(GLYPH_W) if line[3 * i : 3 * i + 3] == on_rgb) for line in lines
        )
        cell = self.font.resolve(bitmap, on, off)
        if cell is None:
            raise DecodeError(f"{where} matches no glyph: rows {bitmap.hex(' ')}")
        return cell

    def text_rows(self):
        """The 25 rows as text, one character per cell (latin-1 for codes >= 128)."""
        return ["".join(chr(cell.ch) for cell in row) for row in self.cells]

    def cell(self, col, row):
        return self.cells[row][col]

    def colours_used(self):
        """Palette indices that appear anywhere in the text image."""
        used = set()
        for row in self.cells:
            for cell in row:
                used.add(cell.bg)
                if cell.fg is not None:
                    used.add(cell.fg)
        return used


def diff_cells(actual, expected, limit=10):
    """Readable list of the cells that differ, for assertion messages."""
    out = []
    if [len(row) for row in actual] != [len(row) for row in expected]:
        out.append("the screens are not the same size")
    for r, (got_row, want_row) in enumerate(zip(actual, expected)):
        for c, (got, want) in enumerate(zip(got_row, want_row)):
            if got != want:
                out.append(f"(col {c}, row {r}): got {got}, want {want}")
    if len(out) > limit:
        out = out[:limit] + [f"... and {len(out) - limit} more"]
    return "\n".join(out)


def make_shadow(rows, attr, blank_attr=None):
    """A cell buffer holding `rows` from column 0 of the top rows in `attr`,
    every other cell a space in `blank_attr` (default: `attr`)."""
    if blank_attr is None:
        blank_attr = attr
    if len(rows) > ROWS:
        raise ValueError(f"{len(rows)} rows do not fit on the screen")
    shadow = bytearray(bytes([SPACE, blank_attr]) * (COLS * ROWS))
    for r, text in enumerate(rows):
        if len(text) > COLS:
            raise ValueError(f"row {r} is {len(text)} characters wide: {text!r}")
        for c, ch in enumerate(text.encode("latin-1")):
            shadow[2 * (r * COLS + c)] = ch
            shadow[2 * (r * COLS + c) + 1] = attr
    return bytes(shadow)


def diff_shadow(actual, expected, limit=10):
    """Readable list of the (character, attribute) cells that differ."""
    out = []
    for i in range(0, min(len(actual), len(expected)), 2):
        if actual[i : i + 2] != expected[i : i + 2]:
            r, c = divmod(i // 2, COLS)
            out.append(
                f"(col {c}, row {r}): got {chr(actual[i])!r}/{actual[i + 1]:#04x}, "
                f"want {chr(expected[i])!r}/{expected[i + 1]:#04x}"
            )
    if len(out) > limit:
        out = out[:limit] + [f"... and {len(out) - limit} more"]
    return "\n".join(out)
