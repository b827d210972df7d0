#pragma once
// The 100 Hz tick of timer channel 0: the system's only clock.
#include "types.h"

constexpr u32 TICK_HZ = 100;
constexpr u32 MS_PER_TICK = 10;

// Whole ticks for a delay of ms milliseconds, rounded up, at least one.
// Written so that it cannot overflow: the largest delays stay the longest.
constexpr u32 ms_to_ticks(u32 ms) {
    u32 ticks = ms / MS_PER_TICK + (ms % MS_PER_TICK != 0);
    return ticks == 0 ? 1 : ticks;
}

// Whether `length` ticks have passed from tick `start` to tick `now`. The
// difference of two ticks is right across the counter's wrap (after 497
// days), where a comparison with an end tick, start + length, is not: every
// deadline is kept as its start and its length and tested here.
constexpr bool ticks_passed(u32 now, u32 start, u32 length) { return now - start >= length; }

// The work of a tick, given the tick just counted: it runs in the timer
// interrupt, with interrupts off, and must not enable them.
using tick_work_t = void (*)(u32 tick);
// Sets channel 0 going at `freq` Hz; from the first tick on, each tick
// counts itself and then calls `work`.
void init_timer(u32 freq, tick_work_t work);
u32 get_tick();
// A clock finer than the tick, which moves on between any two readings:
// for seeding and stirring the random generators, so that every run draws
// differently. The processor's time-stamp counter where it has one; on a
// 486, which has none, the tick and the interval timer's count within it.
u64 fine_clock();

// Time measured where no tick comes (interrupts off, at start-up): the
// interval timer's count, once init_timer has set its period, read at each
// look. It sweeps down twice a tick, so it must be looked at at least every
// 5 ms, as a loop polling a device register does.
struct stopwatch_t {
    u32 last;    // the count at the last look
    u32 counts;  // counted down since the start, two a timer clock
};
void stopwatch_start(stopwatch_t& watch);
u32 stopwatch_ms(stopwatch_t& watch);

// Waits ms milliseconds rounded up to whole ticks (at least one), or until
// Ctrl+C. Interrupts must be enabled, or no tick would ever end the wait.
void delay_ms(u32 ms);
