// The casino program (command "gamble"): the menu, and the opening of a
// case: the strip of skins sliding past a frame with its rising ticks, the
// winner's flashes, its reveal and its jingle. The inventory page it shows
// on I is in inventory.cpp.
#include "arch.h"
#include "gamble_internal.h"
#include "keyboard.h"
#include "screen.h"
#include "speaker.h"
#include "stdio.h"
#include "string.h"
#include "timer.h"

// ---- Menu -------------------------------------------------------------------

static void draw_menu(const char* status_msg, u8 status_color) {
    fill_rect(0, 0, VGA_WIDTH, VGA_HEIGHT, ' ', VGA_COLOR_WHITE);
    write_centred(0, "== QUORVELIN CASINO ==", VGA_COLOR_LIGHT_BROWN);
    draw_balance();
    draw_hr(1, '=', VGA_COLOR_LIGHT_BROWN);
    write_str(3, 3, "Buy cases. Collect errors. The worse the bug, the rarer.", VGA_COLOR_LIGHT_GREY);

    write_str(3, 5, "Rarity:", VGA_COLOR_LIGHT_GREY);
    int col = 11;
    for (int r = 0; r < R_COUNT; r++) {
        write_str(col, 5, rarity_name[r], rarity_color[r]);
        col += static_cast<int>(strlen(rarity_name[r])) + 2;
    }

    for (int i = 0; i < CASE_COUNT; i++) {
        const case_t& c = cases[i];
        int row = 8 + 2 * i;
        put_at(4, row, '[', VGA_COLOR_WHITE);
        put_at(5, row, static_cast<char>('1' + i), VGA_COLOR_WHITE);
        put_at(6, row, ']', VGA_COLOR_WHITE);
        write_padded(8, row, c.name, 8, c.color);
        write_str(17, row, "Case", c.color);
        put_at(23, row, '-', VGA_COLOR_DARK_GREY);
        char price[11];
        u32_to_ascii(c.price, price);
        write_str(30 - static_cast<int>(strlen(price)), row, price, VGA_COLOR_LIGHT_BROWN);
        write_str(31, row, "coins", VGA_COLOR_LIGHT_GREY);
        write_str(40, row, c.blurb, VGA_COLOR_DARK_GREY);
    }

    if (status_msg) write_centred(22, status_msg, status_color);
    draw_hr(23, '-', VGA_COLOR_DARK_GREY);
    write_str(3, 24, "[1-4] open case    [I] inventory    [Q or Ctrl+C] exit", VGA_COLOR_LIGHT_GREY);
}

// ---- Sounds -----------------------------------------------------------------

// 0-terminated note lists in hertz, played back to back.
static constexpr u32 tune_rare[] = {523, 784, 0};
static constexpr u32 tune_epic[] = {523, 659, 784, 1047, 0};
static constexpr u32 tune_legendary[] = {523, 659, 784, 1047, 1319, 1568, 0};

static void play_tune(const u32* notes, u32 per_note_ms) {
    for (int i = 0; notes[i] != 0; i++) {
        if (keyboard_cancel_requested()) break;
        speaker_play_freq(notes[i]);
        delay_ms(per_note_ms);
    }
    speaker_stop();
}

// ---- Case opening ---------------------------------------------------------------

// The strip the frame slides along: entry STRIP_WINNER is the winner, all
// others are fillers from the same case. The last frame shows entries
// LAST_FRAME .. LAST_FRAME + 4, the winner in the middle slot.
static constexpr int STRIP_LEN = 60;
static constexpr int STRIP_WINNER = 55;
static constexpr int SLOTS = 5;
static constexpr int FRAMED_SLOT = 2;
static constexpr int LAST_FRAME = STRIP_WINNER - FRAMED_SLOT;
static_assert(LAST_FRAME + SLOTS <= STRIP_LEN);

static int strip[STRIP_LEN];
static char title[48];

// Slot i is a 12 x 5 box from column 10 + 12 i, rows 9 to 13: three lines of
// art, a blank row and the short name, in the skin's rarity colour.
static int slot_col(int slot_i) { return 10 + 12 * slot_i; }

static void draw_slot(int slot_i, int skin_idx, int highlight) {
    const skin_t& s = skins[skin_idx];
    u8 a = rarity_color[s.rarity];
    int left = slot_col(slot_i);
    fill_rect(left, 9, 12, 5, ' ', VGA_COLOR_WHITE);
    for (int line = 0; line < 3; line++) write_padded(left + 1, 9 + line, s.art[line], 10, a);
    write_padded(left + 1, 13, s.name, 10, a);
    if (highlight) draw_box(left, 8, 12, 7, VGA_COLOR_LIGHT_BROWN);
}

// Points at the middle of the framed slot from above and below.
static void draw_reticle() {
    for (int col = 39; col <= 40; col++) {
        put_at(col, 7, 'v', VGA_COLOR_LIGHT_BROWN);
        put_at(col, 15, '^', VGA_COLOR_LIGHT_BROWN);
    }
}

// The strip runs through 54 frames, slowing with the square of its
// progress from 40 ms to 520 ms a frame, each frame starting with a tick
// sound that rises from 900 Hz to 1500 Hz: about 11 seconds in all.
static void animate_case_open(int case_id, int winner) {
    const case_t& c = cases[case_id];
    for (int i = 0; i < STRIP_LEN; i++) strip[i] = i == STRIP_WINNER ? winner : roll_skin(case_id);

    fill_rect(0, 0, VGA_WIDTH, VGA_HEIGHT, ' ', VGA_COLOR_WHITE);
    static constexpr const char prefix[] = "OPENING ", suffix[] = " CASE";
    u32 n = 0;
    for (const char* p = prefix; *p; p++) title[n++] = *p;
    for (const char* p = c.name; *p && n < sizeof(title) - sizeof(suffix); p++)
        title[n++] = (*p >= 'a' && *p <= 'z') ? static_cast<char>(*p - 'a' + 'A') : *p;
    for (const char* p = suffix; *p; p++) title[n++] = *p;
    title[n] = 0;
    write_centred(0, title, c.color);
    draw_hr(1, '=', c.color);
    draw_balance();
    draw_reticle();

    for (int k = 0; k <= LAST_FRAME; k++) {
        if (keyboard_cancel_requested()) break;
        for (int i = 0; i < SLOTS; i++) draw_slot(i, strip[k + i], i == FRAMED_SLOT);
        draw_reticle();
        park_cursor();

        u32 progress = static_cast<u32>(k) * 100 / LAST_FRAME;
        u32 p2 = progress * progress / 100;
        u32 delay = 40 + p2 * 480 / 100;
        u32 beep_hz = 900 + 6 * progress;
        u32 beep_ms = delay / 3 < 35 ? delay / 3 : 35;
        speaker_play_freq(beep_hz);
        delay_ms(beep_ms);
        speaker_stop();
        delay_ms(delay - beep_ms);
    }
    speaker_stop();
}

// Flashes the framed winner three times, names it, stores it and plays the
// jingle of its rarity. The skin is stored only once its name is on screen:
// a Ctrl+C before that leaves the inventory as it was.
static void reveal_winner(int winner) {
    const skin_t& s = skins[winner];
    u8 a = rarity_color[s.rarity];
    u8 lit = vga_attr(a, VGA_COLOR_LIGHT_GREY);  // same colour on light grey

    for (int n = 0; n < 3; n++) {
        if (keyboard_cancel_requested()) return;
        u8 attr = n == 1 ? a : lit;
        recolour_rect(slot_col(FRAMED_SLOT), 9, 12, 5, attr);
        park_cursor();
        speaker_play_freq(700 + 160 * static_cast<u32>(n));
        delay_ms(110);
        speaker_stop();
        delay_ms(70);
    }
    draw_slot(FRAMED_SLOT, winner, 1);
    draw_reticle();

    fill_rect(0, 17, VGA_WIDTH, 6, ' ', VGA_COLOR_WHITE);
    write_centred(17, "You got...", VGA_COLOR_LIGHT_GREY);
    write_centred(19, rarity_name[s.rarity], a);
    write_centred(20, s.full, a);
    write_centred(24, "added to inventory  -  press any key to continue", VGA_COLOR_LIGHT_GREY);
    park_cursor();
    inventory_add(winner);

    if (s.rarity == R_LEGENDARY)
        play_tune(tune_legendary, 120);
    else if (s.rarity == R_EPIC)
        play_tune(tune_epic, 110);
    else if (s.rarity == R_RARE)
        play_tune(tune_rare, 120);
}

static constexpr const char NOT_ENOUGH_COINS[] = "** not enough coins **";

// A purchase the balance cannot cover is refused with a short low buzz and
// a message under the menu; otherwise the price is taken before the winner
// is rolled, and a Ctrl+C from then on does not give it back.
static void try_open_case(int case_id, const char** status, u8* status_color) {
    const case_t& c = cases[case_id];
    if (coins < c.price) {
        speaker_play_freq(220);
        delay_ms(120);
        speaker_stop();
        *status = NOT_ENOUGH_COINS;
        *status_color = VGA_COLOR_LIGHT_RED;
        return;
    }
    coins -= c.price;
    int winner = roll_skin(case_id);
    animate_case_open(case_id, winner);
    if (keyboard_cancel_requested()) return;
    reveal_winner(winner);
    if (keyboard_cancel_requested()) return;
    wait_any_key();
}

// ---- The casino program -----------------------------------------------------

// Runs inside the keyboard interrupt that ran the command, which the shell
// has opened to the tick, the repaint and the casino's keys.
void gamble_run() {
    const char* status = nullptr;
    u8 status_color = 0;
    for (bool open = true; open;) {
        if (keyboard_cancel_requested()) break;
        draw_menu(status, status_color);
        park_cursor();
        u8 sc = wait_press();
        if (sc == 0) break;
        status = nullptr;
        status_color = 0;
        if (sc >= SC_1 && sc <= SC_4)
            try_open_case(sc - SC_1, &status, &status_color);
        else if (sc == SC_I)
            show_inventory_screen();
        else if (sc == SC_Q || sc == SC_ESC)
            open = false;
    }
    // Whatever the way out, the shell silences the speaker and takes the
    // keyboard back.
}
