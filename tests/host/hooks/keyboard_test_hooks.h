#pragma once
// Host-only windows into the keyboard driver's state, for tests and fuzzers.
// Defined in keyboard_test_hooks.cpp; they do not exist in the kernel.
#include "types.h"

// The 256-byte line being typed.
const char* keyboard_test_line();

// The raw-mode scan-code slot and the cancel request: their addresses, as
// the fake processor's interrupt points name the word about to be accessed,
// and the slot's value.
const volatile void* keyboard_test_slot_address();
const volatile void* keyboard_test_cancel_address();
u8 keyboard_test_slot();
// The cancel request's word as it is, without counting as a program's look.
u32 keyboard_test_cancel();
