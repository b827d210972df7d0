/*
 * Fills memory byte by byte with the low eight bits of value.
 */
#include "string.h"

void* memset(void* bufptr, int value, size_t size) {
    auto* buf = static_cast<u8*>(bufptr);
    for (size_t i = 0; i < size; i++) buf[i] = static_cast<u8>(value);
    return bufptr;
}
