#pragma once
// The devices as start-up leaves them for the shell and its programs: a
// fresh fake machine, interrupt dispatch, the 100 Hz tick, the keyboard and
// a blank cell buffer. Fixtures of tests that run whole programs start here.
#include "fake_arch.h"
#include "isr.h"
#include "kernel/kernel.h"
#include "keyboard.h"
#include "ps2_keyboard.h"
#include "screen.h"
#include "timer.h"

inline void start_devices() {
    fake::reset();
    isr_install();
    init_timer(TICK_HZ, kernel_tick);
    keyboard_init();
    clear_screen();
}
