#include "arch.h"

// Without paging a register's physical address is its address. volatile
// makes each access one load or store of exactly 32 bits, never merged,
// split, repeated or left out; the firmware's memory-type ranges keep the
// registers uncached.
u32 arch_mmio_read32(u32 phys) { return *reinterpret_cast<volatile u32*>(phys); }
void arch_mmio_write32(u32 phys, u32 value) { *reinterpret_cast<volatile u32*>(phys) = value; }
