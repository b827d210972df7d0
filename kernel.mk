# The kernel's sources and compiler flags, in one place: the Makefile
# includes this file, and CMakeLists.txt reads its assignments to build the
# same sources for the host. One assignment a line, `NAME := value`.

# Every source of the kernel image, as patterns from the project's root.
KERNEL_SOURCE_PATTERNS := boot/*.S arch/i386/*.S interrupts/src/*.S kernel/*/*.cpp kernel/arch/i386/*.cpp arch/i386/*.cpp drivers/src/*.cpp drivers/usb/*.cpp interrupts/src/*.cpp libc/string/*.cpp libc/stdio/*.cpp libc/random/*.cpp

# C++ that only the PC runs (no paging, a busy wait in real time, device
# registers in memory); the host builds link the fake processor's versions instead.
KERNEL_MACHINE_ONLY := arch/i386/phys.cpp arch/i386/spin.cpp arch/i386/mmio.cpp arch/i386/paging.cpp

# From the ground up: the runtime library, the processor seam, then the
# layers above it.
KERNEL_INCLUDE_DIRS := libc/include arch/include interrupts/include drivers/include drivers/usb kernel/include

# The processor, for the C++ and the assembly alike: every PC since the 486.
# (A Pentium or a 486 has no conditional move, which the i686 would use; the
# time-stamp counter, which the 486 lacks, is read only where CPUID says the
# processor has one.)
KERNEL_TARGET := --target=i686-elf -march=i486

# Freestanding C++: no exceptions, RTTI or standard library, no stack
# protector, position-dependent code.
KERNEL_LANGUAGE_FLAGS := -std=c++20 -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-stack-protector -fno-pic

# How the code is generated, which the benchmark's host build copies: no
# SSE or x87 registers, since nothing saves them across the nested
# interrupts everything runs in, and frame pointers for the debugger.
KERNEL_CODEGEN_FLAGS := -O2 -fno-omit-frame-pointer -mgeneral-regs-only

KERNEL_WARNING_FLAGS := -Wall -Wextra -Werror
