#pragma once
// The casino module. It also hosts the general millisecond delay.
#include "types.h"

// Waits ms milliseconds rounded up to whole 10 ms ticks (at least one).
// Interrupts must be enabled, or no tick would ever end the wait.
void delay_ms(u32 ms);

// The casino (command "gamble") and its inventory listing; 1 sorts by most recent.
void gamble_run();
void gamble_inventory(int sort_recent);
