// libFuzzer harness for the full-screen programs, each started from the
// shell the way a user starts it: its name typed through the keyboard
// interrupt, then Enter. While it runs, every halt (and every busy wait of
// the song player, which stands in for the interrupts of its time) lasts one
// timer tick; the input's events say how many ticks pass before the next key
// is pressed, and which scan code it is, any byte at all (make and break
// codes, 0xE0 prefixes, modifiers, Ctrl and C).
//
// Input: a program header of two bytes (which program; the balance it starts
// with), then two bytes per event (halts before the key; the scan code). When
// the program returns and bytes remain, the next header starts the next
// program. When the input runs out, Ctrl+C is pressed; from the moment a
// cancel is pending, a program may halt at most CANCEL_HALTS more times.
// One input may spend INPUT_HALTS halts in all, enough for a case opening
// with its reveal; then Ctrl+C is pressed as if it had run out, and the rest
// of it goes unread. So one execution stays short: what reaches further is
// the state the kernel carries from one input to the next.
//
// At the halt after every key, that is once the program has dealt with it,
// and at every 16th halt of a wait, the harness checks what it can see
// (a check over state and cells unchanged since the last one would pass as
// it did then, and is cut short):
// - the cursor is an even offset on the 80 x 25 screen;
// - the cell buffer holds only the characters and attributes the running
//   program draws with (`art` draws none: the cell buffer stays as it was);
// - the game: the well holds only empty or locked cells, the falling piece
//   lies inside it on empty cells, the level follows the lines, and the well
//   on the screen shows exactly the locked cells and the falling piece;
// - the balance changes only by a case's price (which it covered) in the
//   casino, or by the game's payout (saturating) when a game ends;
// - the inventory grows by one skin only after a case was paid for, its
//   sequence numbers run on without a gap, and its page lists the skins in
//   the order it claims (by rarity then newest, or newest first).
// Once the program has returned: the speaker's gates are closed, no cancel is
// left pending, the line buffer is empty and the program had halted at least
// once (so it ran, and the line editor was back to start it).
//
// The kernel's state (inventory, generators) carries over from one input to
// the next; each program starts with the balance its header chose. No
// framebuffer is mapped: the console's repaints return at once, and every
// check reads the cell buffer directly.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "../host/devices.h"
#include "fake_arch.h"
#include "gamble_test_hooks.h"
#include "isr.h"
#include "kernel/gamble.h"
#include "keyboard.h"
#include "keyboard_test_hooks.h"
#include "screen.h"
#include "tetris_test_hooks.h"
#include "timer.h"

namespace {

enum program_t { TETRIS, GAMBLE, ART, PORTAL, PROGRAMS };
constexpr const char* program_name[PROGRAMS] = {"tetris", "gamble", "art", "portal"};

// Balances a program can start with: none, just short of and exactly a
// case's price, plenty, and the top of the range where payouts saturate.
constexpr u32 start_balance[8] = {0, 99, 100, 750, 2000, 100000, 0xFFFFFFF0u, 0xFFFFFFFFu};
// Ticks before an event's key: mostly few, sometimes enough to let a case
// opening (about 1100 ticks) or a falling row (80 ticks) run on.
constexpr int ticks_before[8] = {0, 0, 1, 1, 2, 8, 30, 100};

// Every program tests the cancel at the top of its loop or wait, before it
// halts again.
constexpr long CANCEL_HALTS = 1;
// Halts one input may spend in all its programs: enough to buy a case and
// watch it open (about 1,250 ticks) or to let a piece fall the whole well.
constexpr long INPUT_HALTS = 2048;

constexpr u8 SC_CTRL_RELEASE = SC_CTRL | SC_RELEASE;
constexpr u8 SPEAKER_PORT = 0x61;
constexpr u8 SPEAKER_GATES = 0x03;

// ---- The run ------------------------------------------------------------------

const uint8_t* next_byte;
const uint8_t* input_end;
program_t running;
bool cancel_pressed;  // by the harness, at the end of the input
long halts;           // in the running program
long input_halts;     // in all programs of this input
long halts_while_cancelled;
int ticks_to_wait;  // before waiting_key is pressed
u8 waiting_key;
u8 cells_at_start[SCREEN_BYTES];

[[noreturn]] void fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "program_fuzz: %s: ", program_name[running]);
    vfprintf(stderr, format, args);
    fprintf(stderr, " (halt %ld)\n", halts);
    va_end(args);
    abort();
}

bool input_left(size_t n) { return static_cast<size_t>(input_end - next_byte) >= n; }

// ---- Screen -------------------------------------------------------------------

constexpr int ROW_BYTES = VGA_WIDTH * 2;
constexpr int cell_offset(int col, int row) { return row * ROW_BYTES + col * 2; }

// What each program draws with; the bit of a character or attribute is set
// when it may appear.
struct palette_t {
    bool chars[256];
    bool attrs[256];
};
palette_t palettes[PROGRAMS];
// The colour of each piece type, as the game draws it.
u8 piece_color[7];

void allow_printable(palette_t& p) {
    for (int c = 0x20; c < 0x7F; c++) p.chars[c] = true;
}

void build_palettes() {
    palette_t& game = palettes[TETRIS];
    allow_printable(game);
    game.chars[0xDB] = true;  // the full block of locked and falling cells
    for (u8 a : {0x07, 0x08, 0x0C, 0x0E, 0x0F}) game.attrs[a] = true;
    for (int t = 0; t < 7; t++) {
        piece_color[t] = tetris_test_piece_color(t);
        game.attrs[piece_color[t]] = true;
    }

    palette_t& casino = palettes[GAMBLE];
    allow_printable(casino);
    for (u8 a : {0x07, 0x08, 0x0C, 0x0E, 0x0F}) casino.attrs[a] = true;
    gamble_view_t v;
    gamble_test_view(&v);
    for (int r = 0; r < R_COUNT; r++) {
        casino.attrs[v.rarity_color[r]] = true;
        casino.attrs[(v.rarity_color[r] & 0x0F) | 0x70] = true;  // the winner's flashes
    }
    for (int c = 0; c < CASE_COUNT; c++) casino.attrs[v.cases[c].color] = true;

    palette_t& song = palettes[PORTAL];
    allow_printable(song);
    song.attrs[0x0F] = true;  // typed since the last pass, tinted by the next
    song.attrs[0x06] = true;
}

void check_cursor() {
    int cursor = get_cursor_offset();
    if (cursor < 0 || cursor > SCREEN_BYTES - 2 || cursor % 2) fail("cursor offset %d", cursor);
}

// The cell buffer as at its last check. Most halts change no cell (the
// program waits for a tick or a key), and most drawings a few rows: a row
// that has not changed holds what the last check found good, against the
// same palette, so only the rows that differ are checked again.
u8 cells_checked[SCREEN_BYTES];
bool cells_checked_once;  // since the program started

// Returns whether any cell changed since the last check.
bool check_cells() {
    if (running == ART) {
        if (memcmp(cells_at_start, screen_cells(), SCREEN_BYTES) != 0) fail("the picture wrote into the cell buffer");
        return false;
    }
    if (cells_checked_once && memcmp(cells_checked, screen_cells(), SCREEN_BYTES) == 0) return false;
    const palette_t& p = palettes[running];
    for (int row = 0; row < VGA_HEIGHT; row++) {
        const u8* now = screen_cells() + row * ROW_BYTES;
        u8* checked = cells_checked + row * ROW_BYTES;
        if (cells_checked_once && memcmp(checked, now, ROW_BYTES) == 0) continue;
        for (int at = 0; at < ROW_BYTES; at += 2)
            if (!p.chars[now[at]] || !p.attrs[now[at + 1]])
                fail("cell (%d, %d) holds 0x%02x in attribute 0x%02x", at / 2, row, now[at], now[at + 1]);
        memcpy(checked, now, ROW_BYTES);
    }
    cells_checked_once = true;
    return true;
}

// ---- The game -----------------------------------------------------------------

constexpr int WELL_LEFT = 23, WELL_TOP = 3;  // screen cell of the well's top-left cell
tetris_view_t game, game_before;             // now, and at the check before
// Compared as a whole, so it must have no padding.
static_assert(std::has_unique_object_representations_v<tetris_view_t>);

// on_screen: the game's screen is up (not yet the shell's again);
// cells_changed: since the check before. The checks below read only the
// game's state and, on screen, the cells: when neither changed since the
// check before, which passed, they would pass again.
void check_game(bool on_screen, bool cells_changed) {
    game_before = game;
    tetris_test_view(&game);
    if (on_screen && !cells_changed && memcmp(&game, &game_before, sizeof game) == 0) return;
    const auto& p = game.cur;
    if (p.type < 0 || p.type > 6 || p.rot < 0 || p.rot > 3)
        fail("falling piece of type %d, rotation %d", p.type, p.rot);
    if (game.next_type < 0 || game.next_type > 6 || game.hold_type < -1 || game.hold_type > 6)
        fail("next piece %d, held piece %d", game.next_type, game.hold_type);
    if (game.level != game.lines / 10 + 1) fail("level %d after %d lines", game.level, game.lines);
    for (int row = 0; row < TETRIS_VIEW_ROWS; row++)
        for (int col = 0; col < TETRIS_VIEW_COLS; col++)
            if (game.board[row][col] > 7) fail("well cell (%d, %d) holds %d", col, row, game.board[row][col]);
    if (game.game_over) return;  // the box covers the well, and the last piece never entered

    // The well as it must be shown: the locked cells with the falling piece.
    u8 shown[TETRIS_VIEW_ROWS][TETRIS_VIEW_COLS];
    memcpy(shown, game.board, sizeof shown);
    int cells = 0;
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) {
            if (!tetris_test_piece_cell(p.type, p.rot, r, c)) continue;
            int row = p.y + r, col = p.x + c;
            if (row < 0 || row >= TETRIS_VIEW_ROWS || col < 0 || col >= TETRIS_VIEW_COLS)
                fail("falling piece has a cell outside the well at (%d, %d)", col, row);
            if (game.board[row][col] != 0) fail("falling piece overlaps a locked cell at (%d, %d)", col, row);
            shown[row][col] = static_cast<u8>(p.type + 1);
            cells++;
        }
    if (cells != 4) fail("falling piece has %d cells", cells);
    if (!on_screen) return;

    for (int row = 0; row < TETRIS_VIEW_ROWS; row++) {
        // Each well cell is two screen cells wide.
        u8 expected[TETRIS_VIEW_COLS * 4];
        for (int col = 0; col < TETRIS_VIEW_COLS; col++) {
            u8 cell = shown[row][col];
            u8* at = expected + col * 4;
            at[0] = at[2] = cell ? 0xDB : ' ';
            at[1] = at[3] = cell ? piece_color[cell - 1] : 0x0F;
        }
        const u8* on_screen_row = screen_cells() + cell_offset(WELL_LEFT, WELL_TOP + row);
        if (memcmp(on_screen_row, expected, sizeof expected) == 0) continue;
        for (int at = 0; at < static_cast<int>(sizeof expected); at += 2)
            if (on_screen_row[at] != expected[at] || on_screen_row[at + 1] != expected[at + 1])
                fail("well cell (%d, %d) shows 0x%02x/0x%02x, not 0x%02x/0x%02x", at / 4, row, on_screen_row[at],
                     on_screen_row[at + 1], expected[at], expected[at + 1]);
    }
}

// ---- The casino's balance and inventory -----------------------------------------

// The casino at the last check and now: two views whose roles swap at every
// check, rather than a copy of the whole inventory each time.
gamble_view_t casino_views[2];
gamble_view_t* casino = &casino_views[0];
int paid_openings;  // cases paid for whose skin has not been stored yet

void check_balance(const gamble_view_t& now) {
    u32 before = casino->coins, after = now.coins;
    if (after == before) return;
    if (running == TETRIS) {
        // The payout of a game that has ended since the last check. Its final
        // score is at least the one seen then; with the key since, it may have
        // grown by one drop (at most 39 points) and a clear of four lines. A
        // new game may have begun already (R was waiting), so the score now
        // need not be that game's.
        u64 low = game_before.score / 10;
        u64 high = (std::max(game_before.score, game.score) + 39ull +
                    800ull * static_cast<u64>(std::max(game_before.level, game.level))) /
                   10;
        auto paid = [before](u64 pay) { return std::min<u64>(before + pay, 0xFFFFFFFFu); };
        if (after < paid(low) || after > paid(high))
            fail("balance went from %u to %u, the payout being %llu to %llu", before, after, low, high);
        return;
    }
    if (running == GAMBLE)
        for (int c = 0; c < CASE_COUNT; c++)
            if (before >= now.cases[c].price && after == before - now.cases[c].price) {
                paid_openings++;
                return;
            }
    fail("balance went from %u to %u", before, after);
}

// The skins listed on the inventory page, as the order the page claims.
int expected_order[INV_MAX];

void check_inventory_page(const gamble_view_t& now) {
    static const char title[] = "== INVENTORY ==";
    for (int i = 0; title[i]; i++)
        if (char_at(32 + i, 0) != static_cast<u8>(title[i])) return;
    if (now.inv_count == 0) return;
    bool recent;
    if (char_at(9, 3) == 'r' && char_at(10, 3) == 'a')
        recent = false;
    else if (char_at(9, 3) == 'r' && char_at(10, 3) == 'e')
        recent = true;
    else
        fail("inventory page without its sort order");

    // Newest first; by rarity, a stable sort of that by descending rarity.
    int* expected = expected_order;
    for (int i = now.inv_count - 1, at = 0; i >= 0; i--) expected[at++] = i;
    if (!recent)
        for (int rarity = R_COUNT - 1, at = 0; rarity >= 0; rarity--)
            for (int i = now.inv_count - 1; i >= 0; i--)
                if (now.skins[now.inventory[i].skin_idx].rarity == rarity) expected[at++] = i;

    for (int shown = 0; shown < now.inv_count && shown < 30; shown++) {
        const char* full = now.skins[now.inventory[expected[shown]].skin_idx].full;
        int row = 5 + shown % 15, col = (shown < 15 ? 3 : 42) + 12;
        for (int i = 0; i < 24; i++) {
            u8 want = static_cast<u8>(i < static_cast<int>(strlen(full)) ? full[i] : ' ');
            if (char_at(col + i, row) != want)
                fail("inventory page entry %d is not %s (sorted by %s)", shown, full, recent ? "recency" : "rarity");
        }
    }
}

// Returns whether a skin was stored since the last check.
bool check_inventory(const gamble_view_t& now) {
    const gamble_view_t& before = *casino;
    if (now.inv_count < 0 || now.inv_count > INV_MAX) fail("inventory holds %d skins", now.inv_count);
    u32 added = now.inv_seq_counter - before.inv_seq_counter;
    if (added > 1) fail("%u skins stored at once", added);
    if (added == 1 && paid_openings-- == 0) fail("a skin was stored without a case paid for");
    if (added == 0 && now.inv_count != before.inv_count) fail("inventory count changed with nothing stored");
    if (added == 1 && now.inv_count != (before.inv_count == INV_MAX ? INV_MAX : before.inv_count + 1))
        fail("inventory went from %d to %d skins", before.inv_count, now.inv_count);
    if (added == 0) return false;  // the entries cannot have changed unseen: the casino only appends
    for (int i = 0; i < now.inv_count; i++) {
        u16 seq = static_cast<u16>(now.inv_seq_counter - static_cast<u32>(now.inv_count) + static_cast<u32>(i));
        if (now.inventory[i].seq != seq || now.inventory[i].skin_idx >= SKIN_COUNT)
            fail("inventory entry %d: skin %d, number %d, expected number %d", i, now.inventory[i].skin_idx,
                 now.inventory[i].seq, seq);
    }
    return true;
}

// The inventory page is read from the cells and the inventory; while
// neither changed it passes as it passed at the check before.
void check_casino(bool on_screen, bool cells_changed) {
    gamble_view_t& now = casino_views[casino == &casino_views[0] ? 1 : 0];
    gamble_test_view(&now);
    check_balance(now);
    bool stored = check_inventory(now);
    if (running == GAMBLE && on_screen && (cells_changed || stored)) check_inventory_page(now);
    casino = &now;
}

// ---- Events ---------------------------------------------------------------------

// on_screen: the program's screen is up, not yet the shell's again.
void check_all(bool on_screen) {
    check_cursor();
    bool cells_changed = on_screen && check_cells();
    if (running == TETRIS) check_game(on_screen, cells_changed);
    if (running == TETRIS || running == GAMBLE || !on_screen) check_casino(on_screen, cells_changed);
}

bool key_since_check;

void press(u8 scancode) {
    fake::key(scancode);
    key_since_check = true;
}

// One halt or busy wait of the program, each of which lasts one tick: first
// the checks on what the last key left, then the event's wait runs down or
// its key is pressed, or Ctrl+C once the input is used up.
void next_event() {
    halts++;
    input_halts++;
    // Keys change the state; ticks mostly wait. The checks follow every key,
    // and every 16th tick of a wait, which catches what ticks alone change
    // (a piece falling and locking, a case being paid for and revealed).
    if (key_since_check || halts % 16 == 0) check_all(true);
    key_since_check = false;
    if (keyboard_cancel_requested() && ++halts_while_cancelled > CANCEL_HALTS)
        fail("still running %ld halts after Ctrl+C", halts_while_cancelled);
    if (input_halts >= INPUT_HALTS) {  // the input's time is up: the rest goes unread
        next_byte = input_end;
        ticks_to_wait = 0;
    }
    if (ticks_to_wait > 0) {
        if (--ticks_to_wait == 0) press(waiting_key);
        return;
    }
    if (!input_left(2)) {
        if (cancel_pressed) return;
        cancel_pressed = true;
        press(SC_CTRL);
        press(SC_C);
        press(SC_CTRL_RELEASE);
        return;
    }
    ticks_to_wait = ticks_before[next_byte[0] % 8];
    waiting_key = next_byte[1];
    next_byte += 2;
    if (ticks_to_wait == 0) press(waiting_key);
}

// The fake machine logs every port write and every interrupt's return; of
// all that only the speaker's gates matter here. Read at every halt and
// emptied, so the log stays a few entries long instead of growing with every
// tick of millions of inputs.
u8 speaker_gates;

void drain_machine_log() {
    auto& m = fake::machine();
    for (const auto& w : m.writes)
        if (w.port == SPEAKER_PORT) speaker_gates = static_cast<u8>(w.value & SPEAKER_GATES);
    m.writes.clear();
    m.irq_returns.clear();
}

void on_halt() {
    drain_machine_log();
    fake::timer_tick();
    next_event();
}

// ---- Programs -------------------------------------------------------------------

void type_line(const char* text) {
    static const u8 letter[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
                                  0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    for (const char* c = text; *c; c++) fake::key(letter[*c - 'a']);
}

void check_returned() {
    drain_machine_log();
    if (speaker_gates) fail("the speaker still sounds after the program returned");
    if (keyboard_cancel_requested()) fail("a cancel is still pending after the program returned");
    if (halts == 0) fail("the program never ran");
    // A key the program left untaken is typed at the prompt, echoed just
    // before the cursor; nothing else may be on the line.
    const char* line = keyboard_test_line();
    for (int i = line[0] ? 1 : 0; i < 256; i++)
        if (line[i]) fail("line buffer holds 0x%02x at %d after the program returned", line[i], i);
    if (line[0] && screen_cells()[get_cursor_offset() - 2] != static_cast<u8>(line[0]))
        fail("line buffer holds 0x%02x, not shown at the prompt", line[0]);
    check_all(false);
}

void run_program(program_t which, u32 balance) {
    running = which;
    cancel_pressed = false;
    halts = 0;
    halts_while_cancelled = 0;
    ticks_to_wait = 0;
    key_since_check = true;
    gamble_test_set_coins(balance);
    gamble_test_view(casino);
    paid_openings = 0;
    tetris_test_view(&game);

    // A modifier held at the end of the last program would change the name.
    fake::key(SC_CTRL_RELEASE);
    fake::key(SC_LEFT_SHIFT | SC_RELEASE);
    fake::key(SC_RIGHT_SHIFT | SC_RELEASE);
    fake::key(SC_BACKSPACE);  // a key left over from the last program's exit
    type_line(program_name[which]);
    memcpy(cells_at_start, screen_cells(), SCREEN_BYTES);
    cells_checked_once = false;
    fake::key(SC_ENTER);
    check_returned();
}

void boot_once() {
    static bool booted = false;
    if (booted) return;
    booted = true;
    start_devices();
    build_palettes();
    kprint("> ");  // the prompt, as after start-up: the line editor types after it
    auto& m = fake::machine();
    m.interrupts_enabled = true;
    m.hlt_budget = 1L << 62;  // every program ends with its input
    m.on_hlt = on_halt;
    // The song player's busy wait hands over as a halt would.
    m.on_spin = on_halt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    boot_once();
    next_byte = data;
    input_end = data + size;
    input_halts = 0;
    while (input_left(2)) {
        auto which = static_cast<program_t>(next_byte[0] % PROGRAMS);
        u32 balance = start_balance[next_byte[1] % 8];
        next_byte += 2;
        run_program(which, balance);
    }
    return 0;
}
