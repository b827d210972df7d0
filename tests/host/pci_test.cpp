// Finding PCI functions by class through configuration mechanism #1, on a
// fake bus of functions with their configuration space.
#include <gtest/gtest.h>

#include "fake_arch.h"
#include "pci.h"

namespace {

constexpr u32 XHCI = 0x0C0330, EHCI = 0x0C0320, BRIDGE = 0x060400;

void add(u8 bus, u8 device, u8 function, u32 class_code, bool multifunction = false) {
    std::array<u8, 256> config{};
    config[0] = 0x86, config[1] = 0x80;  // a vendor
    config[9] = class_code & 0xFF, config[10] = class_code >> 8 & 0xFF, config[11] = class_code >> 16;
    config[14] = multifunction ? 0x80 : 0x00;
    fake::machine().pci[fake::pci_key(bus, device, function)] = config;
}

}  // namespace

TEST(Pci, FindsEachFunctionOfAClassInBusOrder) {
    fake::reset();
    add(0, 1, 0, EHCI);
    add(0, 2, 0, BRIDGE, true);
    add(0, 2, 5, XHCI);
    add(1, 0, 0, XHCI, true);
    add(1, 0, 3, XHCI);
    // Function 2 of a single-function device is a ghost: real hardware may
    // answer for it with function 0's header.
    add(3, 4, 0, EHCI);
    add(3, 4, 2, XHCI);
    std::vector<std::array<u8, 3>> found;
    pci_function_t f{};
    for (bool first = true; pci_find_next(XHCI, &f, first); first = false)
        found.push_back({f.bus, f.device, f.function});
    EXPECT_EQ(found, (std::vector<std::array<u8, 3>>{{0, 2, 5}, {1, 0, 0}, {1, 0, 3}}));
}

TEST(Pci, ReadsAndWritesWholeRegisters) {
    fake::reset();
    add(2, 31, 7, XHCI);
    pci_function_t f{2, 31, 7};
    EXPECT_EQ(pci_read(f, PCI_CLASS) >> 8, XHCI);
    pci_write(f, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_BUS_MASTER);
    EXPECT_EQ(fake::machine().writes.back(), (fake::port_access_t{0xCFC, 0x6, 4}));
    EXPECT_EQ(pci_read(f, PCI_COMMAND), PCI_COMMAND_MEMORY | PCI_COMMAND_BUS_MASTER);
    EXPECT_EQ(pci_read({2, 30, 0}, PCI_ID), 0xFFFFFFFFu);  // nothing there
    pci_function_t none{};
    EXPECT_FALSE(pci_find_next(EHCI, &none, true));
}
