#include "string.h"

static void reverse(char* s) {
    size_t len = strlen(s);
    for (size_t i = 0, j = len ? len - 1 : 0; i < j; i++, j--) {
        char t = s[i];
        s[i] = s[j];
        s[j] = t;
    }
}

void int_to_ascii(int n, char* str) {
    bool negative = n < 0;
    // Magnitude as unsigned, so that -2147483648 has a magnitude too.
    u32 magnitude = negative ? 0u - static_cast<u32>(n) : static_cast<u32>(n);
    size_t i = 0;
    do {
        str[i++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) str[i++] = '-';
    str[i] = '\0';
    reverse(str);
}
