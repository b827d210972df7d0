// The casino's state: its catalogue of skins and cases, the coin balance it
// shares with the falling-block game, the inventory of won skins and the
// random rolls that turn a case into a skin. It draws nothing; the screens
// on top of it are in casino.cpp and inventory.cpp. Everything is in memory
// only and starts from zero at every boot.
#include "arch.h"
#include "gamble_internal.h"
#include "screen.h"
#include "timer.h"
#include "xorshift64.h"

// ---- Catalogue --------------------------------------------------------------

// The views pad rarity names to 9 cells. Every casino screen draws a skin's
// texts in its rarity's colour.
constexpr const char* rarity_name[R_COUNT] = {"Common", "Uncommon", "Rare", "Epic", "Legendary"};
constexpr u8 rarity_color[R_COUNT] = {VGA_COLOR_LIGHT_GREY, VGA_COLOR_LIGHT_CYAN, VGA_COLOR_LIGHT_MAGENTA,
                                      VGA_COLOR_LIGHT_RED, VGA_COLOR_LIGHT_BROWN};

// Grouped by rarity, so that each rarity's skins form one run of rows.
constexpr skin_t skins[SKIN_COUNT] = {
    {"404", "404 Not Found", R_COMMON, {"  ______  ", " | 404  | ", "  ------  "}},               // 0
    {"Syntax", "Syntax Error", R_COMMON, {"  x = 5   ", "  if ( {  ", "   ???    "}},             // 1
    {"NoSemi", "Missing Semicolon", R_COMMON, {"  code    ", "  code    ", "  line;   "}},        // 2
    {"NullPtr", "Null Pointer", R_COMMON, {"   NULL   ", "    ->    ", "    X     "}},            // 3
    {"NoFile", "File Not Found", R_COMMON, {"  [ ? ]   ", " no file  ", "  missing "}},           // 4
    {"Denied", "Access Denied", R_COMMON, {"  [LOCK]  ", "   |X|    ", "  denied  "}},            // 5
    {"Timeout", "Timeout", R_COMMON, {"   ___    ", "  |tO|    ", "  too slow"}},                 // 6
    {"Refused", "Connection Refused", R_COMMON, {"   >|<    ", "  X---X   ", "  closed  "}},      // 7
    {"BadInput", "Invalid Input", R_COMMON, {"   !?!    ", "   bad    ", "   <<<    "}},          // 8
    {"Undef", "Undefined Variable", R_COMMON, {"    x     ", "   = ?    ", "  where?  "}},        // 9
    {"OffByOne", "Off-By-One", R_COMMON, {" 0 1 ... n", "    ^     ", "  n-1? n? "}},             // 10
    {"Unused", "Unused Variable", R_COMMON, {"  int x;  ", "   ...    ", "  lonely  "}},          // 11
    {"Segfault", "Segmentation Fault", R_UNCOMMON, {"  [MEM]   ", "  ** **   ", "  CRASH   "}},   // 12
    {"StackOver", "Stack Overflow", R_UNCOMMON, {"  [][][]  ", "  [][][]  ", "   ^^^!   "}},      // 13
    {"BufOver", "Buffer Overflow", R_UNCOMMON, {"  [####]  ", "  [####>> ", "    >>>>  "}},       // 14
    {"Race", "Race Condition", R_UNCOMMON, {"  T1 ->   ", "    <- T2 ", "    ><!   "}},           // 15
    {"MemLeak", "Memory Leak", R_UNCOMMON, {"  [MEM]   ", "   drip   ", "    ...   "}},           // 16
    {"Dangling", "Dangling Pointer", R_UNCOMMON, {"   ptr    ", "    ->    ", "   void   "}},     // 17
    {"InfLoop", "Infinite Loop", R_UNCOMMON, {"   /-\\    ", "  | O |   ", "   \\-/    "}},       // 18
    {"DblFree", "Double Free", R_UNCOMMON, {"  free()  ", "  free()  ", "   BOOM   "}},           // 19
    {"HeapCorr", "Heap Corruption", R_UNCOMMON, {"  HEAP~~  ", "  ~corr~  ", "  broken  "}},      // 20
    {"ForkBomb", "Fork Bomb", R_UNCOMMON, {"  () ()   ", " () () () ", "  spawn.. "}},            // 21
    {"KPanic", "Kernel Panic", R_RARE, {" [KERNEL] ", "  PANIC!! ", "   !!!    "}},               // 22
    {"BSOD", "Blue Screen of Death", R_RARE, {"  :-(     ", "  0x0000  ", "  dump..  "}},         // 23
    {"DiskFail", "Disk Failure", R_RARE, {"  [HDD]   ", "   XXX    ", "  dying   "}},             // 24
    {"OOM", "Out Of Memory", R_RARE, {"  MEM=0   ", "  [////]  ", "   dead   "}},                 // 25
    {"Deadlock", "Deadlock", R_RARE, {"  A->B    ", "  B->A    ", "  frozen  "}},                 // 26
    {"Rootkit", "Rootkit Detected", R_RARE, {"  [root]  ", "   \\o/    ", "  owned!  "}},         // 27
    {"NoBoot", "Bootloader Missing", R_RARE, {" [no boot]", "   ...    ", "   void   "}},         // 28
    {"BadCert", "Invalid Certificate", R_RARE, {"  [cert]  ", "   /X/    ", "  invalid "}},       // 29
    {"Fatal", "Fatal Exception", R_EPIC, {"  FATAL   ", "  [0xDE]  ", "  EXIT!!  "}},             // 30
    {"Meltdown", "CPU Meltdown", R_EPIC, {"  [CPU]   ", "  ~melt~  ", "   drip   "}},             // 31
    {"Quantum", "Quantum Glitch", R_EPIC, {"   |0>    ", "   + |1>  ", "   ???    "}},            // 32
    {"Cosmic", "Cosmic Ray Bitflip", R_EPIC, {"   ***    ", "   -->|   ", "   bit!   "}},         // 33
    {"HCF", "Halt And Catch Fire", R_EPIC, {"   HCF    ", "  (*_*)   ", "  /FIRE\\  "}},          // 34
    {"DivZero", "Divide By Zero", R_EPIC, {"   1 / 0  ", "   = ??   ", "  [NaN!]  "}},            // 35
    {"0xDEADBEEF", "0xDEADBEEF", R_LEGENDARY, {"  DEAD    ", "  BEEF    ", " 0xDEAD!  "}},        // 36
    {"Y2K", "The Y2K Bug", R_LEGENDARY, {"  1999    ", "   +1     ", "  19100!  "}},              // 37
    {"Heartbleed", "Heartbleed", R_LEGENDARY, {"   <3     ", "  bleed.. ", "   /!\\    "}},       // 38
    {"Spectre", "Spectre", R_LEGENDARY, {"  .-^-.   ", " (ghost)  ", "   CPU    "}},              // 39
    {"Halting", "The Halting Problem", R_LEGENDARY, {"  halt?   ", "   ...    ", "  unknown "}},  // 40
};

constexpr case_t cases[CASE_COUNT] = {
    {"Bronze", 100, {7600, 2000, 380, 18, 2}, VGA_COLOR_BROWN, "mostly common errors, thin rare chance"},
    {"Silver", 300, {5300, 3000, 1450, 230, 20}, VGA_COLOR_LIGHT_GREY, "steady rares, faint whiff of epic"},
    {"Gold", 750, {3400, 3500, 2000, 950, 150}, VGA_COLOR_LIGHT_BROWN, "solid rare/epic odds, real legendary shot"},
    {"Diamond", 2000, {1400, 2500, 3000, 2300, 800}, VGA_COLOR_LIGHT_CYAN, "elite tier - best legendary rate"},
};

// The screens lay these texts out in fixed cells; a longer one would spill
// over its neighbours, so the build refuses it.
static consteval u32 text_length(const char* s) {
    u32 n = 0;
    while (s[n]) n++;
    return n;
}

static consteval bool texts_fit() {
    for (const skin_t& s : skins) {
        if (text_length(s.name) > 10 || text_length(s.full) > 24) return false;
        for (const char* line : s.art)
            if (text_length(line) != 10) return false;
    }
    for (const char* name : rarity_name)
        if (text_length(name) > 9) return false;
    return true;
}
static_assert(texts_fit(), "a skin or rarity text does not fit its cells");

// Rarities in ascending runs of 12, 10, 8, 6 and 5 rows.
static consteval bool skins_grouped_by_rarity() {
    constexpr int run[R_COUNT] = {12, 10, 8, 6, 5};
    int row = 0;
    for (int r = 0; r < R_COUNT; r++)
        for (int k = 0; k < run[r]; k++, row++)
            if (skins[row].rarity != r) return false;
    return row == SKIN_COUNT;
}
static_assert(skins_grouped_by_rarity(), "skins are not in rarity order with the expected counts");

// A short row would turn its missing chance into Commons.
static consteval bool odds_complete() {
    for (const case_t& c : cases) {
        u32 sum = 0;
        for (u16 bp : c.drop_bp) sum += bp;
        if (sum != 10000) return false;
    }
    return true;
}
static_assert(odds_complete(), "a case's drop chances do not sum to 10000");

// ---- Balance and inventory --------------------------------------------------

u32 coins;

inv_entry_t inventory[INV_MAX];
int inv_count;
static u32 inv_seq_counter;

// The balance stops at its maximum instead of wrapping: a wrap would turn a
// large balance into a small one and take the player's coins.
void gamble_add_coins(u32 amount) { coins = amount > 0xFFFFFFFFu - coins ? 0xFFFFFFFFu : coins + amount; }

void inventory_add(int skin_idx) {
    int slot = inv_count;
    if (inv_count < INV_MAX) {
        inv_count++;
    } else {
        for (int i = 1; i < INV_MAX; i++) inventory[i - 1] = inventory[i];
        slot = INV_MAX - 1;
    }
    inventory[slot] = {static_cast<u16>(skin_idx), static_cast<u16>(inv_seq_counter)};
    inv_seq_counter++;
}

// ---- Random rolls -----------------------------------------------------------

// Unseeded until the first draw.
static xorshift64_t prng_state;

// Skin rows of each rarity, ascending; built on the first roll.
static int pool[R_COUNT][SKIN_COUNT];
static int pool_size[R_COUNT];
static int pool_ready;

static void prng_seed() {
    xorshift64_seed(&prng_state, xorshift64_mix(fine_clock(), get_tick()), 0xCAFEF00DDEADBEEFull);
}

// The fine clock (timer.h) is stirred into the state after every output, so
// the sequence depends on when the draws happen, not only on the seed;
// should the stirring ever give 0, the next draw reseeds.
static u64 prng_next() {
    if (prng_state.bits == 0) prng_seed();
    return xorshift64_next_stirred(&prng_state, fine_clock());
}

// Plain modulo: for bounds this small the bias is negligible.
static u32 prng_range(u32 bound) { return static_cast<u32>(prng_next() % bound); }

static void build_pools() {
    for (int r = 0; r < R_COUNT; r++) pool_size[r] = 0;
    for (int i = 0; i < SKIN_COUNT; i++) {
        int r = skins[i].rarity;
        pool[r][pool_size[r]] = i;
        pool_size[r]++;
    }
    pool_ready = 1;
}

// r in 0..9999 falls into the rarity whose cumulative range holds it.
static int roll_rarity(int case_id) {
    u32 r = prng_range(10000);
    u32 acc = 0;
    for (int rarity = 0; rarity < R_COUNT; rarity++) {
        acc += cases[case_id].drop_bp[rarity];
        if (r < acc) return rarity;
    }
    return R_COMMON;
}

// Every skin of the rolled rarity is equally likely. The casino screens use
// it for the winner and for every filler of the opening strip.
int roll_skin(int case_id) {
    if (!pool_ready) build_pools();
    int rarity = roll_rarity(case_id);
    int n = pool_size[rarity];
    if (n > 0) return pool[rarity][prng_range(static_cast<u32>(n))];
    // A rarity without skins gives the first skin of the commonest rarity that has some.
    for (int r = 0; r < R_COUNT; r++)
        if (pool_size[r] > 0) return pool[r][0];
    return 0;
}
