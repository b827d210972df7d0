// The test hooks of the serial console's keys: its source compiled whole
// into this file, so that serial_keys_test_held can read the held codes.
// The host build links this file in place of drivers/src/serial_keys.cpp.
#include "serial_keys_test_hooks.h"

#include "../../../drivers/src/serial_keys.cpp"

int serial_keys_test_held(u8* out) {
    for (int i = 0; i < held.count; i++) out[i] = held.codes[i];
    return held.count;
}
