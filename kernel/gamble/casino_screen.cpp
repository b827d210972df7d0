// The cells and keys of every casino screen: drawing straight into the
// cell buffer, and waiting for a key press while the tick and the keyboard
// interrupt nest in.
#include "gamble_internal.h"
#include "kernel/arch.h"
#include "keyboard.h"
#include "screen.h"
#include "string.h"

// ---- Drawing ----------------------------------------------------------------

void put_at(int col, int row, char c, u8 attr) {
    if (col < 0 || col >= VGA_WIDTH || row < 0 || row >= VGA_HEIGHT) return;
    int offset = get_offset(col, row);
    vga_shadow[offset] = static_cast<u8>(c);
    vga_shadow[offset + 1] = attr;
}

void write_str(int col, int row, const char* s, u8 attr) {
    for (int i = 0; s[i]; i++) put_at(col + i, row, s[i], attr);
}

void write_padded(int col, int row, const char* s, int w, u8 attr) {
    int i = 0;
    for (; i < w && s[i]; i++) put_at(col + i, row, s[i], attr);
    for (; i < w; i++) put_at(col + i, row, ' ', attr);
}

void fill_rect(int col, int row, int w, int h, char ch, u8 attr) {
    for (int r = row; r < row + h; r++)
        for (int c = col; c < col + w; c++) put_at(c, r, ch, attr);
}

void draw_hr(int row, char ch, u8 attr) { fill_rect(0, row, VGA_WIDTH, 1, ch, attr); }

void park_cursor() { set_cursor_offset(get_offset(VGA_WIDTH - 1, VGA_HEIGHT - 1)); }

void write_centred(int row, const char* s, u8 attr) {
    int col = (VGA_WIDTH - static_cast<int>(strlen(s))) / 2;
    write_str(col < 0 ? 0 : col, row, s, attr);
}

// int_to_ascii takes an int; the balance needs all 32 bits. out holds 11 bytes.
int u32_to_text(u32 v, char* out) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int i = 0; i < n; i++) out[i] = digits[n - 1 - i];
    out[n] = 0;
    return n;
}

// Right-aligned so that it ends in column 78, whatever the number of digits.
void draw_balance() {
    char number[16];
    int digits = u32_to_text(coins, number);
    write_str(64 - digits, 0, "Balance: ", ATTR_YELLOW);
    write_str(73 - digits, 0, number, ATTR_YELLOW);
    write_str(73, 0, " coins", ATTR_YELLOW);
}

// ---- Keys -------------------------------------------------------------------

// Held down to change other keys, never pressed for themselves. Alt changes
// nothing here, so it counts as a key.
static bool is_modifier(u8 sc) {
    return sc == SC_CTRL || sc == SC_LEFT_SHIFT || sc == SC_RIGHT_SHIFT || sc == SC_CAPS_LOCK;
}

// The next key press, or 0 once Ctrl+C is pending.
u8 wait_press() {
    for (;;) {
        if (keyboard_cancel_requested()) return 0;
        u8 sc = keyboard_poll_scancode();
        if (sc_is_press(sc) && !is_modifier(sc)) return sc;
        arch_hlt();
    }
}

// A key struck while the reveal was still playing was struck blind: it does
// not count, only a fresh press does.
void wait_any_key() {
    keyboard_poll_scancode();
    wait_press();
}
