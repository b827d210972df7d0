#pragma once
// The kernel's number formatting: the text of a number, NUL-terminated, in
// the caller's buffer. There is no printf: the console prints the text.
// No state; safe from any context.
#include "types.h"

// Signed decimal; str holds at least 12 bytes (sign, ten digits, NUL).
void int_to_ascii(int n, char* str);
// Unsigned decimal; str holds at least 11 bytes (ten digits, NUL).
void u32_to_ascii(u32 n, char* str);
// The low 4 * digits bits of value as exactly `digits` upper-case hex
// digits (1 to 16), leading zeros included; str holds digits + 1 bytes.
void hex_to_ascii(u64 value, int digits, char* str);
