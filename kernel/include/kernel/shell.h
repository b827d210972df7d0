#pragma once
// The command interpreter. Runs each finished input line inside the keyboard
// interrupt and empties it (keyboard_clear_line) before returning.
void shell_execute_command(char* input);

// When a full-screen program lets the tick and the keys in: as it starts,
// or, for one whose first screen must appear whole (art's picture), once
// it has drawn it, with its own arch_sti.
enum program_start_t { INTERRUPTS_AT_START, INTERRUPTS_AFTER_DRAWING };

// Runs a full-screen program from inside a command: the one contract every
// program keeps. The shell hands it the keyboard with interrupts still off,
// the cancel request cleared and the keyboard in raw mode, then turns
// interrupts on (unless the program draws first) and calls it. The program
// loops on the cancel request and keyboard_poll_scancode, halting between
// passes, and only returns. The shell then takes back what it had:
// interrupts off, the keyboard in line mode, no cancel request, the
// speaker silent. The program's last screen is left for the caller.
void shell_run_program(void (*program)(), program_start_t start = INTERRUPTS_AT_START);
