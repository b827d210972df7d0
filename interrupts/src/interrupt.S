/* Interrupt entry stubs. Each pushes an error-code word (the processor's, a
   0, or for IRQs the line number) and the vector number, so every handler
   sees the same registers_t frame. */
#include "selectors.h"

    .text

.macro ISR_NOERR n
    .global isr\n
isr\n:
    cli
    pushl $0
    pushl $\n
    jmp isr_common_stub
.endm

/* Vectors 8, 10-14: the processor has already pushed an error code. */
.macro ISR_ERR n
    .global isr\n
isr\n:
    cli
    pushl $\n
    jmp isr_common_stub
.endm

.macro IRQ n
    .global irq\n
irq\n:
    cli
    pushl $\n
    pushl $(32 + \n)
    jmp irq_common_stub
.endm

ISR_NOERR 0
ISR_NOERR 1
ISR_NOERR 2
ISR_NOERR 3
ISR_NOERR 4
ISR_NOERR 5
ISR_NOERR 6
ISR_NOERR 7
ISR_ERR   8
ISR_NOERR 9
ISR_ERR   10
ISR_ERR   11
ISR_ERR   12
ISR_ERR   13
ISR_ERR   14
ISR_NOERR 15
ISR_NOERR 16
ISR_NOERR 17
ISR_NOERR 18
ISR_NOERR 19
ISR_NOERR 20
ISR_NOERR 21
ISR_NOERR 22
ISR_NOERR 23
ISR_NOERR 24
ISR_NOERR 25
ISR_NOERR 26
ISR_NOERR 27
ISR_NOERR 28
ISR_NOERR 29
ISR_NOERR 30
ISR_NOERR 31

IRQ 0
IRQ 1
IRQ 2
IRQ 3
IRQ 4
IRQ 5
IRQ 6
IRQ 7
IRQ 8
IRQ 9
IRQ 10
IRQ 11
IRQ 12
IRQ 13
IRQ 14
IRQ 15

/* Saves the interrupted state, switches to the kernel data segment and calls
   the C++ dispatcher with the frame as its by-value registers_t argument. */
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
    call \handler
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
