#pragma once
// The command interpreter. Runs each finished input line inside the keyboard
// interrupt and empties it (keyboard_clear_line) before returning.
void shell_execute_command(char* input);

// Runs a full-screen program from inside a command, then takes back what it
// had: interrupts off, the keyboard in line mode, no cancel request, the
// speaker silent. The program's last screen is left for the caller.
void shell_run_program(void (*program)());
