#include "idt.h"

#include "arch.h"

static idt_gate_t idt[IDT_ENTRIES];
static idt_register_t idt_reg;

// Privilege level 0: only the processor and the interrupt controllers raise
// these vectors, never an int instruction from a lower ring.
static constexpr u8 INTERRUPT_GATE = DESCRIPTOR_PRESENT | SYSTEM_INTERRUPT_GATE;

void set_idt_gate(int n, u32 handler) {
    idt_gate_t& g = idt[n];
    g.low_offset = handler & 0xFFFF;
    g.sel = KERNEL_CODE_SELECTOR;
    g.always0 = 0;
    g.flags = INTERRUPT_GATE;
    g.high_offset = handler >> 16;
}

void set_idt() {
    idt_reg.limit = sizeof(idt) - 1;
    idt_reg.base = arch_ptr_to_phys(idt);
    arch_load_idt(&idt_reg);
}

const idt_gate_t* idt_table() { return idt; }
