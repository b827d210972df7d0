#pragma once
// Host-only window into the keyboard driver's line buffer, for tests and
// fuzzers. Defined in keyboard_test_hooks.cpp; it does not exist in the
// kernel.

// The 256-byte line being typed.
const char* keyboard_test_line();
