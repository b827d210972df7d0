#pragma once
// A USB boot keyboard's 8-byte reports turned into the scan codes (set 1)
// that a PS/2 keyboard sends for the same keys, typematic repeat included,
// queued in order for the keyboard driver.
#include <stddef.h>

#include "types.h"

// The boot protocol's input report (HID 1.11, appendix B.1): a state of the
// keys, not a list of changes.
struct boot_report_t {
    u8 modifiers;  // bit n: usage 0xE0 + n (left Ctrl, Shift, Alt, GUI, then the right ones)
    u8 reserved;
    u8 keys[6];  // usages of the other keys down, in no particular order; 0 = an empty place
};
static_assert(sizeof(boot_report_t) == 8);
static_assert(offsetof(boot_report_t, reserved) == 1 && offsetof(boot_report_t, keys) == 2);

// Scan codes on their way to the keyboard driver, oldest first. One byte
// indices into 256 places wrap by themselves; one place stays empty, so a
// full queue is not mistaken for an empty one.
struct scan_fifo_t {
    u8 codes[256];
    u8 head;  // the oldest code
    u8 tail;  // where the next one goes
};

int scan_fifo_room(const scan_fifo_t& fifo);
bool scan_fifo_empty(const scan_fifo_t& fifo);
u8 scan_fifo_peek(const scan_fifo_t& fifo);
u8 scan_fifo_take(scan_fifo_t& fifo);

// One keyboard's keys as the scan codes so far have told them, and the key
// that repeats.
struct boot_keys_t {
    boot_report_t down;
    u16 repeat_key;  // as boot_report.cpp names keys; 0: none
    // Its next make code is due repeat_wait ticks after tick repeat_since.
    u32 repeat_since, repeat_wait;
};

// A key held this long starts repeating its make code, this often; a PS/2
// keyboard's default typematic rate, 500 ms then 10.9 a second.
constexpr u32 REPEAT_DELAY_TICKS = 50;
constexpr u32 REPEAT_INTERVAL_TICKS = 10;

// The most codes one report can cause: six releases of four bytes (Print
// Screen), eight modifiers let go and eight pressed, two bytes each, and six
// presses of six bytes (Pause).
constexpr int REPORT_CODES_MAX = 6 * 4 + 8 * 2 + 8 * 2 + 6 * 6;

// Queues the codes that turn the keys down into `report`'s: releases first,
// then presses, modifiers nearest the middle, so that a Ctrl or Shift that
// arrives in the same report as a letter is down before it. Returns false,
// and changes nothing, for a report that is no state of the keys (a
// keyboard's "too many keys" report) or whose codes would not all fit; the
// next report then carries the change.
bool boot_report_take(boot_keys_t& keys, const boot_report_t& report, u32 now, scan_fifo_t& fifo);

// Queues the make code of the repeating key if it is due at tick `now`.
void boot_report_repeat(boot_keys_t& keys, u32 now, scan_fifo_t& fifo);

// Every key let go, as when the keyboard is pulled out.
void boot_report_release_all(boot_keys_t& keys, scan_fifo_t& fifo);
