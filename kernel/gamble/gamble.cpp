// The casino: its catalogue of skins and cases, the coin balance it shares
// with the falling-block game, the inventory of won skins, the random rolls
// that turn a case into a skin, and the screens on top of them: the menu,
// the case opening with its strip and sounds, and the two inventory views.
// Everything lives in this file's statics, in memory only, and starts from
// zero at every boot.
#include "kernel/gamble.h"

#include "kernel/arch.h"
#include "keyboard.h"
#include "screen.h"
#include "speaker.h"
#include "string.h"
#include "timer.h"

#ifdef QOS_HOST
#include "gamble_test_hooks.h"
#endif

// Ends early on a cancel request, which it leaves set for the caller to see.
// Counts the ticks gone by rather than comparing with an end tick, which
// would wrap for the longest waits.
static void wait_ticks(u32 ticks) {
    const u32 start = get_tick();
    while (get_tick() - start < ticks) {
        if (keyboard_cancel_requested()) return;
        arch_hlt();
    }
}

void delay_ms(u32 ms) { wait_ticks(ms_to_ticks(ms)); }

// ---- Catalogue --------------------------------------------------------------

// The views pad rarity names to 9 cells. Every casino screen draws a skin's
// texts in its rarity's colour.
static constexpr const char* rarity_name[R_COUNT] = {"Common", "Uncommon", "Rare", "Epic", "Legendary"};
static constexpr u8 rarity_color[R_COUNT] = {0x07, 0x0B, 0x0D, 0x0C, 0x0E};

// Grouped by rarity, so that each rarity's skins form one run of rows.
static constexpr skin_t skins[SKIN_COUNT] = {
    {"404", "404 Not Found", R_COMMON, {"  ______  ", " | 404  | ", "  ------  "}},               // 0
    {"Syntax", "Syntax Error", R_COMMON, {"  x = 5   ", "  if ( {  ", "   ???    "}},             // 1
    {"NoSemi", "Missing Semicolon", R_COMMON, {"  code    ", "  code    ", "  line;   "}},        // 2
    {"NullPtr", "Null Pointer", R_COMMON, {"   NULL   ", "    ->    ", "    X     "}},            // 3
    {"NoFile", "File Not Found", R_COMMON, {"  [ ? ]   ", " no file  ", "  missing "}},           // 4
    {"Denied", "Access Denied", R_COMMON, {"  [LOCK]  ", "   |X|    ", "  denied  "}},            // 5
    {"Timeout", "Timeout", R_COMMON, {"   ___    ", "  |tO|    ", "  too slow"}},                 // 6
    {"Refused", "Connection Refused", R_COMMON, {"   >|<    ", "  X---X   ", "  closed  "}},      // 7
    {"BadInput", "Invalid Input", R_COMMON, {"   !?!    ", "   bad    ", "   <<<    "}},          // 8
    {"Undef", "Undefined Variable", R_COMMON, {"    x     ", "   = ?    ", "  where?  "}},        // 9
    {"OffByOne", "Off-By-One", R_COMMON, {" 0 1 ... n", "    ^     ", "  n-1? n? "}},             // 10
    {"Unused", "Unused Variable", R_COMMON, {"  int x;  ", "   ...    ", "  lonely  "}},          // 11
    {"Segfault", "Segmentation Fault", R_UNCOMMON, {"  [MEM]   ", "  ** **   ", "  CRASH   "}},   // 12
    {"StackOver", "Stack Overflow", R_UNCOMMON, {"  [][][]  ", "  [][][]  ", "   ^^^!   "}},      // 13
    {"BufOver", "Buffer Overflow", R_UNCOMMON, {"  [####]  ", "  [####>> ", "    >>>>  "}},       // 14
    {"Race", "Race Condition", R_UNCOMMON, {"  T1 ->   ", "    <- T2 ", "    ><!   "}},           // 15
    {"MemLeak", "Memory Leak", R_UNCOMMON, {"  [MEM]   ", "   drip   ", "    ...   "}},           // 16
    {"Dangling", "Dangling Pointer", R_UNCOMMON, {"   ptr    ", "    ->    ", "   void   "}},     // 17
    {"InfLoop", "Infinite Loop", R_UNCOMMON, {"   /-\\    ", "  | O |   ", "   \\-/    "}},       // 18
    {"DblFree", "Double Free", R_UNCOMMON, {"  free()  ", "  free()  ", "   BOOM   "}},           // 19
    {"HeapCorr", "Heap Corruption", R_UNCOMMON, {"  HEAP~~  ", "  ~corr~  ", "  broken  "}},      // 20
    {"ForkBomb", "Fork Bomb", R_UNCOMMON, {"  () ()   ", " () () () ", "  spawn.. "}},            // 21
    {"KPanic", "Kernel Panic", R_RARE, {" [KERNEL] ", "  PANIC!! ", "   !!!    "}},               // 22
    {"BSOD", "Blue Screen of Death", R_RARE, {"  :-(     ", "  0x0000  ", "  dump..  "}},         // 23
    {"DiskFail", "Disk Failure", R_RARE, {"  [HDD]   ", "   XXX    ", "  dying   "}},             // 24
    {"OOM", "Out Of Memory", R_RARE, {"  MEM=0   ", "  [////]  ", "   dead   "}},                 // 25
    {"Deadlock", "Deadlock", R_RARE, {"  A->B    ", "  B->A    ", "  frozen  "}},                 // 26
    {"Rootkit", "Rootkit Detected", R_RARE, {"  [root]  ", "   \\o/    ", "  owned!  "}},         // 27
    {"NoBoot", "Bootloader Missing", R_RARE, {" [no boot]", "   ...    ", "   void   "}},         // 28
    {"BadCert", "Invalid Certificate", R_RARE, {"  [cert]  ", "   /X/    ", "  invalid "}},       // 29
    {"Fatal", "Fatal Exception", R_EPIC, {"  FATAL   ", "  [0xDE]  ", "  EXIT!!  "}},             // 30
    {"Meltdown", "CPU Meltdown", R_EPIC, {"  [CPU]   ", "  ~melt~  ", "   drip   "}},             // 31
    {"Quantum", "Quantum Glitch", R_EPIC, {"   |0>    ", "   + |1>  ", "   ???    "}},            // 32
    {"Cosmic", "Cosmic Ray Bitflip", R_EPIC, {"   ***    ", "   -->|   ", "   bit!   "}},         // 33
    {"HCF", "Halt And Catch Fire", R_EPIC, {"   HCF    ", "  (*_*)   ", "  /FIRE\\  "}},          // 34
    {"DivZero", "Divide By Zero", R_EPIC, {"   1 / 0  ", "   = ??   ", "  [NaN!]  "}},            // 35
    {"0xDEADBEEF", "0xDEADBEEF", R_LEGENDARY, {"  DEAD    ", "  BEEF    ", " 0xDEAD!  "}},        // 36
    {"Y2K", "The Y2K Bug", R_LEGENDARY, {"  1999    ", "   +1     ", "  19100!  "}},              // 37
    {"Heartbleed", "Heartbleed", R_LEGENDARY, {"   <3     ", "  bleed.. ", "   /!\\    "}},       // 38
    {"Spectre", "Spectre", R_LEGENDARY, {"  .-^-.   ", " (ghost)  ", "   CPU    "}},              // 39
    {"Halting", "The Halting Problem", R_LEGENDARY, {"  halt?   ", "   ...    ", "  unknown "}},  // 40
};

static constexpr case_t cases[CASE_COUNT] = {
    {"Bronze", 100, {7600, 2000, 380, 18, 2}, 0x06, "mostly common errors, thin rare chance"},
    {"Silver", 300, {5300, 3000, 1450, 230, 20}, 0x07, "steady rares, faint whiff of epic"},
    {"Gold", 750, {3400, 3500, 2000, 950, 150}, 0x0E, "solid rare/epic odds, real legendary shot"},
    {"Diamond", 2000, {1400, 2500, 3000, 2300, 800}, 0x0B, "elite tier - best legendary rate"},
};

// The screens lay these texts out in fixed cells; a longer one would spill
// over its neighbours, so the build refuses it.
static constexpr u32 text_length(const char* s) {
    u32 n = 0;
    while (s[n]) n++;
    return n;
}

static constexpr bool texts_fit() {
    for (const skin_t& s : skins) {
        if (text_length(s.name) > 10 || text_length(s.full) > 24) return false;
        for (const char* line : s.art)
            if (text_length(line) != 10) return false;
    }
    for (const char* name : rarity_name)
        if (text_length(name) > 9) return false;
    return true;
}
static_assert(texts_fit(), "a skin or rarity text does not fit its cells");

// Rarities in ascending runs of 12, 10, 8, 6 and 5 rows.
static constexpr bool skins_grouped_by_rarity() {
    constexpr int run[R_COUNT] = {12, 10, 8, 6, 5};
    int row = 0;
    for (int r = 0; r < R_COUNT; r++)
        for (int k = 0; k < run[r]; k++, row++)
            if (skins[row].rarity != r) return false;
    return row == SKIN_COUNT;
}
static_assert(skins_grouped_by_rarity(), "skins are not in rarity order with the expected counts");

// A short row would turn its missing chance into Commons.
static constexpr bool odds_complete() {
    for (const case_t& c : cases) {
        u32 sum = 0;
        for (u16 bp : c.drop_bp) sum += bp;
        if (sum != 10000) return false;
    }
    return true;
}
static_assert(odds_complete(), "a case's drop chances do not sum to 10000");

// ---- Balance and inventory --------------------------------------------------

// Lowered only by a purchase, which first checks that it is covered.
static u32 coins;

// Oldest first. When full, a new entry pushes the oldest out.
static inv_entry_t inventory[INV_MAX];
static int inv_count;
static u32 inv_seq_counter;

// The balance stops at its maximum instead of wrapping: a wrap would turn a
// large balance into a small one and take the player's coins.
void gamble_add_coins(u32 amount) { coins = amount > 0xFFFFFFFFu - coins ? 0xFFFFFFFFu : coins + amount; }

// The casino screens call this after the reveal.
static void inventory_add(int skin_idx) {
    int slot = inv_count;
    if (inv_count < INV_MAX) {
        inv_count++;
    } else {
        for (int i = 1; i < INV_MAX; i++) inventory[i - 1] = inventory[i];
        slot = INV_MAX - 1;
    }
    inventory[slot] = {static_cast<u16>(skin_idx), static_cast<u16>(inv_seq_counter)};
    inv_seq_counter++;
}

// ---- Random rolls -----------------------------------------------------------

// 0 until the first draw seeds it.
static u64 prng_state;

// Skin rows of each rarity, ascending; built on the first roll.
static int pool[R_COUNT][SKIN_COUNT];
static int pool_size[R_COUNT];
static int pool_ready;

// The tick is multiplied by a large odd constant so that nearby ticks give
// seeds far apart. A zero seed would make xorshift return zeros for ever.
static void prng_seed() {
    u64 s = arch_rdtsc() ^ (static_cast<u64>(get_tick()) * 0x9E3779B97F4A7C15ull);
    if (s == 0) s = 0xCAFEF00DDEADBEEFull;
    prng_state = s;
}

// xorshift64 (13, 7, 17). The time-stamp counter is stirred into the state
// after every output, so the sequence depends on when the draws happen, not
// only on the seed; should the stirring ever give 0, the next draw reseeds.
static u64 prng_next() {
    if (prng_state == 0) prng_seed();
    u64 x = prng_state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    prng_state = x ^ arch_rdtsc();
    return x;
}

// Plain modulo: for bounds this small the bias is negligible.
static u32 prng_range(u32 bound) { return static_cast<u32>(prng_next() % bound); }

static void build_pools() {
    for (int r = 0; r < R_COUNT; r++) pool_size[r] = 0;
    for (int i = 0; i < SKIN_COUNT; i++) {
        int r = skins[i].rarity;
        pool[r][pool_size[r]] = i;
        pool_size[r]++;
    }
    pool_ready = 1;
}

// r in 0..9999 falls into the rarity whose cumulative range holds it.
static int roll_rarity(int case_id) {
    u32 r = prng_range(10000);
    u32 acc = 0;
    for (int rarity = 0; rarity < R_COUNT; rarity++) {
        acc += cases[case_id].drop_bp[rarity];
        if (r < acc) return rarity;
    }
    return R_COMMON;
}

// Every skin of the rolled rarity is equally likely. The casino screens use
// it for the winner and for every filler of the opening strip.
static int roll_skin(int case_id) {
    if (!pool_ready) build_pools();
    int rarity = roll_rarity(case_id);
    int n = pool_size[rarity];
    if (n > 0) return pool[rarity][prng_range(static_cast<u32>(n))];
    // A rarity without skins gives the first skin of the commonest rarity that has some.
    for (int r = 0; r < R_COUNT; r++)
        if (pool_size[r] > 0) return pool[r][0];
    return 0;
}

// ---- Drawing ----------------------------------------------------------------
// The casino writes the cell buffer directly and never scrolls: text that
// runs past the last column is cut there instead of wrapping.

static constexpr u8 ATTR_GREY = 0x07;
static constexpr u8 ATTR_DARK = 0x08;
static constexpr u8 ATTR_RED = 0x0C;
static constexpr u8 ATTR_YELLOW = 0x0E;
static constexpr u8 ATTR_WHITE = 0x0F;

static void put_at(int col, int row, char c, u8 attr) {
    if (col < 0 || col >= VGA_WIDTH || row < 0 || row >= VGA_HEIGHT) return;
    int offset = get_offset(col, row);
    vga_shadow[offset] = static_cast<u8>(c);
    vga_shadow[offset + 1] = attr;
}

static void write_str(int col, int row, const char* s, u8 attr) {
    for (int i = 0; s[i]; i++) put_at(col + i, row, s[i], attr);
}

// Exactly w cells: s cut to w characters, or padded with spaces to w.
static void write_padded(int col, int row, const char* s, int w, u8 attr) {
    int i = 0;
    for (; i < w && s[i]; i++) put_at(col + i, row, s[i], attr);
    for (; i < w; i++) put_at(col + i, row, ' ', attr);
}

static void fill_rect(int col, int row, int w, int h, char ch, u8 attr) {
    for (int r = row; r < row + h; r++)
        for (int c = col; c < col + w; c++) put_at(c, r, ch, attr);
}

static void draw_hr(int row, char ch, u8 attr) { fill_rect(0, row, VGA_WIDTH, 1, ch, attr); }

// Out of the way: the console draws no cursor, but a later print would
// start there.
static void park_cursor() { set_cursor_offset(get_offset(VGA_WIDTH - 1, VGA_HEIGHT - 1)); }

// A text too wide to centre starts at the left edge and is cut at the right.
static void write_centred(int row, const char* s, u8 attr) {
    int col = (VGA_WIDTH - static_cast<int>(strlen(s))) / 2;
    write_str(col < 0 ? 0 : col, row, s, attr);
}

// int_to_ascii takes an int; the balance needs all 32 bits. out holds 11 bytes.
static int u32_to_text(u32 v, char* out) {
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
static void draw_balance() {
    char number[16];
    int digits = u32_to_text(coins, number);
    write_str(64 - digits, 0, "Balance: ", ATTR_YELLOW);
    write_str(73 - digits, 0, number, ATTR_YELLOW);
    write_str(73, 0, " coins", ATTR_YELLOW);
}

// ---- Keys ---------------------------------------------------------------------

static constexpr u8 SC_1 = 0x02;
static constexpr u8 SC_4 = 0x05;
static constexpr u8 SC_Q = 0x10;
static constexpr u8 SC_R = 0x13;
static constexpr u8 SC_I = 0x17;

// Held down to change other keys, never pressed for themselves. Alt changes
// nothing here, so it counts as a key.
static bool is_modifier(u8 sc) {
    return sc == SC_CTRL || sc == SC_LEFT_SHIFT || sc == SC_RIGHT_SHIFT || sc == SC_CAPS_LOCK;
}

// The next key press, or 0 once Ctrl+C is pending. Releases and the prefix
// of extended keys (0x80 and up) are not presses.
static u8 wait_press() {
    for (;;) {
        if (keyboard_cancel_requested()) return 0;
        u8 sc = keyboard_poll_scancode();
        if (sc != 0 && sc < SC_RELEASE && !is_modifier(sc)) return sc;
        arch_hlt();
    }
}

// A key struck while the reveal was still playing was struck blind: it does
// not count, only a fresh press does.
static void wait_any_key() {
    keyboard_poll_scancode();
    wait_press();
}

// ---- Menu -------------------------------------------------------------------

static void draw_menu(const char* status_msg, u8 status_color) {
    fill_rect(0, 0, VGA_WIDTH, VGA_HEIGHT, ' ', ATTR_WHITE);
    write_centred(0, "== QUORVELIN CASINO ==", ATTR_YELLOW);
    draw_balance();
    draw_hr(1, '=', ATTR_YELLOW);
    write_str(3, 3, "Buy cases. Collect errors. The worse the bug, the rarer.", ATTR_GREY);

    write_str(3, 5, "Rarity:", ATTR_GREY);
    int col = 11;
    for (int r = 0; r < R_COUNT; r++) {
        write_str(col, 5, rarity_name[r], rarity_color[r]);
        col += static_cast<int>(strlen(rarity_name[r])) + 2;
    }

    for (int i = 0; i < CASE_COUNT; i++) {
        const case_t& c = cases[i];
        int row = 8 + 2 * i;
        put_at(4, row, '[', ATTR_WHITE);
        put_at(5, row, static_cast<char>('1' + i), ATTR_WHITE);
        put_at(6, row, ']', ATTR_WHITE);
        write_padded(8, row, c.name, 8, c.color);
        write_str(17, row, "Case", c.color);
        put_at(23, row, '-', ATTR_DARK);
        char price[16];
        int digits = u32_to_text(c.price, price);
        write_str(30 - digits, row, price, ATTR_YELLOW);
        write_str(31, row, "coins", ATTR_GREY);
        write_str(40, row, c.blurb, ATTR_DARK);
    }

    if (status_msg) write_centred(22, status_msg, status_color);
    draw_hr(23, '-', ATTR_DARK);
    write_str(3, 24, "[1-4] open case    [I] inventory    [Q or Ctrl+C] exit", ATTR_GREY);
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
        wait_ticks(ms_to_ticks(per_note_ms));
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
    int left = slot_col(slot_i), right = left + 11;
    fill_rect(left, 9, 12, 5, ' ', ATTR_WHITE);
    for (int line = 0; line < 3; line++) write_padded(left + 1, 9 + line, s.art[line], 10, a);
    write_padded(left + 1, 13, s.name, 10, a);
    if (!highlight) return;
    for (int row = 9; row <= 13; row++) {
        put_at(left, row, '|', ATTR_YELLOW);
        put_at(right, row, '|', ATTR_YELLOW);
    }
    for (int row = 8; row <= 14; row += 6) {
        put_at(left, row, '+', ATTR_YELLOW);
        put_at(right, row, '+', ATTR_YELLOW);
        fill_rect(left + 1, row, 10, 1, '-', ATTR_YELLOW);
    }
}

// Points at the middle of the framed slot from above and below.
static void draw_reticle() {
    for (int col = 39; col <= 40; col++) {
        put_at(col, 7, 'v', ATTR_YELLOW);
        put_at(col, 15, '^', ATTR_YELLOW);
    }
}

// The strip runs through 54 frames, slowing with the square of its
// progress from 40 ms to 520 ms a frame, each frame starting with a tick
// sound that rises from 900 Hz to 1500 Hz: about 11 seconds in all.
static void animate_case_open(int case_id, int winner) {
    const case_t& c = cases[case_id];
    for (int i = 0; i < STRIP_LEN; i++) strip[i] = i == STRIP_WINNER ? winner : roll_skin(case_id);

    fill_rect(0, 0, VGA_WIDTH, VGA_HEIGHT, ' ', ATTR_WHITE);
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
        wait_ticks(ms_to_ticks(beep_ms));
        speaker_stop();
        wait_ticks(ms_to_ticks(delay - beep_ms));
    }
    speaker_stop();
}

// Flashes the framed winner three times, names it, stores it and plays the
// jingle of its rarity. The skin is stored only once its name is on screen:
// a Ctrl+C before that leaves the inventory as it was.
static void reveal_winner(int winner) {
    const skin_t& s = skins[winner];
    u8 a = rarity_color[s.rarity];
    u8 lit = static_cast<u8>((a & 0x0F) | 0x70);  // same colour on light grey

    for (int n = 0; n < 3; n++) {
        if (keyboard_cancel_requested()) return;
        u8 attr = n == 1 ? a : lit;
        for (int row = 9; row <= 13; row++)
            for (int col = slot_col(FRAMED_SLOT); col < slot_col(FRAMED_SLOT) + 12; col++)
                vga_shadow[get_offset(col, row) + 1] = attr;
        park_cursor();
        speaker_play_freq(700 + 160 * static_cast<u32>(n));
        delay_ms(110);
        speaker_stop();
        delay_ms(70);
    }
    draw_slot(FRAMED_SLOT, winner, 1);
    draw_reticle();

    fill_rect(0, 17, VGA_WIDTH, 6, ' ', ATTR_WHITE);
    write_centred(17, "You got...", ATTR_GREY);
    write_centred(19, rarity_name[s.rarity], a);
    write_centred(20, s.full, a);
    write_centred(24, "added to inventory  -  press any key to continue", ATTR_GREY);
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
        *status_color = ATTR_RED;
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

// ---- Inventory views ----------------------------------------------------------

// Display order of the inventory, as indices into it.
static int order[INV_MAX];

// Recency by serial-number arithmetic on the 16-bit sequence numbers: a is
// newer than b when it lies less than half the number space ahead of it.
// The inventory only ever holds the last 256 additions, whose numbers are
// consecutive, so two entries are never more than 255 apart and the
// comparison stays exact across the wrap from 65535 to 0, where comparing
// the plain values would put the newest skin last.
static bool newer(u16 a, u16 b) {
    u16 ahead = static_cast<u16>(a - b);
    return ahead != 0 && ahead < 0x8000;
}

static int rarity_of(int entry) { return skins[inventory[entry].skin_idx].rarity; }

// Whether entry u must be listed after entry v.
static bool comes_after(int u, int v, int sort_recent) {
    if (!sort_recent) {
        if (rarity_of(u) != rarity_of(v)) return rarity_of(u) < rarity_of(v);
    }
    return newer(inventory[v].seq, inventory[u].seq);
}

// Insertion sort from insertion order: stable, and at most 256 entries.
static void build_order(int sort_recent) {
    for (int i = 0; i < inv_count; i++) order[i] = i;
    for (int i = 1; i < inv_count; i++) {
        int v = order[i];
        int j = i;
        for (; j > 0 && comes_after(order[j - 1], v, sort_recent); j--) order[j] = order[j - 1];
        order[j] = v;
    }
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

static void show_inventory_screen() {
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

// ---- The casino program -----------------------------------------------------

// Runs inside the keyboard interrupt that ran the command: it takes
// interrupts back on so that the tick, the repaint and its keys reach it.
void gamble_run() {
    keyboard_clear_cancel();
    keyboard_set_raw_mode(1);
    arch_sti();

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

    // Whatever way out: silence, the line editor back, no Ctrl+C left over.
    speaker_stop();
    keyboard_set_raw_mode(0);
    keyboard_clear_cancel();
}

// ---- Test hooks (host build only) -------------------------------------------

#ifdef QOS_HOST
void gamble_test_view(gamble_view_t* out) {
    out->coins = coins;
    for (int i = 0; i < INV_MAX; i++) out->inventory[i] = inventory[i];
    out->inv_count = inv_count;
    out->inv_seq_counter = inv_seq_counter;
    out->prng_state = prng_state;
    out->pool_ready = pool_ready;
    for (int r = 0; r < R_COUNT; r++) {
        out->pool_size[r] = pool_size[r];
        for (int i = 0; i < SKIN_COUNT; i++) out->pool[r][i] = pool[r][i];
    }
    out->skins = skins;
    out->cases = cases;
    out->rarity_name = rarity_name;
    out->rarity_color = rarity_color;
}

void gamble_test_set_coins(u32 amount) { coins = amount; }
void gamble_test_set_prng_state(u64 state) { prng_state = state; }
u64 gamble_test_prng_next() { return prng_next(); }
int gamble_test_roll_skin(int case_id) { return roll_skin(case_id); }
void gamble_test_inventory_add(int skin_idx) { inventory_add(skin_idx); }

void gamble_test_set_pool_size(int rarity, int n) {
    if (!pool_ready) build_pools();
    if (rarity >= 0 && rarity < R_COUNT && n >= 0 && n <= pool_size[rarity]) pool_size[rarity] = n;
}
#endif
