#pragma once
// Kernel variables that interrupt handlers and interruptible code share on
// purpose without shared.h, each with why that is safe. Read by the
// sharing detector (sharing.cpp) for the host test and the fuzzers alike.
// A name is as `nm -C` prints it.

namespace fake::sharing {

struct allowed_t {
    const char* variable;
    const char* why;
};

inline constexpr allowed_t allow_list[] = {
    {"vga_shadow",
     "the repaint only reads the cells; a repaint torn by a write in progress is corrected by the next one"},
    {"sw_cursor_offset",
     "the repaint only reads it, one aligned word written whole; a cursor drawn at its former place moves at the next "
     "repaint"},
    {"raw_seen",
     "the bookkeeping of whoever holds the keyboard in raw mode (start-up, or a program a command started), written "
     "only by the holder: while one holds it, raw mode keeps any key from starting another; handlers never touch it"},
};

}  // namespace fake::sharing
