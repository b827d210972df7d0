/*
 * Starts a caller's generator and steps it, each stir changing only later draws.
 */
#include "xorshift64.h"

void xorshift64_seed(xorshift64_t* g, u64 seed, u64 fallback) { g->bits = seed != 0 ? seed : fallback; }

u64 xorshift64_next_stirred(xorshift64_t* g, u64 stir) {
    const u64 x = xorshift64_next(g);
    g->bits = x ^ stir;
    return x;
}
