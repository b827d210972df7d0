#include "timer.h"

#include "fb.h"
#include "isr.h"
#include "kernel/arch.h"
#include "keyboard.h"
#include "pit.h"
#include "ports.h"
#include "usb_keyboard.h"

static volatile u32 tick;

static constexpr u8 TICK_COMMAND = PIT_SELECT_CHANNEL0 | PIT_LOW_THEN_HIGH_BYTE | PIT_MODE_SQUARE_WAVE;

static void timer_callback(const registers_t*) {
    u32 now = tick + 1;
    tick = now;
    usb_keyboard_tick();
    if (now % REPAINT_EVERY_TICKS == 0) fb_present();
}

void init_timer(u32 freq) {
    register_interrupt_handler(IRQ0, timer_callback);
    u32 divisor = PIT_INPUT_HZ / freq;
    port_byte_out(PIT_COMMAND, TICK_COMMAND);
    port_byte_out(PIT_CHANNEL0, static_cast<u8>(divisor & 0xFF));
    port_byte_out(PIT_CHANNEL0, static_cast<u8>(divisor >> 8));
}

u32 get_tick() { return tick; }

// Ends early on a cancel request, which it leaves set for the caller to see.
// Counts the ticks gone by rather than comparing with an end tick, which
// would wrap for the longest waits.
void delay_ms(u32 ms) {
    const u32 start = get_tick(), ticks = ms_to_ticks(ms);
    while (get_tick() - start < ticks) {
        if (keyboard_cancel_requested()) return;
        arch_hlt();
    }
}
