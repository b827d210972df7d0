#pragma once
// The global descriptor table with its flat segments, and the one TSS.
#include <stddef.h>

#include "selectors.h"
#include "types.h"

constexpr int GDT_ENTRIES = 7;  // slot 6 is never written and stays null

// The access byte of a descriptor (a gate's flags byte has the same layout).
constexpr u8 DESCRIPTOR_PRESENT = 0x80;
constexpr u8 DESCRIPTOR_RING3 = 0x60;         // descriptor privilege level 3
constexpr u8 DESCRIPTOR_CODE_OR_DATA = 0x10;  // clear for system descriptors (TSS, gates)
// Type bits of a code or data segment.
constexpr u8 SEGMENT_EXECUTABLE = 0x08;
constexpr u8 SEGMENT_READ_WRITE = 0x02;  // code: readable; data: writable
// Type of a system descriptor: a 32-bit TSS that is not busy.
constexpr u8 SYSTEM_TSS_AVAILABLE = 0x09;

// Flags in the high nibble of the granularity byte.
constexpr u8 GRANULARITY_4K = 0x80;     // the limit counts 4 KiB pages
constexpr u8 GRANULARITY_32BIT = 0x40;  // 32-bit default operand size

struct [[gnu::packed]] gdt_entry_t {
    u16 limit_low;
    u16 base_low;
    u8 base_middle;
    u8 access;
    u8 granularity;  // limit bits 16-19 low, flags high
    u8 base_high;
};
static_assert(sizeof(gdt_entry_t) == 8);
static_assert(offsetof(gdt_entry_t, base_low) == 2 && offsetof(gdt_entry_t, base_middle) == 4);
static_assert(offsetof(gdt_entry_t, access) == 5 && offsetof(gdt_entry_t, granularity) == 6);
static_assert(offsetof(gdt_entry_t, base_high) == 7);

// Operand of lgdt / lidt.
struct [[gnu::packed]] gdt_register_t {
    u16 limit;
    u32 base;
};
static_assert(sizeof(gdt_register_t) == 6 && offsetof(gdt_register_t, base) == 2);

struct [[gnu::packed]] tss_entry_t {
    u32 prev_tss, esp0, ss0, esp1, ss1, esp2, ss2, cr3, eip, eflags;
    u32 eax, ecx, edx, ebx, esp, ebp, esi, edi;
    u32 es, cs, ss, ds, fs, gs, ldt;
    u16 trap;
    u16 iomap_base;
};
static_assert(sizeof(tss_entry_t) == 104);
static_assert(offsetof(tss_entry_t, esp0) == 4 && offsetof(tss_entry_t, ss0) == 8);
static_assert(offsetof(tss_entry_t, cr3) == 28 && offsetof(tss_entry_t, es) == 72);
static_assert(offsetof(tss_entry_t, cs) == 76 && offsetof(tss_entry_t, ldt) == 96);
static_assert(offsetof(tss_entry_t, trap) == 100 && offsetof(tss_entry_t, iomap_base) == 102);

// Builds and loads the table: the null descriptor, flat code and data
// segments for rings 0 and 3, and the TSS.
void gdt_install();
void set_gdt_entry(int num, u32 base, u32 limit, u8 access, u8 gran);
void write_tss(int num, u16 ss0, u32 esp0);
void set_kernel_stack(u32 stack);
void set_gdt();

// Read-only views of the tables for inspection.
const gdt_entry_t* gdt_table();
const tss_entry_t* tss_record();
