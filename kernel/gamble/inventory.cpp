// The inventory's two views: the listing the shell prints for `inventory`
// and `inventory recent`, and the casino's inventory page. Both order the
// same entries, by rarity (newest first within one) or by recency alone.
#include "gamble_internal.h"
#include "keyboard.h"
#include "screen.h"

// Display order of the inventory, as indices into it.
static int order[INV_MAX];

static int rarity_of(int entry) { return skins[inventory[entry].skin_idx].rarity; }

// The inventory is stored in the order the skins were won, oldest first, so
// newest first is that order backwards, and by rarity it is the same walk
// once per rarity, rarest first. The position, not the 16-bit sequence
// number, says which of two skins is newer, which stays right across the
// number's wrap from 65535 to 0. A sort comparing entry with entry cost a
// full inventory some 30,000 comparisons each time its page was drawn, on
// every key pressed there; these walks take at most five passes.
static void build_order(int sort_recent) {
    int n = 0;
    if (sort_recent) {
        for (int i = inv_count - 1; i >= 0; i--) order[n++] = i;
        return;
    }
    for (int rarity = R_COUNT - 1; rarity >= 0; rarity--)
        for (int i = inv_count - 1; i >= 0; i--)
            if (rarity_of(i) == rarity) order[n++] = i;
}

// Prints at the cursor like kprint, in a colour of its own.
static void kputc_attr(char c, u8 attr) {
    int offset = get_cursor_offset();
    print_char(c, get_offset_col(offset), get_offset_row(offset), static_cast<char>(attr));
}

static void kprint_attr(const char* s, u8 attr) {
    for (int i = 0; s[i]; i++) kputc_attr(s[i], attr);
}

// The rarity names padded to the width of the longest, "Legendary".
static constexpr int RARITY_CELLS = 9;

void gamble_inventory(int sort_recent) {
    if (inv_count == 0) {
        kprint("\n(inventory is empty - try `gamble` to open a case)");
        return;
    }
    build_order(sort_recent);
    char nb[16];
    u32_to_text(static_cast<u32>(inv_count), nb);
    kprint("\nINVENTORY (");
    kprint(nb);
    kprint(sort_recent ? " items, by recent)" : " items, by rarity)");
    kprint("\n(sort by most recent with: inventory recent)");
    for (int i = 0; i < inv_count; i++) {
        const skin_t& s = skins[inventory[order[i]].skin_idx];
        u8 a = rarity_color[s.rarity];
        char field[RARITY_CELLS + 1];
        int n = 0;
        for (const char* p = rarity_name[s.rarity]; *p && n < RARITY_CELLS; p++) field[n++] = *p;
        while (n < RARITY_CELLS) field[n++] = ' ';
        field[n] = 0;
        kprint("\n  [");
        kprint_attr(field, a);
        kprint("] ");
        kprint_attr(s.full, a);
    }
}

// Two columns of 15 entries from row 5; the rest are only counted.
static constexpr int PAGE_ROWS = 15;
static constexpr int PAGE_ENTRIES = 2 * PAGE_ROWS;

static void draw_page_entry(int i, int entry) {
    const skin_t& s = skins[inventory[entry].skin_idx];
    u8 a = rarity_color[s.rarity];
    int row = 5 + i % PAGE_ROWS;
    int col = i < PAGE_ROWS ? 3 : 42;
    put_at(col, row, '[', ATTR_GREY);
    write_padded(col + 1, row, rarity_name[s.rarity], RARITY_CELLS, a);
    put_at(col + 10, row, ']', ATTR_GREY);
    write_padded(col + 12, row, s.full, 24, a);
}

void show_inventory_screen() {
    fill_rect(0, 0, VGA_WIDTH, VGA_HEIGHT, ' ', ATTR_WHITE);
    write_centred(0, "== INVENTORY ==", ATTR_YELLOW);
    draw_hr(1, '=', ATTR_YELLOW);
    draw_balance();

    int sort_recent = 0;
    for (;;) {
        if (keyboard_cancel_requested()) return;
        fill_rect(0, 2, VGA_WIDTH, 21, ' ', ATTR_WHITE);
        if (inv_count == 0) {
            write_centred(12, "(empty - open a case to collect errors)", ATTR_GREY);
        } else {
            build_order(sort_recent);
            write_str(3, 3, sort_recent ? "Sort: recent  " : "Sort: rarity  ", ATTR_WHITE);
            put_at(17, 3, '(', ATTR_DARK);
            char nb[16];
            int digits = u32_to_text(static_cast<u32>(inv_count), nb);
            write_str(18, 3, nb, ATTR_YELLOW);
            write_str(18 + digits, 3, " items)", ATTR_DARK);
            for (int i = 0; i < inv_count && i < PAGE_ENTRIES; i++) draw_page_entry(i, order[i]);
            if (inv_count > PAGE_ENTRIES) {
                write_str(3, 21, "... and ", ATTR_DARK);
                digits = u32_to_text(static_cast<u32>(inv_count - PAGE_ENTRIES), nb);
                write_str(11, 21, nb, ATTR_DARK);
                write_str(11 + digits, 21, " more", ATTR_DARK);
            }
        }
        draw_hr(23, '-', ATTR_DARK);
        write_str(3, 24, "[R] toggle sort    [any other key] back", ATTR_GREY);
        park_cursor();

        if (wait_press() != SC_R) return;
        sort_recent = 1 - sort_recent;
    }
}
