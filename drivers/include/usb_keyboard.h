#pragma once
// USB boot keyboards on xHCI controllers (drivers/usb), on a root port or
// behind up to five hubs: their keys reach the keyboard driver as the scan
// codes a PS/2 keyboard would send, through keyboard_handle_scancode, in a
// context where that may run the shell.
// Without a usable controller none of this does anything, and the PS/2
// keyboard is all there is, as before.
#include "types.h"

// Start-up, interrupts off: finds and starts the controller and the ports
// behind it, silently. Keyboards come up in the ticks that follow.
void usb_keyboard_init();

// From the timer interrupt, every tick: takes what the controller reported,
// repeats held keys, and hands the next key on, unless it is an Enter that
// would start a command: commands never run inside the timer interrupt.
void usb_keyboard_tick();

// From the idle loop, interrupts on: hands on the key the tick left (an
// Enter at the prompt), with interrupts off as in a keyboard interrupt.
void usb_keyboard_idle();

// What the driver runs on a controller (numbered as xhci_start numbers
// them), for the hardware report: each keyboard and hub, where it hangs and
// how fast it is, in the order of their slots. Interrupts off, as the tick
// may change it.
struct usb_device_seen_t {
    bool hub;  // a hub; otherwise a keyboard
    u8 root_port;
    u8 depth;   // hubs between the root port and it
    u32 route;  // the port on the hub of each tier, 4 bits each, the first tier lowest
    u8 speed;   // as a root port reports it
};
int usb_keyboard_devices(int controller, usb_device_seen_t* list, int room);
