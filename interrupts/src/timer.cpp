#include "timer.h"

#include "arch.h"
#include "context.h"
#include "isr.h"
#include "keyboard.h"
#include "pit.h"
#include "ports.h"
#include "shared.h"

static volatile u32 tick;
// What each tick does once counted, as start-up hands it over.
static tick_work_t tick_work;
// Whether the processor has a time-stamp counter, found by init_timer.
static bool tsc_present;

static constexpr u8 TICK_COMMAND = PIT_SELECT_CHANNEL0 | PIT_LOW_THEN_HIGH_BYTE | PIT_MODE_SQUARE_WAVE;

static void timer_callback(const registers_t*) {
    u32 now = shared_load(tick) + 1;
    shared_store(tick, now);
    tick_work(now);
}

void init_timer(u32 freq, tick_work_t work) {
    tick_work = work;
    register_interrupt_handler(IRQ0, timer_callback);
    u32 divisor = PIT_INPUT_HZ / freq;
    port_byte_out(PIT_COMMAND, TICK_COMMAND);
    port_byte_out(PIT_CHANNEL0, static_cast<u8>(divisor & 0xFF));
    port_byte_out(PIT_CHANNEL0, static_cast<u8>(divisor >> 8));
    tsc_present = (arch_cpu_features() & CPU_HAS_TSC) != 0;
}

u32 get_tick() { return shared_load(tick); }

// In the square-wave mode the count runs down by two each timer clock,
// from the period to 0, twice a period.
static constexpr u32 PERIOD = PIT_INPUT_HZ / TICK_HZ;

static u32 latched_count() {
    port_byte_out(PIT_COMMAND, PIT_SELECT_CHANNEL0 | PIT_LATCH_COUNT);
    const u8 low = port_byte_in(PIT_CHANNEL0);
    const u8 high = port_byte_in(PIT_CHANNEL0);
    return static_cast<u32>(low | high << 8);
}

// Without a time-stamp counter: the tick above the interval timer's count,
// which runs down at 1.19 MHz within each tick. The timer handler never
// touches the timer's ports, so an interrupt between the latch and the two
// reads changes nothing but the tick.
u64 fine_clock() {
    if (tsc_present) return arch_rdtsc();
    const u32 elapsed = 0xFFFFu - latched_count();
    return static_cast<u64>(get_tick()) << 16 | elapsed;
}

void stopwatch_start(stopwatch_t& watch) { watch = {latched_count(), 0}; }

u32 stopwatch_ms(stopwatch_t& watch) {
    const u32 now = latched_count();
    watch.counts += now <= watch.last ? watch.last - now : watch.last + PERIOD - now;
    watch.last = now;
    return static_cast<u32>(static_cast<u64>(watch.counts) * 1000 / (2 * PIT_INPUT_HZ));
}

// Ends early on a cancel request, which it leaves set for the caller to see.
void delay_ms(u32 ms) {
    require_interrupts_on();
    const u32 start = get_tick(), ticks = ms_to_ticks(ms);
    while (!ticks_passed(get_tick(), start, ticks)) {
        if (keyboard_cancel_requested()) return;
        arch_hlt();
    }
}
