#pragma once
// USB boot keyboards on an xHCI controller (drivers/usb): their keys reach
// the keyboard driver as the scan codes a PS/2 keyboard would send, through
// keyboard_handle_scancode, in a context where that may run the shell.
// Without a usable controller none of this does anything, and the PS/2
// keyboard is all there is, as before.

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

// Whether a keyboard the driver brought up runs on root port `port` of
// controller `controller` (numbered as xhci_start numbers them): for the
// hardware report. Interrupts off, as the tick may change it.
bool usb_keyboard_running_on(int controller, int port);
