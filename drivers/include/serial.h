#pragma once
// The console mirrored to a terminal on the first serial port (COM1): a
// 16550-compatible UART at 115200 baud, 8N1, driven as a VT100/ANSI
// terminal of 80 x 25 with the screen's characters, colours and cursor.
// Only the cells that changed are sent, from a transmit ring that the
// UART's transmit-empty interrupt (IRQ 4) and the tick feed into its FIFO:
// nothing ever waits for the line, and a slow line shows the newest screen
// a little later, never a wrong one. A PC without the UART is left alone.
#include "types.h"

constexpr u16 COM1_BASE = 0x3F8;
constexpr u8 COM1_IRQ = 4;
constexpr u32 SERIAL_BAUD = 115200;

// Probes COM1 and, if a UART answers, sets it up, takes IRQ 4 and queues a
// full redraw. 1 found, 0 absent (nothing then touches the port again).
int serial_init();
int serial_present();
// Queues the cells that differ from what the terminal shows, as far as the
// transmit ring has room, then the cursor. From the tick, interrupts off.
void serial_present_changes();
// Moves what the ring holds into the UART's FIFO while it has room. From
// the tick and from IRQ 4, interrupts off.
void serial_tick();
// The whole screen again, cleared first: for a terminal that connected late
// (Ctrl+L on the line). Interrupts off.
void serial_redraw_all();
// The fatal path's last word: every cell sent now, polling the UART with a
// bounded wait per byte, as nothing will run after it.
void serial_present_final();
// Bytes handed to the UART since start-up: for the benchmark.
u32 serial_bytes_sent();
