#pragma once
// Where every keyboard's keys go, whichever keyboard sent them: the
// command-line editor in line mode, a single pollable scan-code slot in raw
// mode, and the Ctrl+C cancel request. The PS/2 keyboard (ps2_keyboard.h)
// and the USB keyboards (usb_keyboard.h) hand their codes in here.
#include "scancodes.h"
#include "types.h"

// Length of the translation tables: make codes 0x00-0x39.
constexpr int SC_MAX = 58;

// Character of each make code without and with Shift; 0 = no character.
extern const char sc_ascii[SC_MAX];
extern const char sc_ascii_shift[SC_MAX];

// Set by every key handed in; the idle loop clears it.
extern volatile int keyboard_interrupt_received;

// Everything one scan code does: the context is a keyboard interrupt's
// (interrupts disabled; on Enter the shell, and any program it starts,
// runs inside this call).
void keyboard_handle_scancode(u8 sc);
// The same hand-off for a context that must not run a command (the timer
// tick): a code that would start one (Enter in line mode) is left alone,
// and false returned; the caller keeps it for a keyboard context.
bool keyboard_handle_scancode_unless_command(u8 sc);
int check_keyboard_interrupt();
// Raw mode (interrupts off to switch): each code goes to the slot the
// program polls instead of the line editor. Leaving it keeps every code
// that came after the program's last look (its last poll that returned a
// code, or its last look at a raised cancel request) for the line editor,
// which takes them in order at keyboard_replay_leftover (all of them, or
// none where more came than the driver keeps).
void keyboard_set_raw_mode(int on);
void keyboard_replay_leftover();
u8 keyboard_poll_scancode();
int keyboard_ctrl_down();
// Whether Caps Lock is on, as the line editor keeps it: the lights of every
// keyboard follow it (a PS/2 keyboard's from here, a USB one's from its
// driver).
int keyboard_caps_lock();
char keyboard_getchar();

// The prompt "> ", printed at the cursor: the line is typed after it.
void keyboard_print_prompt();
// Empties a line the editor handed to the shell, all of its bytes, so that
// the next one starts blank.
void keyboard_clear_line(char* line);

// The cancel request: raised by Ctrl+C in either mode, watched by delays and
// full-screen programs, cleared only by keyboard_clear_cancel.
int keyboard_cancel_requested();
void keyboard_clear_cancel();
void keyboard_request_cancel();
