/* The kernel runs where the loader puts it, at 1 MiB, without paging. The
   multiboot2 header comes first so the loader finds it in the first 32 KiB. */
ENTRY(_start)

SECTIONS
{
    . = 1M;

    .text : ALIGN(4K)
    {
        KEEP(*(.multiboot))
        *(.text .text.*)
    }

    .rodata : ALIGN(4K)
    {
        *(.rodata .rodata.*)
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
    }

    .data : ALIGN(4K)
    {
        *(.data .data.*)
    }

    /* Cleared by the loader, not by the entry stub. */
    .bss : ALIGN(4K)
    {
        *(COMMON)
        *(.bss .bss.*)
    }
}
