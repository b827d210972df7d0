#pragma once
// The seam between the kernel and the processor. Every privileged instruction
// the kernel executes is behind one of these functions or the port accesses
// of ports.h: on the PC they are a few instructions of assembly
// (arch/i386/arch.S); in the host tests a fake records and scripts them, so
// every other module runs unchanged there.
#include "types.h"

constexpr u32 CPU_HAS_TSC = 1u << 4;
constexpr u32 CPU_HAS_PAE = 1u << 6;

extern "C" {
void arch_cli();
void arch_sti();
// Whether the interrupt flag is set (pushf): for the checks of which
// context code runs in (context.h).
int arch_interrupts_enabled();
// A place where an interrupt may be taken: just before an access of `word`,
// which code shares with an interrupt handler (shared.h). On the PC
// it does nothing (an interrupt may come at any instruction anyway); the
// host's fake processor can take an interrupt here, and at every other
// call into the seam, which is how the tests reach the windows between two
// instructions.
void arch_interrupt_point(const volatile void* word);
// Halts until the next interrupt (which must be enabled to wake it).
void arch_hlt();
// Busy-waits for `count` turns of an empty loop: a pause measured in the
// processor's own work rather than in ticks, for code that must not halt
// (spin.cpp). The host fake runs no loop and hands control to the test.
void arch_spin(u32 count);

// lgdt from the 6-byte operand, then reloads DS, ES, FS, GS, SS with
// KERNEL_DATA_SELECTOR and CS with KERNEL_CODE_SELECTOR (selectors.h) by a
// far jump.
void arch_load_gdt(const void* gdt_register);
void arch_load_task_register(u16 selector);
void arch_load_idt(const void* idt_register);

// The time-stamp counter; only where arch_cpu_features() has CPU_HAS_TSC.
u64 arch_rdtsc();
// The feature flags of CPUID leaf 1 (EDX), or 0 on a processor without
// CPUID (an early 486), which is told by the ID flag of EFLAGS not staying
// toggled.
u32 arch_cpu_features();
// How many bits of physical address the processor has (CPUID 0x80000008),
// 36 where it does not say and has PAE, 32 without PAE.
u32 arch_physical_address_bits();
}

// Below 4 GiB a physical address is the linear address, paging or not. The
// host fake maps test buffers to made-up 32-bit addresses instead.
u8* arch_phys_to_ptr(u32 phys);
u32 arch_ptr_to_phys(const void* ptr);

// Device registers above 4 GiB, reached through paging: the first call
// turns PAE paging on, every address below 4 GiB mapped to itself as
// before; each call maps [phys, phys + size) uncached into a window of
// linear addresses nothing else uses (paging.cpp). Returns the linear
// address of phys, for arch_mmio_read32/write32, or 0 where the processor
// has no PAE, too few address bits, or the window is full.
u32 arch_map_device(u64 phys, u32 size);

// One 32-bit read or write of a device register at the address the kernel
// reaches it by (its physical one below 4 GiB, arch_map_device's above), in
// that width and exactly once (mmio.cpp). The host fake hands them to the
// device model that owns the address, which reacts as the device would.
u32 arch_mmio_read32(u32 phys);
void arch_mmio_write32(u32 phys, u32 value);
