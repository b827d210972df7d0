/*
 * Gives the drivers byte, word and dword port access by passing each call straight to the matching
 * arch routine.
 */
#include "ports.h"

#include "kernel/arch.h"

u8 port_byte_in(u16 port) { return arch_inb(port); }
void port_byte_out(u16 port, u8 data) { arch_outb(port, data); }
u16 port_word_in(u16 port) { return arch_inw(port); }
void port_word_out(u16 port, u16 data) { arch_outw(port, data); }
u32 port_dword_in(u16 port) { return arch_inl(port); }
void port_dword_out(u16 port, u32 data) { arch_outl(port, data); }
