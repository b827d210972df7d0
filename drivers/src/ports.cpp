#include "ports.h"

#include "kernel/arch.h"

u8 port_byte_in(u16 port) { return arch_inb(port); }
void port_byte_out(u16 port, u8 data) { arch_outb(port, data); }
u16 port_word_in(u16 port) { return arch_inw(port); }
void port_word_out(u16 port, u16 data) { arch_outw(port, data); }
