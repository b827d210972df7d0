#pragma once
// PCI configuration space through configuration mechanism #1 (ports 0xCF8 and
// 0xCFC), which every PC chipset since the first PCI ones decodes.
#include "types.h"

struct pci_function_t {
    u8 bus, device, function;
};

// Registers of the configuration header that the kernel uses (byte offsets
// of 32-bit registers).
constexpr u8 PCI_ID = 0x00;            // vendor (low half), device (high half)
constexpr u8 PCI_COMMAND = 0x04;       // command (low half), status (high half)
constexpr u8 PCI_CLASS = 0x08;         // revision, programming interface, subclass, class
constexpr u8 PCI_HEADER = 0x0C;        // header type in bits 16-23
constexpr u8 PCI_BAR0 = 0x10;          // base address registers, 0x10-0x24
constexpr u8 PCI_BRIDGE_BUSES = 0x18;  // a bridge's primary, secondary and subordinate bus
constexpr u8 PCI_CAPABILITIES = 0x34;  // the first capability's offset, where the status says there is a list
constexpr u8 PCI_INTERRUPT = 0x3C;     // interrupt line (bits 0-7) and pin (8-15)

// Command register bits.
constexpr u32 PCI_COMMAND_MEMORY = 1u << 1;         // decode its memory BARs
constexpr u32 PCI_COMMAND_BUS_MASTER = 1u << 2;     // may read and write memory itself
constexpr u32 PCI_COMMAND_INTX_DISABLE = 1u << 10;  // keeps its interrupt pin quiet

u32 pci_read(pci_function_t f, u8 offset);
void pci_write(pci_function_t f, u8 offset, u32 value);

// The next function after `*f` (or the first, with `first` set) whose class
// code, subclass and programming interface are `class_code`, in bus,
// device, function order; false when there is none.
bool pci_find_next(u32 class_code, pci_function_t* f, bool first);

// The size of the memory a BAR decodes, found the standard way: all ones
// written, the bits that stay zero read back, the BAR restored (with the
// function's memory decoding off meanwhile).
u32 pci_bar_size(pci_function_t f, u8 bar);

// Every bridge between the function and the host lets its memory requests
// and its own accesses through (memory decoding and bus mastering on): a
// firmware that did not use the device may have left one closed.
void pci_open_bridges_above(pci_function_t f);
// Message-signalled interrupts (MSI, MSI-X) off, so the device signals on
// its interrupt pin, the one way this kernel takes interrupts.
void pci_interrupts_by_pin(pci_function_t f);
