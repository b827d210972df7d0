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

// The rarity names padded to the width of the longest, "Legendary".
static constexpr int RARITY_CELLS = 9;

void gamble_inventory(int sort_recent) {
    if (inv_count == 0) {
        kprint("\n(inventory is empty - try `gamble` to open a case)");
        return;
    }
    build_order(sort_recent);
    kprint("\nINVENTORY (");
    print_u32(static_cast<u32>(inv_count));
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
    put_at(col, row, '[', VGA_COLOR_LIGHT_GREY);
    write_padded(col + 1, row, rarity_name[s.rarity], RARITY_CELLS, a);
    put_at(col + 10, row, ']', VGA_COLOR_LIGHT_GREY);
    write_padded(col + 12, row, s.full, 24, a);
}

void show_inventory_screen() {
    fill_rect(0, 0, VGA_WIDTH, VGA_HEIGHT, ' ', VGA_COLOR_WHITE);
    write_centred(0, "== INVENTORY ==", VGA_COLOR_LIGHT_BROWN);
    draw_hr(1, '=', VGA_COLOR_LIGHT_BROWN);
    draw_balance();

    int sort_recent = 0;
    for (;;) {
        if (keyboard_cancel_requested()) return;
        fill_rect(0, 2, VGA_WIDTH, 21, ' ', VGA_COLOR_WHITE);
        if (inv_count == 0) {
            write_centred(12, "(empty - open a case to collect errors)", VGA_COLOR_LIGHT_GREY);
        } else {
            build_order(sort_recent);
            write_str(3, 3, sort_recent ? "Sort: recent  " : "Sort: rarity  ", VGA_COLOR_WHITE);
            put_at(17, 3, '(', VGA_COLOR_DARK_GREY);
            int digits = write_u32(18, 3, static_cast<u32>(inv_count), VGA_COLOR_LIGHT_BROWN);
            write_str(18 + digits, 3, " items)", VGA_COLOR_DARK_GREY);
            for (int i = 0; i < inv_count && i < PAGE_ENTRIES; i++) draw_page_entry(i, order[i]);
            if (inv_count > PAGE_ENTRIES) {
                write_str(3, 21, "... and ", VGA_COLOR_DARK_GREY);
                digits = write_u32(11, 21, static_cast<u32>(inv_count - PAGE_ENTRIES), VGA_COLOR_DARK_GREY);
                write_str(11 + digits, 21, " more", VGA_COLOR_DARK_GREY);
            }
        }
        draw_hr(23, '-', VGA_COLOR_DARK_GREY);
        write_str(3, 24, "[R] toggle sort    [any other key] back", VGA_COLOR_LIGHT_GREY);
        park_cursor();

        if (wait_press() != SC_R) return;
        sort_recent = 1 - sort_recent;
    }
}
