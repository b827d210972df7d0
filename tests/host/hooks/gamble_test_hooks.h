#pragma once
// Host-only windows into the casino, for tests: a copy of its state and
// tables, a way to put the generator into a chosen state, the module's own
// rolls and inventory, and pools shrunk as if a rarity had fewer skins.
// Defined in gamble_test_hooks.cpp; none of this exists in the kernel.
#include "kernel/gamble.h"

struct gamble_view_t {
    u32 coins;
    inv_entry_t inventory[INV_MAX];
    int inv_count;
    u32 inv_seq_counter;
    u64 prng_state;  // 0: not seeded yet
    int pool_ready;
    int pool_size[R_COUNT];
    int pool[R_COUNT][SKIN_COUNT];
    // The constant tables themselves.
    const skin_t* skins;
    const case_t* cases;
    const char* const* rarity_name;
    const u8* rarity_color;
};

// Copies the state into *out.
void gamble_test_view(gamble_view_t* out);
// Replaces the balance, as if it had been won or spent down to that.
void gamble_test_set_coins(u32 amount);
// The generator's next step starts from state (0 makes it seed itself).
void gamble_test_set_prng_state(u64 state);
u64 gamble_test_prng_next();
int gamble_test_roll_skin(int case_id);
void gamble_test_inventory_add(int skin_idx);
// Builds the pools if they are not yet, then keeps only the first n skins of
// one rarity's pool (n no larger than it is).
void gamble_test_set_pool_size(int rarity, int n);
