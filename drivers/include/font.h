#pragma once
// 8 x 16 bitmap font, 256 glyphs of 16 rows; bit 7 of a row is the leftmost
// pixel. Printable ASCII and the full block 0xDB have the standard VGA shapes.
#include "types.h"

constexpr int FONT_WIDTH = 8;
constexpr int FONT_HEIGHT = 16;

extern const u8 vga_font[256 * FONT_HEIGHT];
