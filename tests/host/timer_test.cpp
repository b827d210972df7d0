// The tick, the repaint cadence and the millisecond delay.
#include <gtest/gtest.h>

#include <vector>

#include "fake_arch.h"
#include "fb.h"
#include "isr.h"
#include "kernel/kernel.h"
#include "keyboard.h"
#include "screen.h"
#include "timer.h"
#include "timer_test_hooks.h"

namespace {

class Timer : public ::testing::Test {
  protected:
    void SetUp() override {
        fake::reset();
        isr_install();
        fake::machine().writes.clear();
        init_timer(100, kernel_tick);
        fake::machine().interrupts_enabled = true;
    }
};

}  // namespace

TEST_F(Timer, ProgramsChannelZeroForOneHundredHertz) {
    const std::vector<fake::port_access_t> expected = {{0x43, 0x36, 1}, {0x40, 0x9B, 1}, {0x40, 0x2E, 1}};
    EXPECT_EQ(fake::machine().writes, expected);  // divisor 11931 = 0x2E9B
}

TEST_F(Timer, RepaintsOnEveryThirdTickFromTickThree) {
    std::vector<u8> pixels(640 * 400 * 4);
    fake::map_phys(0xE0000000, pixels.data(), pixels.size());
    ASSERT_EQ(fb_init(0xE0000000, 640 * 4, 640, 400, 32), 1);
    std::vector<u32> repainted_on;
    for (int i = 0; i < 10; i++) {
        // A white full block in the first cell, then see whether it arrives.
        put_at(0, 0, static_cast<char>(0xDB), (i % 2) ? 0x0F : 0x0E);
        u8 before = pixels[0];
        fake::timer_tick();
        if (pixels[0] != before) repainted_on.push_back(get_tick());
    }
    EXPECT_EQ(get_tick(), 10u);
    EXPECT_EQ(repainted_on, (std::vector<u32>{3, 6, 9}));
}

TEST_F(Timer, DelaysRoundUpToWholeTicks) {
    const struct { u32 ms, ticks; } cases[] = {{0, 1}, {1, 1}, {10, 1}, {11, 2}, {20, 2}, {500, 50}, {3000, 300}};
    for (const auto& c : cases) {
        EXPECT_EQ(ms_to_ticks(c.ms), c.ticks) << c.ms << " ms";
        u32 start = get_tick();
        delay_ms(c.ms);
        EXPECT_EQ(get_tick() - start, c.ticks) << c.ms << " ms";
    }
}

// (ms + 9) / 10 in 32 bits would wrap for the largest delays and make them
// almost none; they are the longest instead.
TEST_F(Timer, LargestDelaysDoNotWrap) {
    const struct {
        u32 ms, ticks;
    } cases[] = {{0xFFFFFFF0, 429496728}, {0xFFFFFFF7, 429496729}, {0xFFFFFFFF, 429496730}};
    for (const auto& c : cases) EXPECT_EQ(ms_to_ticks(c.ms), c.ticks) << c.ms << " ms";
    // Still waiting ten thousand ticks later.
    fake::machine().hlt_budget = 10'000;
    EXPECT_THROW(delay_ms(0xFFFFFFFF), fake::hlt_budget_exhausted);
    EXPECT_EQ(get_tick(), 10'000u);
}

// A delay counts the ticks gone by, so one that spans the counter's wrap
// is as long as any other.
TEST_F(Timer, DelaysAcrossTheWrapOfTheTick) {
    for (u32 start : {0xFFFFFFFFu, 0xFFFFFFFBu, 0xFFFFFF9Du}) {
        timer_test_set_tick(start);
        delay_ms(500);
        EXPECT_EQ(get_tick() - start, 50u) << "from tick " << start;
    }
}

TEST_F(Timer, CancelRequestEndsADelayAtTheNextWakeUp) {
    u32 start = get_tick();
    fake::machine().on_hlt = [] {
        fake::timer_tick();
        if (get_tick() == 7) keyboard_request_cancel();
    };
    delay_ms(3000);
    EXPECT_EQ(get_tick(), start + 7);
    EXPECT_EQ(keyboard_cancel_requested(), 1);  // left set for the caller

    long halts = fake::machine().halts;
    delay_ms(500);  // still pending: returns without halting once
    EXPECT_EQ(fake::machine().halts, halts);
    keyboard_clear_cancel();
    delay_ms(20);
    EXPECT_EQ(get_tick(), start + 9);
}

// The fine clock is the time-stamp counter where CPUID reports one; on a
// processor without (a 486) it is the tick above the interval timer's
// count, latched and read back low byte first.
TEST_F(Timer, FineClockIsTheTimeStampCounterOrTheTickAndTheTimersCount) {
    fake::machine().tsc = 0x123456789ull;
    EXPECT_EQ(fine_clock(), 0x123456789ull);
    EXPECT_TRUE(fake::writes_to(0x43).size() == 1) << "only the set-up's command";

    for (u32 features : {0u, ~(1u << 4)}) {
        fake::reset();
        fake::machine().cpu_features = features;
        init_timer(100, kernel_tick);
        fake::machine().interrupts_enabled = true;
        timer_test_set_tick(7);
        fake::machine().writes.clear();
        fake::machine().reads[0x40] = {0x34, 0x12, 0x33, 0x12};  // 0x1234, then 0x1233 a moment later
        const u64 first = fine_clock(), second = fine_clock();
        EXPECT_EQ(first, (7ull << 16) | (0xFFFF - 0x1234)) << "features " << features;
        EXPECT_GT(second, first) << "the count runs down, the clock on";
        EXPECT_EQ(fake::writes_to(0x43), (std::vector<fake::port_access_t>{{0x43, 0x00, 1}, {0x43, 0x00, 1}}));
    }
}
