#pragma once
// A counter its own interrupt handler increments (sharing_probe.cpp), read
// by the code it interrupts either way.
#include "types.h"

// The handler, on IRQ `line`.
void sharing_probe_install(int line);
u32 sharing_probe_read_plainly();
u32 sharing_probe_read_shared();
