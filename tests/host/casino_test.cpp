// The casino program played on the fake machine: the menu and its keys, the
// refused purchase, the case opening with its strip, schedule and sounds,
// the reveal, and every way out with Ctrl+C.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "casino.h"
#include "devices.h"
#include "isr.h"
#include "kernel/gamble.h"

using namespace casino;

namespace {

// An attribute byte holds the foreground colour in its low four bits and the background in the
// high ones, so each of these is drawn on black.
constexpr u8 GREY = 0x07, DARK = 0x08, RED = 0x0C, YELLOW = 0x0E, WHITE = 0x0F;
// Text colour of each rarity, Common to Legendary.
constexpr u8 RARITY_COLOR[R_COUNT] = {0x07, 0x0B, 0x0D, 0x0C, 0x0E};

// Gives exactly w characters, cut or filled up with blanks: "Halt And Catch Fire" at width 10
// becomes "Halt And C". The min keeps the unsigned blank count from wrapping when s is longer than
// w.
std::string pad(const std::string& s, size_t w) { return s.substr(0, w) + std::string(w - std::min(w, s.size()), ' '); }

// The menu as laid out cell by cell, with the balance text starting at
// balance_col.
cells_t menu_screen(const std::string& balance, int balance_col) {
    cells_t c = cells_t::blank();
    c.text(29, 0, "== QUORVELIN CASINO ==", YELLOW)
        .text(balance_col, 0, "Balance: " + balance + " coins", YELLOW)
        .fill(0, 1, 80, 1, '=', YELLOW)
        .text(3, 3, "Buy cases. Collect errors. The worse the bug, the rarer.", GREY)
        .text(3, 5, "Rarity:", GREY)
        .text(11, 5, "Common", 0x07)
        .text(19, 5, "Uncommon", 0x0B)
        .text(29, 5, "Rare", 0x0D)
        .text(35, 5, "Epic", 0x0C)
        .text(41, 5, "Legendary", 0x0E);
    const struct {
        const char* line;  // "[n]" and the padded name
        u8 color;
        const char* price;
        int price_col;
        const char* blurb;
    } rows[] = {
        {"[1] Bronze  ", 0x06, "100", 27, "mostly common errors, thin rare chance"},
        {"[2] Silver  ", 0x07, "300", 27, "steady rares, faint whiff of epic"},
        {"[3] Gold    ", 0x0E, "750", 27, "solid rare/epic odds, real legendary sho"},  // "t" is past column 79
        {"[4] Diamond ", 0x0B, "2000", 26, "elite tier - best legendary rate"},
    };
    // The rows lie at 8, 10, 12 and 14. The first three characters of line are the white "[n]";
    // line + 4 skips the blank after them, so the name starts in column 8. The prices end in
    // column 29, which is why the four-digit one starts a column earlier.
    for (int i = 0; i < 4; i++) {
        int row = 8 + 2 * i;
        const auto& r = rows[i];
        c.text(4, row, std::string(r.line, 3), WHITE)
            .text(8, row, r.line + 4, r.color)
            .text(17, row, "Case", r.color)
            .text(23, row, "-", DARK)
            .text(r.price_col, row, r.price, YELLOW)
            .text(31, row, "coins", GREY)
            .text(40, row, r.blurb, DARK);
    }
    c.fill(0, 23, 80, 1, '-', DARK).text(3, 24, "[1-4] open case    [I] inventory    [Q or Ctrl+C] exit", GREY);
    return c;
}

// Strip slot i (box from column 10 + 12 i) showing a skin, framed or not.
void expect_slot(cells_t& c, int i, int skin, bool framed) {
    // Slots adjoin: slot 2 covers columns 34 to 45. The box is blanked first, since the fill would
    // wipe out the art in rows 9 to 11 and the name in row 13. Row 12 stays empty.
    const skin_t& s = view().skins[skin];
    u8 a = RARITY_COLOR[s.rarity];
    int left = 10 + 12 * i;
    c.fill(left, 9, 12, 5, ' ', WHITE);
    for (int line = 0; line < 3; line++) c.text(left + 1, 9 + line, s.art[line], a);
    c.text(left + 1, 13, pad(s.name, 10), a);
    // The sides take the box's outermost columns, which the ten-character name leaves free; the
    // top and bottom edges lie outside the box, in rows 8 and 14.
    if (framed) {
        c.fill(left, 9, 1, 5, '|', YELLOW).fill(left + 11, 9, 1, 5, '|', YELLOW);
        c.text(left, 8, "+----------+", YELLOW).text(left, 14, "+----------+", YELLOW);
    }
}

// Columns 39 and 40 are the middle of slot 2, so the marks point at the slot where the strip comes
// to rest on the winner.
void expect_reticle(cells_t& c) { c.text(39, 7, "vv", YELLOW).text(39, 15, "^^", YELLOW); }

// A byte offset with two bytes per cell and 160 per row: 3840 + 158 = 3998, the last cell of the
// 80 by 25 screen.
const int PARKED = 24 * 160 + 79 * 2;

class CasinoRun : public ::testing::Test {
  protected:
    void SetUp() override {
        // This replaces the whole fake machine, so the halt budget has to be set after it or it
        // would be lost.
        start_devices();
        // A casino that never returns fails the test instead of hanging it.
        fake::machine().hlt_budget = 20000;
    }
};

}  // namespace

// ---- The menu ---------------------------------------------------------------------

TEST_F(CasinoRun, MenuCellForCellWithTheBalanceEndingInColumn78) {
    // The amounts add up over the loop, so the order of the rows matters: 0, then 250, then a sum
    // that would wrap to 249 if it did not saturate. The text is 15 characters plus the digits, so
    // "250" takes 18 and starts in column 61 to end in 78.
    const struct {
        u32 add;
        const char* balance;
        int col;
    } cases[] = {
        {0, "0", 63}, {250, "250", 61}, {0xFFFFFFFFu, "4294967295", 54},  // the balance saturates here
    };
    for (const auto& c : cases) {
        gamble_add_coins(c.add);
        cells_t got{};
        int cursor = -1;
        session s;
        s.then("the menu", menu, [&] {
            got = cells_t::screen();
            cursor = get_cursor_offset();
            fake::key(KEY_Q);
        });
        s.run();
        EXPECT_EQ(diff(got, menu_screen(c.balance, c.col)), "") << "balance " << c.balance;
        EXPECT_EQ(cursor, PARKED);
        expect_left_cleanly();
    }
}

TEST_F(CasinoRun, TooFewCoinsBuzzAndLeaveBalanceAndInventory) {
    // One coin short of the Bronze price.
    gamble_add_coins(99);
    cells_t got{};
    session s;
    s.press("1 in the menu", menu, KEY_1)
        .then(
            "the message", [] { return row_has(22, "** not enough coins **"); },
            [&] {
                got = cells_t::screen();
                fake::key(KEY_Q);
            });
    s.run();
    // The refusal may change nothing but row 22: the rest is compared with the plain menu at 99
    // coins. The 22 characters of the message are centred from column 29.
    EXPECT_EQ(diff(got, menu_screen("99", 62).text(29, 22, "** not enough coins **", RED)), "");
    ASSERT_EQ(s.speaker.tones.size(), 1u);
    EXPECT_EQ(s.speaker.tones[0].divisor, divisor_for(220));
    // At 100 ticks a second, 12 ticks are 120 ms.
    EXPECT_EQ(s.speaker.tones[0].ticks(), 12u);
    EXPECT_EQ(view().coins, 99u);
    EXPECT_EQ(view().inv_count, 0);
}

// The message stays until a key is pressed; keys that only modify others
// are not presses, Alt and keys without a meaning are.
TEST_F(CasinoRun, StatusLineClearsOnTheNextRealKeyOnly) {
    auto message = [] { return row_has(22, "** not enough coins **"); };
    // Asking for the menu as well keeps an empty row 22 on another page from counting as a cleared
    // message.
    auto no_message = [message] { return menu() && !message(); };
    std::vector<std::string> shown_after;
    // Builds a step that records whether the message is up when the step runs. The step outlives
    // this call, so it holds its own copies of what and message and refers only to shown_after.
    auto note = [&](std::string what) {
        return [&shown_after, message, what] { shown_after.push_back(what + (message() ? ": shown" : ": gone")); };
    };
    session s;
    // No coins are added in this test, so each 1 is refused and brings the message back for the
    // next key to clear. The looks after five halts leave the casino time to act on the key before
    // them.
    s.press("1", menu, KEY_1)
        .press("Shift", message, SC_LEFT_SHIFT)
        .press("Caps Lock", always(), SC_CAPS_LOCK)
        .press("Ctrl", always(), SC_CTRL)
        .press("Ctrl released", always(), SC_CTRL | SC_RELEASE)
        .then("look", after_halts(5), note("modifiers"))
        .press("Alt", always(), KEY_ALT)
        .then("look", after_halts(5), note("Alt"))
        .press("1 again", no_message, KEY_1)
        .press("F1", message, KEY_F1)
        .then("look", after_halts(5), note("F1"))
        .press("1 again", no_message, KEY_1)
        .press("I", message, KEY_I)
        .press("back", page, KEY_Q)
        .then("look", menu, note("the inventory"))
        .press("Esc", always(), SC_ESC);
    s.run();
    EXPECT_EQ(shown_after,
              (std::vector<std::string>{"modifiers: shown", "Alt: gone", "F1: gone", "the inventory: gone"}));
    expect_left_cleanly();

    // A new visit starts without it.
    bool shown = true;
    // shown starts out true, so the check below also fails if the step that reads the screen never
    // runs.
    session again;
    again.then("the menu", menu, [&] {
        shown = message();
        fake::key(KEY_Q);
    });
    again.run();
    EXPECT_FALSE(shown);
}

TEST_F(CasinoRun, QEscAndCtrlCLeave) {
    const struct {
        const char* name;
        std::function<void()> keys;
    } cases[] = {
        {"Q", [] { fake::key(KEY_Q); }},
        {"Esc", [] { fake::key(SC_ESC); }},
        {"Ctrl+C", ctrl_c},
    };
    for (const auto& c : cases) {
        session s;
        s.then("the menu", menu, c.keys);
        s.run();
        EXPECT_TRUE(menu()) << c.name << ": the last picture stays";
        expect_left_cleanly();
    }
}

// ---- The opening ------------------------------------------------------------------

TEST_F(CasinoRun, OpeningFollowsTheFrameSchedule) {
    gamble_add_coins(100);  // exactly the price
    force_winner(0, 4);     // a Common: no jingle after the flashes
    session s;
    // Each key waits for its own condition. Struck too early, the Space would fall into the
    // opening instead of ending the reveal.
    s.press("1 in the menu", menu, KEY_1).press("a key after the reveal", waiting(s), SC_SPACE).press("Q", menu, KEY_Q);
    s.run();

    // Tones are logged in the order they start: 0 to 53 are the tick sounds of the frames, 54 to
    // 56 the flashes.
    const auto& t = s.speaker.tones;
    ASSERT_EQ(t.size(), 57u) << "54 frames and 3 flashes";
    // With p = 100 k / 53 cut to a whole number, the rows fit a pitch of 900 + 6 p Hz and a frame
    // length of 5 + 48 p * p / 10000 ticks, also cut. Frame 30 has p = 56, which gives 1236 Hz and
    // 20 ticks, 4 of sound and 16 of silence.
    const struct {
        int k;
        u32 hz, on, off;
    } rows[] = {
        {0, 900, 2, 3},    {10, 1008, 2, 4},  {20, 1122, 4, 7},  {21, 1134, 4, 8},
        {30, 1236, 4, 16}, {40, 1350, 4, 28}, {50, 1464, 4, 43}, {53, 1500, 4, 49},
    };
    // The silence is measured up to the next tone, which for frame 53 is the first flash.
    for (const auto& r : rows) {
        EXPECT_EQ(t[r.k].divisor, divisor_for(r.hz)) << "frame " << r.k;
        EXPECT_EQ(t[r.k].ticks(), r.on) << "frame " << r.k;
        EXPECT_EQ(t[r.k + 1].start - t[r.k].end, r.off) << "frame " << r.k;
    }
    // The divisor divides the timer's clock, so a higher pitch means a smaller one. Frames that
    // the table leaves out are covered here.
    for (int k = 1; k < 54; k++) EXPECT_LT(t[k].divisor, t[k - 1].divisor) << "the pitch rises at frame " << k;
    // All 54 frames together, 11.14 seconds; a wrong length in a frame outside the table shows up
    // in this sum.
    EXPECT_EQ(t[54].start - t[0].start, 1114u);

    // Flashes of 110 ms with 70 ms between them, rising in pitch.
    const u32 flash_hz[3] = {700, 860, 1020};
    for (int n = 0; n < 3; n++) {
        EXPECT_EQ(t[54 + n].divisor, divisor_for(flash_hz[n]));
        EXPECT_EQ(t[54 + n].ticks(), 11u);
        // The last flash has no tone after it, because a Common plays no jingle; t[57] would be
        // past the end.
        if (n < 2) EXPECT_EQ(t[55 + n].start - t[54 + n].end, 7u);
    }

    gamble_view_t v = view();
    EXPECT_EQ(v.coins, 0u);
    ASSERT_EQ(v.inv_count, 1);
    EXPECT_EQ(v.inventory[0].skin_idx, 4);
    expect_left_cleanly();
}

// With the time-stamp counter standing still the generator is plain
// xorshift, so every roll of the opening can be worked out here.
TEST_F(CasinoRun, StripIsTheWinnerAt55AmongFillersRolledInOrder) {
    gamble_add_coins(2000);
    const u64 seed = 0x0123456789ABCDEFull;
    gamble_test_set_prng_state(seed);
    // arch_rdtsc returns tsc and then adds tsc_step, so both are zeroed to make each read give 0.
    fake::machine().tsc = 0;
    fake::machine().tsc_step = 0;

    // A copy of the generator's state, advanced by roll_diamond in step with the casino. One roll
    // too many or out of order here would shift all that follow.
    u64 x = seed;
    auto roll_diamond = [&x] {
        // Chances out of 10000, which is also their sum, so the search below ends at Legendary at
        // the latest. A draw of 4000 passes 1400 and 3900 and stops at 6900, a Rare.
        const u32 odds[R_COUNT] = {1400, 2500, 3000, 2300, 800};
        // The skins are numbered by rarity without gaps: Commons 0 to 11, Uncommons 12 to 21, and
        // so on to Legendaries 36 to 40.
        const int first[R_COUNT] = {0, 12, 22, 30, 36}, size[R_COUNT] = {12, 10, 8, 6, 5};
        x = xorshift(x);
        u32 r = static_cast<u32>(x % 10000);
        int rarity = 0;
        for (u32 acc = odds[0]; r >= acc; acc += odds[++rarity]) {
        }
        // The second draw picks the skin within the rarity that the first one chose.
        x = xorshift(x);
        return first[rarity] + static_cast<int>(x % size[rarity]);
    };
    // The winner is rolled before the strip. Place 55 then reuses it without a draw, which leaves
    // 59 fillers and 60 rolls in all.
    int winner = roll_diamond();
    std::vector<int> strip(60);
    for (int i = 0; i < 60; i++) strip[i] = i == 55 ? winner : roll_diamond();

    // At the start of each frame's tick sound, the names under the slots.
    std::vector<std::vector<std::string>> frames;
    cells_t last{};
    int last_cursor = -1;
    session s;
    s.observe = [&] {
        size_t n = s.speaker.tones.size();
        // Takes one picture per new tone, however often it is called while that tone lasts, and
        // stops before the flashes.
        if (n > frames.size() && n <= 54) {
            std::vector<std::string> names;
            for (int i = 0; i < 5; i++) names.push_back(text_at(11 + 12 * i, 13, 10));
            frames.push_back(names);
            last = cells_t::screen();
            last_cursor = get_cursor_offset();
        }
    };
    s.press("4 in the menu", menu, KEY_4).press("a key", waiting(s), SC_SPACE).press("Q", menu, KEY_Q);
    s.run();

    ASSERT_EQ(frames.size(), 54u);
    gamble_view_t v = view();
    // Frame k shows entries k to k + 4, so in frame 53 the winner at 55 stands in slot 2. Entries
    // 58 and 59 never come into view, though their draws still count.
    for (int k = 0; k < 54; k++)
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(frames[k][i], pad(v.skins[strip[k + i]].name, 10)) << "frame " << k << ", slot " << i;
    EXPECT_EQ(v.prng_state, x) << "60 rolls of two draws each";
    ASSERT_EQ(v.inv_count, 1);
    EXPECT_EQ(v.inventory[0].skin_idx, winner);

    // The last frame whole: entries 53 to 57, the winner framed.
    cells_t want = cells_t::blank();
    // The balance already reads 0 here: the 2000 coins are taken before the skin is revealed.
    want.text(30, 0, "OPENING DIAMOND CASE", 0x0B).fill(0, 1, 80, 1, '=', 0x0B).text(63, 0, "Balance: 0 coins", YELLOW);
    for (int i = 0; i < 5; i++) expect_slot(want, i, strip[53 + i], i == 2);
    expect_reticle(want);
    EXPECT_EQ(diff(last, want), "");
    EXPECT_EQ(last_cursor, PARKED);
}

TEST_F(CasinoRun, WinnerFlashesThriceThenIsNamedAndStored) {
    gamble_add_coins(750);
    force_winner(2, 34);  // Gold case, "Halt And Catch Fire", Epic: light red
    cells_t last_frame{}, texts{};
    std::vector<cells_t> flashes;
    std::vector<int> stored_at_flash;
    int stored_at_texts = -1;
    session s;
    s.observe = [&] {
        size_t n = s.speaker.tones.size();
        // Overwritten on each call until the first flash sounds, so it ends up as the picture just
        // before the flashes.
        if (n == 54) last_frame = cells_t::screen();
        // The bounds on n come first, because n - 54 is unsigned and would wrap for a smaller n.
        // The size check then keeps one picture per flash.
        if (n >= 55 && n <= 57 && flashes.size() < n - 54) {
            flashes.push_back(cells_t::screen());
            stored_at_flash.push_back(view().inv_count);
        }
        // Only the first sight of the texts counts; stored_at_texts stops being negative there.
        if (stored_at_texts < 0 && reveal_texts()) {
            texts = cells_t::screen();
            stored_at_texts = view().inv_count;
        }
    };
    s.press("3 in the menu", menu, KEY_3).press("a key", waiting(s), SC_SPACE).press("Q", menu, KEY_Q);
    s.run();

    // Only the attributes of the framed box change: light red on light
    // grey, light red on black, light red on light grey.
    ASSERT_EQ(flashes.size(), 3u);
    const u8 flash_attr[3] = {0x7C, 0x0C, 0x7C};
    for (int n = 0; n < 3; n++) {
        cells_t want = last_frame;
        // These are the five rows of slot 2 with the frame's sides. The edges in rows 8 and 14 lie
        // outside and stay yellow.
        for (int row = 9; row <= 13; row++)
            for (int col = 34; col <= 45; col++) want.attr[row][col] = flash_attr[n];
        EXPECT_EQ(diff(flashes[n], want), "") << "flash " << n;
        EXPECT_EQ(stored_at_flash[n], 0) << "flash " << n;
    }

    // Colours restored, the texts below, and the skin stored with them.
    cells_t want = last_frame;
    // Built on the last frame rather than on a flash, so a box left in flash colours would show as
    // a difference. The name appears in full here, while the strip cuts it to ten characters.
    want.text(35, 17, "You got...", GREY)
        .text(38, 19, "Epic", 0x0C)
        .text(30, 20, "Halt And Catch Fire", 0x0C)
        .text(16, 24, "added to inventory  -  press any key to continue", GREY);
    EXPECT_EQ(diff(texts, want), "");
    EXPECT_EQ(stored_at_texts, 1);
    EXPECT_EQ(view().inventory[0].skin_idx, 34);
    EXPECT_EQ(view().coins, 0u);
}

struct jingle_case_t {
    const char* rarity;
    int skin;
    // Pitches in Hz, in playing order; empty for a rarity without a jingle, whose note_ticks is
    // then not used.
    std::vector<u32> notes;
    u32 note_ticks;
};

// GoogleTest finds this by the argument's type and prints the rarity instead of the raw bytes of
// the struct.
void PrintTo(const jingle_case_t& c, std::ostream* os) { *os << c.rarity; }

class Jingle : public CasinoRun, public ::testing::WithParamInterface<jingle_case_t> {};

TEST_P(Jingle, FollowsTheTextsByRarity) {
    const jingle_case_t& c = GetParam();
    gamble_add_coins(2000);
    force_winner(3, c.skin);
    bool texts_before_first_note = false;
    session s;
    s.observe = [&] {
        // The 58th tone is the first note, after 54 ticks and 3 flashes. Once the texts and the
        // stored skin have been seen during it, the flag stays set.
        if (s.speaker.tones.size() == 58 && !texts_before_first_note)
            texts_before_first_note = reveal_texts() && view().inv_count == 1;
    };
    s.press("4 in the menu", menu, KEY_4).press("a key", waiting(s), SC_SPACE).press("Q", menu, KEY_Q);
    s.run();

    const auto& t = s.speaker.tones;
    ASSERT_EQ(t.size(), 57 + c.notes.size());
    for (size_t i = 0; i < c.notes.size(); i++) {
        const tone_t& note = t[57 + i];
        EXPECT_EQ(note.divisor, divisor_for(c.notes[i])) << "note " << i;
        EXPECT_EQ(note.ticks(), c.note_ticks) << "note " << i;
        // For note i, t[56 + i] is the note before it. The first note is left out, since a flash
        // precedes it.
        if (i > 0) EXPECT_EQ(note.start, t[56 + i].end) << "no pause before note " << i;
    }
    // Without notes there is no 58th tone, so the flag was never set and cannot be checked.
    if (!c.notes.empty()) EXPECT_TRUE(texts_before_first_note);
    EXPECT_EQ(view().inv_count, 1);
    expect_left_cleanly();
}

INSTANTIATE_TEST_SUITE_P(Rarities, Jingle,
                         ::testing::Values(jingle_case_t{"Common", 0, {}, 0}, jingle_case_t{"Uncommon", 12, {}, 0},
                                           jingle_case_t{"Rare", 22, {523, 784}, 12},
                                           jingle_case_t{"Epic", 30, {523, 659, 784, 1047}, 11},
                                           jingle_case_t{"Legendary", 36, {523, 659, 784, 1047, 1319, 1568}, 12}),
                         [](const auto& info) { return std::string(info.param.rarity); });

// A key struck while the jingle plays is not the key that ends the reveal.
TEST_F(CasinoRun, KeyDuringTheJingleDoesNotDismissTheReveal) {
    gamble_add_coins(2000);
    force_winner(3, 40);  // Legendary: the longest jingle
    bool still_revealed = false;
    session s;
    // With 60 tones the third of the six notes is playing. If that Space were kept for later, the
    // reveal would be gone when the look comes 20 halts into the wait. The final Q waits for the
    // menu, so the run also needs the fresh Space to end the reveal.
    s.press("4 in the menu", menu, KEY_4)
        .press(
            "Space during the jingle", [&s] { return s.speaker.tones.size() == 60; }, SC_SPACE)
        .then(
            "after the jingle", [&s] { return waiting(s)(); }, [] {})
        .then("a while later", after_halts(20), [&] { still_revealed = reveal_texts() && !menu(); })
        .press("Space released", always(), SC_SPACE | SC_RELEASE)
        .press("a fresh Space", always(), SC_SPACE)
        .press("Q", menu, KEY_Q);
    s.run();
    EXPECT_TRUE(still_revealed);
    EXPECT_EQ(view().inv_count, 1);
}

// ---- Ctrl+C -------------------------------------------------------------------------

struct ctrl_c_case_t {
    // Names the step in the session and also the generated test, so it has to be unique and made
    // of letters and digits.
    const char* where;
    u32 coins;
    u8 key;  // pressed in the menu first (0: none)
    // The state of the run in which Ctrl+C is struck.
    std::function<bool(const session&)> when;
    u32 coins_after;
    int stored;
    size_t tones;    // sounded in all
    bool cuts_tone;  // the last of them stops at the Ctrl+C
};

void PrintTo(const ctrl_c_case_t& c, std::ostream* os) { *os << c.where; }

class CtrlC : public CasinoRun, public ::testing::WithParamInterface<ctrl_c_case_t> {};

TEST_P(CtrlC, LeavesWithTheBalanceAndInventoryOfThatMoment) {
    const ctrl_c_case_t& c = GetParam();
    gamble_add_coins(c.coins);
    force_winner(0, 36);  // a Legendary from the Bronze case: the longest reveal
    u32 ctrl_tick = 0;
    session s;
    if (c.key) s.press("the key", menu, c.key);
    s.then(
        c.where, [&s, &c] { return c.when(s); },
        [&] {
            // Read in the same step as the keys, with no tick between, so that the end of a cut
            // tone can be compared with it exactly.
            ctrl_tick = get_tick();
            ctrl_c();
        });
    s.run();

    gamble_view_t v = view();
    EXPECT_EQ(v.coins, c.coins_after);
    EXPECT_EQ(v.inv_count, c.stored);
    // Stops the test on a mismatch, so that back() below is not reached with an empty list.
    ASSERT_EQ(s.speaker.tones.size(), c.tones);
    if (c.cuts_tone) EXPECT_EQ(s.speaker.tones.back().end, ctrl_tick) << "the sound stops at once";
    expect_left_cleanly();
}

namespace {
// True while the nth tone is still on. Frames count from 0, so the tick sound of frame 10 is tone
// 11.
std::function<bool(const session&)> sounding_tone(size_t n) {
    return [n](const session& s) { return s.speaker.tones.size() == n && s.speaker.sounding(); };
}
// True in the pause after the nth tone has ended and before the next one starts.
std::function<bool(const session&)> silence_after(size_t n) {
    return [n](const session& s) { return s.speaker.tones.size() == n && !s.speaker.sounding(); };
}
}  // namespace

// The Bronze price is gone from the first frame on, while the skin is stored only with the texts.
// A Ctrl+C between the two therefore leaves 0 coins and no skin. A full run sounds 54 + 3 + 6 = 63
// tones.
INSTANTIATE_TEST_SUITE_P(
    Moments, CtrlC,
    ::testing::Values(
        ctrl_c_case_t{"Menu", 100, 0, [](const session&) { return menu(); }, 100, 0, 0, false},
        ctrl_c_case_t{"RefusedBuzz", 99, KEY_1, sounding_tone(1), 99, 0, 1, true},
        ctrl_c_case_t{"TickSoundOfFrame10", 100, KEY_1, sounding_tone(11), 0, 0, 11, true},
        ctrl_c_case_t{"PauseAfterFrame29", 100, KEY_1, silence_after(30), 0, 0, 30, false},
        ctrl_c_case_t{"FirstFlash", 100, KEY_1, sounding_tone(55), 0, 0, 55, true},
        ctrl_c_case_t{"PauseAfterSecondFlash", 100, KEY_1, silence_after(56), 0, 0, 56, false},
        // Pending only when the flashes are over: the texts come and the skin is kept.
        ctrl_c_case_t{"LastFlash", 100, KEY_1, sounding_tone(57), 0, 1, 57, true},
        ctrl_c_case_t{"SecondNoteOfTheJingle", 100, KEY_1, sounding_tone(59), 0, 1, 59, true},
        ctrl_c_case_t{"WaitingForAKey", 100, KEY_1, [](const session& s) { return waiting(s)(); }, 0, 1, 63, false},
        ctrl_c_case_t{"InventoryPage", 100, KEY_I, [](const session&) { return page(); }, 100, 0, 0, false}),
    [](const auto& info) { return std::string(info.param.where); });
