// The whole game as the shell runs it: tetris_run on the fake processor, with
// keys and ticks scripted into its halts, and the screen it draws read back
// cell by cell.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "console.h"
#include "devices.h"
#include "fake_arch.h"
#include "gamble_test_hooks.h"
#include "isr.h"
#include "kernel/shell.h"
#include "kernel/tetris.h"
#include "keyboard.h"
#include "keyboard_test_hooks.h"
#include "tetris_helpers.h"
#include "timer.h"
#include "timer_test_hooks.h"

using namespace tetris;

namespace {

constexpr u8 KEY_Q = 0x10, KEY_W = 0x11, KEY_R = 0x13, KEY_A = 0x1E, KEY_S = 0x1F, KEY_D = 0x20, KEY_Z = 0x2C,
             KEY_X = 0x2D, KEY_F1 = 0x3B, KEY_UP = 0x48, KEY_LEFT = 0x4B, KEY_RIGHT = 0x4D, KEY_DOWN = 0x50,
             EXTENDED = 0xE0;

const char* const HELP = " <-/-> move | v soft | SPACE drop | ^/X rot | Z ccw | C hold | Ctrl+C exit";

// What happens at each halt of the game, in order: a timer tick, a key
// interrupt, or a look at the game while it waits.
class Script {
  public:
    using step_t = std::function<void()>;

    Script& ticks(int n) {
        for (int i = 0; i < n; i++) steps.push_back([] { fake::timer_tick(); });
        return *this;
    }
    Script& key(u8 sc) {
        steps.push_back([sc] { fake::key(sc); });
        return *this;
    }
    // Make and release, each waking the game.
    Script& press(u8 sc) { return key(sc).key(sc | SC_RELEASE); }
    // Ctrl held, C, Ctrl let go, all before the game looks.
    Script& ctrl_c() {
        steps.push_back([] {
            fake::key(SC_CTRL);
            fake::key(SC_C);
            fake::key(SC_CTRL | SC_RELEASE);
        });
        return *this;
    }
    Script& then(step_t look) {
        steps.push_back(std::move(look));
        return *this;
    }
    // Presses sc again at every halt until the game is lost.
    Script& press_until_game_over(u8 sc) {
        step_t again = [this, sc] {
            if (view().game_over) return;
            fake::key(sc);
            press_until_game_over_front(sc);
        };
        steps.push_back(again);
        return *this;
    }

    // Runs the game through the script; it must end before the script does.
    void run() {
        fake::machine().on_hlt = [this] {
            if (steps.empty()) {
                ADD_FAILURE() << "the game was still running at the end of the script";
                keyboard_request_cancel();
                return;
            }
            step_t step = std::move(steps.front());
            steps.pop_front();
            step();
        };
        shell_run_program(tetris_run);
        fake::machine().on_hlt = nullptr;
        EXPECT_TRUE(steps.empty()) << steps.size() << " steps of the script left when the game returned";
        steps.clear();
    }

  private:
    void press_until_game_over_front(u8 sc) {
        steps.push_front([this, sc] {
            if (view().game_over) return;
            fake::key(sc);
            press_until_game_over_front(sc);
        });
    }
    std::deque<step_t> steps;
};

// ---- The screen the game should show ----------------------------------------

struct screen_t {
    std::pair<u8, u8> cells[25][80];
    screen_t() {
        for (auto& row : cells)
            for (auto& c : row) c = {' ', 0x0F};
    }
    void put(int col, int row, char ch, u8 attr) { cells[row][col] = {static_cast<u8>(ch), attr}; }
    void text(int col, int row, const std::string& s, u8 attr) {
        for (size_t i = 0; i < s.size(); i++) put(col + static_cast<int>(i), row, s[i], attr);
    }
    void block(int col, int row, int type) {
        put(col, row, static_cast<char>(0xDB), COLOURS[type]);
        put(col + 1, row, static_cast<char>(0xDB), COLOURS[type]);
    }
    void preview(int col, int row, int type) {
        if (type < 0) return;
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < 4; c++)
                if (SHAPES[type][0][r][c] == '#') block(col + 2 * c, row + r, type);
    }
};

// The layout for a game state: title, frame, labels, help line, previews,
// counters, and the well with the falling piece unless the game is over.
screen_t game_screen(const tetris_view_t& v) {
    screen_t s;
    s.text(36, 0, "TETRIS", 0x0E);
    for (int col = 22; col <= 43; col++) {
        s.put(col, 2, '-', 0x07);
        s.put(col, 23, '-', 0x07);
    }
    for (int row = 2; row <= 23; row++) {
        s.put(22, row, '|', 0x07);
        s.put(43, row, '|', 0x07);
    }
    for (int col : {22, 43})
        for (int row : {2, 23}) s.put(col, row, '+', 0x07);
    s.text(47, 3, "NEXT:", 0x07);
    s.text(47, 9, "HOLD:", 0x07);
    s.text(47, 14, "SCORE:", 0x07);
    s.text(47, 16, "LEVEL:", 0x07);
    s.text(47, 18, "LINES:", 0x07);
    s.text(47, 20, "COINS:", 0x0E);
    s.text(2, 24, HELP, 0x08);
    s.preview(47, 5, v.next_type);
    s.preview(47, 11, v.hold_type);
    s.text(47, 15, std::to_string(v.score), 0x0F);
    s.text(47, 17, std::to_string(v.level), 0x0F);
    s.text(47, 19, std::to_string(v.lines), 0x0F);
    s.text(47, 21, std::to_string(v.score / 10), 0x0E);
    well_t well = well_of(v, !v.game_over);
    for (int r = 0; r < 20; r++)
        for (int c = 0; c < 10; c++) {
            auto at = std::string(NAMES).find(well[r][c]);
            if (at != std::string::npos) s.block(23 + 2 * c, 3 + r, static_cast<int>(at));
        }
    return s;
}

// The game-over box over a screen.
void game_over_box(screen_t& s, u32 score) {
    for (int row = 8; row <= 16; row++)
        for (int col = 22; col <= 57; col++) s.put(col, row, ' ', 0x0F);
    for (int col = 22; col <= 57; col++) {
        s.put(col, 8, '-', 0x0C);
        s.put(col, 16, '-', 0x0C);
    }
    for (int row = 9; row <= 15; row++) {
        s.put(22, row, '|', 0x0C);
        s.put(57, row, '|', 0x0C);
    }
    for (int col : {22, 57})
        for (int row : {8, 16}) s.put(col, row, '+', 0x0C);
    s.text(36, 9, "YOU LOSE", 0x0C);
    s.text(26, 11, "Score:", 0x07);
    s.text(34, 11, std::to_string(score), 0x0F);
    s.text(26, 12, "Coins earned:", 0x07);
    s.text(40, 12, std::to_string(score / 10), 0x0E);
    s.text(26, 14, "[R] new game   [Q/Ctrl+C] exit", 0x07);
}

std::string describe(std::pair<u8, u8> c) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "0x%02X/0x%02X", c.first, c.second);
    return buf;
}

void expect_screen(const screen_t& want) {
    std::string diffs;
    int count = 0;
    for (int row = 0; row < 25; row++)
        for (int col = 0; col < 80; col++) {
            auto got = cell(col, row);
            if (got == want.cells[row][col]) continue;
            if (++count <= 10)
                diffs += "\n  (" + std::to_string(col) + ", " + std::to_string(row) + "): got " + describe(got) +
                         ", want " + describe(want.cells[row][col]);
        }
    EXPECT_EQ(count, 0) << "cells differing from the expected screen:" << diffs << "\nscreen:\n" << console::text();
    EXPECT_EQ(get_cursor_offset(), get_offset(79, 24)) << "the cursor is parked in the bottom-right cell";
}

void expect_game_screen() { expect_screen(game_screen(view())); }

// Raw mode is off once a key release reaches the line editor, not the slot.
void expect_back_in_line_mode() {
    fake::key(KEY_A | SC_RELEASE);
    EXPECT_EQ(keyboard_poll_scancode(), 0) << "raw mode is still on";
    EXPECT_EQ(keyboard_cancel_requested(), 0);
}

class TetrisGame : public ::testing::Test {
  protected:
    void SetUp() override {
        start_devices();
        fake::machine().hlt_budget = 100'000;
    }
    Script script;
};

}  // namespace

TEST_F(TetrisGame, DrawsTheLayoutAndLeavesOnCtrlC) {
    script
        .then([] {
            auto v = view();
            EXPECT_EQ(v.score, 0u);
            EXPECT_EQ(v.level, 1);
            EXPECT_EQ(v.lines, 0);
            EXPECT_EQ(v.hold_type, -1);
            EXPECT_EQ(std::vector<int>({v.cur.rot, v.cur.x, v.cur.y}), std::vector<int>({0, 3, 0}));
            EXPECT_EQ(console::row(0).substr(36, 6), "TETRIS");
            EXPECT_EQ(console::row(2).substr(22, 22), "+--------------------+");
            EXPECT_EQ(console::row(24).substr(2, 74), HELP);
            expect_game_screen();
        })
        .ctrl_c();
    script.run();
    // No game-over box: the game's screen stays as it was for the shell to clear.
    auto v = view();
    EXPECT_EQ(v.game_over, 0);
    EXPECT_EQ(v.hold_type, -1) << "the C of Ctrl+C is not a hold";
    expect_game_screen();
    expect_back_in_line_mode();
}

TEST_F(TetrisGame, SpaceHardDropsTheFirstPieceForThirtySixPoints) {
    tetris_view_t first{};
    script.then([&] { first = view(); })
        .press(SC_SPACE)
        .then([&] {
            auto v = view();
            EXPECT_EQ(v.score, 36u);
            EXPECT_EQ(console::row(15).substr(47, 12), "36          ");
            EXPECT_EQ(console::row(21).substr(47, 12), "3           ");
            well_t landed = empty_well();
            for (int r = 0; r < 2; r++)
                for (int c = 0; c < 4; c++)
                    if (SHAPES[first.cur.type][0][r][c] == '#') landed[18 + r][3 + c] = letter(first.cur.type);
            EXPECT_EQ(show(well_of(v, false)), show(landed));
            EXPECT_EQ(std::vector<int>({v.cur.type, v.cur.rot, v.cur.x, v.cur.y}),
                      std::vector<int>({first.next_type, 0, 3, 0}));
            expect_game_screen();
        })
        .ctrl_c();
    gamble_view_t before{};
    gamble_test_view(&before);
    script.run();
    EXPECT_EQ(view().score, 36u);
    gamble_view_t after{};
    gamble_test_view(&after);
    EXPECT_EQ(after.coins - before.coins, 3u) << "a game ended by Ctrl+C pays score / 10";
}

TEST_F(TetrisGame, KeyMap) {
    const struct {
        const char* what;
        std::vector<u8> keys;  // each wakes the game once
        int dx, dy, drot;
        u32 points;
    } cases[] = {
        {"Left arrow", {KEY_LEFT}, -1, 0, 0, 0},
        {"Left arrow as sent, prefixed", {EXTENDED, KEY_LEFT, EXTENDED, KEY_LEFT | SC_RELEASE}, -1, 0, 0, 0},
        {"A", {KEY_A}, -1, 0, 0, 0},
        {"Right arrow", {KEY_RIGHT}, 1, 0, 0, 0},
        {"D", {KEY_D}, 1, 0, 0, 0},
        {"Down arrow: a point per row", {KEY_DOWN, KEY_DOWN}, 0, 2, 0, 2},
        {"S", {KEY_S}, 0, 1, 0, 1},
        {"Up arrow", {KEY_UP}, 0, 0, 1, 0},
        {"W", {KEY_W}, 0, 0, 1, 0},
        {"X", {KEY_X}, 0, 0, 1, 0},
        {"Z", {KEY_Z}, 0, 0, 3, 0},
        {"each make code acts once", {KEY_RIGHT, KEY_RIGHT | SC_RELEASE, KEY_RIGHT}, 2, 0, 0, 0},
        {"Esc does nothing in play", {SC_ESC}, 0, 0, 0, 0},
        {"Q does nothing in play", {KEY_Q}, 0, 0, 0, 0},
        {"R does nothing in play", {KEY_R}, 0, 0, 0, 0},
        {"nor do Enter, F1 and Shift", {SC_ENTER, KEY_F1, SC_LEFT_SHIFT, SC_LEFT_SHIFT | SC_RELEASE}, 0, 0, 0, 0},
        {"releases are not keys", {KEY_LEFT | SC_RELEASE, SC_SPACE | SC_RELEASE, SC_C | SC_RELEASE}, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tetris_view_t before{};
        script.then([&] { before = view(); });
        for (u8 k : c.keys) script.key(k);
        script
            .then([&] {
                auto v = view();
                EXPECT_EQ(std::vector<int>({v.cur.type, v.cur.rot, v.cur.x, v.cur.y}),
                          std::vector<int>({before.cur.type, (before.cur.rot + c.drot) % 4, before.cur.x + c.dx,
                                            before.cur.y + c.dy}));
                EXPECT_EQ(v.score, c.points);
                EXPECT_EQ(v.hold_type, -1);
                EXPECT_EQ(v.next_type, before.next_type);
                expect_game_screen();
            })
            .ctrl_c();
        script.run();
    }
}

TEST_F(TetrisGame, GravityEveryEightyTicksRestartedOnlyByDropsAndHolds) {
    // The piece's row after each stretch of the script. The game starts with
    // gravity due 80 ticks on; ticks are the only thing that moves time.
    auto row_is = [](int y, const char* when) {
        return [y, when] {
            EXPECT_EQ(view().cur.y, y) << when << ", tick " << get_tick();
            expect_game_screen();
        };
    };
    script.ticks(79)
        .then(row_is(0, "79 ticks in"))
        .ticks(1)
        .then(row_is(1, "80 ticks in"))
        .ticks(40)
        .press(KEY_LEFT)
        .press(KEY_UP)  // moves and turns leave the timer alone
        .ticks(39)
        .then(row_is(1, "159"))
        .ticks(1)
        .then(row_is(2, "160"))
        .ticks(40)
        .press(KEY_DOWN)  // and so does a soft drop
        .ticks(39)
        .then(row_is(3, "239"))
        .ticks(1)
        .then(row_is(4, "240"))
        .ticks(40)
        .press(SC_C)  // a hold brings a new piece and restarts it
        .ticks(79)
        .then(row_is(0, "79 after the hold"))
        .ticks(1)
        .then(row_is(1, "80 after the hold"))
        .ticks(40)
        .press(SC_C)  // so does a hold that is refused
        .ticks(79)
        .then(row_is(1, "79 after the refused hold"))
        .ticks(1)
        .then(row_is(2, "80 after the refused hold"))
        .press(SC_SPACE)  // and a hard drop
        .ticks(79)
        .then(row_is(0, "79 after the hard drop"))
        .ticks(1)
        .then(row_is(1, "80 after the hard drop"))
        // Level 2: 750 ms is 75 ticks, from the next restart on.
        .then([] { tetris_test_set_progress(10, 2); })
        .press(SC_SPACE)
        .ticks(74)
        .then(row_is(0, "74 after a drop at level 2"))
        .ticks(1)
        .then(row_is(1, "75 after a drop at level 2"))
        .ctrl_c();
    script.run();
}

// Gravity counts the ticks since it was last restarted: the counter's wrap,
// here halfway to the first drop, changes nothing.
TEST_F(TetrisGame, GravityAcrossTheWrapOfTheTick) {
    timer_test_set_tick(0xFFFFFFFFu - 40);
    auto row_is = [](int y, const char* when) {
        return [y, when] { EXPECT_EQ(view().cur.y, y) << when << ", tick " << get_tick(); };
    };
    script.ticks(79)
        .then(row_is(0, "79 ticks in"))
        .ticks(1)
        .then(row_is(1, "80 ticks in"))
        .ticks(79)
        .then(row_is(1, "159"))
        .ticks(1)
        .then(row_is(2, "160"))
        .ctrl_c();
    script.run();
}

TEST_F(TetrisGame, SoftDropScoresRowsMovedAndLeavesLockingToGravity) {
    tetris_view_t first{};
    script.then([&] { first = view(); }).ticks(40);
    for (int i = 0; i < 20; i++) script.press(KEY_DOWN);  // the last two are blocked
    script
        .then([&] {
            auto v = view();
            EXPECT_EQ(v.cur.y, 18);
            EXPECT_EQ(v.score, 18u);
            EXPECT_EQ(show(well_of(v, false)), show(empty_well())) << "a blocked soft drop does not lock";
            expect_game_screen();
        })
        .ticks(40)  // soft drops did not restart the timer: gravity is due now
        .then([&] {
            auto v = view();
            EXPECT_EQ(v.score, 18u) << "gravity gives no points";
            EXPECT_EQ(v.cur.type, first.next_type) << "locked, and the next piece entered";
            EXPECT_EQ(v.cur.y, 0);
            EXPECT_NE(show(well_of(v, false)), show(empty_well()));
            expect_game_screen();
        })
        .ctrl_c();
    script.run();
}

TEST_F(TetrisGame, HoldShowsInItsPreviewOncePerPiece) {
    tetris_view_t first{};
    script.then([&] { first = view(); })
        .press(SC_C)
        .then([&] {
            auto v = view();
            EXPECT_EQ(v.hold_type, first.cur.type);
            EXPECT_EQ(v.cur.type, first.next_type);
            EXPECT_NE(v.hold_used, 0);
            expect_game_screen();  // both previews
        })
        .press(SC_C)
        .then([&] {
            auto v = view();
            EXPECT_EQ(v.hold_type, first.cur.type);
            EXPECT_EQ(v.cur.type, first.next_type);
            expect_game_screen();
        })
        .ctrl_c();
    script.run();
}

TEST_F(TetrisGame, GameOverBoxWaitsForItsKeys) {
    const struct {
        const char* what;
        std::function<void(Script&)> leave;
    } ways_out[] = {
        {"Q", [](Script& s) { s.key(KEY_Q); }},
        {"Esc", [](Script& s) { s.key(SC_ESC); }},
        {"Ctrl+C", [](Script& s) { s.ctrl_c(); }},
    };
    for (const auto& way : ways_out) {
        SCOPED_TRACE(way.what);
        screen_t box;
        // Hard drops stack the pieces in the middle until one cannot enter.
        script.press_until_game_over(SC_SPACE)
            .then([&] {
                auto v = view();
                ASSERT_EQ(v.game_over, 1);
                EXPECT_GT(v.score, 0u);
                box = game_screen(v);
                game_over_box(box, v.score);
                expect_screen(box);
            })
            // Play keys, other keys and releases are ignored here.
            .press(SC_SPACE)
            .press(KEY_LEFT)
            .press(SC_C)
            .press(SC_ENTER)
            .key(KEY_R | SC_RELEASE)
            .ticks(100)
            .then([&] {
                EXPECT_EQ(view().game_over, 1);
                expect_screen(box);
            });
        way.leave(script);
        script.run();
        expect_screen(box);
        expect_back_in_line_mode();
    }
}

TEST_F(TetrisGame, RStartsAFreshGame) {
    script
        .press(SC_C)  // something in the hold slot
        .then([] { tetris_test_set_progress(12, 2); })
        .press_until_game_over(SC_SPACE)
        .then([] {
            auto v = view();
            ASSERT_EQ(v.game_over, 1);
            EXPECT_GE(v.hold_type, 0);
            EXPECT_EQ(v.level, 2);
        })
        .press(KEY_R)
        .then([] {
            // Counters, well and both previews as at the start of a game.
            auto v = view();
            EXPECT_EQ(v.game_over, 0);
            EXPECT_EQ(v.score, 0u);
            EXPECT_EQ(v.level, 1);
            EXPECT_EQ(v.lines, 0);
            EXPECT_EQ(v.hold_type, -1);
            EXPECT_EQ(show(well_of(v, false)), show(empty_well()));
            EXPECT_EQ(std::vector<int>({v.cur.rot, v.cur.x, v.cur.y}), std::vector<int>({0, 3, 0}));
            expect_game_screen();
        })
        // The new game plays: it has its own gravity and takes keys.
        .ticks(80)
        .press(SC_SPACE)
        .then([] {
            EXPECT_EQ(view().score, 34u);  // one row already fallen
            expect_game_screen();
        })
        .ctrl_c();
    script.run();
    expect_back_in_line_mode();
}

// Ctrl+C pressed the instant after the game took R (before the new game's
// first look) leaves: the new game must not erase the request.
TEST_F(TetrisGame, CtrlCRightAfterRLeaves) {
    bool armed = false;
    fake::machine().on_point = [&](const volatile void*) {
        if (!armed || keyboard_test_slot() != 0 || !fake::machine().interrupts_enabled) return;
        armed = false;
        fake::key(SC_CTRL);
        fake::key(SC_C);
    };
    script.press_until_game_over(SC_SPACE).then([&] {
        fake::key(KEY_R);
        armed = true;
    });
    script.run();
    fake::machine().on_point = nullptr;
    EXPECT_FALSE(armed) << "the game never took R";
    fake::key(SC_C | SC_RELEASE);
    fake::key(SC_CTRL | SC_RELEASE);
    expect_back_in_line_mode();
}
