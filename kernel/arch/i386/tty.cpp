#include "kernel/tty.h"

#include "screen.h"

// Light grey on black: the colour of the early terminal. The cursor stays
// where it is.
void terminal_initialize() { fill_rect(0, 0, VGA_WIDTH, VGA_HEIGHT, ' ', VGA_COLOR_LIGHT_GREY); }
