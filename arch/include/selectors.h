#pragma once
// The kernel's GDT slots and their segment selectors. The assembly (the
// interrupt entry stubs, the GDT load) includes this header through the
// preprocessor as well, hence plain macros. A selector is its slot's index
// times 8: table indicator 0 (the GDT), requested privilege level 0.
#define GDT_NULL 0
#define GDT_KERNEL_CODE 1
#define GDT_KERNEL_DATA 2
#define GDT_USER_CODE 3  // defined for completeness; nothing runs in ring 3
#define GDT_USER_DATA 4
#define GDT_TSS 5

#define KERNEL_CODE_SELECTOR (GDT_KERNEL_CODE * 8)
#define KERNEL_DATA_SELECTOR (GDT_KERNEL_DATA * 8)
#define TSS_SELECTOR (GDT_TSS * 8)
