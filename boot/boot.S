/* The multiboot2 header and the entry point. */

    .set MB2_MAGIC,    0xE85250D6
    .set MB2_ARCH,     0              /* 32-bit protected-mode i386 */
    .set MB2_LENGTH,   mb2_end - mb2_start
    .set MB2_CHECKSUM, -(MB2_MAGIC + MB2_ARCH + MB2_LENGTH)

    .section .multiboot, "a"
    .balign 8
mb2_start:
    .long MB2_MAGIC
    .long MB2_ARCH
    .long MB2_LENGTH
    .long MB2_CHECKSUM
    /* Framebuffer request: any size, 32 bits per pixel; not optional. */
    .word 5
    .word 0
    .long 20
    .long 0
    .long 0
    .long 32
    .long 0                           /* pads the next tag to 8 bytes */
    /* End tag. */
    .word 0
    .word 0
    .long 8
mb2_end:

/* The one stack of the system: start-up, idle loop, every interrupt and
   every program run on it. */
    .section .bss
    .balign 16
    .global stack_bottom, stack_top
stack_bottom:
    .skip 16384
stack_top:

    .text
/* Entered by the loader in 32-bit protected mode, interrupts off,
   EAX = loader magic, EBX = boot-information address. */
    .global _start
    .type _start, @function
_start:
    movl $stack_top, %esp
    pushl %ebx                        /* kernel_main(magic, mbi_addr) */
    pushl %eax
    call _init
    call kernel_main
1:  cli
    hlt
    jmp 1b

/* Runs the global constructors listed in .init_array. The kernel defines
   none, so this has no effect today, but a future one would just work. */
    .global _init
    .type _init, @function
_init:
    pushl %ebx
    movl $__init_array_start, %ebx
2:  cmpl $__init_array_end, %ebx
    jae 3f
    call *(%ebx)
    addl $4, %ebx
    jmp 2b
3:  popl %ebx
    ret
