#pragma once
// How the interrupt vectors are laid out, for the entry stubs (interrupt.S,
// through the preprocessor, hence plain macros) and the C++ alike: the
// processor's exceptions take vectors 0-31, and the interrupt controllers'
// lines IRQ 0-15 are remapped to the vectors right above them, 32-47.
#define EXCEPTION_VECTORS 32
#define IRQ_LINES 16
#define IRQ_BASE_VECTOR EXCEPTION_VECTORS
#define INTERRUPT_VECTORS (EXCEPTION_VECTORS + IRQ_LINES)

// The exceptions for which the processor pushes an error code of its own,
// one bit per vector: double fault (8), invalid TSS (10), segment not
// present (11), stack fault (12), general protection (13), page fault (14).
#define ERROR_CODE_VECTORS ((1 << 8) | (1 << 10) | (1 << 11) | (1 << 12) | (1 << 13) | (1 << 14))
