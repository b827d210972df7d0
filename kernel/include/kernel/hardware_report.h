#pragma once
// The hardware report: what the kernel found on this PC, on the console,
// for a user without a serial cable. GRUB's second menu entry puts
// HARDWARE_REPORT_WORD on the kernel's command line.
#include "types.h"

constexpr char HARDWARE_REPORT_WORD[] = "hwreport";

// At start-up, once the devices are initialised and the keyboard is in raw
// mode, with interrupts off: shows the report in place of the log printed
// so far, keeps its USB part up to date while it waits (interrupts on) for
// a key press, then puts the log back. Returns with interrupts off.
void hardware_report_show(u32 magic, u32 mbi_addr);
