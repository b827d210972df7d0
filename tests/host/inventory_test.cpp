// The two inventory views: the shell's listing and the casino's page, their
// orders by rarity and by recency (also across the wrap of the sequence
// numbers), their layouts and the page's keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "casino.h"
#include "console.h"
#include "devices.h"
#include "isr.h"
#include "kernel/gamble.h"
#include "kernel/shell.h"

using namespace casino;

namespace {

constexpr u8 GREY = 0x07, DARK = 0x08, YELLOW = 0x0E, WHITE = 0x0F;
constexpr u8 RARITY_COLOR[R_COUNT] = {0x07, 0x0B, 0x0D, 0x0C, 0x0E};
const char* const RARITY[R_COUNT] = {"Common", "Uncommon", "Rare", "Epic", "Legendary"};

std::string pad(const std::string& s, size_t w) { return s.substr(0, w) + std::string(w - std::min(w, s.size()), ' '); }

int rarity_of(int skin) { return view().skins[skin].rarity; }
std::string full_of(int skin) { return view().skins[skin].full; }

void run_line(const std::string& line) {
    char buffer[256] = {};
    line.copy(buffer, line.size());
    shell_execute_command(buffer);
}

// The page as laid out cell by cell: `shown` are the skins of the entries
// in display order (at most 30 of them).
cells_t page_screen(const char* sort, int count, const std::vector<int>& shown) {
    cells_t c = cells_t::blank();
    c.text(32, 0, "== INVENTORY ==", YELLOW).text(63, 0, "Balance: 0 coins", YELLOW).fill(0, 1, 80, 1, '=', YELLOW);
    if (count == 0) {
        c.text(20, 12, "(empty - open a case to collect errors)", GREY);
    } else {
        std::string n = std::to_string(count);
        c.text(3, 3, std::string("Sort: ") + sort + "  ", WHITE)
            .text(17, 3, "(", DARK)
            .text(18, 3, n, YELLOW)
            .text(18 + static_cast<int>(n.size()), 3, " items)", DARK);
        for (size_t i = 0; i < shown.size(); i++) {
            int row = 5 + static_cast<int>(i % 15), col = i < 15 ? 3 : 42;
            u8 a = RARITY_COLOR[rarity_of(shown[i])];
            c.text(col, row, "[", GREY)
                .text(col + 1, row, pad(RARITY[rarity_of(shown[i])], 9), a)
                .text(col + 10, row, "]", GREY)
                .text(col + 12, row, pad(full_of(shown[i]), 24), a);
        }
        if (count > 30) c.text(3, 21, "... and " + std::to_string(count - 30) + " more", DARK);
    }
    c.fill(0, 23, 80, 1, '-', DARK).text(3, 24, "[R] toggle sort    [any other key] back", GREY);
    return c;
}

// A row of the listing as text: scrolled-in cells hold 0, shown as blank.
std::string listing_row(int r) {
    std::string s = console::row(r);
    std::replace(s.begin(), s.end(), '\0', ' ');
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

// The full names of the page's entries, in display order.
std::vector<std::string> page_names() {
    std::vector<std::string> names;
    for (int i = 0; i < 30; i++) {
        std::string s = text_at(i < 15 ? 15 : 54, 5 + i % 15, 24);
        s.erase(s.find_last_not_of(' ') + 1);
        if (s.empty()) break;
        names.push_back(s);
    }
    return names;
}

class Inventory : public ::testing::Test {
  protected:
    void SetUp() override {
        start_devices();
        fake::machine().hlt_budget = 20000;
    }
};

// The example of the Part: Common (oldest), Legendary, Common (newest).
constexpr int OLD_COMMON = 5, LEGENDARY = 36, NEW_COMMON = 0;
void add_example() {
    for (int skin : {OLD_COMMON, LEGENDARY, NEW_COMMON}) gamble_test_inventory_add(skin);
}

}  // namespace

// ---- The shell's listing -------------------------------------------------------------

TEST_F(Inventory, ShellListsByRarityOrRecencyInRarityColours) {
    add_example();
    const std::string by_rarity =
        "\nINVENTORY (3 items, by rarity)\n(sort by most recent with: inventory recent)\n"
        "  [Legendary] 0xDEADBEEF\n  [Common   ] 404 Not Found\n  [Common   ] Access Denied";
    const std::string by_recency =
        "\nINVENTORY (3 items, by recent)\n(sort by most recent with: inventory recent)\n"
        "  [Common   ] 404 Not Found\n  [Legendary] 0xDEADBEEF\n  [Common   ] Access Denied";
    const struct {
        const char* line;
        const std::string& text;
        std::vector<int> order;
    } cases[] = {
        {"inventory", by_rarity, {LEGENDARY, NEW_COMMON, OLD_COMMON}},
        {"inv", by_rarity, {LEGENDARY, NEW_COMMON, OLD_COMMON}},
        {"inventory recent", by_recency, {NEW_COMMON, LEGENDARY, OLD_COMMON}},
        {"inv recent", by_recency, {NEW_COMMON, LEGENDARY, OLD_COMMON}},
        {"INV Recent", by_recency, {NEW_COMMON, LEGENDARY, OLD_COMMON}},
    };
    for (const auto& c : cases) {
        clear_screen();
        run_line(c.line);
        EXPECT_EQ(console::text(), c.text) << c.line;
        // White brackets, the rarity field and the name in the rarity's colour.
        for (int i = 0; i < 3; i++) {
            int row = 3 + i;
            u8 a = RARITY_COLOR[rarity_of(c.order[i])];
            int name_end = 14 + static_cast<int>(full_of(c.order[i]).size());
            for (int col = 0; col < name_end; col++) {
                bool coloured = (col >= 3 && col < 12) || col >= 14;
                EXPECT_EQ(attr_at(col, row), coloured ? a : WHITE) << c.line << ": (" << col << "," << row << ")";
            }
        }
        for (int col = 0; col < 30; col++) EXPECT_EQ(attr_at(col, 1), WHITE) << "heading";
        // No line break after the last entry: the prompt follows it.
        EXPECT_EQ(console::cursor_row(), 5);
        EXPECT_EQ(console::cursor_col(), 14 + static_cast<int>(full_of(c.order[2]).size()));
    }
    EXPECT_EQ(view().inv_count, 3) << "listing changes nothing";
}

TEST_F(Inventory, ShellSaysWhenEmpty) {
    for (const char* line : {"inventory", "inv recent"}) {
        clear_screen();
        run_line(line);
        EXPECT_EQ(console::text(), "\n(inventory is empty - try `gamble` to open a case)") << line;
    }
}

// Everything is printed, however long: the oldest entries end the listing
// by recency at the bottom of the scrolled screen.
TEST_F(Inventory, ShellListsAllEntriesOfAFullInventory) {
    for (int n = 0; n < 300; n++) gamble_test_inventory_add(n % SKIN_COUNT);  // keeps n = 44..299
    clear_screen();
    run_line("inventory recent");
    for (int r = 0; r < 25; r++) {
        int n = 44 + (24 - r);
        EXPECT_EQ(listing_row(r), "  [" + pad(RARITY[rarity_of(n % SKIN_COUNT)], 9) + "] " + full_of(n % SKIN_COUNT))
            << "row " << r;
    }
}

// ---- Order across the wrap of the sequence numbers -------------------------------------

// 65546 additions: the inventory holds additions 65290 to 65545, and the
// newest ten have sequence numbers 0 to 9 again. Compared as plain numbers
// they would rank as the oldest.
TEST_F(Inventory, OrdersStayRightAcrossTheSequenceWrap) {
    auto skin_of = [](int n) { return n % SKIN_COUNT; };
    const int total = 65546;
    for (int n = 0; n < total; n++) gamble_test_inventory_add(skin_of(n));
    ASSERT_EQ(view().inventory[255].seq, 9);

    std::vector<int> newest_first;
    for (int n = total - 1; n >= total - 256; n--) newest_first.push_back(n);
    std::vector<int> by_rarity = newest_first;
    std::stable_sort(by_rarity.begin(), by_rarity.end(),
                     [&](int a, int b) { return rarity_of(skin_of(a)) > rarity_of(skin_of(b)); });
    auto names = [&](const std::vector<int>& order, size_t count) {
        std::vector<std::string> out;
        for (size_t i = 0; i < count; i++) out.push_back(full_of(skin_of(order[i])));
        return out;
    };

    std::vector<std::string> page_rarity, page_recent;
    session s;
    s.press("I", menu, KEY_I)
        .then("by rarity", page,
              [&] {
                  page_rarity = page_names();
                  fake::key(KEY_R);
              })
        .then(
            "by recency", [] { return row_has(3, "Sort: recent"); },
            [&] {
                page_recent = page_names();
                fake::key(KEY_Q);
            })
        .press("Q", menu, KEY_Q);
    s.run();
    EXPECT_EQ(page_rarity, names(by_rarity, 30));
    EXPECT_EQ(page_recent, names(newest_first, 30));

    // The listing's last lines are the oldest entries.
    clear_screen();
    run_line("inv recent");
    for (int r = 0; r < 25; r++) {
        EXPECT_EQ(listing_row(r).substr(14), full_of(skin_of(newest_first[231 + r]))) << "row " << r;
    }
}

// ---- The page ------------------------------------------------------------------------

TEST_F(Inventory, PageShowsTwoColumnsOf15AndCountsTheRest) {
    // Skins 0 to 30 in catalogue order: newest and rarest last, so that both
    // orders list them backwards.
    for (int count : {30, 31}) {
        while (view().inv_count < count) gamble_test_inventory_add(view().inv_count);
        std::vector<int> shown;
        for (int skin = count - 1; skin >= count - 30; skin--) shown.push_back(skin);
        cells_t got{};
        int cursor = -1;
        session s;
        s.press("I", menu, KEY_I)
            .then("the page", page,
                  [&] {
                      got = cells_t::screen();
                      cursor = get_cursor_offset();
                      fake::key(KEY_Q);
                  })
            .press("Q", menu, KEY_Q);
        s.run();
        EXPECT_EQ(diff(got, page_screen("rarity", count, shown)), "") << count << " entries";
        EXPECT_EQ(cursor, 24 * 160 + 79 * 2);
    }
}

TEST_F(Inventory, PageCountsTheWholeInventory) {
    for (int n = 0; n < 400; n++) gamble_test_inventory_add(n % SKIN_COUNT);
    std::string count_row, more_row;
    session s;
    s.press("I", menu, KEY_I)
        .then("the page", page,
              [&] {
                  count_row = text_at(3, 3, 30);
                  more_row = text_at(3, 21, 30);
                  fake::key(SC_ESC);
              })
        .press("Q", menu, KEY_Q);
    s.run();
    EXPECT_EQ(count_row, "Sort: rarity  (256 items)     ");
    EXPECT_EQ(more_row, "... and 226 more              ");
}

// R switches between the orders, any other key goes back to the menu, and
// the next visit starts by rarity again.
TEST_F(Inventory, PageTogglesWithRAndAnyOtherKeyGoesBack) {
    add_example();
    const std::vector<int> rarity = {LEGENDARY, NEW_COMMON, OLD_COMMON}, recent = {NEW_COMMON, LEGENDARY, OLD_COMMON};
    std::vector<std::string> diffs;
    auto look = [&](const char* sort, const std::vector<int>& order, u8 next) {
        return [&diffs, sort, order, next] {
            diffs.push_back(diff(cells_t::screen(), page_screen(sort, 3, order)));
            fake::key(next);
        };
    };
    auto sorted = [](const char* label) { return [label] { return page() && row_has(3, label); }; };
    session s;
    s.press("I", menu, KEY_I)
        .then("by rarity", page, look("rarity", rarity, KEY_R))
        .press("R released", always(), KEY_R | SC_RELEASE)
        .then("by recency", sorted("Sort: recent"), look("recent", recent, KEY_R))
        .then("by rarity again", sorted("Sort: rarity"), look("rarity", rarity, 0x2D))  // X
        .press("I again", menu, KEY_I)
        .then("a new visit", page, look("rarity", rarity, SC_SPACE))
        .press("Q", menu, KEY_Q);
    s.run();
    EXPECT_EQ(diffs, std::vector<std::string>(4, ""));
    EXPECT_EQ(view().inv_count, 3);
}

TEST_F(Inventory, EmptyPageRedrawsOnRAndReturnsOnOtherKeys) {
    std::vector<std::string> diffs;
    auto look = [&](u8 next) {
        return [&diffs, next] {
            diffs.push_back(diff(cells_t::screen(), page_screen("", 0, {})));
            fake::key(next);
        };
    };
    session s;
    s.press("I", menu, KEY_I)
        .then("empty", page, look(KEY_R))
        .then("after R", after_halts(3), look(KEY_Q))
        .then("Q went back", menu, [] { fake::key(KEY_I); })
        .then("empty again", page, look(SC_ESC))
        .then("Esc went back", menu, [] { fake::key(KEY_Q); });
    s.run();
    EXPECT_EQ(diffs, std::vector<std::string>(3, ""));
}
