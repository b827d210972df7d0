#pragma once
// Host-only window into the keyboard driver's line buffer, for tests and
// fuzzers; it does not exist in the kernel itself.
#ifndef QOS_HOST
#error "the keyboard's test hooks exist only in the host build"
#endif

// The 256-byte line being typed.
const char* keyboard_test_line();
