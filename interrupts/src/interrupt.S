/* Interrupt entry stubs, one per vector, generated below from the vector
   layout in vectors.h. Each pushes an error-code word (the processor's, a 0,
   or for IRQs the line number) and the vector number, so every handler sees
   the same registers_t frame. */
#include "selectors.h"
#include "vectors.h"

/* The stubs' addresses in vector order (interrupt_stubs_t): each stub macro
   appends its own entry. */
    .section .rodata
    .balign 4
    .global interrupt_stubs
    .type interrupt_stubs, @object
    .size interrupt_stubs, 4 * INTERRUPT_VECTORS
interrupt_stubs:

    .text

.macro STUB_TABLE_ENTRY stub
    .pushsection .rodata
    .long \stub
    .popsection
.endm

/* Where the processor pushes no error code, a 0 takes its place. */
.macro EXCEPTION_STUB vector
    .global isr\vector
isr\vector:
    cli
    .if !((ERROR_CODE_VECTORS >> \vector) & 1)
    pushl $0
    .endif
    pushl $\vector
    jmp isr_common_stub
    STUB_TABLE_ENTRY isr\vector
.endm

.macro IRQ_STUB line
    .global irq\line
irq\line:
    cli
    pushl $\line
    pushl $(IRQ_BASE_VECTOR + \line)
    jmp irq_common_stub
    STUB_TABLE_ENTRY irq\line
.endm

/* isr0-isr31, then irq0-irq15. In alternate macro mode %n passes the value
   of n rather than its name, which makes the stubs' labels. */
    .altmacro
    .set n, 0
    .rept EXCEPTION_VECTORS
    EXCEPTION_STUB %n
    .set n, n + 1
    .endr
    .set n, 0
    .rept IRQ_LINES
    IRQ_STUB %n
    .set n, n + 1
    .endr
    .noaltmacro

/* Saves the interrupted state, switches to the kernel data segment and calls
   the C++ dispatcher with the frame's address as its registers_t* argument.
   (Not the frame by value: that would be 64 bytes, of which the processor
   pushed only 56 here; the callee owns its by-value argument and may write
   all of it, the last 8 bytes being the interrupted code's stack.) */
.macro COMMON_STUB name, handler
\name:
    pusha
    movl %ds, %eax
    pushl %eax
    movw $KERNEL_DATA_SELECTOR, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    cld                  /* the C++ code expects the direction flag clear */
    pushl %esp           /* the frame's address: push stores esp as it was */
    call \handler
    addl $4, %esp
    popl %eax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    popa
    addl $8, %esp        /* vector number and error code */
    iret
.endm

COMMON_STUB isr_common_stub, isr_handler
COMMON_STUB irq_common_stub, irq_handler
