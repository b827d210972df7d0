// The test hooks of the xHCI driver: its source compiled whole into this
// file, so that the hook can reach the memory it gives the controller. The
// host build links this file in place of drivers/usb/xhci.cpp.
#include "xhci_test_hooks.h"

#include "../../../drivers/usb/xhci.cpp"

void xhci_test_memory(void** at, size_t* size) {
    *at = memories;
    *size = sizeof(memories);
}
