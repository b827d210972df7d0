#include "kernel/gamble.h"

#include "kernel/arch.h"
#include "keyboard.h"
#include "timer.h"

// (ms + 9) / 10 in wrapping u32 arithmetic, at least one tick.
static u32 ms_to_ticks(u32 ms) {
    u32 ticks = (ms + (MS_PER_TICK - 1)) / MS_PER_TICK;
    return ticks == 0 ? 1 : ticks;
}

// Ends early on a cancel request, which it leaves set for the caller to see.
void delay_ms(u32 ms) {
    u32 target = get_tick() + ms_to_ticks(ms);
    while (get_tick() < target) {
        if (keyboard_cancel_requested()) return;
        arch_hlt();
    }
}

// The casino and its inventory are not open yet: both return at once.
void gamble_run() {}
void gamble_inventory(int) {}

static u32 coins;

void gamble_add_coins(u32 amount) { coins = amount > 0xFFFFFFFFu - coins ? 0xFFFFFFFFu : coins + amount; }
