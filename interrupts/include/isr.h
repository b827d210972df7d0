#pragma once
// Exception and hardware-interrupt dispatch.
#include <stddef.h>

#include "types.h"
#include "vectors.h"

// The frame the entry stubs and the processor leave on the stack, lowest
// address first.
struct registers_t {
    u32 ds;
    u32 edi, esi, ebp, esp, ebx, edx, ecx, eax;  // pusha
    u32 int_no;
    u32 err_code;  // exceptions: the processor's code or 0; IRQs: the line number
    u32 eip, cs, eflags;
    u32 useresp, ss;  // only meaningful after a privilege change, which never happens
};
static_assert(sizeof(registers_t) == 64);
static_assert(offsetof(registers_t, edi) == 4 && offsetof(registers_t, eax) == 32);
static_assert(offsetof(registers_t, int_no) == 36 && offsetof(registers_t, err_code) == 40);
static_assert(offsetof(registers_t, eip) == 44 && offsetof(registers_t, ss) == 60);

// Handlers see the frame where the stub built it, through a pointer. By
// value it would be the 64-byte structure laid over the stack, of which the
// processor and the stub push only 56 on a same-privilege interrupt: the
// last 8 bytes (useresp, ss) would be the interrupted code's own stack,
// which the callee owns as part of its parameter and may write.
using isr_t = void (*)(const registers_t*);

constexpr u8 IRQ0 = IRQ_BASE_VECTOR;  // vector of IRQ line 0 after the controller remap
constexpr u8 IRQ1 = IRQ_BASE_VECTOR + 1;

void isr_install();
void register_interrupt_handler(u8 n, isr_t handler);
// Lets IRQ `line` (0-15) through the interrupt controllers; every line but
// the timer's and the keyboard's stays masked until a driver asks.
void irq_unmask(u8 line);
// Closes IRQ `line` again: a driver that gives its device up.
void irq_mask(u8 line);

extern "C" void isr_handler(const registers_t* r);
extern "C" void irq_handler(const registers_t* r);

// The entry stubs' addresses in vector order, laid out by interrupt.S as it
// generates the stubs: isr0-isr31, then irq0-irq15.
using stub_t = void (*)();
struct interrupt_stubs_t {
    stub_t exception[EXCEPTION_VECTORS];
    stub_t irq[IRQ_LINES];
};
extern "C" const interrupt_stubs_t interrupt_stubs;
