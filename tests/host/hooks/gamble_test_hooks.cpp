// The test hooks of the casino: its source compiled whole into this file, so
// that the functions of gamble_test_hooks.h can reach its file-local state.
// The host build links this file in place of kernel/gamble/gamble.cpp, which
// stays free of anything the tests need.
#include "gamble_test_hooks.h"
#include "string.h"

#include "../../../kernel/gamble/gamble.cpp"

void gamble_test_view(gamble_view_t* out) {
    out->coins = coins;
    static_assert(sizeof out->inventory == sizeof inventory && sizeof out->pool == sizeof pool);
    memcpy(out->inventory, inventory, sizeof inventory);
    out->inv_count = inv_count;
    out->inv_seq_counter = inv_seq_counter;
    out->prng_state = prng_state.bits;
    out->pool_ready = pool_ready;
    for (int r = 0; r < R_COUNT; r++) out->pool_size[r] = pool_size[r];
    memcpy(out->pool, pool, sizeof pool);
    out->skins = skins;
    out->cases = cases;
    out->rarity_name = rarity_name;
    out->rarity_color = rarity_color;
}

void gamble_test_set_coins(u32 amount) { coins = amount; }
void gamble_test_set_prng_state(u64 state) { prng_state.bits = state; }
u64 gamble_test_prng_next() { return prng_next(); }
int gamble_test_roll_skin(int case_id) { return roll_skin(case_id); }
void gamble_test_inventory_add(int skin_idx) { inventory_add(skin_idx); }

void gamble_test_set_pool_size(int rarity, int n) {
    if (!pool_ready) build_pools();
    if (rarity >= 0 && rarity < R_COUNT && n >= 0 && n <= pool_size[rarity]) pool_size[rarity] = n;
}
