#pragma once
// The devices as start-up leaves them for the shell and its programs: a
// fresh fake machine, interrupt dispatch, the 100 Hz tick, the keyboard and
// a blank cell buffer. Fixtures of tests that run whole programs start here.
#include "fake_arch.h"
#include "isr.h"
#include "kernel/kernel.h"
#include "kernel/ramfs.h"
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

// The line editor at a fresh prompt with no tick running: tests that type
// commands key by key start here.
inline void start_prompt() {
    fake::reset();
    isr_install();
    keyboard_init();
    ramfs_init();
    clear_screen();
    kprint("quorvelinOS\n> ");
}

// The start of each fuzz input. The fake's logs (port writes, an
// end-of-interrupt per key, the interrupt flag as each handler returned)
// are read by no check and would pile up over millions of inputs. A halt
// passes a tick and asks for a cancel, so whatever an input started that
// waits for a key ends.
inline void start_fuzz_input(long hlt_budget) {
    auto& m = fake::machine();
    m.writes.clear();
    m.irq_returns.clear();
    m.halts = 0;
    m.hlt_budget = hlt_budget;
    m.on_hlt = [] {
        fake::timer_tick();
        keyboard_request_cancel();
    };
}
