#pragma once
// Host-only window into the serial console's keys, for the fuzzer: the
// releases held for the next call. Defined in serial_keys_test_hooks.cpp;
// none of this exists in the kernel.
#include "types.h"

// How many codes are held, copied into out (room for SERIAL_CODES_MAX * 2).
int serial_keys_test_held(u8* out);
