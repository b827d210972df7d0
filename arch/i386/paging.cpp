// Paging, only for device registers above 4 GiB (64-bit BARs that firmware
// with 'above 4G decoding' places there). It stays off on every machine
// that has no such device, so no other path changes. Once on, PAE's three
// levels map every linear address below 4 GiB to the same physical one
// with 2 MiB pages (the kernel, its memory, the framebuffer and every
// register below 4 GiB are where they were), and each device's registers
// are mapped uncached into a window of the linear addresses that PC
// chipsets decode to the firmware's flash, which the kernel never reads.
#include "arch.h"

extern "C" u32 arch_cpuid_address_bits();
extern "C" void arch_load_pae_tables(const void* pdpt);

static constexpr u32 LARGE_PAGE = 2u << 20;
static constexpr u32 ENTRIES = 512;  // per directory, of 8 bytes
static constexpr u64 PRESENT = 1u << 0, WRITABLE = 1u << 1, WRITE_THROUGH = 1u << 3, CACHE_DISABLE = 1u << 4,
                     LARGE = 1u << 7;
// 0xFF000000-0xFF7FFFFF: four 2 MiB pages, under the flash's top 8 MiB.
static constexpr u32 WINDOW_BASE = 0xFF000000u, WINDOW_PAGES = 4;

// The pointer table's entries take no writable bit (reserved under PAE).
alignas(32) static u64 pointer_table[4];
alignas(4096) static u64 directories[4][ENTRIES];
static bool paging_on;
static u32 window_pages_used;

static_assert(sizeof(directories[0]) == 4096);

u32 arch_physical_address_bits() {
    if (!(arch_cpu_features() & CPU_HAS_PAE)) return 32;
    const u32 bits = arch_cpuid_address_bits();
    return bits ? bits : 36;
}

static u64& directory_entry(u32 linear) { return directories[linear >> 30][linear >> 21 & (ENTRIES - 1)]; }

static void build_identity_map() {
    for (u32 d = 0; d < 4; d++) {
        for (u32 e = 0; e < ENTRIES; e++)
            directories[d][e] = static_cast<u64>(d * ENTRIES + e) * LARGE_PAGE | PRESENT | WRITABLE | LARGE;
        pointer_table[d] = reinterpret_cast<u32>(directories[d]) | PRESENT;
    }
}

u32 arch_map_device(u64 phys, u32 size) {
    if (arch_physical_address_bits() < 64 && phys + size > 1ull << arch_physical_address_bits()) return 0;
    const u64 first = phys & ~static_cast<u64>(LARGE_PAGE - 1);
    const u32 pages = static_cast<u32>((phys - first + size + LARGE_PAGE - 1) / LARGE_PAGE);
    if (pages == 0 || window_pages_used + pages > WINDOW_PAGES) return 0;
    if (!paging_on) build_identity_map();
    const u32 linear = WINDOW_BASE + window_pages_used * LARGE_PAGE;
    for (u32 i = 0; i < pages; i++)
        directory_entry(linear + i * LARGE_PAGE) =
            (first + static_cast<u64>(i) * LARGE_PAGE) | PRESENT | WRITABLE | LARGE | WRITE_THROUGH | CACHE_DISABLE;
    window_pages_used += pages;
    arch_load_pae_tables(pointer_table);
    paging_on = true;
    return linear + static_cast<u32>(phys - first);
}
