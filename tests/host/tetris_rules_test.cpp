// The falling-block rules through their operations, as the game loop calls
// them: shapes, spawning, moves and turns without kicks, drops, holds,
// locking and line clears, scoring, levels, gravity and the bag.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fake_arch.h"
#include "isr.h"
#include "kernel/kernel.h"
#include "tetris_helpers.h"
#include "timer.h"

using namespace tetris;

namespace {

class TetrisRules : public ::testing::Test {
  protected:
    void SetUp() override {
        fake::reset();
        clear_screen();
        tetris_test_init_game();
    }
    // The well on the screen must always be the state's: locked cells with
    // the falling piece over them.
    void expect_screen_shows_state() {
        auto want = well_of(view(), !view().game_over);
        EXPECT_EQ(show(well_on_screen()), show(want));
    }
};

// Piece types in the order a game deals them: the one in the well first.
std::vector<int> deal(int count, bool hold_first = false) {
    std::vector<int> types;
    tetris_test_spawn_next();
    types.push_back(view().cur.type);
    if (hold_first) {
        tetris_test_try_hold();  // takes the next piece from the bag
        types.push_back(view().cur.type);
    }
    while (static_cast<int>(types.size()) < count) {
        tetris_test_hard_drop();
        tetris_test_process_lock();
        types.push_back(view().cur.type);
    }
    return types;
}

}  // namespace

TEST_F(TetrisRules, EveryRotationOfEveryPieceInItsColour) {
    for (int type = 0; type < 7; type++)
        for (int rot = 0; rot < 4; rot++) {
            clear_screen();
            tetris_test_set_piece(type, rot, 3, 5);
            ASSERT_EQ(tetris_test_try_move(0, 0), 1);  // draws it where it stands
            well_t want = empty_well();
            for (int r = 0; r < 4; r++)
                for (int c = 0; c < 4; c++)
                    if (SHAPES[type][rot][r][c] == '#') want[5 + r][3 + c] = letter(type);
            EXPECT_EQ(show(well_on_screen()), show(want)) << letter(type) << " rotation " << rot;
        }
}

TEST_F(TetrisRules, SpawnEntersAtTheTopAndHardDropFallsEighteenRows) {
    // Every piece lies in the top two rows of its box in rotation 0, so from
    // the spawn it falls 18 rows on an empty well and locks on the floor.
    for (int type = 0; type < 7; type++) {
        tetris_test_init_game();
        clear_screen();
        int next = view().next_type;
        tetris_test_spawn_next();
        auto v = view();
        EXPECT_EQ(v.cur.type, next);
        EXPECT_EQ(v.cur.rot, 0);
        EXPECT_EQ(v.cur.x, 3);
        EXPECT_EQ(v.cur.y, 0);
        expect_screen_shows_state();

        tetris_test_set_piece(type, 0, 3, 0);
        clear_screen();
        EXPECT_EQ(tetris_test_hard_drop(), 18) << letter(type);
        EXPECT_EQ(view().cur.y, 18);
        tetris_test_process_lock();
        v = view();
        well_t want = empty_well();
        for (int r = 0; r < 2; r++)
            for (int c = 0; c < 4; c++)
                if (SHAPES[type][0][r][c] == '#') want[18 + r][3 + c] = letter(type);
        EXPECT_EQ(show(well_of(v, false)), show(want)) << letter(type);
        EXPECT_EQ(v.cur.y, 0) << "the next piece enters";
        EXPECT_EQ(v.score, 0u) << "the rules leave drop points to the loop";
        expect_screen_shows_state();
    }
}

TEST_F(TetrisRules, TurnsAroundTheBoxWithoutMovingIt) {
    const struct {
        std::vector<int> dirs;
        int rot;
        int column;  // where the I piece stands upright, -1 when it lies flat
    } cases[] = {
        {{1}, 1, 5},   // from x 3 the upright I stands in column 5
        {{-1}, 3, 4},  // and turned the other way in column 4
        {{0}, 3, 4},   // anything but 1 turns counter-clockwise
        {{2}, 3, 4},  {{1, 1}, 2, -1}, {{1, 1, 1, 1}, 0, -1}, {{-1, -1, -1, -1}, 0, -1}, {{1, -1}, 0, -1},
    };
    for (const auto& c : cases) {
        clear_screen();
        tetris_test_set_piece(0, 0, 3, 0);
        for (int dir : c.dirs) EXPECT_EQ(tetris_test_try_rotate(dir), 1);
        auto v = view();
        EXPECT_EQ(v.cur.rot, c.rot);
        EXPECT_EQ(v.cur.x, 3);
        EXPECT_EQ(v.cur.y, 0);
        if (c.column >= 0) {
            well_t want = empty_well();
            for (int r = 0; r < 4; r++) want[r][c.column] = 'I';
            EXPECT_EQ(show(well_on_screen()), show(want));
        }
        expect_screen_shows_state();
    }
}

TEST_F(TetrisRules, BlockedMovesAndTurnsChangeNothing) {
    // Each obstacle case comes with its free twin, which must succeed, so a
    // refusal is the obstacle's doing. There are no kicks: a blocked turn is
    // not retried one column over.
    const struct {
        const char* what;
        tetris_view_piece_t piece;
        int dx, dy, dir;                          // dir 0: a move by (dx, dy); else a turn
        std::vector<std::pair<int, int>> locked;  // (row, col)
        int moved;
    } cases[] = {
        {"upright I in column 0 turns flat", {0, 1, -2, 5}, 0, 0, 1, {}, 0},
        {"upright I in column 1 turns flat", {0, 1, -1, 5}, 0, 0, 1, {}, 0},
        {"upright I in column 2 turns flat", {0, 1, 0, 5}, 0, 0, 1, {}, 1},
        {"upright I in column 9 turns flat", {0, 1, 7, 5}, 0, 0, 1, {}, 0},
        {"upright I in column 8 turns flat", {0, 1, 6, 5}, 0, 0, 1, {}, 1},
        {"flat I on the floor stands up", {0, 0, 3, 18}, 0, 0, 1, {}, 0},
        {"flat I above the floor stands up", {0, 0, 3, 15}, 0, 0, 1, {}, 1},
        {"T turns into a locked cell", {2, 0, 3, 5}, 0, 0, 1, {{7, 4}}, 0},
        {"T turns beside a locked cell", {2, 0, 3, 5}, 0, 0, 1, {{7, 5}}, 1},
        {"T turns counter-clockwise into a locked cell", {2, 0, 3, 5}, 0, 0, -1, {{7, 4}}, 0},
        {"L turns at the right wall", {6, 3, 8, 5}, 0, 0, 1, {}, 0},
        {"L turns one column in", {6, 3, 7, 5}, 0, 0, 1, {}, 1},
        {"cells above the well never block", {2, 2, 3, -1}, 0, 0, 1, {}, 1},
        {"left at the left wall", {1, 0, -1, 5}, -1, 0, 0, {}, 0},
        {"left from one column in", {1, 0, 0, 5}, -1, 0, 0, {}, 1},
        {"right at the right wall", {1, 0, 7, 5}, 1, 0, 0, {}, 0},
        {"down onto the floor", {1, 0, 3, 18}, 0, 1, 0, {}, 0},
        {"down onto a locked cell", {1, 0, 3, 5}, 0, 1, 0, {{7, 5}}, 0},
        {"down past a locked cell", {1, 0, 3, 5}, 0, 1, 0, {{7, 6}}, 1},
        {"left into a locked cell", {1, 0, 3, 5}, -1, 0, 0, {{6, 3}}, 0},
    };
    for (const auto& c : cases) {
        tetris_test_init_game();
        for (auto [row, col] : c.locked) tetris_test_set_cell(row, col, 5);
        tetris_test_set_piece(c.piece.type, c.piece.rot, c.piece.x, c.piece.y);
        clear_screen();
        ASSERT_EQ(tetris_test_try_move(0, 0), 1) << c.what << ": the starting position is free";
        int moved = c.dir != 0 ? tetris_test_try_rotate(c.dir) : tetris_test_try_move(c.dx, c.dy);
        EXPECT_EQ(moved, c.moved) << c.what;
        auto v = view();
        tetris_view_piece_t want = c.piece;
        if (c.moved) {
            want.x += c.dx;
            want.y += c.dy;
            if (c.dir != 0) want.rot = (want.rot + (c.dir == 1 ? 1 : 3)) % 4;
        }
        EXPECT_EQ(std::vector<int>({v.cur.type, v.cur.rot, v.cur.x, v.cur.y}),
                  std::vector<int>({want.type, want.rot, want.x, want.y}))
            << c.what;
        // Locked cells are not drawn by these operations; only the piece is.
        auto on_screen = well_on_screen();
        auto expected = well_of(v);
        for (auto [row, col] : c.locked) expected[row][col] = '.';
        EXPECT_EQ(show(on_screen), show(expected)) << c.what;
    }
}

TEST_F(TetrisRules, OneLockClearsNonAdjacentFullRows) {
    // Rows 19 and 17 lack only column 0, which an upright I fills from row 16
    // to 19; row 18 stays short of full.
    const well_t before = well_from({
        ".......Z..",  // 15
        ".J.J.J.J.J",  // 16
        ".TTTTTTTTT",  // 17
        ".SS..SS.SS",  // 18
        ".OOOOOOOOO",  // 19
    });
    const well_t after = well_from({
        "..........",  // 16: what was above row 15
        ".......Z..",  // 17: former 15
        "IJ.J.J.J.J",  // 18: former 16
        "ISS..SS.SS",  // 19: former 18
    });
    const struct {
        int level;
        u32 score;
    } cases[] = {{1, 300}, {3, 900}};
    for (const auto& c : cases) {
        tetris_test_init_game();
        tetris_test_set_progress(10 * (c.level - 1), c.level);
        load_well(before);
        clear_screen();
        tetris_test_set_piece(0, 1, -2, 0);
        EXPECT_EQ(tetris_test_hard_drop(), 16);
        tetris_test_process_lock();
        auto v = view();
        EXPECT_EQ(show(well_of(v, false)), show(after));
        EXPECT_EQ(v.lines, 10 * (c.level - 1) + 2);
        EXPECT_EQ(v.score, c.score);
        EXPECT_EQ(v.level, c.level);
        EXPECT_EQ(v.game_over, 0);
        // The whole well is repainted, the rows that were never drawn too.
        expect_screen_shows_state();
    }
}

TEST_F(TetrisRules, LineClearsScoreAtTheLevelBeforeTheLock) {
    const struct {
        const char* what;
        std::vector<std::string> rows;  // bottom-aligned
        tetris_view_piece_t piece;      // dropped straight down from here
        int lines_before, level_before;
        int lines, level;
        u32 score;
    } cases[] = {
        {"the 10th line counts at level 1, then level 2 begins", {"....OOOOOO"}, {0, 0, 0, 0}, 9, 1, 10, 2, 100},
        {"four lines at level 1",
         {".OOOOOOOOO", ".OOOOOOOOO", ".OOOOOOOOO", ".OOOOOOOOO"},
         {0, 1, -2, 0},
         0,
         1,
         4,
         1,
         800},
        {"three lines through the 20th",
         {".OOOOOOOOO", ".OOOOOOOOO", ".OOOOOOOOO", ".O.OOOOOOO"},
         {0, 1, -2, 0},
         17,
         2,
         20,
         3,
         1000},
        {"a level above what the lines give is kept", {"....OOOOOO"}, {0, 0, 0, 0}, 3, 5, 4, 5, 500},
        {"no line: no points", {".....OOOOO"}, {0, 0, 0, 0}, 9, 1, 9, 1, 0},
    };
    for (const auto& c : cases) {
        tetris_test_init_game();
        tetris_test_set_progress(c.lines_before, c.level_before);
        load_well(well_from(c.rows));
        tetris_test_set_piece(c.piece.type, c.piece.rot, c.piece.x, c.piece.y);
        tetris_test_hard_drop();
        tetris_test_process_lock();
        auto v = view();
        EXPECT_EQ(v.lines, c.lines) << c.what;
        EXPECT_EQ(v.level, c.level) << c.what;
        EXPECT_EQ(v.score, c.score) << c.what;
    }
}

TEST_F(TetrisRules, GravityIntervalShrinksWithTheLevelDownToFiftyMs) {
    const struct {
        int level;
        u32 ms;
    } cases[] = {{1, 800}, {2, 750}, {15, 100}, {16, 50}, {17, 50}, {1000, 50}};
    for (const auto& c : cases) {
        tetris_test_set_progress(0, c.level);
        EXPECT_EQ(tetris_test_drop_ms(), c.ms) << "level " << c.level;
    }
}

TEST_F(TetrisRules, OneHoldPerPiece) {
    tetris_test_spawn_next();
    auto first = view();
    EXPECT_EQ(first.hold_type, -1);

    // The first hold of a game takes the next piece from the bag.
    tetris_test_try_move(1, 1);
    tetris_test_try_hold();
    auto held = view();
    EXPECT_EQ(held.hold_type, first.cur.type);
    EXPECT_EQ(held.hold_used, 1);
    EXPECT_EQ(std::vector<int>({held.cur.type, held.cur.rot, held.cur.x, held.cur.y}),
              std::vector<int>({first.next_type, 0, 3, 0}));
    expect_screen_shows_state();

    // A second hold for the same piece changes nothing, wherever it stands.
    tetris_test_try_rotate(1);
    tetris_test_try_move(0, 2);
    auto moved = view();
    tetris_test_try_hold();
    auto refused = view();
    EXPECT_EQ(
        std::vector<int>(
            {refused.cur.type, refused.cur.rot, refused.cur.x, refused.cur.y, refused.hold_type, refused.next_type}),
        std::vector<int>({moved.cur.type, moved.cur.rot, moved.cur.x, moved.cur.y, moved.hold_type, moved.next_type}));
    expect_screen_shows_state();

    // The next piece may be held again: it swaps with the slot, and the held
    // piece comes back upright at the spawn; the bag is not touched.
    tetris_test_hard_drop();
    tetris_test_process_lock();
    auto spawned = view();
    EXPECT_EQ(spawned.hold_used, 0);
    tetris_test_try_hold();
    auto swapped = view();
    EXPECT_EQ(std::vector<int>({swapped.cur.type, swapped.cur.rot, swapped.cur.x, swapped.cur.y}),
              std::vector<int>({first.cur.type, 0, 3, 0}));
    EXPECT_EQ(swapped.hold_type, spawned.cur.type);
    EXPECT_EQ(swapped.next_type, spawned.next_type);
    expect_screen_shows_state();
}

TEST_F(TetrisRules, ThreeWaysAGameEnds) {
    // Well cell (1, 4) lies in every piece's spawn position.
    {
        SCOPED_TRACE("a spawn that collides");
        tetris_test_init_game();
        tetris_test_set_cell(1, 4, 1);
        clear_screen();
        tetris_test_spawn_next();
        EXPECT_EQ(view().game_over, 1);
        EXPECT_EQ(show(well_on_screen()), show(empty_well())) << "the piece is not drawn";
    }
    {
        SCOPED_TRACE("a hold whose piece collides");
        tetris_test_init_game();
        tetris_test_spawn_next();
        tetris_test_try_move(0, 1);
        tetris_test_try_move(0, 1);
        tetris_test_set_cell(1, 4, 1);
        tetris_test_try_hold();
        EXPECT_EQ(view().game_over, 1);
    }
    {
        SCOPED_TRACE("a lock with a cell above the well");
        tetris_test_init_game();
        tetris_test_spawn_next();
        tetris_test_set_piece(2, 0, 3, -1);  // T: its top cell is above row 0
        auto before = view();
        tetris_test_process_lock();
        auto after = view();
        EXPECT_EQ(after.game_over, 1);
        EXPECT_EQ(after.board[0][3], 3) << "the cells inside the well are kept";
        EXPECT_EQ(after.next_type, before.next_type) << "no new piece entered";
    }
}

TEST_F(TetrisRules, EveryBagDealsTheSevenTypes) {
    // The time-stamp counter seeds the generator; whatever it says, the
    // first seven pieces of a game are the seven types, a first hold
    // counting as a piece dealt.
    const struct { u64 tsc, step; } seeds[] = {{0, 0}, {1, 1}, {0x123456789ABCDEFull, 977}, {~0ull, 3}};
    for (const auto& s : seeds)
        for (bool hold_first : {false, true}) {
            fake::machine().tsc = s.tsc;
            fake::machine().tsc_step = s.step;
            tetris_test_init_game();
            auto types = deal(7, hold_first);
            EXPECT_EQ(std::set<int>(types.begin(), types.end()).size(), 7u)
                << "tsc " << s.tsc << (hold_first ? ", hold first" : "");
            // The next seven are the second bag (the well emptied, so that
            // fourteen pieces fit).
            load_well(empty_well());
            auto more = deal(7);
            EXPECT_EQ(std::set<int>(more.begin(), more.end()).size(), 7u);
        }
}

// Bags worked out by hand from the generator's definition: the state seeded
// from the counter and the tick (or, both being 0, from the fixed constant),
// xorshift 13/7/17, the counter mixed in after every draw, and six draws per
// bag taken modulo 7 down to 2, each swapping into the top of the bag.
TEST(TetrisBag, ShuffleFollowsTheGenerator) {
    const struct {
        const char* what;
        u64 tsc;
        int ticks;
        std::vector<int> first, second;
    } cases[] = {
        {"counter and tick 0: the fixed seed", 0, 0, {5, 6, 4, 0, 1, 2, 3}, {4, 0, 2, 5, 6, 3, 1}},
        {"counter 1000, tick 5", 1000, 5, {6, 2, 0, 3, 5, 1, 4}, {5, 2, 1, 3, 4, 6, 0}},
    };
    // The tick is the timer's own and starts at 0, as every test runs in a
    // process of its own; it only moves forward from case to case.
    fake::reset();
    isr_install();
    init_timer(100, kernel_tick);
    int ticks = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake::timer_tick(c.ticks - ticks);
        ticks = c.ticks;
        fake::machine().tsc = c.tsc;
        fake::machine().tsc_step = 0;  // the counter stands still
        tetris_test_unseed();
        tetris_test_init_game();
        // A game begun in the middle of a bag starts a fresh one.
        EXPECT_EQ(deal(3), std::vector<int>(c.first.begin(), c.first.begin() + 3));
        tetris_test_init_game();
        EXPECT_EQ(deal(7), c.second);
    }
}
