/*
 * Keeps the text screen as an array of two-byte cells, character then attribute, and draws into it
 * in two ways. The stream calls (kprint and its relatives) go through print_char, which writes at
 * a position or at the cursor, scrolls when the text runs off the bottom and moves the cursor. The
 * positional calls clip to the screen and neither scroll nor move the cursor. Both address cells
 * by byte offset, so offsets are even and a row spans ROW_BYTES.
 */
#include "screen.h"

#include "stdio.h"
#include "string.h"

static constexpr int ROW_BYTES = VGA_WIDTH * 2;
static constexpr int LAST_CELL = SCREEN_BYTES - 2;

// Only this file writes the cells; the repaint reads them through
// screen_cells.
static u8 vga_shadow[SCREEN_BYTES];
// A byte offset like the others, not a cell index: column 3 of row 0 is 6.
static int sw_cursor_offset = 0;

static void put_cell(int offset, char c, u8 attr) {
    vga_shadow[offset] = static_cast<u8>(c);
    vga_shadow[offset + 1] = attr;
}

// Moves rows 1-24 up by one and leaves row 24 all zero (a black blank).
static int scroll_if_needed(int offset) {
    // One row is taken off at most, enough because a character or newline on the screen passes the
    // end by less than a row. A newline in row 24 gives SCREEN_BYTES, which becomes the start of
    // row 24.
    if (offset < SCREEN_BYTES) return offset;
    for (int row = 1; row < VGA_HEIGHT; row++)
        memcpy(vga_shadow + (row - 1) * ROW_BYTES, vga_shadow + row * ROW_BYTES, ROW_BYTES);
    memset(vga_shadow + (VGA_HEIGHT - 1) * ROW_BYTES, 0, ROW_BYTES);
    return offset - ROW_BYTES;
}

int get_offset(int col, int row) { return 2 * (row * VGA_WIDTH + col); }
int get_offset_row(int offset) { return offset / ROW_BYTES; }
int get_offset_col(int offset) { return (offset - get_offset_row(offset) * ROW_BYTES) / 2; }
int get_cursor_offset() { return sw_cursor_offset; }
void set_cursor_offset(int offset) { sw_cursor_offset = offset; }

// ---- The stream at the cursor -------------------------------------------------

int print_char(char c, int col, int row, u8 attr) {
    if (attr == 0) attr = ATTR_DEFAULT;
    // The cursor stays where it was, and the returned offset still stands for the position asked
    // for.
    if (col >= VGA_WIDTH || row >= VGA_HEIGHT) {
        put_cell(LAST_CELL, 'E', ATTR_OUT_OF_RANGE);
        return get_offset(col, row);
    }
    // One negative coordinate is enough to select the cursor; the other is then ignored.
    int offset = (col >= 0 && row >= 0) ? get_offset(col, row) : sw_cursor_offset;
    if (c == '\n') {
        offset = (offset / ROW_BYTES + 1) * ROW_BYTES;
    } else if (c == '\b') {
        // The offset does not advance, so the cursor is left on the blanked cell and the next
        // character fills it.
        put_cell(offset, ' ', attr);
    } else {
        put_cell(offset, c, attr);
        offset += 2;
    }
    offset = scroll_if_needed(offset);
    sw_cursor_offset = offset;
    return offset;
}

void kprint_at(const char* message, int col, int row) {
    if (col < 0 || row < 0) {
        col = get_offset_col(sw_cursor_offset);
        row = get_offset_row(sw_cursor_offset);
    }
    for (int i = 0; message[i] != 0; i++) {
        // The next position comes from the returned offset, so wrapping and scrolling carry over
        // from one character to the next.
        int offset = print_char(message[i], col, row, ATTR_DEFAULT);
        col = get_offset_col(offset);
        row = get_offset_row(offset);
    }
}

void kprint(const char* message) { kprint_at(message, -1, -1); }

void kputc_attr(char c, u8 attr) {
    print_char(c, get_offset_col(sw_cursor_offset), get_offset_row(sw_cursor_offset), attr);
}

void kprint_attr(const char* s, u8 attr) {
    for (int i = 0; s[i]; i++) kputc_attr(s[i], attr);
}

void print_u32(u32 v) {
    // Ten digits for 4294967295, plus the terminator.
    char text[11];
    u32_to_ascii(v, text);
    kprint(text);
}

void print_hex(u64 value, int digits) {
    char text[17];
    hex_to_ascii(value, digits, text);
    kprint(text);
}

// Columns 0 and 1 of a row are never erased: they hold the prompt "> ".
void kprint_backspace() {
    // The cell before the cursor. From column 0 this is the last column of the row above, so
    // erasing crosses a wrapped row; at offset 0 it is -2, which the test below rejects.
    int p = sw_cursor_offset - 2;
    int r = p / ROW_BYTES;
    int b = p - r * ROW_BYTES;
    if (b > 3) print_char('\b', b / 2, r, ATTR_DEFAULT);
}

void clear_screen() {
    fill_rect(0, 0, VGA_WIDTH, VGA_HEIGHT, ' ', ATTR_DEFAULT);
    sw_cursor_offset = 0;
}

// ---- Cells at a position ------------------------------------------------------

static bool on_screen(int col, int row) { return col >= 0 && col < VGA_WIDTH && row >= 0 && row < VGA_HEIGHT; }

static int max(int a, int b) { return a > b ? a : b; }
static int min(int a, int b) { return a < b ? a : b; }

// Calls at(offset) for each cell of the rectangle that lies on the screen,
// row by row; the rectangle is cut to the screen once, not cell by cell.
template <typename F>
static void for_each_cell(int col, int row, int w, int h, F at) {
    // A rectangle at column -3 with width 10 covers columns 0 to 6; one wholly off the screen
    // leaves the end at or before the start, and nothing is visited.
    const int first_col = max(col, 0), end_col = min(col + w, VGA_WIDTH);
    const int first_row = max(row, 0), end_row = min(row + h, VGA_HEIGHT);
    for (int r = first_row; r < end_row; r++)
        for (int c = first_col; c < end_col; c++) at(get_offset(c, r));
}

void put_at(int col, int row, char c, u8 attr) {
    if (on_screen(col, row)) put_cell(get_offset(col, row), c, attr);
}

// Text past the right edge is cut, not wrapped, and a newline is stored as an ordinary cell.
void write_str(int col, int row, const char* s, u8 attr) {
    for (int i = 0; s[i]; i++) put_at(col + i, row, s[i], attr);
}

int write_u32(int col, int row, u32 v, u8 attr) {
    char text[11];
    u32_to_ascii(v, text);
    write_str(col, row, text, attr);
    return static_cast<int>(strlen(text));
}

// Blanks up to w overwrite what a longer earlier text left behind: "42" with w 5 is followed by
// three spaces.
void write_padded(int col, int row, const char* s, int w, u8 attr) {
    int i = 0;
    for (; i < w && s[i]; i++) put_at(col + i, row, s[i], attr);
    for (; i < w; i++) put_at(col + i, row, ' ', attr);
}

void write_centred(int row, const char* s, u8 attr) {
    int col = (VGA_WIDTH - static_cast<int>(strlen(s))) / 2;
    write_str(col < 0 ? 0 : col, row, s, attr);
}

void fill_rect(int col, int row, int w, int h, char c, u8 attr) {
    for_each_cell(col, row, w, h, [=](int offset) { put_cell(offset, c, attr); });
}

void draw_hr(int row, char c, u8 attr) { fill_rect(0, row, VGA_WIDTH, 1, c, attr); }

void draw_box(int col, int row, int w, int h, u8 attr) {
    const int right = col + w - 1, bottom = row + h - 1;
    fill_rect(col, row, w, 1, '-', attr);
    fill_rect(col, bottom, w, 1, '-', attr);
    fill_rect(col, row, 1, h, '|', attr);
    fill_rect(right, row, 1, h, '|', attr);
    // The corners come last because the edges drawn above overlap there.
    put_at(col, row, '+', attr);
    put_at(right, row, '+', attr);
    put_at(col, bottom, '+', attr);
    put_at(right, bottom, '+', attr);
}

void recolour_rect(int col, int row, int w, int h, u8 attr) {
    for_each_cell(col, row, w, h, [=](int offset) { vga_shadow[offset + 1] = attr; });
}

// A character printed from here fills the last cell and scrolls the screen.
void park_cursor() { sw_cursor_offset = get_offset(VGA_WIDTH - 1, VGA_HEIGHT - 1); }

// ---- Reading the buffer back ----------------------------------------------------

const u8* screen_cells() { return vga_shadow; }

// Copies SCREEN_BYTES from saved, which must hold that many; the cursor is not part of it and
// stays put.
void restore_screen(const u8* saved) { memcpy(vga_shadow, saved, SCREEN_BYTES); }
