// The RAM filesystem's edge cases: path resolution, error codes per
// operation, allocation order, the block store at its limits, directory
// slots, descriptors, and damaged chains (made through the test hook).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel/ramfs.h"
#include "ramfs_invariants.h"

namespace {

constexpr u32 BLOCK = 512;
const std::string N27(27, 'n');
const std::string N28(28, 'm');

// Every table and every stored byte, to show that a refused call changed nothing.
struct state_t {
    ramfs_view_t v;
    std::vector<u8> bytes;
};

state_t capture() {
    state_t s;
    ramfs_test_view(&s.v);
    s.bytes.assign(s.v.blocks, s.v.blocks + RAMFS_VIEW_NUM_BLOCKS * BLOCK);
    return s;
}

// Empty when equal, else the first table that differs.
std::string difference(const state_t& a, const state_t& b) {
    if (a.v.magic != b.v.magic) return "magic";
    if (memcmp(a.v.fat, b.v.fat, sizeof(a.v.fat)) != 0) return "links";
    if (memcmp(a.v.block_bitmap, b.v.block_bitmap, sizeof(a.v.block_bitmap)) != 0) return "block bitmap";
    if (memcmp(a.v.inode_bitmap, b.v.inode_bitmap, sizeof(a.v.inode_bitmap)) != 0) return "inode bitmap";
    for (u32 i = 0; i < RAMFS_VIEW_MAX_INODES; i++) {
        const auto &x = a.v.inodes[i], &y = b.v.inodes[i];
        if (x.type != y.type || x.size != y.size || x.first_block != y.first_block) return "inode " + std::to_string(i);
    }
    for (u32 f = 0; f < RAMFS_VIEW_MAX_FDS; f++) {
        const auto &x = a.v.fds[f], &y = b.v.fds[f];
        if (x.in_use != y.in_use || x.inode != y.inode || x.offset != y.offset || x.flags != y.flags)
            return "descriptor " + std::to_string(f);
    }
    if (a.bytes != b.bytes) return "stored bytes";
    return "";
}

// The inode a path names, found through the stored entries.
u32 inode_of(const std::string& path) {
    ramfs_view_t v = ramfs_check::view();
    u32 cur = 0;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') i++;
        if (i == path.size()) break;
        size_t end = std::min(path.find('/', i), path.size());
        std::string name = path.substr(i, end - i);
        i = end;
        u32 next = RAMFS_VIEW_NO_INODE;
        for (const auto& s : ramfs_check::slots(v, v.inodes[cur]))
            if (s.inode != RAMFS_VIEW_NO_INODE && std::string(s.name, s.name_len) == name) next = s.inode;
        if (next == RAMFS_VIEW_NO_INODE) return next;
        cur = next;
    }
    return cur;
}

std::vector<u32> chain_of(const std::string& path) {
    ramfs_view_t v = ramfs_check::view();
    ramfs_check::chain_t c(v, v.inodes[inode_of(path)].first_block);
    return std::vector<u32>(c.blocks, c.blocks + c.count);
}

struct usage_t {
    u32 blocks, inodes;
    bool operator==(const usage_t&) const = default;
};
usage_t usage() {
    usage_t u;
    ramfs_usage(&u.blocks, nullptr, &u.inodes, nullptr);
    return u;
}

std::string bytes_of(u32 n, u8 seed) {
    std::string s(n, '\0');
    for (u32 i = 0; i < n; i++) s[i] = static_cast<char>(seed + i % 251 + 1);
    return s;
}

int write_at(const std::string& path, u32 offset, const std::string& data, int flags = 0) {
    int fd = ramfs_open(path.c_str(), RAMFS_O_WRITE | RAMFS_O_CREATE | flags);
    if (fd < 0) return fd;
    ramfs_seek(fd, offset);
    int r = ramfs_write(fd, data.data(), static_cast<u32>(data.size()));
    ramfs_close(fd);
    return r;
}

// The whole file, or the code of the first failing call.
std::string read_all(const std::string& path, int* code = nullptr) {
    int fd = ramfs_open(path.c_str(), RAMFS_O_READ);
    std::string out;
    char buf[700];
    int r = fd;
    while (fd >= 0 && (r = ramfs_read(fd, buf, sizeof(buf))) > 0) out.append(buf, r);
    if (fd >= 0) ramfs_close(fd);
    if (code) *code = r;
    return out;
}

u32 size_of(const std::string& path) {
    ramfs_stat_t st;
    return ramfs_stat(path.c_str(), &st) == 0 ? st.size : 0xFFFFFFFF;
}

// Leaves exactly `left` blocks free, in a file of its own.
void fill_store_leaving(u32 left, const char* path = "/filler") {
    u32 used = usage().blocks;
    ramfs_create(path);
    used = usage().blocks;  // creating may have taken a directory block
    ASSERT_EQ(write_at(path, 0, std::string((RAMFS_VIEW_NUM_BLOCKS - used - left) * BLOCK, 'F')),
              static_cast<int>((RAMFS_VIEW_NUM_BLOCKS - used - left) * BLOCK));
    ASSERT_EQ(usage().blocks, RAMFS_VIEW_NUM_BLOCKS - left);
}

void expect_sound(const char* when) {
    std::string why = ramfs_check::invariants(ramfs_check::view());
    EXPECT_EQ(why, "") << when;
}

class Ramfs : public ::testing::Test {
  protected:
    void SetUp() override {
        ramfs_test_unload();
        ramfs_init();
    }
    void TearDown() override { expect_sound("at the end of the test"); }
};

}  // namespace

TEST_F(Ramfs, StartsWithTheEmptyRootAndAllocatesFromTheBottom) {
    EXPECT_EQ(usage(), (usage_t{0, 1}));
    u32 bt = 0, it = 0;
    ramfs_usage(nullptr, &bt, nullptr, &it);
    EXPECT_EQ(bt, 512u);
    EXPECT_EQ(it, 64u);
    ramfs_stat_t out[2];
    EXPECT_EQ(ramfs_list("/", out, 2), 0);

    // The root's first entry needs a block; the new directory has none yet.
    ASSERT_EQ(ramfs_mkdir("/d"), 0);
    EXPECT_EQ(usage(), (usage_t{1, 2}));
    EXPECT_EQ(inode_of("/d"), 1u);
    EXPECT_EQ(chain_of("/"), std::vector<u32>{0});

    // Blocks 1 to 9 for nine one-byte files; freeing block 3 (and inode 4)
    // makes both the next ones handed out.
    for (int i = 1; i <= 9; i++) ASSERT_EQ(write_at("/f" + std::to_string(i), 0, "x"), 1);
    EXPECT_EQ(chain_of("/f3"), std::vector<u32>{3});
    EXPECT_EQ(inode_of("/f3"), 4u);
    ASSERT_EQ(ramfs_unlink("/f3"), 0);
    ASSERT_EQ(write_at("/new", 0, "y"), 1);
    EXPECT_EQ(chain_of("/new"), std::vector<u32>{3});
    EXPECT_EQ(inode_of("/new"), 4u);
}

TEST_F(Ramfs, ResolvesPathTexts) {
    ASSERT_EQ(ramfs_mkdir("/a"), 0);
    ASSERT_EQ(ramfs_mkdir("/a/b"), 0);
    ASSERT_EQ(write_at("/f", 0, "12345"), 5);
    ASSERT_EQ(ramfs_mkdir(("/" + N27).c_str()), 0);
    ASSERT_EQ(ramfs_create("/x y"), 0);
    ASSERT_EQ(ramfs_create("/A"), 0);

    const struct {
        std::string path;
        int ret;
        std::string name = "";
        u8 type = 0;
        u32 size = 0;
    } cases[] = {
        {"/", 0, "/", RAMFS_TYPE_DIR, 5 * 32},
        {"///", 0, "/", RAMFS_TYPE_DIR, 5 * 32},
        {"//a///b//", 0, "b", RAMFS_TYPE_DIR, 0},
        {"/a/", 0, "a", RAMFS_TYPE_DIR, 32},
        {"/f/", 0, "f", RAMFS_TYPE_FILE, 5},  // slashes after a file's name are accepted
        {"/A", 0, "A", RAMFS_TYPE_FILE, 0},   // case matters
        {"/x y", 0, "x y", RAMFS_TYPE_FILE, 0},
        {"/" + N27 + "//", 0, N27, RAMFS_TYPE_DIR, 0},
        {"", RAMFS_EINVAL},
        {"a/b", RAMFS_EINVAL},
        {"/f/x", RAMFS_ENOTDIR},
        {"/./a", RAMFS_ENOENT},  // a dot is an ordinary name
        {"/a/b/../b", RAMFS_ENOENT},
        {"/missing/" + N28, RAMFS_ENOENT},  // the missing segment comes first
        {"/f/" + N28, RAMFS_ENAMETOOLONG},  // the length before the file check
        {"/" + N28, RAMFS_ENAMETOOLONG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ramfs_stat_t st;
        ASSERT_EQ(ramfs_stat(c.path.c_str(), &st), c.ret);
        EXPECT_EQ(ramfs_exists(c.path.c_str()), c.ret == 0);
        if (c.ret != 0) continue;
        EXPECT_EQ(st.name, c.name);
        EXPECT_EQ(st.type, c.type);
        EXPECT_EQ(st.size, c.size);
    }
    ramfs_stat_t st;
    EXPECT_EQ(ramfs_stat(nullptr, &st), RAMFS_EINVAL);
    EXPECT_EQ(ramfs_exists(nullptr), 0);
}

// Where the last name goes, or why it cannot.
TEST_F(Ramfs, SplitsOffTheLastName) {
    ASSERT_EQ(ramfs_mkdir("/a"), 0);
    ASSERT_EQ(ramfs_create("/f"), 0);
    const struct {
        std::string path;
        int ret;
        const char* made = nullptr;  // where the new directory must then be found
    } cases[] = {
        {"/n", 0, "/n"},
        {"//m", 0, "/m"},  // the parent part is a slash: the root
        {"/a/c/", 0, "/a/c"},
        {"/a//d", 0, "/a/d"},
        {"/a/" + N27, 0, nullptr},
        {std::string(256, '/') + "p", 0, "/p"},  // parent part of 255 bytes
        {"/", RAMFS_EINVAL},
        {"//", RAMFS_EINVAL},
        {"a", RAMFS_EINVAL},
        {std::string(257, '/') + "q", RAMFS_EINVAL},  // parent part of 256 bytes
        {"/a/" + N28, RAMFS_ENAMETOOLONG},
        {"/" + N28 + "/x", RAMFS_ENAMETOOLONG},  // in the parent part
        {"/f/x", RAMFS_ENOTDIR},
        {"/nowhere/x", RAMFS_ENOENT},
        {"/a", RAMFS_EEXIST},
        {"/f", RAMFS_EEXIST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        state_t before = capture();
        ASSERT_EQ(ramfs_mkdir(c.path.c_str()), c.ret);
        if (c.ret != 0) EXPECT_EQ(difference(before, capture()), "");
        if (c.made) EXPECT_EQ(ramfs_exists(c.made), 1);
    }
    EXPECT_EQ(ramfs_mkdir(nullptr), RAMFS_EINVAL);
    EXPECT_EQ(ramfs_create(("/" + N28).c_str()), RAMFS_ENAMETOOLONG);
}

// Every refusal returns its code and leaves every table and byte as it was.
TEST_F(Ramfs, RefusedCallsReturnTheirCodeAndChangeNothing) {
    ASSERT_EQ(ramfs_mkdir("/d"), 0);
    ASSERT_EQ(ramfs_create("/d/x"), 0);
    ASSERT_EQ(ramfs_mkdir("/e"), 0);
    ASSERT_EQ(write_at("/f", 0, "hello"), 5);
    const int rd = ramfs_open("/f", RAMFS_O_READ);
    const int wr = ramfs_open("/g", RAMFS_O_WRITE | RAMFS_O_CREATE);
    const int none = ramfs_open("/f", 0x40);  // neither read nor write
    ASSERT_EQ(rd, 0);
    ASSERT_EQ(wr, 1);
    ASSERT_EQ(none, 2);
    char buf[16];
    ramfs_stat_t recs[4];

    const struct {
        const char* what;
        std::function<int()> call;
        int ret;
    } cases[] = {
        {"mkdir existing", [] { return ramfs_mkdir("/d"); }, RAMFS_EEXIST},
        {"create existing", [] { return ramfs_create("/f"); }, RAMFS_EEXIST},
        {"mkdir root", [] { return ramfs_mkdir("/"); }, RAMFS_EINVAL},
        {"rmdir root", [] { return ramfs_rmdir("///"); }, RAMFS_EINVAL},
        {"unlink root", [] { return ramfs_unlink("/"); }, RAMFS_EINVAL},
        {"rmdir null", [] { return ramfs_rmdir(nullptr); }, RAMFS_EINVAL},
        {"unlink relative", [] { return ramfs_unlink("f"); }, RAMFS_EINVAL},
        {"rmdir non-empty", [] { return ramfs_rmdir("/d"); }, RAMFS_ENOTEMPTY},
        {"rmdir file", [] { return ramfs_rmdir("/f"); }, RAMFS_ENOTDIR},
        {"rmdir missing", [] { return ramfs_rmdir("/e/z"); }, RAMFS_ENOENT},
        {"unlink directory", [] { return ramfs_unlink("/e"); }, RAMFS_EISDIR},
        {"unlink open file", [] { return ramfs_unlink("/f"); }, RAMFS_EIO},
        {"unlink missing", [] { return ramfs_unlink("/d/y"); }, RAMFS_ENOENT},
        {"unlink under a file", [] { return ramfs_unlink("/f/x"); }, RAMFS_ENOTDIR},
        {"open missing", [] { return ramfs_open("/nope", RAMFS_O_READ); }, RAMFS_ENOENT},
        {"open directory", [] { return ramfs_open("/d", RAMFS_O_READ); }, RAMFS_EISDIR},
        {"open root creating", [] { return ramfs_open("/", RAMFS_O_CREATE | RAMFS_O_TRUNC); }, RAMFS_EISDIR},
        {"create under a file", [] { return ramfs_open("/f/x", RAMFS_O_CREATE); }, RAMFS_ENOTDIR},
        {"create under missing", [] { return ramfs_open("/nope/x", RAMFS_O_CREATE); }, RAMFS_ENOENT},
        {"open null creating", [] { return ramfs_open(nullptr, RAMFS_O_CREATE); }, RAMFS_EINVAL},
        {"list file", [&] { return ramfs_list("/f", recs, 4); }, RAMFS_ENOTDIR},
        {"list missing", [&] { return ramfs_list("/nope", recs, 4); }, RAMFS_ENOENT},
        {"list null path", [&] { return ramfs_list(nullptr, recs, 4); }, RAMFS_EINVAL},
        {"list into null", [] { return ramfs_list("/", nullptr, 4); }, RAMFS_EINVAL},
        {"stat into null", [] { return ramfs_stat("/f", nullptr); }, RAMFS_EINVAL},
        {"read write-only", [&] { return ramfs_read(wr, buf, 4); }, RAMFS_EBADF},
        {"write read-only", [&] { return ramfs_write(rd, "abc", 3); }, RAMFS_EBADF},
        {"read neither", [&] { return ramfs_read(none, buf, 4); }, RAMFS_EBADF},
        {"write neither", [&] { return ramfs_write(none, "abc", 3); }, RAMFS_EBADF},
        {"read fd -1", [&] { return ramfs_read(-1, buf, 4); }, RAMFS_EBADF},
        {"read fd 16", [&] { return ramfs_read(16, buf, 4); }, RAMFS_EBADF},
        {"read closed fd", [&] { return ramfs_read(15, buf, 4); }, RAMFS_EBADF},
        {"write fd -1", [] { return ramfs_write(-1, "abc", 3); }, RAMFS_EBADF},
        {"write fd 16", [] { return ramfs_write(16, "abc", 3); }, RAMFS_EBADF},
        {"seek fd -1", [] { return ramfs_seek(-1, 0); }, RAMFS_EBADF},
        {"seek fd 16", [] { return ramfs_seek(16, 0); }, RAMFS_EBADF},
        {"close fd -1", [] { return ramfs_close(-1); }, RAMFS_EBADF},
        {"close closed fd", [] { return ramfs_close(3); }, RAMFS_EBADF},
        {"read into null", [&] { return ramfs_read(rd, nullptr, 4); }, RAMFS_EINVAL},
        {"write from null", [&] { return ramfs_write(wr, nullptr, 4); }, RAMFS_EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        state_t before = capture();
        EXPECT_EQ(c.call(), c.ret);
        EXPECT_EQ(difference(before, capture()), "");
    }
    EXPECT_EQ(ramfs_tell(-1), 0u);
    EXPECT_EQ(ramfs_tell(16), 0u);
    EXPECT_EQ(ramfs_tell(7), 0u);

    // The open file goes once it is closed.
    ASSERT_EQ(ramfs_close(rd), 0);
    EXPECT_EQ(ramfs_unlink("/f"), RAMFS_EIO);  // still open through `none`
    ASSERT_EQ(ramfs_close(none), 0);
    EXPECT_EQ(ramfs_unlink("/f"), 0);
}

TEST(RamfsBeforeInit, RefusesNameOperationsAndReportsNothingInUse) {
    ramfs_test_unload();
    char buf[4];
    ramfs_stat_t st;
    EXPECT_EQ(ramfs_mkdir("/a"), RAMFS_EIO);
    EXPECT_EQ(ramfs_rmdir("/a"), RAMFS_EIO);
    EXPECT_EQ(ramfs_create("/a"), RAMFS_EIO);
    EXPECT_EQ(ramfs_unlink("/a"), RAMFS_EIO);
    EXPECT_EQ(ramfs_stat("/", &st), RAMFS_EIO);
    EXPECT_EQ(ramfs_open("/a", RAMFS_O_CREATE), RAMFS_EIO);
    EXPECT_EQ(ramfs_list("/", &st, 1), RAMFS_EIO);
    EXPECT_EQ(ramfs_exists("/"), 0);
    EXPECT_EQ(ramfs_read(0, buf, 4), RAMFS_EBADF);
    EXPECT_EQ(ramfs_write(0, buf, 4), RAMFS_EBADF);
    EXPECT_EQ(ramfs_seek(0, 1), RAMFS_EBADF);
    EXPECT_EQ(ramfs_close(0), RAMFS_EBADF);
    EXPECT_EQ(ramfs_tell(0), 0u);
    u32 u[4] = {9, 9, 9, 9};
    ramfs_usage(&u[0], &u[1], &u[2], &u[3]);
    EXPECT_EQ(std::vector<u32>(u, u + 4), (std::vector<u32>{0, 512, 0, 64}));
    ramfs_init();
    EXPECT_EQ(ramfs_exists("/"), 1);
}

TEST_F(Ramfs, ReadsAndWritesFollowTheChain) {
    // 600 bytes take two blocks.
    std::string data = bytes_of(600, 1);
    ASSERT_EQ(write_at("/a", 0, data), 600);
    EXPECT_EQ(chain_of("/a").size(), 2u);
    EXPECT_EQ(size_of("/a"), 600u);

    int fd = ramfs_open("/a", RAMFS_O_READ);
    char buf[700];
    ASSERT_EQ(ramfs_seek(fd, 500), 0);
    ASSERT_EQ(ramfs_read(fd, buf, 200), 100);  // across the block boundary, cut at the size
    EXPECT_EQ(std::string(buf, 100), data.substr(500));
    EXPECT_EQ(ramfs_tell(fd), 600u);
    EXPECT_EQ(ramfs_read(fd, buf, 200), 0);  // at the size
    ASSERT_EQ(ramfs_seek(fd, 10), 0);
    EXPECT_EQ(ramfs_read(fd, buf, 0xFFFFFFF8u), 590);  // a count that wraps offset + count
    ASSERT_EQ(ramfs_seek(fd, 5000), 0);
    EXPECT_EQ(ramfs_read(fd, buf, 10), 0);  // beyond the end
    ramfs_close(fd);

    // Ten bytes at 1024 link three blocks; the gap reads as zeros.
    ASSERT_EQ(write_at("/b", 1024, "0123456789"), 10);
    EXPECT_EQ(chain_of("/b").size(), 3u);
    EXPECT_EQ(read_all("/b"), std::string(1024, '\0') + "0123456789");

    // Writing inside the size overwrites in place; a file never shrinks by writing.
    ASSERT_EQ(write_at("/b", 2, "xy"), 2);
    EXPECT_EQ(size_of("/b"), 1034u);
    EXPECT_EQ(read_all("/b").substr(0, 4), std::string("\0\0xy", 4));

    // A zero-byte write past the end changes nothing.
    state_t before = capture();
    ASSERT_EQ(write_at("/b", 5000, ""), 0);
    EXPECT_EQ(difference(before, capture()), "");
}

TEST_F(Ramfs, AFreedBlockComesBackZeroed) {
    ASSERT_EQ(write_at("/old", 0, std::string(BLOCK, '\xFF')), 512);
    std::vector<u32> old_chain = chain_of("/old");
    ASSERT_EQ(ramfs_unlink("/old"), 0);
    ASSERT_EQ(write_at("/new", 511, "z"), 1);
    EXPECT_EQ(chain_of("/new"), old_chain);
    EXPECT_EQ(read_all("/new"), std::string(511, '\0') + "z");
}

TEST_F(Ramfs, FullStoreGivesShortWritesAndKeepsSizesTrue) {
    ASSERT_EQ(ramfs_create("/g"), 0);
    ASSERT_EQ(ramfs_create("/h"), 0);
    ASSERT_EQ(ramfs_create("/k"), 0);
    fill_store_leaving(1);

    // One block left: 1000 bytes become 512.
    std::string data = bytes_of(1000, 7);
    EXPECT_EQ(write_at("/g", 0, data), 512);
    EXPECT_EQ(size_of("/g"), 512u);
    EXPECT_EQ(read_all("/g"), data.substr(0, 512));

    // None left: a gap that cannot be filled is ENOSPC, data that cannot
    // be stored is a count of 0, and neither changes the size.
    EXPECT_EQ(write_at("/h", 1024, "0123456789"), RAMFS_ENOSPC);
    EXPECT_EQ(size_of("/h"), 0u);
    EXPECT_EQ(write_at("/h", 0, "0123456789"), 0);
    EXPECT_EQ(size_of("/h"), 0u);
    EXPECT_EQ(ramfs_mkdir("/x"), 0);  // a root slot is still free in its block
    expect_sound("with the store full");

    // One block again, taken by the gap before offset 600: nothing is
    // stored, so the size stays 0 and the file still reads cleanly.
    ASSERT_EQ(ramfs_unlink("/g"), 0);
    EXPECT_EQ(write_at("/k", 600, "0123456789"), 0);
    EXPECT_EQ(size_of("/k"), 0u);
    EXPECT_EQ(chain_of("/k").size(), 1u);
    int code = 1;
    EXPECT_EQ(read_all("/k", &code), "");
    EXPECT_EQ(code, 0);
    expect_sound("after a write stopped by the full store");

    // The blocks linked beyond the size return with the rest of the chain.
    u32 used = usage().blocks;
    int fd = ramfs_open("/k", RAMFS_O_TRUNC);
    ASSERT_GE(fd, 0);
    ramfs_close(fd);
    EXPECT_EQ(usage().blocks, used - 1);
    EXPECT_EQ(size_of("/k"), 0u);  // truncating keeps the file
}

TEST_F(Ramfs, NewEntryNeedingABlockOfAFullStoreIsRefusedWhole) {
    for (int i = 0; i < 16; i++) ASSERT_EQ(ramfs_mkdir(("/d" + std::to_string(i)).c_str()), 0);
    fill_store_leaving(0, "/d0/filler");
    usage_t before = usage();
    state_t tables = capture();
    EXPECT_EQ(ramfs_mkdir("/x"), RAMFS_ENOSPC);  // the root's block holds 16 entries
    EXPECT_EQ(ramfs_open("/y", RAMFS_O_CREATE | RAMFS_O_WRITE), RAMFS_ENOSPC);
    EXPECT_EQ(usage(), before);  // the inodes taken for them were given back
    EXPECT_EQ(difference(tables, capture()), "");
}

TEST_F(Ramfs, InodeTableHolds63ObjectsBesideTheRoot) {
    for (int i = 0; i < 30; i++) ASSERT_EQ(ramfs_mkdir(("/d" + std::to_string(i)).c_str()), 0);
    for (int i = 0; i < 33; i++) ASSERT_EQ(ramfs_create(("/d0/f" + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(usage().inodes, 64u);
    state_t before = capture();
    EXPECT_EQ(ramfs_mkdir("/one-more"), RAMFS_ENOINODE);
    EXPECT_EQ(ramfs_open("/d1/one-more", RAMFS_O_CREATE), RAMFS_ENOINODE);
    EXPECT_EQ(ramfs_mkdir("/d0"), RAMFS_EEXIST);   // the name is checked first
    EXPECT_EQ(difference(before, capture()), "");  // no stray entry

    ASSERT_EQ(ramfs_unlink("/d0/f5"), 0);
    u32 freed = 64;
    ramfs_view_t v = ramfs_check::view();
    for (u32 i = 1; i < 64 && freed == 64; i++)
        if (v.inodes[i].type == 0) freed = i;
    ASSERT_EQ(ramfs_create("/last"), 0);
    EXPECT_EQ(inode_of("/last"), freed);
}

TEST_F(Ramfs, DirectorySlotsAreReusedLowestFirstAndNeverShrink) {
    ASSERT_EQ(ramfs_mkdir("/d"), 0);
    for (const char* n : {"/d/b", "/d/c", "/d/d"}) ASSERT_EQ(ramfs_create(n), 0);
    ASSERT_EQ(ramfs_unlink("/d/b"), 0);
    EXPECT_EQ(size_of("/d"), 96u);
    ASSERT_EQ(ramfs_create("/d/e"), 0);
    EXPECT_EQ(size_of("/d"), 96u);
    ramfs_stat_t recs[4];
    ASSERT_EQ(ramfs_list("/d", recs, 4), 3);
    EXPECT_STREQ(recs[0].name, "e");
    EXPECT_STREQ(recs[1].name, "c");
    EXPECT_STREQ(recs[2].name, "d");
    ASSERT_EQ(ramfs_list("/d", recs, 1), 1);  // the lowest slot only
    EXPECT_STREQ(recs[0].name, "e");
    EXPECT_EQ(ramfs_list("/d", recs, 0), 0);

    // Emptied, it is empty whatever its size says.
    for (const char* n : {"/d/c", "/d/d", "/d/e"}) ASSERT_EQ(ramfs_unlink(n), 0);
    EXPECT_EQ(size_of("/d"), 96u);
    EXPECT_EQ(ramfs_list("/d", recs, 4), 0);
    EXPECT_EQ(ramfs_rmdir("/d"), 0);

    // a and A side by side; the 17th slot is the first of a second block.
    ASSERT_EQ(ramfs_mkdir("/s"), 0);
    ASSERT_EQ(ramfs_create("/s/a"), 0);
    ASSERT_EQ(ramfs_create("/s/A"), 0);
    for (int i = 2; i < 17; i++) ASSERT_EQ(ramfs_create(("/s/" + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(size_of("/s"), 17u * 32);
    std::vector<u32> blocks = chain_of("/s");
    ASSERT_EQ(blocks.size(), 2u);
    ramfs_view_t v = ramfs_check::view();
    EXPECT_STREQ(reinterpret_cast<const char*>(ramfs_check::block(v, blocks[1])), "16");

    // With only that entry left, the directory is still not empty.
    ASSERT_EQ(ramfs_unlink("/s/a"), 0);
    ASSERT_EQ(ramfs_unlink("/s/A"), 0);
    for (int i = 2; i < 16; i++) ASSERT_EQ(ramfs_unlink(("/s/" + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(ramfs_rmdir("/s"), RAMFS_ENOTEMPTY);
    ASSERT_EQ(ramfs_list("/s", recs, 4), 1);
    EXPECT_STREQ(recs[0].name, "16");
    ASSERT_EQ(ramfs_unlink("/s/16"), 0);
    EXPECT_EQ(ramfs_rmdir("/s"), 0);
    EXPECT_EQ(usage(), (usage_t{1, 1}));  // both blocks of /s returned; the root keeps its one
}

TEST_F(Ramfs, DescriptorsKeepTheirOwnOffsets) {
    ASSERT_EQ(write_at("/f", 0, "0123456789"), 10);
    int a = ramfs_open("/f", RAMFS_O_READ | RAMFS_O_WRITE);
    int b = ramfs_open("/f", RAMFS_O_READ);
    char buf[16] = {};
    ASSERT_EQ(ramfs_read(b, buf, 4), 4);
    ASSERT_EQ(ramfs_write(a, "ab", 2), 2);
    ASSERT_EQ(ramfs_read(b, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "4567");
    ASSERT_EQ(ramfs_seek(b, 0), 0);
    ASSERT_EQ(ramfs_read(b, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "ab2");  // written through a, read through b

    // Appending goes to the end whatever the offset says.
    int c = ramfs_open("/f", RAMFS_O_WRITE | RAMFS_O_APPEND | 0x80);
    EXPECT_EQ(ramfs_tell(c), 10u);
    ASSERT_EQ(ramfs_seek(c, 0), 0);
    ASSERT_EQ(ramfs_write(c, "XY", 2), 2);
    EXPECT_EQ(ramfs_tell(c), 12u);
    EXPECT_EQ(read_all("/f"), "ab23456789XY");
    EXPECT_EQ(ramfs_check::view().fds[c].flags, RAMFS_O_WRITE | RAMFS_O_APPEND | 0x80);  // unknown bits kept

    // A write beyond the end fills the gap with zeros.
    ASSERT_EQ(ramfs_seek(a, 20), 0);
    ASSERT_EQ(ramfs_write(a, "!", 1), 1);
    EXPECT_EQ(read_all("/f"), std::string("ab23456789XY") + std::string(8, '\0') + "!");

    // Closing clears the whole entry.
    ASSERT_EQ(ramfs_close(a), 0);
    ramfs_view_fd_t e = ramfs_check::view().fds[a];
    EXPECT_EQ(std::vector<u32>({u32(e.in_use), e.inode, e.offset, u32(e.flags)}), std::vector<u32>(4, 0));
    ramfs_close(b);
    ramfs_close(c);
}

TEST_F(Ramfs, SeventeenthOpenIsRefusedBeforeTruncating) {
    ASSERT_EQ(write_at("/f", 0, "keep me"), 7);
    for (int i = 0; i < 16; i++) ASSERT_EQ(ramfs_open("/f", RAMFS_O_READ), i);
    EXPECT_EQ(ramfs_open("/f", RAMFS_O_WRITE | RAMFS_O_TRUNC), RAMFS_EMFILE);
    EXPECT_EQ(size_of("/f"), 7u);
    EXPECT_EQ(ramfs_open("/made", RAMFS_O_CREATE | RAMFS_O_WRITE), RAMFS_EMFILE);
    EXPECT_EQ(ramfs_exists("/made"), 1);  // created before the refusal
    ASSERT_EQ(ramfs_close(5), 0);
    EXPECT_EQ(ramfs_open("/made", RAMFS_O_READ), 5);  // the lowest free one
    for (int i = 0; i < 16; i++) ramfs_close(i);
    EXPECT_EQ(read_all("/f"), "keep me");
}

// Damage to a file's chain: a link of 512 or more where a block is still
// needed is RAMFS_EIO, for every such value, and nothing outside the store is
// touched (the sanitizer build would stop at any such access).
TEST_F(Ramfs, DamagedFileChainGivesEio) {
    for (u32 bad : {512u, 600u, 0x80000000u, 0xFFFFFFFEu}) {
        SCOPED_TRACE(bad);
        ramfs_init();
        std::string data = bytes_of(1500, 3);
        ASSERT_EQ(write_at("/f", 0, data), 1500);
        ramfs_test_set_link(chain_of("/f")[0], bad);
        char buf[1600];

        int fd = ramfs_open("/f", RAMFS_O_READ | RAMFS_O_WRITE);
        EXPECT_EQ(ramfs_read(fd, buf, 100), 100);  // the first block is intact
        EXPECT_EQ(std::string(buf, 100), data.substr(0, 100));
        EXPECT_EQ(ramfs_read(fd, buf, 1000), RAMFS_EIO);  // runs into the damage
        EXPECT_EQ(ramfs_tell(fd), 100u);
        ASSERT_EQ(ramfs_seek(fd, 700), 0);
        EXPECT_EQ(ramfs_read(fd, buf, 10), RAMFS_EIO);  // skipping past it
        EXPECT_EQ(ramfs_write(fd, "abc", 3), RAMFS_EIO);
        ASSERT_EQ(ramfs_seek(fd, 510), 0);
        EXPECT_EQ(ramfs_write(fd, "abcd", 4), RAMFS_EIO);  // starts in the intact block
        ASSERT_EQ(ramfs_seek(fd, 5000), 0);
        EXPECT_EQ(ramfs_write(fd, "abc", 3), RAMFS_EIO);  // a gap across it
        EXPECT_EQ(size_of("/f"), 1500u);
        ramfs_close(fd);
        EXPECT_EQ(ramfs_unlink("/f"), 0);  // freeing stops at the damage
        EXPECT_EQ(ramfs_exists("/f"), 0);
    }
    ramfs_init();
}

TEST_F(Ramfs, DamagedDirectoryChainGivesEio) {
    ASSERT_EQ(ramfs_mkdir("/d"), 0);
    for (int i = 0; i < 17; i++) ASSERT_EQ(ramfs_create(("/d/e" + std::to_string(i)).c_str()), 0);
    ramfs_test_set_link(chain_of("/d")[0], 512);
    ramfs_stat_t recs[32];
    u32 inodes = usage().inodes;

    EXPECT_EQ(ramfs_exists("/d/e0"), 1);  // found before the damage
    EXPECT_EQ(ramfs_stat("/d/e16", recs), RAMFS_EIO);
    EXPECT_EQ(ramfs_stat("/d/missing", recs), RAMFS_EIO);
    EXPECT_EQ(ramfs_open("/d/e16/x", RAMFS_O_CREATE), RAMFS_EIO);
    EXPECT_EQ(ramfs_list("/d", recs, 32), RAMFS_EIO);
    EXPECT_EQ(ramfs_list("/d", recs, 16), 16);  // stops before the damage
    EXPECT_EQ(ramfs_unlink("/d/e16"), RAMFS_EIO);
    EXPECT_EQ(ramfs_mkdir("/d/new"), RAMFS_EIO);
    EXPECT_EQ(ramfs_create("/d/e0"), RAMFS_EEXIST);
    EXPECT_EQ(usage().inodes, inodes);  // the inode taken for /d/new was given back
    ramfs_init();
}

// An entry can only name a live inode; any other number found in a damaged
// directory is refused rather than used to index the inode table.
TEST_F(Ramfs, EntryNamingNoLiveInodeIsDamage) {
    for (u32 bogus : {1000u, 50u, 0x7FFFFFFFu}) {
        SCOPED_TRACE(bogus);
        ramfs_init();
        ASSERT_EQ(ramfs_mkdir("/d"), 0);
        for (int i = 0; i < 17; i++) ASSERT_EQ(ramfs_create(("/d/e" + std::to_string(i)).c_str()), 0);
        // A file holding one entry record, "ghost" naming inode `bogus`,
        // becomes the directory's second block.
        std::string rec(32, '\0');
        rec.replace(0, 5, "ghost");
        for (int k = 0; k < 4; k++) rec[28 + k] = static_cast<char>(bogus >> (8 * k));
        ASSERT_EQ(write_at("/rec", 0, rec), 32);
        ramfs_test_set_link(chain_of("/d")[0], chain_of("/rec")[0]);

        ramfs_stat_t st[32];
        EXPECT_EQ(ramfs_stat("/d/ghost", st), RAMFS_EIO);
        EXPECT_EQ(ramfs_open("/d/ghost", RAMFS_O_READ | RAMFS_O_TRUNC), RAMFS_EIO);
        EXPECT_EQ(ramfs_unlink("/d/ghost"), RAMFS_EIO);
        EXPECT_EQ(ramfs_rmdir("/d/ghost"), RAMFS_EIO);
        EXPECT_EQ(ramfs_list("/d", st, 32), 16);  // the listing skips it
    }
    ramfs_init();
}
