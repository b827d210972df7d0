// The test hooks of the keyboard driver: its source compiled whole into this
// file, so that the functions of keyboard_test_hooks.h can reach its
// file-local state. The host build links this file in place of
// drivers/src/keyboard.cpp, which stays free of anything the tests need.
#include "keyboard_test_hooks.h"

#include "../../../drivers/src/keyboard.cpp"

const char* keyboard_test_line() { return key_buffer; }
const volatile void* keyboard_test_slot_address() { return &raw_last_scancode; }
const volatile void* keyboard_test_cancel_address() { return &cancel_requested; }
u8 keyboard_test_slot() { return raw_last_scancode; }
u32 keyboard_test_cancel() { return cancel_requested; }
