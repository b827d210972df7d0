#include "timer.h"

#include "fb.h"
#include "isr.h"
#include "ports.h"

static volatile u32 tick;

static constexpr u16 PIT_CHANNEL0 = 0x40;
static constexpr u16 PIT_COMMAND = 0x43;
// Channel 0, low byte then high byte, mode 3 (square wave), binary.
static constexpr u8 PIT_CHANNEL0_SQUARE_WAVE = 0x36;

static void timer_callback(registers_t) {
    u32 now = tick + 1;
    tick = now;
    if (now % REPAINT_EVERY_TICKS == 0) fb_present();
}

void init_timer(u32 freq) {
    register_interrupt_handler(IRQ0, timer_callback);
    u32 divisor = PIT_INPUT_HZ / freq;
    port_byte_out(PIT_COMMAND, PIT_CHANNEL0_SQUARE_WAVE);
    port_byte_out(PIT_CHANNEL0, static_cast<u8>(divisor & 0xFF));
    port_byte_out(PIT_CHANNEL0, static_cast<u8>(divisor >> 8));
}

u32 get_tick() { return tick; }
