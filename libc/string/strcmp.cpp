#include "string.h"

// The bytes are compared as signed 8-bit values, so the sign of the result
// for bytes above 0x7F is that of their signed difference.
int strcmp(const char* s1, const char* s2) {
    while (*s1 && *s1 == *s2) {
        s1++;
        s2++;
    }
    return static_cast<signed char>(*s1) - static_cast<signed char>(*s2);
}
