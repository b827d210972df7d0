// The picture program without the picture, for the fuzzers that type on a
// keyboard: interrupts on inside the keyboard interrupt that started it,
// until Esc or Ctrl+C; the shell hands the keyboard over and takes it back.
// The picture itself, some 80 us of drawing per run that no check of theirs
// looks at, took most of their time once they had learnt to type the
// command; with this file linked in, art.cpp is not (the kernel is a
// static library). The program itself is fuzzed with its keys by
// program_fuzz, and started by shell_fuzz.
#include "arch.h"
#include "kernel/art.h"
#include "keyboard.h"

void art_run() {
    arch_sti();
    while (!keyboard_cancel_requested() && keyboard_poll_scancode() != SC_ESC) arch_hlt();
}
