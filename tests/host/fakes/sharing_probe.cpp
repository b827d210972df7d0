// A counter shared with an interrupt handler on purpose, compiled as the
// kernel's modules are in the sharing detector's build (traced, in the
// kernel's block): the detector's test shows that it is found when read
// plainly and not when read through shared.h.
#include "sharing_probe.h"

#include "isr.h"
#include "shared.h"

static volatile u32 probe_count;

static void count(const registers_t*) { probe_count = probe_count + 1; }

void sharing_probe_install(int line) { register_interrupt_handler(static_cast<u8>(IRQ0 + line), count); }

u32 sharing_probe_read_plainly() { return probe_count; }

u32 sharing_probe_read_shared() { return shared_load(probe_count); }
