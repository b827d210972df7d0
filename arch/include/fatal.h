#pragma once
// The fatal path's entry (interrupts/src/fatal.cpp), declared down here so
// that every layer may stop the system: the exception dispatcher, and the
// context rules (context.h), which every module checks.

// Shows `what` and `detail` as one line on the console, whatever had the
// screen, and halts for good. A second call, or an exception, while this
// runs halts at once, leaving the first message.
[[noreturn]] void fatal(const char* what, const char* detail);
