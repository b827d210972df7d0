#pragma once
// The rules of which context code may run in (docs/architecture.md),
// checked where they matter, as an assertion: a function that must run with
// interrupts off (the filesystem, the shell, the repaint, the keyboard's
// handling of a key) says so first thing, and one that halts until the
// next tick says it needs them on. A broken rule stops the system with a
// message naming the function that found it.
//
// Like assert, the checks are compiled in unless NDEBUG is defined: in the
// kernel as built here, the host tests and the fuzzers. A release build
// may define it and lose them.
#include "arch.h"
#include "fatal.h"

#ifndef NDEBUG
inline void require_interrupts_off(const char* where = __builtin_FUNCTION()) {
    if (arch_interrupts_enabled()) fatal("Context rule broken: interrupts enabled in ", where);
}
inline void require_interrupts_on(const char* where = __builtin_FUNCTION()) {
    if (!arch_interrupts_enabled()) fatal("Context rule broken: interrupts disabled in ", where);
}
#else
inline void require_interrupts_off() {}
inline void require_interrupts_on() {}
#endif
