// The runtime library's results, as tables.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "stdio.h"
#include "string.h"
#include "xorshift64.h"

// Each text must end at its NUL: the byte after it is left as it was.
static void expect_text(const char* buf, const char* text, const std::string& what) {
    EXPECT_STREQ(buf, text) << what;
    // The NUL sits at index size, so size + 1 is the first byte past it: buf[3] for "42". It can
    // only still hold 'x' because each caller fills the whole buffer with 'x' before converting.
    EXPECT_EQ(buf[std::string(text).size() + 1], 'x') << "wrote past the NUL for " << what;
}

// INT_MIN is the case to keep: its magnitude does not fit an int, so a conversion that simply
// negates its argument would overflow.
TEST(NumberText, SignedDecimal) {
    const struct {
        int n;
        const char* text;
    } cases[] = {
        {0, "0"}, {42, "42"}, {-7, "-7"}, {10, "10"}, {-100, "-100"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"},
    };
    for (const auto& c : cases) {
        // The longest text, "-2147483648", takes 11 characters and a NUL, so the marker byte
        // checked is buf[12], still inside the buffer.
        char buf[16];
        memset(buf, 'x', sizeof(buf));
        int_to_ascii(c.n, buf);
        expect_text(buf, c.text, std::to_string(c.n));
    }
}

// 2147483648 is the first value with bit 31 set; handled as signed it would come out negative.
TEST(NumberText, UnsignedDecimalUsesAll32Bits) {
    const struct {
        u32 n;
        const char* text;
    } cases[] = {
        {0, "0"}, {9, "9"}, {10, "10"}, {2147483648u, "2147483648"}, {UINT32_MAX, "4294967295"},
    };
    for (const auto& c : cases) {
        char buf[16];
        memset(buf, 'x', sizeof(buf));
        u32_to_ascii(c.n, buf);
        expect_text(buf, c.text, std::to_string(c.n));
    }
}

TEST(NumberText, HexHasExactlyTheDigitsAsked) {
    const struct {
        u64 value;
        int digits;
        const char* text;
    } cases[] = {
        {0xAB, 2, "AB"},
        {0x0E, 2, "0E"},
        {0x5, 4, "0005"},
        {0x1F, 1, "F"},  // higher digits are left out
        {0x0123456789ABCDEFull, 16, "0123456789ABCDEF"},
        {0xFEDC000000000000ull, 4, "0000"},
    };
    for (const auto& c : cases) {
        // 16 digits, the NUL and the marker byte need 18 bytes.
        char buf[24];
        memset(buf, 'x', sizeof(buf));
        hex_to_ascii(c.value, c.digits, buf);
        expect_text(buf, c.text, std::to_string(c.value) + " in " + std::to_string(c.digits));
    }
}

TEST(MemoryRoutines, SizeZeroTouchesNothingAndReturnsDestination) {
    char dst[4] = {'a', 'b', 'c', 'd'};
    const char src[4] = {'w', 'x', 'y', 'z'};
    EXPECT_EQ(memcpy(dst, src, 0), dst);
    EXPECT_EQ(memset(dst, 'q', 0), dst);
    EXPECT_EQ(std::string(dst, 4), "abcd");
    EXPECT_EQ(memcpy(dst, src, 3), dst);
    // The copy above left 'd' in the last cell. 0x141 cut to 8 bits is 0x41, 'A', which completes
    // "wxyA".
    EXPECT_EQ(memset(dst + 3, 0x141, 1), dst + 3);  // only the low 8 bits count
    EXPECT_EQ(std::string(dst, 4), "wxyA");
}

// The table pins exact byte differences, not only signs. "_" against "a" gives 0x5F - 0x41 = 30;
// folding to lower case would give 0x5F - 0x61 = -2 and reverse the order.
TEST(StringCompare, SignsFollowTheRules) {
    const struct {
        int (*compare)(const char*, const char*);
        const char *a, *b;
        int expected;
    } cases[] = {
        {strcmp, "same", "same", 0},
        {strcmp, "a", "b", -1},
        {strcmp, "b", "a", 1},
        {strcmp, "\x80", "a", -128 - 'a'},  // bytes are signed
        {strcasecmp, "HELP", "help", 0},
        {strcasecmp, "", "x", -0x58},
        {strcasecmp, "ab", "a", 0x42},
        {strcasecmp, "_", "a", 0x5F - 0x41},     // folding is to upper case
        {strcasecmp, "\xE9", "a", 0xE9 - 0x41},  // bytes are unsigned here
    };
    for (const auto& c : cases) EXPECT_EQ(c.compare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(strlen(""), 0u);
    EXPECT_EQ(strlen("quorvelinOS"), 11u);
}

TEST(StringCompare, BoundedCaseInsensitive) {
    EXPECT_EQ(strncasecmp("CAT notes", "cat ", 4), 0);
    // "ca" ends at index 2, where its NUL is compared with 't', so the shorter text sorts first.
    EXPECT_LT(strncasecmp("ca", "cat ", 4), 0);
    EXPECT_EQ(strncasecmp("anything", "else", 0), 0);
    // The texts differ only at index 3, which a limit of 3 leaves out and a limit of 4 takes in.
    EXPECT_EQ(strncasecmp("abcX", "ABCy", 3), 0);
    EXPECT_NE(strncasecmp("abcX", "ABCy", 4), 0);
}

// Known answers: the step from 1, and the first draw after a zero seed,
// which falls back to the seed given for it.
TEST(Xorshift64, StepsSeedsAndStirs) {
    xorshift64_t g;
    xorshift64_seed(&g, 1, 0xCAFEF00DDEADBEEFull);
    // Worked by shifts of 13 left, 7 right and 17 left, each XORed in: 1 becomes 0x2001, then
    // 0x2041, then 0x40822041.
    EXPECT_EQ(xorshift64_next(&g), 0x40822041u);
    EXPECT_EQ(g.bits, 0x40822041u) << "the state is the value drawn";

    // Shifts and XORs can never leave an all-zero state, so a zero seed has to be replaced.
    xorshift64_seed(&g, 0, 0xCAFEF00DDEADBEEFull);
    EXPECT_EQ(g.bits, 0xCAFEF00DDEADBEEFull);
    EXPECT_EQ(xorshift64_next(&g), 0x7E49060AA506BE52ull);

    // Stirring changes the state, never the value of the step it follows.
    xorshift64_seed(&g, 1, 0xCAFEF00DDEADBEEFull);
    EXPECT_EQ(xorshift64_next_stirred(&g, 0x5A5A0000F00Dull), 0x40822041u);
    // The stir value is XORed into the state after the draw, so it first shows in the following
    // number.
    EXPECT_EQ(g.bits, 0x40822041u ^ 0x5A5A0000F00Dull);
}

TEST(Xorshift64, MixSpreadsNearbyTicks) {
    EXPECT_EQ(xorshift64_mix(0x1234, 0), 0x1234u);
    EXPECT_EQ(xorshift64_mix(0, 1), 0x9E3779B97F4A7C15ull);
    // Twice the constant is 0x13C6EF372FE94F82A; the leading 1 is bit 64 and drops out.
    EXPECT_EQ(xorshift64_mix(0, 2), 0x3C6EF372FE94F82Aull) << "the product wraps at 64 bits";
}
