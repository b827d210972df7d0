/*
 * Counts the bytes before the NUL, without which the scan would not stop.
 */
#include "string.h"

size_t strlen(const char* str) {
    size_t len = 0;
    while (str[len]) len++;
    return len;
}
