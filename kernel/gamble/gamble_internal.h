#pragma once
// Inside the casino module (kernel/gamble): what its files share. gamble.cpp
// owns the catalogue, the balance, the inventory and the rolls;
// casino_screen.cpp the balance line and the key waits of every casino
// screen; casino.cpp the menu and the case opening; inventory.cpp the two
// inventory views. Nothing outside kernel/gamble includes this header.
#include "kernel/gamble.h"

// ---- Catalogue, balance, inventory and rolls (gamble.cpp) ---------------------

extern const char* const rarity_name[R_COUNT];
extern const u8 rarity_color[R_COUNT];
extern const skin_t skins[SKIN_COUNT];
extern const case_t cases[CASE_COUNT];

// Lowered only by a purchase, which first checks that it is covered.
extern u32 coins;
// Oldest first. When full, a new entry pushes the oldest out.
extern inv_entry_t inventory[INV_MAX];
extern int inv_count;

// Stores a won skin; the casino calls it once the skin is named on screen.
void inventory_add(int skin_idx);
// A skin of the case's rolled rarity, every one equally likely.
int roll_skin(int case_id);

// ---- Drawing and keys (casino_screen.cpp) --------------------------------------
// The casino draws with the console's positioned cells (screen.h) and never
// scrolls: text that runs past the last column is cut there instead of
// wrapping.

// "Balance: N coins" in the top row, ending in column 78.
void draw_balance();

inline constexpr u8 SC_1 = 0x02;
inline constexpr u8 SC_4 = 0x05;
inline constexpr u8 SC_Q = 0x10;
inline constexpr u8 SC_R = 0x13;
inline constexpr u8 SC_I = 0x17;

// The next key press, or 0 once Ctrl+C is pending.
u8 wait_press();
// A fresh key press: one struck before the call does not count.
void wait_any_key();

// ---- Inventory page (inventory.cpp) ------------------------------------------

// The casino's inventory page, until a key other than R (which switches the
// order) or Ctrl+C.
void show_inventory_screen();
