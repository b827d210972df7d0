#include "pci.h"

#include "ports.h"

static constexpr u16 PCI_ADDRESS_PORT = 0xCF8, PCI_DATA_PORT = 0xCFC;
static constexpr u32 PCI_ENABLE = 1u << 31;
static constexpr int BUSES = 256, DEVICES = 32, FUNCTIONS = 8;
// An empty slot answers every read with all ones, so its vendor reads 0xFFFF.
static constexpr u32 NO_VENDOR = 0xFFFF;
static constexpr u32 HEADER_MULTIFUNCTION = 1u << 23;

static u32 address(pci_function_t f, u8 offset) {
    return PCI_ENABLE | static_cast<u32>(f.bus) << 16 | static_cast<u32>(f.device) << 11 |
           static_cast<u32>(f.function) << 8 | (offset & 0xFC);
}

u32 pci_read(pci_function_t f, u8 offset) {
    port_dword_out(PCI_ADDRESS_PORT, address(f, offset));
    return port_dword_in(PCI_DATA_PORT);
}

void pci_write(pci_function_t f, u8 offset, u32 value) {
    port_dword_out(PCI_ADDRESS_PORT, address(f, offset));
    port_dword_out(PCI_DATA_PORT, value);
}

static bool present(pci_function_t f) {
    u32 vendor = pci_read(f, PCI_ID) & 0xFFFF;
    return vendor != NO_VENDOR && vendor != 0;
}

// Functions 1-7 exist only where function 0 says it has several; a
// single-function device may answer for all eight with its own header.
static bool has_functions(pci_function_t f) {
    return (pci_read({f.bus, f.device, 0}, PCI_HEADER) & HEADER_MULTIFUNCTION) != 0;
}

static constexpr u32 STATUS_CAPABILITIES = 1u << 20;  // in the command register's high half
static constexpr u8 CAPABILITY_MSI = 0x05, CAPABILITY_MSIX = 0x11;
static constexpr u32 MSI_ENABLE = 1u << 16, MSIX_ENABLE = 1u << 31;  // in the capability's first word
static constexpr u32 CLASS_PCI_BRIDGE = 0x0604;                      // class and subclass
static constexpr int CAPABILITIES_MAX = 48;  // of 4 bytes or more each in 192 bytes: a loop is a broken list

// Walks every bus rather than following bridges: 8192 slots, a few
// milliseconds once at start-up, and nothing to get wrong about bridges.
bool pci_find_next(u32 class_code, pci_function_t* f, bool first) {
    int start = first ? 0 : (f->bus * DEVICES + f->device) * FUNCTIONS + f->function + 1;
    for (int n = start; n < BUSES * DEVICES * FUNCTIONS; n++) {
        pci_function_t at{static_cast<u8>(n / (DEVICES * FUNCTIONS)), static_cast<u8>(n / FUNCTIONS % DEVICES),
                          static_cast<u8>(n % FUNCTIONS)};
        if (!present({at.bus, at.device, 0})) {
            n += FUNCTIONS - 1 - at.function;  // the whole slot is empty
            continue;
        }
        if (at.function > 0 && !has_functions(at)) continue;
        if (!present(at)) continue;
        if (pci_read(at, PCI_CLASS) >> 8 == class_code) {
            *f = at;
            return true;
        }
    }
    return false;
}

// The bridge whose secondary bus is `bus`, searched on every bus below it.
static bool bridge_to(u8 bus, pci_function_t* bridge) {
    for (int prog_if = 0; prog_if <= 1; prog_if++) {  // 1: subtractive decoding
        for (bool first = true; pci_find_next(CLASS_PCI_BRIDGE << 8 | static_cast<u32>(prog_if), bridge, first);
             first = false)
            if ((pci_read(*bridge, PCI_BRIDGE_BUSES) >> 8 & 0xFF) == bus) return true;
    }
    return false;
}

void pci_open_bridges_above(pci_function_t f) {
    for (int tier = 0; f.bus != 0 && tier < BUSES; tier++) {
        pci_function_t bridge{};
        if (!bridge_to(f.bus, &bridge) || bridge.bus >= f.bus) return;
        const u32 command = pci_read(bridge, PCI_COMMAND) & 0xFFFF;
        pci_write(bridge, PCI_COMMAND, command | PCI_COMMAND_MEMORY | PCI_COMMAND_BUS_MASTER);
        f = bridge;
    }
}

void pci_interrupts_by_pin(pci_function_t f) {
    if (!(pci_read(f, PCI_COMMAND) & STATUS_CAPABILITIES)) return;
    u8 at = pci_read(f, PCI_CAPABILITIES) & 0xFC;
    for (int n = 0; at >= 0x40 && n < CAPABILITIES_MAX; n++) {
        const u32 word = pci_read(f, at);
        if ((word & 0xFF) == CAPABILITY_MSI) pci_write(f, at, word & ~MSI_ENABLE);
        if ((word & 0xFF) == CAPABILITY_MSIX) pci_write(f, at, word & ~MSIX_ENABLE);
        at = word >> 8 & 0xFC;
    }
}

u32 pci_bar_size(pci_function_t f, u8 bar) {
    const u32 command = pci_read(f, PCI_COMMAND) & 0xFFFF;
    pci_write(f, PCI_COMMAND, command & ~PCI_COMMAND_MEMORY);
    const u32 original = pci_read(f, bar);
    pci_write(f, bar, 0xFFFFFFFFu);
    const u32 decoded = pci_read(f, bar) & ~0xFu;
    pci_write(f, bar, original);
    pci_write(f, PCI_COMMAND, command);
    return ~decoded + 1;
}
