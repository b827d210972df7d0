#pragma once
// The PS/2 keyboard behind the 8042 controller: IRQ 1 hands each scan code
// it sends to the keyboard driver (keyboard.h); Caps Lock's light follows
// the line editor.

// Start-up, interrupts off: takes IRQ 1 and enables the controller's
// keyboard port.
void keyboard_init();

// Sets the keyboard's Caps Lock light to the line editor's state (nothing
// where no PS/2 keyboard has sent a byte yet).
void ps2_keyboard_update_lights();
