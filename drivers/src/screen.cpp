#include "screen.h"

#include "string.h"

static constexpr int ROW_BYTES = VGA_WIDTH * 2;
static constexpr int LAST_CELL = SCREEN_BYTES - 2;

static int sw_cursor_offset = 0;

static void put_cell(int offset, char c, char attr) {
    vga_shadow[offset] = static_cast<u8>(c);
    vga_shadow[offset + 1] = static_cast<u8>(attr);
}

// Moves rows 1-24 up by one and leaves row 24 all zero (a black blank).
static int scroll_if_needed(int offset) {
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

int print_char(char c, int col, int row, char attr) {
    if (attr == 0) attr = ATTR_DEFAULT;
    if (col >= VGA_WIDTH || row >= VGA_HEIGHT) {
        put_cell(LAST_CELL, 'E', ATTR_OUT_OF_RANGE);
        return get_offset(col, row);
    }
    int offset = (col >= 0 && row >= 0) ? get_offset(col, row) : sw_cursor_offset;
    if (c == '\n') {
        offset = (offset / ROW_BYTES + 1) * ROW_BYTES;
    } else if (c == '\b') {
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
        int offset = print_char(message[i], col, row, ATTR_DEFAULT);
        col = get_offset_col(offset);
        row = get_offset_row(offset);
    }
}

void kprint(const char* message) { kprint_at(message, -1, -1); }

// Columns 0 and 1 of a row are never erased: they hold the prompt "> ".
void kprint_backspace() {
    int p = sw_cursor_offset - 2;
    int r = p / ROW_BYTES;
    int b = p - r * ROW_BYTES;
    if (b > 3) print_char('\b', b / 2, r, ATTR_DEFAULT);
}

void clear_screen() {
    for (int offset = 0; offset < SCREEN_BYTES; offset += 2) put_cell(offset, ' ', ATTR_DEFAULT);
    sw_cursor_offset = 0;
}
