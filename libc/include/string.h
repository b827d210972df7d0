#pragma once
// The kernel's own runtime library: decimal formatting, memory copy and fill,
// string length and comparisons. No state; safe from any context.
#include "types.h"

#ifdef QOS_HOST
// On the host these routines are built under k-prefixed names, so that the
// test program keeps its own C library. The host's declarations come first,
// then every use in kernel code is redirected to the kernel's versions.
#include_next <string.h>
#include <strings.h>
#define memcpy k_memcpy
#define memset k_memset
#define strlen k_strlen
#define strcmp k_strcmp
#define strcasecmp k_strcasecmp
#define strncasecmp k_strncasecmp
#endif

extern "C" {
void* memcpy(void* __restrict dstptr, const void* __restrict srcptr, size_t size);
void* memset(void* bufptr, int value, size_t size);
size_t strlen(const char* str);
int strcmp(const char* s1, const char* s2);
int strcasecmp(const char* s1, const char* s2);
int strncasecmp(const char* s1, const char* s2, size_t n);
}

// Writes the decimal text of n into str, which must hold at least 12 bytes
// (sign, ten digits, NUL).
void int_to_ascii(int n, char* str);
