#pragma once
// The processor's I/O ports: one `in` or `out` each (arch.S), no delay,
// barrier or retry. Part of the seam (arch.h): the host's fake processor
// records and scripts them.
#include "types.h"

extern "C" {
u8 port_byte_in(u16 port);
void port_byte_out(u16 port, u8 data);
u16 port_word_in(u16 port);
void port_word_out(u16 port, u16 data);
u32 port_dword_in(u16 port);
void port_dword_out(u16 port, u32 data);
}
