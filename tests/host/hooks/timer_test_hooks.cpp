// The test hooks of the timer: its source compiled whole into this file, so
// that timer_test_hooks.h can reach the file-local tick. The host build
// links this file in place of interrupts/src/timer.cpp.
#include "timer_test_hooks.h"

#include "../../../interrupts/src/timer.cpp"

void timer_test_set_tick(u32 value) { tick = value; }
