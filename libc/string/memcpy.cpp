#include "string.h"

// Byte at a time from the lowest address up; the regions must not overlap.
void* memcpy(void* __restrict dstptr, const void* __restrict srcptr, size_t size) {
    auto* dst = static_cast<u8*>(dstptr);
    const auto* src = static_cast<const u8*>(srcptr);
    for (size_t i = 0; i < size; i++) dst[i] = src[i];
    return dstptr;
}
