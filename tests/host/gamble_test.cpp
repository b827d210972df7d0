// The casino's data and randomness: the generator's steps and seeding, the
// rolls from case to skin with the draws forced, the inventory's window, the
// balance, and the texts of the catalogue.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "casino.h"
#include "fake_arch.h"
#include "gamble_test_hooks.h"
#include "isr.h"
#include "kernel/kernel.h"
#include "timer.h"

namespace {

gamble_view_t view() {
    gamble_view_t v;
    gamble_test_view(&v);
    return v;
}

using casino::force_draws;
using casino::state_for_output;

class Casino : public ::testing::Test {
  protected:
    void SetUp() override {
        fake::reset();
        isr_install();
        init_timer(100, kernel_tick);
    }
    static void tick_to(u32 tick) {
        while (get_tick() < tick) fake::timer_tick();
    }
};

}  // namespace

// ---- Generator ----------------------------------------------------------------

TEST_F(Casino, OneStepFromStateOneThenTheCounterIsStirredIn) {
    ASSERT_EQ(state_for_output(0x40822041), 1u);  // the helper agrees with the vector
    gamble_test_set_prng_state(1);
    fake::machine().tsc = 0x5A5A0000F00Dull;
    EXPECT_EQ(gamble_test_prng_next(), 0x40822041u);
    EXPECT_EQ(view().prng_state, 0x40822041u ^ 0x5A5A0000F00Dull);
    EXPECT_EQ(fake::machine().tsc, 0x5A5A0000F00Eull);  // one reading
}

// Nothing of the casino repeats from one run to the next: the generator is
// seeded from the moment of its first draw, the processor's counter and the
// tick. Runs begun at other moments draw other sequences, and no moment
// leaves the generator stuck at zero.
TEST_F(Casino, RunsBegunAtOtherMomentsDrawOtherSequences) {
    EXPECT_EQ(view().prng_state, 0u);  // unseeded at start-up
    const struct {
        u64 tsc;
        u32 tick;
    } moments[] = {
        {0, 0},  // counter and tick both zero
        {0x1234, 0}, {0x1235, 0}, {0, 1}, {0x1234, 1}, {0x1234, 2}, {0x5A5A0000F00Dull, 7}, {~0ull, 7},
    };
    std::set<u64> first_draws;
    for (const auto& m : moments) {
        tick_to(m.tick);
        gamble_test_set_prng_state(0);  // as at start-up
        fake::machine().tsc = m.tsc;
        std::vector<u64> draws;
        for (int i = 0; i < 4; i++) draws.push_back(gamble_test_prng_next());
        EXPECT_EQ(std::count(draws.begin(), draws.end(), 0u), 0) << "tsc " << m.tsc << ", tick " << m.tick;
        EXPECT_TRUE(first_draws.insert(draws[0]).second) << "tsc " << m.tsc << ", tick " << m.tick << " repeats a run";
    }
}

// Should the counter ever cancel the state out, the generator must not
// return zeros from then on.
TEST_F(Casino, AStateStirredToZeroDoesNotStickAtZero) {
    tick_to(4);
    gamble_test_set_prng_state(1);
    fake::machine().tsc = 0x40822041;  // equal to the output: the state becomes 0
    EXPECT_EQ(gamble_test_prng_next(), 0x40822041u);
    std::set<u64> next;
    for (int i = 0; i < 8; i++) next.insert(gamble_test_prng_next());
    EXPECT_EQ(next.count(0), 0u);
    EXPECT_EQ(next.size(), 8u);
}

// ---- Rolls --------------------------------------------------------------------

TEST_F(Casino, PoolsAreBuiltOnTheFirstRollInCatalogueOrder) {
    EXPECT_EQ(view().pool_ready, 0);
    gamble_test_roll_skin(0);
    gamble_view_t v = view();
    EXPECT_EQ(v.pool_ready, 1);
    const int first[R_COUNT] = {0, 12, 22, 30, 36}, size[R_COUNT] = {12, 10, 8, 6, 5};
    for (int r = 0; r < R_COUNT; r++) {
        std::vector<int> got(v.pool[r], v.pool[r] + v.pool_size[r]), want;
        for (int i = 0; i < size[r]; i++) want.push_back(first[r] + i);
        EXPECT_EQ(got, want) << "rarity " << r;
    }
}

// The ranges of the roll 0..9999 that pick each rarity, from the cumulative
// odds: the first and last value of every range go to that rarity.
TEST_F(Casino, EachCaseSplitsTheRollAtItsCumulativeOdds) {
    const u32 starts[CASE_COUNT][R_COUNT + 1] = {
        {0, 7600, 9600, 9980, 9998, 10000},  // Bronze
        {0, 5300, 8300, 9750, 9980, 10000},  // Silver
        {0, 3400, 6900, 8900, 9850, 10000},  // Gold
        {0, 1400, 3900, 6900, 9200, 10000},  // Diamond
    };
    // A second draw of 14 picks this skin within each rarity's pool.
    const int pick14[R_COUNT] = {2, 16, 28, 32, 40};
    for (int c = 0; c < CASE_COUNT; c++)
        for (int r = 0; r < R_COUNT; r++)
            for (u32 roll : {starts[c][r], starts[c][r + 1] - 1}) {
                force_draws(roll + 10000, 14);  // + 10000: a draw of 0 cannot be forced
                EXPECT_EQ(gamble_test_roll_skin(c), pick14[r]) << "case " << c << ", roll " << roll;
            }
}

TEST_F(Casino, RollsTakeBothDrawsModulo64Bit) {
    const struct {
        int case_id;
        u64 first, second;
        int skin;
    } cases[] = {
        {0, 0x100000000ull + 9998, 14, 2},  // 64-bit remainder 7294: Common, not 9998
        {0, 10000ull * 123456789012ull + 9999, 14, 40},
        {0, ~0ull, 14, 2},                  // 1615: Common
        {3, 9999, 5, 36},                   // Legendary, 5 % 5 = 0
        {3, 9999, 0x100000000ull + 3, 40},  // 4294967299 % 5 = 4
        {1, 5299, 12 * 1000 + 11, 11},
        {2, 8899, 8 * 77 + 7, 29},
    };
    for (const auto& c : cases) {
        force_draws(c.first, c.second);
        u64 tsc = fake::machine().tsc;
        EXPECT_EQ(gamble_test_roll_skin(c.case_id), c.skin)
            << "case " << c.case_id << ", draws " << c.first << ", " << c.second;
        EXPECT_EQ(fake::machine().tsc - tsc, 2u) << "two generator steps";
    }
}

TEST_F(Casino, ARarityWithoutSkinsGivesTheFirstSkinOfTheCommonestThatHasSome) {
    const u64 COMMON = 10000, RARE = 9600, LEGENDARY = 9999;
    const struct {
        int emptied;  // -1: none more
        u64 draw;
        int skin;
        int draws;  // generator steps taken
    } steps[] = {
        {R_LEGENDARY, LEGENDARY, 0, 1},
        {R_COMMON, LEGENDARY, 12, 1},
        {-1, COMMON, 12, 1},
        {-1, RARE, 28, 2},  // a rarity that has skins still draws among them
        {R_UNCOMMON, LEGENDARY, 22, 1},
        {R_RARE, COMMON, 30, 1},
        {R_EPIC, RARE, 0, 1},  // nothing left at all
    };
    for (const auto& s : steps) {
        if (s.emptied >= 0) gamble_test_set_pool_size(s.emptied, 0);
        force_draws(s.draw, 14);
        u64 tsc = fake::machine().tsc;
        EXPECT_EQ(gamble_test_roll_skin(0), s.skin) << "draw " << s.draw;
        EXPECT_EQ(fake::machine().tsc - tsc, static_cast<u64>(s.draws)) << "draw " << s.draw;
    }
}

// ---- Inventory ----------------------------------------------------------------

TEST_F(Casino, InventoryKeepsTheNewest256InOrder) {
    auto skin_of = [](int n) { return (n * 7) % SKIN_COUNT; };  // duplicates included
    for (int n = 0; n < 256; n++) gamble_test_inventory_add(skin_of(n));
    gamble_view_t v = view();
    ASSERT_EQ(v.inv_count, 256);
    for (int i = 0; i < 256; i++) {
        EXPECT_EQ(v.inventory[i].skin_idx, skin_of(i)) << i;
        EXPECT_EQ(v.inventory[i].seq, i) << i;
    }

    gamble_test_inventory_add(40);  // the 257th pushes the oldest out
    v = view();
    EXPECT_EQ(v.inv_count, 256);
    for (int i = 0; i < 255; i++) {
        EXPECT_EQ(v.inventory[i].skin_idx, skin_of(i + 1)) << i;
        EXPECT_EQ(v.inventory[i].seq, i + 1) << i;
    }
    EXPECT_EQ(v.inventory[255].skin_idx, 40);
    EXPECT_EQ(v.inventory[255].seq, 256);
    EXPECT_EQ(v.inv_seq_counter, 257u);
}

TEST_F(Casino, SequenceNumbersKeepTheirLow16Bits) {
    for (int n = 0; n < 65537; n++) gamble_test_inventory_add(n % SKIN_COUNT);
    gamble_view_t v = view();
    EXPECT_EQ(v.inv_count, 256);
    EXPECT_EQ(v.inv_seq_counter, 65537u);
    EXPECT_EQ(v.inventory[0].seq, 65281);
    EXPECT_EQ(v.inventory[254].seq, 65535);
    EXPECT_EQ(v.inventory[255].seq, 0);
    EXPECT_EQ(v.inventory[255].skin_idx, 65536 % SKIN_COUNT);
}

// ---- Balance ------------------------------------------------------------------

TEST_F(Casino, BalanceSaturatesInsteadOfWrapping) {
    EXPECT_EQ(view().coins, 0u);
    const struct {
        u32 add, balance;
    } steps[] = {
        {0, 0},
        {100, 100},
        {4294967000u, 4294967100u},
        {194, 4294967294u},
        {1, 4294967295u},  // exactly the maximum
        {1, 4294967295u},  // would wrap to 0
        {0, 4294967295u},
        {0xFFFFFFFFu, 4294967295u},
    };
    for (const auto& s : steps) {
        gamble_add_coins(s.add);
        EXPECT_EQ(view().coins, s.balance) << "after adding " << s.add;
    }
}

TEST_F(Casino, BalanceSaturatesFromAnySmallStart) {
    gamble_add_coins(7);
    gamble_add_coins(0xFFFFFFFFu);
    EXPECT_EQ(view().coins, 0xFFFFFFFFu);
}

// ---- Catalogue ----------------------------------------------------------------

// Lengths are checked when the kernel is built; these rows also hold
// backslashes, which must stay single characters.
TEST_F(Casino, ArtKeepsItsBackslashes) {
    const struct {
        int skin;
        const char* art[3];
    } rows[] = {
        {18, {R"(   /-\    )", R"(  | O |   )", R"(   \-/    )"}},
        {27, {R"(  [root]  )", R"(   \o/    )", R"(  owned!  )"}},
        {34, {R"(   HCF    )", R"(  (*_*)   )", R"(  /FIRE\  )"}},
        {38, {R"(   <3     )", R"(  bleed.. )", R"(   /!\    )"}},
    };
    gamble_view_t v = view();
    for (const auto& r : rows)
        for (int line = 0; line < 3; line++)
            EXPECT_STREQ(v.skins[r.skin].art[line], r.art[line]) << "skin " << r.skin << ", line " << line;
}
