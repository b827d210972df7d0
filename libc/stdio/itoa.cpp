/*
 * Turns numbers into text; the signed form writes its sign, then shares the unsigned digit loop.
 */
#include "stdio.h"

void u32_to_ascii(u32 n, char* str) {
    char reversed[10];
    int count = 0;
    // The test comes last so that 0 still yields one digit; 305 is gathered as 5, 0, 3, then
    // reversed.
    do {
        reversed[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    for (int i = 0; i < count; i++) str[i] = reversed[count - 1 - i];
    str[count] = '\0';
}

void int_to_ascii(int n, char* str) {
    if (n < 0) *str++ = '-';
    // The magnitude as unsigned, so that -2147483648 has one too.
    u32_to_ascii(n < 0 ? 0u - static_cast<u32>(n) : static_cast<u32>(n), str);
}

void hex_to_ascii(u64 value, int digits, char* str) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    for (int i = 0; i < digits; i++) str[i] = DIGITS[(value >> 4 * (digits - 1 - i)) & 0xF];
    str[digits] = '\0';
}
