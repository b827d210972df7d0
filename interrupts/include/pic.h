#pragma once
// The two 8259 interrupt controllers: their lines moved above the
// processor's exceptions, which lines are let through, and the end of
// each interrupt.
#include "types.h"

// Initialises both controllers, cascaded, IRQ 0-15 on vectors 32-47, with
// only the timer (IRQ 0) and the keyboard (IRQ 1) let through.
void pic_remap();
// Lets IRQ `line` (0-15) through the interrupt controllers; every line but
// the timer's and the keyboard's stays masked until a driver asks.
void irq_unmask(u8 line);
// Closes IRQ `line` again: a driver that gives its device up.
void irq_mask(u8 line);
// Tells the controllers IRQ `line` is served, the slave too for its lines.
void pic_end_of_interrupt(u8 line);
