#pragma once
// The processor's descriptor tables: GDT with flat segments, one TSS, IDT.
#include <stddef.h>

#include "types.h"

constexpr u16 KERNEL_CODE_SELECTOR = 0x08;
constexpr u16 KERNEL_DATA_SELECTOR = 0x10;
constexpr u16 TSS_SELECTOR = 0x28;
constexpr int GDT_ENTRIES = 7;
constexpr int IDT_ENTRIES = 256;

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
using idt_register_t = gdt_register_t;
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

struct [[gnu::packed]] idt_gate_t {
    u16 low_offset;
    u16 sel;
    u8 always0;
    u8 flags;  // present, privilege level, gate type
    u16 high_offset;
};
static_assert(sizeof(idt_gate_t) == 8);
static_assert(offsetof(idt_gate_t, sel) == 2 && offsetof(idt_gate_t, always0) == 4);
static_assert(offsetof(idt_gate_t, flags) == 5 && offsetof(idt_gate_t, high_offset) == 6);

void set_gdt_entry(int num, u32 base, u32 limit, u8 access, u8 gran);
void write_tss(int num, u16 ss0, u32 esp0);
void set_kernel_stack(u32 stack);
void set_gdt();
void set_idt_gate(int n, u32 handler);
void set_idt();

// Read-only views of the tables for inspection.
const gdt_entry_t* gdt_table();
const idt_gate_t* idt_table();
const tss_entry_t* tss_record();
