#pragma once
// The interrupt descriptor table: one 32-bit interrupt gate per vector.
#include <stddef.h>

#include "gdt.h"
#include "types.h"

constexpr int IDT_ENTRIES = 256;

// Type of a system descriptor: 32-bit interrupt gate, which clears the
// interrupt flag on entry.
constexpr u8 SYSTEM_INTERRUPT_GATE = 0x0E;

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

// lidt takes the same operand as lgdt.
using idt_register_t = gdt_register_t;

void set_idt_gate(int n, u32 handler);
void set_idt();

// Read-only view of the table for inspection.
const idt_gate_t* idt_table();
