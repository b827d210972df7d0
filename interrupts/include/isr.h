#pragma once
// Exception and hardware-interrupt dispatch.
#include <stddef.h>

#include "types.h"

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

using isr_t = void (*)(registers_t);

constexpr u8 IRQ0 = 32;  // vector of IRQ line 0 after the controller remap
constexpr u8 IRQ1 = 33;

void isr_install();
void register_interrupt_handler(u8 n, isr_t handler);

extern "C" void isr_handler(registers_t r);
extern "C" void irq_handler(registers_t r);

// Entry stubs (interrupts/src/interrupt.S).
extern "C" {
void isr0();
void isr1();
void isr2();
void isr3();
void isr4();
void isr5();
void isr6();
void isr7();
void isr8();
void isr9();
void isr10();
void isr11();
void isr12();
void isr13();
void isr14();
void isr15();
void isr16();
void isr17();
void isr18();
void isr19();
void isr20();
void isr21();
void isr22();
void isr23();
void isr24();
void isr25();
void isr26();
void isr27();
void isr28();
void isr29();
void isr30();
void isr31();
void irq0();
void irq1();
void irq2();
void irq3();
void irq4();
void irq5();
void irq6();
void irq7();
void irq8();
void irq9();
void irq10();
void irq11();
void irq12();
void irq13();
void irq14();
void irq15();
}
