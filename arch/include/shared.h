#pragma once
// Words an interrupt handler shares with the code it interrupts: the tick,
// the keyboard's mode, scan-code slot and cancel request, the repaint's
// suspension. Each is one aligned word of its own, read or written whole,
// without locks (there is one processor, and the handler runs to its end
// before the interrupted code goes on). A word the reader must also clear is
// taken by one exchange instruction: read-then-clear in two steps would
// erase a value an interrupt stored between them.
//
// Every access is an interrupt point (arch.h), where the host's fake
// processor can deliver an interrupt before the access.
#include "arch.h"

template <typename T>
inline T shared_load(const volatile T& word) {
    arch_interrupt_point(&word);
    return word;
}

template <typename T>
inline void shared_store(volatile T& word, T value) {
    arch_interrupt_point(&word);
    word = value;
}

// The word's value, leaving 0 in its place, in one instruction (xchg).
template <typename T>
inline T shared_take(volatile T& word) {
    arch_interrupt_point(&word);
    return __atomic_exchange_n(&word, T{}, __ATOMIC_SEQ_CST);
}
