#pragma once
// The kernel's own runtime library: memory copy and fill, string length and
// comparisons (number formatting is in stdio.h). No state; safe from any
// context.
#include "types.h"

extern "C" {
void* memcpy(void* __restrict dstptr, const void* __restrict srcptr, size_t size);
void* memset(void* bufptr, int value, size_t size);
size_t strlen(const char* str);
int strcmp(const char* s1, const char* s2);
int strcasecmp(const char* s1, const char* s2);
int strncasecmp(const char* s1, const char* s2, size_t n);
}
