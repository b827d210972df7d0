#pragma once
// The command interpreter. Runs each finished input line inside the keyboard
// interrupt and zeroes all 256 bytes of it before returning.
void shell_execute_command(char* input);
