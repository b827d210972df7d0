#pragma once
// The casino module. It also hosts the general millisecond delay.
#include "types.h"

// Waits ms milliseconds rounded up to whole 10 ms ticks (at least one).
// Interrupts must be enabled, or no tick would ever end the wait.
void delay_ms(u32 ms);

// Pays coins into the balance (saturating at 4294967295). The falling-block
// game calls it with its payout at the end of every game.
void gamble_add_coins(u32 amount);

// The casino (command "gamble") and its inventory listing; 1 sorts by most recent.
void gamble_run();
void gamble_inventory(int sort_recent);
