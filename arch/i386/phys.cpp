#include "arch.h"

// No paging: physical addresses are the addresses the code uses.
u8* arch_phys_to_ptr(u32 phys) { return reinterpret_cast<u8*>(phys); }
u32 arch_ptr_to_phys(const void* ptr) { return reinterpret_cast<u32>(ptr); }
