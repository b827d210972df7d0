#pragma once
// A 64-bit xorshift generator (shifts 13, 7, 17): a few shifts per draw,
// good enough for shuffles, drop rolls and pictures, not for secrets. The
// caller owns the state, so every program draws from a generator of its own
// and seeds it as it likes.
#include "types.h"

struct xorshift64_t {
    u64 bits;  // 0 until seeded: xorshift maps 0 to 0 for ever
};

// A seed from a clock reading and the tick. The tick is multiplied by a
// large odd constant (2^64 over the golden ratio), so that nearby ticks give
// seeds far apart.
constexpr u64 xorshift64_mix(u64 clock, u32 tick) { return clock ^ static_cast<u64>(tick) * 0x9E3779B97F4A7C15ull; }

// Starts the generator at seed, or at fallback where seed is 0, a state the
// generator would never leave.
void xorshift64_seed(xorshift64_t* g, u64 seed, u64 fallback);

// One step: the new state, which is also the value drawn. Inline, so that
// the thousands of steps of one picture cost no call each.
inline u64 xorshift64_next(xorshift64_t* g) {
    u64 x = g->bits;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    g->bits = x;
    return x;
}

// One step, then `stir` mixed into the state, so that the sequence depends
// on more than the seed. Returns the step's value, before the stirring.
u64 xorshift64_next_stirred(xorshift64_t* g, u64 stir);
