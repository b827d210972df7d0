#pragma once
// The start-up module (kernel/kernel/kernel.cpp), seen from outside: the
// work it hands the timer.
#include "types.h"

// Every tick's work after the count (the timer interrupt, interrupts off):
// the USB keyboards' poll and key repeat, then every third tick the
// console's repaint and the serial terminal's changes, and every tick the
// serial line fed.
void kernel_tick(u32 tick);
