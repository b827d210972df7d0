#pragma once
// Host-only window into the timer, for tests: the tick set to any value,
// such as just before the counter wraps after 497 days. Defined in
// timer_test_hooks.cpp; it does not exist in the kernel.
#include "types.h"

void timer_test_set_tick(u32 value);
