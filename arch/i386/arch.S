/* The privileged instructions of the kernel, one small cdecl function each. */
#include "selectors.h"

    .text

    .global port_byte_in
port_byte_in:
    movl 4(%esp), %edx
    xorl %eax, %eax
    inb %dx, %al
    ret

    .global port_byte_out
port_byte_out:
    movl 4(%esp), %edx
    movl 8(%esp), %eax
    outb %al, %dx
    ret

    .global port_word_in
port_word_in:
    movl 4(%esp), %edx
    xorl %eax, %eax
    inw %dx, %ax
    ret

    .global port_word_out
port_word_out:
    movl 4(%esp), %edx
    movl 8(%esp), %eax
    outw %ax, %dx
    ret

    .global port_dword_in
port_dword_in:
    movl 4(%esp), %edx
    inl %dx, %eax
    ret

    .global port_dword_out
port_dword_out:
    movl 4(%esp), %edx
    movl 8(%esp), %eax
    outl %eax, %dx
    ret

    .global arch_cli
arch_cli:
    cli
    ret

    .global arch_sti
arch_sti:
    sti
    ret

    .global arch_interrupts_enabled
arch_interrupts_enabled:
    pushfl
    popl %eax
    shrl $9, %eax        /* IF is bit 9 of EFLAGS */
    andl $1, %eax
    ret

    .global arch_interrupt_point
arch_interrupt_point:
    ret

    .global arch_hlt
arch_hlt:
    hlt
    ret

/* arch_load_gdt(const void* reg): lgdt, then the kernel's flat selectors:
   data into DS, ES, FS, GS, SS and code into CS by a far jump. */
    .global arch_load_gdt
arch_load_gdt:
    movl 4(%esp), %eax
    lgdt (%eax)
    movw $KERNEL_DATA_SELECTOR, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    movw %ax, %ss
    ljmp $KERNEL_CODE_SELECTOR, $1f
1:
    ret

    .global arch_load_task_register
arch_load_task_register:
    movl 4(%esp), %eax
    ltr %ax
    ret

    .global arch_load_idt
arch_load_idt:
    movl 4(%esp), %eax
    lidt (%eax)
    ret

    .global arch_rdtsc
arch_rdtsc:
    rdtsc
    ret

/* CPUID exists where the ID flag (bit 21) of EFLAGS can be changed. */
    .global arch_cpu_features
arch_cpu_features:
    pushfl
    popl %eax
    movl %eax, %ecx
    xorl $0x200000, %eax
    pushl %eax
    popfl
    pushfl
    popl %eax
    pushl %ecx           /* the caller's flags back */
    popfl
    xorl %ecx, %eax
    testl $0x200000, %eax
    jz 1f
    pushl %ebx           /* cpuid overwrites it; the caller keeps it */
    movl $1, %eax
    cpuid
    movl %edx, %eax
    popl %ebx
    ret
1:
    xorl %eax, %eax
    ret

/* CPUID's extended leaf 0x80000008 gives the physical address width in
   bits 0-7 of EAX, where the processor has that leaf (called only once
   arch_cpu_features has found CPUID and PAE). */
    .global arch_cpuid_address_bits
arch_cpuid_address_bits:
    pushl %ebx
    movl $0x80000000, %eax
    cpuid
    cmpl $0x80000008, %eax
    jb 1f
    movl $0x80000008, %eax
    cpuid
    andl $0xFF, %eax
    popl %ebx
    ret
1:
    xorl %eax, %eax
    popl %ebx
    ret

/* PAE paging on, with the page-directory-pointer table at the argument: or,
   once on, the table reloaded, which drops every cached translation. */
    .global arch_load_pae_tables
arch_load_pae_tables:
    movl 4(%esp), %eax
    movl %cr4, %ecx
    orl $0x20, %ecx      /* PAE */
    movl %ecx, %cr4
    movl %eax, %cr3
    movl %cr0, %ecx
    orl $0x80000000, %ecx  /* PG */
    movl %ecx, %cr0
    jmp 1f               /* the next instruction fetched through the tables */
1:
    ret
