#pragma once
// The 100 Hz tick of timer channel 0: the system's only clock.
#include "types.h"

constexpr u32 TICK_HZ = 100;
constexpr u32 MS_PER_TICK = 10;
constexpr u32 REPAINT_EVERY_TICKS = 3;

void init_timer(u32 freq);
u32 get_tick();
