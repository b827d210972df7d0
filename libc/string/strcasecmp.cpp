#include "string.h"

// Folding goes to upper case, so '_' (0x5F) sorts after every letter.
static int to_upper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

static int folded(const char* s, size_t i) { return to_upper(static_cast<unsigned char>(s[i])); }

int strncasecmp(const char* s1, const char* s2, size_t n) {
    for (size_t i = 0; i < n; i++) {
        int a = folded(s1, i), b = folded(s2, i);
        if (a != b || a == 0) return a - b;
    }
    return 0;
}

int strcasecmp(const char* s1, const char* s2) { return strncasecmp(s1, s2, static_cast<size_t>(-1)); }
