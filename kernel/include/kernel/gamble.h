#pragma once
// The casino module: its catalogue, the coin balance, the program and the
// inventory listing.
#include "types.h"

// Rarities, ascending: each indexes the per-rarity tables, and a higher
// value is rarer.
enum rarity_t { R_COMMON = 0, R_UNCOMMON = 1, R_RARE = 2, R_EPIC = 3, R_LEGENDARY = 4, R_COUNT = 5 };

inline constexpr int SKIN_COUNT = 41;
inline constexpr int CASE_COUNT = 4;
inline constexpr int INV_MAX = 256;

// A collectible error skin. Skins are known everywhere by their row in the
// catalogue (0..SKIN_COUNT-1).
struct skin_t {
    const char* name;    // at most 10 characters: the label under a strip slot
    const char* full;    // at most 24 characters: lists and the reveal
    u8 rarity;           // a rarity_t
    const char* art[3];  // a 3-line picture, every line exactly 10 characters
};

// A case on sale; its row (0..CASE_COUNT-1) is its id.
struct case_t {
    const char* name;
    u32 price;             // in coins
    u16 drop_bp[R_COUNT];  // chance of each rarity in 1/10000, summing to 10000
    u8 color;              // attribute byte of its name and opening title
    const char* blurb;     // one line for the menu
};

// One won skin. seq orders by recency (larger = newer) and wraps at 65536.
struct inv_entry_t {
    u16 skin_idx;
    u16 seq;
};

// Pays coins into the balance (saturating at 4294967295). The falling-block
// game calls it with its payout at the end of every game.
void gamble_add_coins(u32 amount);

// The casino (command "gamble") and its inventory listing; 1 sorts by most recent.
void gamble_run();
void gamble_inventory(int sort_recent);
