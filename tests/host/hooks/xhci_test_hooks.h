#pragma once
// Host-only window into the xHCI driver: where its memory for the controller
// is, so that a fake controller can be given it at a physical address of its
// own. Defined in xhci_test_hooks.cpp; it does not exist in the kernel.
#include <cstddef>

void xhci_test_memory(void** at, size_t* size);
