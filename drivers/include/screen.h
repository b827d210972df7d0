#pragma once
// The console: the 80 x 25 cell buffer and every way of drawing into it.
// Text goes in one of two ways. As a stream at the software cursor (kprint
// and the rest of the first group), which wraps at the right edge and
// scrolls at the bottom; or cell by cell at a position (put_at and the rest
// of the second group), which never scrolls, drops what falls off the
// screen and leaves the cursor where it is. Nothing here touches the
// display: the framebuffer console paints the buffer from the timer
// interrupt, reading it through screen_cells.
#include "types.h"

constexpr int VGA_WIDTH = 80;
constexpr int VGA_HEIGHT = 25;
constexpr int SCREEN_BYTES = VGA_WIDTH * VGA_HEIGHT * 2;

// ---- Colours ----------------------------------------------------------------
// A cell's attribute holds a foreground colour in bits 0-3 and a background
// in bits 4-7, so a colour on its own is also the attribute of that colour
// on black.

enum vga_color : u8 {
    VGA_COLOR_BLACK = 0,
    VGA_COLOR_BLUE = 1,
    VGA_COLOR_GREEN = 2,
    VGA_COLOR_CYAN = 3,
    VGA_COLOR_RED = 4,
    VGA_COLOR_MAGENTA = 5,
    VGA_COLOR_BROWN = 6,
    VGA_COLOR_LIGHT_GREY = 7,
    VGA_COLOR_DARK_GREY = 8,
    VGA_COLOR_LIGHT_BLUE = 9,
    VGA_COLOR_LIGHT_GREEN = 10,
    VGA_COLOR_LIGHT_CYAN = 11,
    VGA_COLOR_LIGHT_RED = 12,
    VGA_COLOR_LIGHT_MAGENTA = 13,
    VGA_COLOR_LIGHT_BROWN = 14,  // shown as yellow
    VGA_COLOR_WHITE = 15,
};

constexpr u8 vga_attr(u8 fg, u8 bg) { return static_cast<u8>((fg & 0x0F) | (bg << 4)); }

constexpr u8 ATTR_DEFAULT = VGA_COLOR_WHITE;
constexpr u8 ATTR_OUT_OF_RANGE = vga_attr(VGA_COLOR_RED, VGA_COLOR_WHITE);  // the 'E' of a print off the screen

// ---- The stream at the cursor -------------------------------------------------
// Cursor positions are byte offsets into the buffer: cell (col, row) starts
// at row * 160 + col * 2, character first, then attribute.

// At (col, row), or at the cursor when either is negative; attribute 0
// stands for ATTR_DEFAULT. Returns the new cursor offset.
int print_char(char c, int col, int row, u8 attr);
void kprint_at(const char* message, int col, int row);
void kprint(const char* message);
// Like kprint, in a colour of its own.
void kputc_attr(char c, u8 attr);
void kprint_attr(const char* s, u8 attr);
// Decimal, without leading zeros or spaces.
void print_u32(u32 v);
// Exactly `digits` upper-case hex digits (1 to 16), leading zeros included.
void print_hex(u64 value, int digits);
void kprint_backspace();
void clear_screen();

int get_cursor_offset();
void set_cursor_offset(int offset);
int get_offset(int col, int row);
int get_offset_row(int offset);
int get_offset_col(int offset);

// ---- Cells at a position ------------------------------------------------------
// What lies off the screen is not drawn; the cursor does not move.

void put_at(int col, int row, char c, u8 attr);
void write_str(int col, int row, const char* s, u8 attr);
// v in decimal from col on; returns the number of digits.
int write_u32(int col, int row, u32 v, u8 attr);
// Exactly w cells: s cut to w characters, or padded with spaces to w.
void write_padded(int col, int row, const char* s, int w, u8 attr);
// From column (80 - length) / 2; a text too wide to centre starts at the
// left edge and is cut at the right.
void write_centred(int row, const char* s, u8 attr);
// Also how an area is blanked: with ' '.
void fill_rect(int col, int row, int w, int h, char c, u8 attr);
// The whole row.
void draw_hr(int row, char c, u8 attr);
// The border of a w x h box: '+' corners, '-' along the top and bottom,
// '|' down the sides. The inside is left as it is.
void draw_box(int col, int row, int w, int h, u8 attr);
// New attributes for the cells of a rectangle, their characters kept.
void recolour_rect(int col, int row, int w, int h, u8 attr);
// Out of the way in the bottom-right cell: the console draws no cursor of
// its own, but a later print would start there.
void park_cursor();

// ---- Reading the buffer back ----------------------------------------------------

// All SCREEN_BYTES of it, as the repaint paints it and as a screen put
// aside for a while is saved.
const u8* screen_cells();
// Puts a saved buffer (SCREEN_BYTES bytes) back whole.
void restore_screen(const u8* saved);

inline u8 char_at(int col, int row) { return screen_cells()[get_offset(col, row)]; }
inline u8 attr_at(int col, int row) { return screen_cells()[get_offset(col, row) + 1]; }
