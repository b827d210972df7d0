// The RAM filesystem against a reference model, over long random sequences
// of every operation, failing ones included.
//
// The model keeps the tree as plain containers: a directory is a vector of
// slots (name and child, or a free slot), a file is a string of bytes, and
// each node counts the blocks its chain holds, which is what decides when
// the 512-block store is full. After every operation the two must agree on
// the result and on every output byte, the descriptors, and the whole tree
// (types, sizes, chain lengths, contents, slot layout); the tables must also
// satisfy ramfs_check::invariants.
//
// Reproducible: the sequence depends only on the seed. On a failure the test
// prints the seed and the shortest failing operation list it can find.
// Environment: RAMFS_MODEL_SEED runs that one seed, RAMFS_MODEL_SEEDS sets
// how many seeds (from 1) run otherwise, RAMFS_MODEL_OPS the operations per
// seed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/ramfs.h"
#include "ramfs_invariants.h"

namespace {

constexpr u32 BLOCK = 512;
constexpr u32 NUM_BLOCKS = 512;
// The count includes the root, so at most 63 files and directories can exist beside it.
constexpr size_t MAX_NODES = 64;
constexpr int MAX_FDS = 16;
constexpr size_t NAME_LONGEST = 27;
constexpr size_t PARENT_LONGEST = 255;
// The bytes one directory slot adds to the directory's size; 512 / 32 gives 16 slots to a block.
constexpr u32 SLOT = 32;

// ---- The reference model ----------------------------------------------------

struct model_t {
    // A slot keeps its position for as long as its directory exists. Removal marks it free and the
    // next creation takes the first free one, so positions are part of what same_tree compares.
    struct slot_t {
        std::string name;
        int node = -1;  // -1: a free slot
    };
    // The block count is stored rather than worked out from the size, because the two can part: a
    // write that runs out of space while filling a gap leaves extra blocks linked and the size
    // unchanged.
    struct node_t {
        bool dir = false;
        std::string data;  // a file's bytes
        std::vector<slot_t> slots;
        u32 blocks = 0;
        // Free slots count too, so a directory does not shrink when entries are removed: three
        // slots with one of them free are still 96 bytes.
        u32 size() const { return dir ? static_cast<u32>(slots.size()) * SLOT : static_cast<u32>(data.size()); }
    };
    // The offset may lie beyond the end of the file, after a seek or after another descriptor
    // truncated it.
    struct fd_t {
        bool in_use = false;
        int node = -1;
        u32 offset = 0;
        int flags = 0;
    };

    // Keyed by id, with the root at 0. A map keeps references to its elements valid when others
    // are inserted, which make relies on while it holds the parent and adds the child.
    std::map<int, node_t> nodes;
    // Ids are not reused until the next init, so they need not equal the real inode numbers.
    // same_tree pairs the two by slot position instead.
    int next_id = 1;
    fd_t fds[MAX_FDS];

    model_t() { init(); }

    // Indexing with 0 creates the root, which every path walk starts from. All descriptors are
    // closed as well, since the nodes they referred to are gone.
    void init() {
        nodes.clear();
        nodes[0].dir = true;
        next_id = 1;
        for (auto& f : fds) f = fd_t{};
    }

    // Summed afresh on each call, so erasing a node or zeroing its count is all it takes to give
    // blocks back; there is no second counter to keep in step.
    u32 blocks_used() const {
        u32 n = 0;
        for (const auto& [id, node] : nodes) n += node.blocks;
        return n;
    }
    u32 blocks_free() const { return NUM_BLOCKS - blocks_used(); }

    // The id must exist, because at() throws otherwise. A file has no slots, so searching one
    // gives -1 just as a missing name does.
    int find(int dir, const std::string& name) const {
        for (const auto& s : nodes.at(dir).slots)
            if (s.node >= 0 && s.name == name) return s.node;
        return -1;
    }

    // Segment by segment: a too-long segment is met before the question of
    // whether the node so far is a directory.
    int resolve(const char* path, int* out) const {
        // The null test must come first, as a std::string cannot be built from a null pointer.
        if (path == nullptr || path[0] != '/') return RAMFS_EINVAL;
        std::string p = path;
        int cur = 0;
        size_t i = 0;
        for (;;) {
            while (i < p.size() && p[i] == '/') i++;
            // Reached for "/" and after trailing slashes. There is no directory check here, so
            // "/f/" resolves to the file f. The output is written only on this path and stays
            // untouched on errors.
            if (i == p.size()) {
                *out = cur;
                return 0;
            }
            size_t end = p.find('/', i);
            if (end == std::string::npos) end = p.size();
            std::string segment = p.substr(i, end - i);
            i = end;
            if (segment.size() > NAME_LONGEST) return RAMFS_ENAMETOOLONG;
            // Looked at only when another segment follows. Without it a path through a file would
            // end as ENOENT, since find sees no slots there. "." and ".." get no special handling
            // and are looked up like other names.
            if (!nodes.at(cur).dir) return RAMFS_ENOTDIR;
            int child = find(cur, segment);
            if (child < 0) return RAMFS_ENOENT;
            cur = child;
        }
    }

    // Splits the text at its last slash once trailing slashes are dropped: "/a/b//" gives the
    // parent of "/a" and the leaf "b". The parent may turn out to be a file, so callers have to
    // check that it is a directory.
    int resolve_parent(const char* path, int* parent, std::string* leaf) const {
        if (path == nullptr || path[0] != '/') return RAMFS_EINVAL;
        std::string p = path;
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        // Only the root is left, as with "/" or "///". It has no leaf, so it can be neither made
        // nor removed.
        if (p.size() <= 1) return RAMFS_EINVAL;
        size_t s = p.rfind('/');
        *leaf = p.substr(s + 1);
        // Tested before the parent is looked up, so an overlong leaf under a missing directory
        // gives ENAMETOOLONG, not ENOENT.
        if (leaf->size() > NAME_LONGEST) return RAMFS_ENAMETOOLONG;
        // The text before the slash is empty here, and resolve would reject it with EINVAL, so the
        // root is filled in directly.
        if (s == 0) {
            *parent = 0;
            return 0;
        }
        // s is the length of the parent's text, repeated slashes included. With 256 slashes before
        // "a" it is 255 and passes; with 257 it is 256 and fails, although both name the same
        // place.
        if (s > PARENT_LONGEST) return RAMFS_EINVAL;
        return resolve(p.substr(0, s).c_str(), parent);
    }

    // Stores count bytes at offset the way the block store does: whole gap
    // blocks first (a full store there is ENOSPC, keeping what was linked),
    // then the data block by block until the store runs out.
    int write_at(node_t& n, u32 offset, std::string_view bytes) {
        // A write of no bytes links no gap blocks, however far past the end the offset is.
        if (bytes.empty()) return 0;
        u32 gap = offset / BLOCK;
        // With 1 block in the chain and offset 1600, gap is 3 and need is 2. If a single block is
        // free, the chain grows to 2 blocks and the write fails, with data and size as before.
        if (gap > n.blocks) {
            u32 need = gap - n.blocks, got = std::min(need, blocks_free());
            n.blocks += got;
            if (got < need) return RAMFS_ENOSPC;
        }
        u32 total = 0, block_idx = gap, block_off = offset % BLOCK;
        while (total < bytes.size()) {
            // block_idx is at most n.blocks here, because gaps were filled above and each pass
            // advances by one. Adding one block is therefore enough.
            if (block_idx >= n.blocks) {
                if (blocks_free() == 0) break;
                n.blocks++;
            }
            // 600 bytes at offset 500 go in as 12, 512 and 76. Only the first block can start in
            // its middle, so block_off is cleared after it.
            total += std::min<u32>(BLOCK - block_off, static_cast<u32>(bytes.size()) - total);
            block_off = 0;
            block_idx++;
        }
        // A full store at the first data block gives 0 rather than ENOSPC. Returning here also
        // keeps the resize below from stretching the file to the offset with nothing stored.
        if (total == 0) return 0;
        // Any gap between the old end and the offset reads as zeros. The sum cannot overflow,
        // because blocks for the whole range have been linked by now and the store has only 512 of
        // them.
        if (offset + total > n.data.size()) n.data.resize(offset + total, '\0');
        n.data.replace(offset, total, bytes.substr(0, total));
        return static_cast<int>(total);
    }

    // Nothing changes until every check has passed. The order of the checks decides which error
    // wins when several apply, so it is part of the behaviour being compared.
    int make(const char* path, bool dir) {
        int parent;
        std::string leaf;
        int r = resolve_parent(path, &parent, &leaf);
        if (r != 0) return r;
        // A parent that is a file is let through here and refused only after the node count is
        // tested, so with a full table the answer is ENOINODE rather than ENOTDIR.
        if (nodes.at(parent).dir && find(parent, leaf) >= 0) return RAMFS_EEXIST;
        if (nodes.size() == MAX_NODES) return RAMFS_ENOINODE;
        node_t& p = nodes.at(parent);
        if (!p.dir) return RAMFS_ENOTDIR;
        size_t slot = 0;
        while (slot < p.slots.size() && p.slots[slot].node >= 0) slot++;
        if (slot == p.slots.size()) {
            // True at 0, 16, 32 slots and so on, when the last block is full or there is none yet.
            // Reusing a free slot skips this, so a creation can still succeed when no block is
            // left.
            if (p.slots.size() * SLOT % BLOCK == 0) {
                if (blocks_free() == 0) return RAMFS_ENOSPC;
                p.blocks++;
            }
            p.slots.push_back({});
        }
        int id = next_id++;
        p.slots[slot] = {leaf, id};
        // Indexing creates the node. It starts with no blocks, whether it is a file or a
        // directory.
        nodes[id].dir = dir;
        return 0;
    }

    // Finds the leaf for removal: its parent, its slot and its node.
    int locate(const char* path, int* parent, size_t* slot, int* node) const {
        std::string leaf;
        int r = resolve_parent(path, parent, &leaf);
        if (r != 0) return r;
        const node_t& p = nodes.at(*parent);
        // A file has no slots, so without this check the search below would report ENOENT.
        if (!p.dir) return RAMFS_ENOTDIR;
        for (size_t k = 0; k < p.slots.size(); k++)
            if (p.slots[k].node >= 0 && p.slots[k].name == leaf) {
                *slot = k;
                *node = p.slots[k].node;
                return 0;
            }
        return RAMFS_ENOENT;
    }

    // The parent keeps its slot count and its blocks; only the removed node's own blocks return to
    // the store. Callers must first make sure that the node has no live children and no open
    // descriptor, or ids would be left pointing at nothing.
    void remove(int parent, size_t slot, int node) {
        nodes.at(parent).slots[slot] = {};
        nodes.erase(node);
    }

    int rmdir(const char* path) {
        int parent, node;
        size_t slot;
        int r = locate(path, &parent, &slot, &node);
        if (r != 0) return r;
        if (!nodes.at(node).dir) return RAMFS_ENOTDIR;
        // Slots that were freed do not count, so a directory that once held entries can go, and
        // the blocks it still holds go with it.
        for (const auto& s : nodes.at(node).slots)
            if (s.node >= 0) return RAMFS_ENOTEMPTY;
        remove(parent, slot, node);
        return 0;
    }

    int unlink(const char* path) {
        int parent, node;
        size_t slot;
        int r = locate(path, &parent, &slot, &node);
        if (r != 0) return r;
        if (nodes.at(node).dir) return RAMFS_EISDIR;
        // This refusal keeps the node of an open descriptor in existence, which the lookups for
        // read and write in run_model depend on.
        for (const auto& f : fds)
            if (f.in_use && f.node == node) return RAMFS_EIO;
        remove(parent, slot, node);
        return 0;
    }

    int open(const char* path, int flags) {
        int node;
        int r = resolve(path, &node);
        // ENOENT may also mean a missing directory on the way. make then fails with ENOENT in its
        // turn, so nothing is created in that case.
        if (r == RAMFS_ENOENT && (flags & RAMFS_O_CREATE)) {
            r = make(path, false);
            if (r != 0) return r;
            r = resolve(path, &node);
        }
        if (r != 0) return r;
        if (nodes.at(node).dir) return RAMFS_EISDIR;
        int fd = 0;
        while (fd < MAX_FDS && fds[fd].in_use) fd++;
        // Comes before the truncation, so a failed open leaves the contents alone. A file created
        // just above stays in place even though the open fails.
        if (fd == MAX_FDS) return RAMFS_EMFILE;
        node_t& n = nodes.at(node);
        if (flags & RAMFS_O_TRUNC) {
            n.data.clear();
            n.blocks = 0;
        }
        // The size is taken after truncation, so truncate and append together start at 0. The
        // flags are stored unfiltered, unknown bits included, because step compares them.
        fds[fd] = {true, node, (flags & RAMFS_O_APPEND) ? n.size() : 0u, flags};
        return fd;
    }

    // A need of 0 accepts any open descriptor; otherwise at least one of the needed bits must be
    // among its flags. The range test has to precede the array access, since generated numbers run
    // from -2 to 17.
    fd_t* usable(int fd, int need) {
        if (fd < 0 || fd >= MAX_FDS || !fds[fd].in_use || (need && !(fds[fd].flags & need))) return nullptr;
        return &fds[fd];
    }

    // A random existing path, as its names: a walk down from the root that
    // stops at random, or at the first file when a directory is wanted.
    template <typename rng>
    std::vector<std::string> walk(rng& r, bool want_dir) const {
        std::vector<std::string> names;
        int cur = 0;
        for (;;) {
            // Pointers into the slots are enough, because nothing changes the tree during the
            // walk.
            std::vector<const slot_t*> live;
            for (const auto& s : nodes.at(cur).slots)
                if (s.node >= 0 && (!want_dir || nodes.at(s.node).dir)) live.push_back(&s);
            // In an empty tree this returns no names, which render turns into the root. The chance
            // is drawn only if there is somewhere to go, so the random sequence depends on the
            // state of the model too.
            if (live.empty() || r.chance(want_dir ? 35 : 20)) return names;
            const slot_t* s = live[r.below(static_cast<u32>(live.size()))];
            names.push_back(s->name);
            if (!nodes.at(s->node).dir) return names;
            cur = s->node;
        }
    }
};

// ---- Operations -------------------------------------------------------------

enum kind_t {
    // The order is shared with KIND_NAMES and with the weights in the test, both of which are
    // indexed by kind. A new kind needs an entry at the same place in each, and KINDS must stay
    // last because it is the count.
    MKDIR,
    CREATE,
    RMDIR,
    UNLINK,
    STAT,
    EXISTS,
    OPEN,
    READ,
    WRITE,
    SEEK,
    TELL,
    CLOSE,
    LIST,
    USAGE,
    INIT,
    KINDS
};
const char* const KIND_NAMES[KINDS] = {"mkdir", "create", "rmdir", "unlink", "stat", "exists", "open", "read",
                                       "write", "seek",   "tell",  "close",  "list", "usage",  "init"};

// An operation is plain data with no link to earlier ones. A descriptor is just a number, so when
// shrink drops the open that produced it, the operation can still run on both sides and be
// compared.
struct op_t {
    kind_t kind = INIT;
    bool null_path = false;
    std::string path;
    int fd = 0;
    int flags = 0;
    u32 n = 0;  // count, offset or maximum
    u8 fill = 0;
    bool null_out = false;  // a null record or buffer

    // The pointer is good only while the operation lives and its path is unchanged.
    const char* c_path() const { return null_path ? nullptr : path.c_str(); }
};

std::string show_path(const op_t& op) {
    if (op.null_path) return "null";
    // The long runs of slashes made by render are shortened to a count. A path of nothing but
    // slashes has no position to cut at and is printed whole.
    if (op.path.size() > 60) {
        size_t lead = op.path.find_first_not_of('/');
        if (lead > 8 && lead != std::string::npos)
            return "\"" + std::to_string(lead) + " slashes, then " + op.path.substr(lead) + "\"";
    }
    return "\"" + op.path + "\"";
}

std::string show(const op_t& op) {
    std::ostringstream s;
    s << KIND_NAMES[op.kind] << "(";
    switch (op.kind) {
        case MKDIR:
        case CREATE:
        case RMDIR:
        case UNLINK:
        case EXISTS: s << show_path(op); break;
        case STAT: s << show_path(op) << (op.null_out ? ", null" : ", &st"); break;
        case OPEN: s << show_path(op) << ", 0x" << std::hex << op.flags << std::dec; break;
        case READ: s << op.fd << (op.null_out ? ", null, " : ", buf, ") << op.n; break;
        case WRITE: s << op.fd << (op.null_out ? ", null, " : ", bytes from ") << int(op.fill) << ", " << op.n; break;
        case SEEK: s << op.fd << ", " << op.n; break;
        case TELL:
        case CLOSE: s << op.fd; break;
        case LIST: s << show_path(op) << (op.null_out ? ", null, " : ", out, ") << op.n; break;
        default: break;
    }
    s << ")";
    return s.str();
}

// The bytes a write stores: a pattern that includes zeros, shifted by fill.
std::string_view pattern(u8 fill, u32 count) {
    // Built once and kept for the whole run, so the views returned stay valid. The largest request
    // is 300000 bytes shifted by 255, which fits in 310000, so substr does not shorten it.
    static const std::string base = [] {
        std::string b(310000, '\0');
        // The i / 509 term moves the pattern on by one every 509 bytes, so that it does not simply
        // repeat every 251 and misplaced blocks are more likely to show.
        for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<char>((i * 7 + i / 509) % 251);
        return b;
    }();
    return std::string_view(base).substr(fill, count);
}

// An operation's result and everything it handed back, as comparable text.
struct outcome_t {
    int ret = 0;
    std::string data;
    bool operator==(const outcome_t&) const = default;
};

// Only the message is cut to 80 bytes; the comparison in step covers all the data.
std::string describe(const outcome_t& o) {
    std::string d =
        o.data.size() <= 80 ? o.data : o.data.substr(0, 80) + "... (" + std::to_string(o.data.size()) + " bytes)";
    std::string printable;
    for (char c : d) printable += (c >= 32 && c < 127) ? std::string(1, c) : "\\x" + std::to_string(u8(c));
    return std::to_string(o.ret) + (printable.empty() ? "" : " [" + printable + "]");
}

std::string record_text(const ramfs_stat_t& r) {
    // strnlen keeps within the array even if the name was left without a terminator.
    return std::string(r.name, strnlen(r.name, sizeof(r.name))) + ":" + std::to_string(r.type) + ":" +
           std::to_string(r.size) + ";";
}

outcome_t run_real(const op_t& op) {
    outcome_t o;
    const char* path = op.c_path();
    switch (op.kind) {
        case MKDIR: o.ret = ramfs_mkdir(path); break;
        case CREATE: o.ret = ramfs_create(path); break;
        case RMDIR: o.ret = ramfs_rmdir(path); break;
        case UNLINK: o.ret = ramfs_unlink(path); break;
        case EXISTS: o.ret = ramfs_exists(path); break;
        case STAT: {
            ramfs_stat_t st;
            // The record is filled beforehand so that a field the call failed to set shows up as
            // wrong text. The same is done for the records in LIST.
            memset(&st, 0x5A, sizeof(st));
            o.ret = ramfs_stat(path, op.null_out ? nullptr : &st);
            if (o.ret == 0) o.data = record_text(st);
            break;
        }
        case OPEN: o.ret = ramfs_open(path, op.flags); break;
        case READ: {
            // One buffer for every read (reads ask for at most 300000
            // bytes); the guard bytes after the count must survive.
            static std::vector<char> buf(310000);
            // Placed right after the op.n bytes asked for, also when the buffer passed is null.
            // The model never produces the marker text, so an overrun always makes the outcomes
            // differ.
            const std::string guard(16, '\x5A');
            memcpy(buf.data() + op.n, guard.data(), guard.size());
            o.ret = ramfs_read(op.fd, op.null_out ? nullptr : buf.data(), op.n);
            // Only the bytes reported as read are taken, because the shared buffer still holds
            // what earlier reads left in it.
            if (o.ret > 0) o.data.assign(buf.data(), o.ret);
            if (guard.compare(0, guard.size(), buf.data() + op.n, guard.size()) != 0)
                o.data += "<wrote past the buffer>";
            break;
        }
        case WRITE: {
            std::string_view bytes = pattern(op.fill, op.n);
            o.ret = ramfs_write(op.fd, op.null_out ? nullptr : bytes.data(), op.n);
            break;
        }
        case SEEK: o.ret = ramfs_seek(op.fd, op.n); break;
        // Offsets above the int range turn negative, for example 0xFFFFFF00 into -256. run_model
        // makes the same conversion, so the values still match.
        case TELL: o.ret = static_cast<int>(ramfs_tell(op.fd)); break;
        case CLOSE: o.ret = ramfs_close(op.fd); break;
        case LIST: {
            // One record more than the maximum: the last one is the guard and must keep its fill
            // bytes.
            std::vector<ramfs_stat_t> out(op.n + 1);
            memset(out.data(), 0x5A, out.size() * sizeof(ramfs_stat_t));
            o.ret = ramfs_list(path, op.null_out ? nullptr : out.data(), op.n);
            for (int i = 0; i < o.ret; i++) o.data += record_text(out[i]);
            const u8* tail = reinterpret_cast<const u8*>(&out[op.n]);
            for (size_t i = 0; i < sizeof(ramfs_stat_t); i++)
                if (tail[i] != 0x5A) o.data += "<wrote past max>";
            break;
        }
        case USAGE: {
            u32 v[4] = {1, 1, 1, 1};
            ramfs_usage(&v[0], &v[1], &v[2], &v[3]);
            // All four outputs may be null. This call has no result to compare and only has to
            // return.
            ramfs_usage(nullptr, nullptr, nullptr, nullptr);
            o.data = std::to_string(v[0]) + "/" + std::to_string(v[1]) + " " + std::to_string(v[2]) + "/" +
                     std::to_string(v[3]);
            break;
        }
        case INIT: ramfs_init(); break;
        case KINDS: break;
    }
    return o;
}

outcome_t run_model(model_t& m, const op_t& op) {
    outcome_t o;
    const char* path = op.c_path();
    switch (op.kind) {
        case MKDIR: o.ret = m.make(path, true); break;
        case CREATE: o.ret = m.make(path, false); break;
        case RMDIR: o.ret = m.rmdir(path); break;
        case UNLINK: o.ret = m.unlink(path); break;
        case EXISTS: {
            int node;
            // Every failure counts as "does not exist", an invalid or overlong path included.
            o.ret = m.resolve(path, &node) == 0 ? 1 : 0;
            break;
        }
        case STAT: {
            int node;
            // Checked before the path, so a null record gives EINVAL even when the path is
            // missing.
            if (op.null_out) {
                o.ret = RAMFS_EINVAL;
                break;
            }
            o.ret = m.resolve(path, &node);
            if (o.ret != 0) break;
            // The name is the last segment of the text itself.
            std::string p = path;
            while (p.size() > 1 && p.back() == '/') p.pop_back();
            std::string name = p == "/" ? "/" : p.substr(p.rfind('/') + 1).substr(0, NAME_LONGEST);
            const auto& n = m.nodes.at(node);
            o.data = name + ":" + std::to_string(n.dir ? 2 : 1) + ":" + std::to_string(n.size()) + ";";
            break;
        }
        case OPEN: o.ret = m.open(path, op.flags); break;
        case READ: {
            auto* f = m.usable(op.fd, RAMFS_O_READ);
            if (!f) {
                o.ret = RAMFS_EBADF;
            } else if (op.null_out && op.n > 0) {
                o.ret = RAMFS_EINVAL;
            } else {
                const std::string& data = m.nodes.at(f->node).data;
                // The test guards substr, which throws when the position is past the end. Such a
                // read returns 0 and leaves the offset alone.
                if (f->offset < data.size()) o.data = data.substr(f->offset, op.n);
                o.ret = static_cast<int>(o.data.size());
                f->offset += o.ret;
            }
            break;
        }
        case WRITE: {
            auto* f = m.usable(op.fd, RAMFS_O_WRITE);
            if (!f) {
                o.ret = RAMFS_EBADF;
            } else if (op.null_out && op.n > 0) {
                o.ret = RAMFS_EINVAL;
            } else {
                auto& n = m.nodes.at(f->node);
                // Repeated for every write, so a seek has no effect on where appended data goes.
                // The offset stays at the end even if the write then stores nothing or fails.
                if (f->flags & RAMFS_O_APPEND) f->offset = n.size();
                o.ret = m.write_at(n, f->offset, pattern(op.fill, op.n));
                // After an error the offset stays put; after a short write it moves by the bytes
                // that were stored.
                if (o.ret >= 0) f->offset += o.ret;
            }
            break;
        }
        case SEEK: {
            auto* f = m.usable(op.fd, 0);
            o.ret = f ? 0 : RAMFS_EBADF;
            // Any offset is accepted, including those past the end; the file grows only when
            // something is written there.
            if (f) f->offset = op.n;
            break;
        }
        case TELL: {
            auto* f = m.usable(op.fd, 0);
            o.ret = f ? static_cast<int>(f->offset) : 0;
            break;
        }
        case CLOSE: {
            auto* f = m.usable(op.fd, 0);
            o.ret = f ? 0 : RAMFS_EBADF;
            if (f) *f = {};
            break;
        }
        case LIST: {
            int node;
            if (op.null_out && op.n > 0) {
                o.ret = RAMFS_EINVAL;
                break;
            }
            o.ret = m.resolve(path, &node);
            if (o.ret != 0) break;
            if (!m.nodes.at(node).dir) {
                o.ret = RAMFS_ENOTDIR;
                break;
            }
            for (const auto& s : m.nodes.at(node).slots) {
                // o.ret is 0 after a successful resolve and serves as the count from here on. Free
                // slots are skipped without being counted against the maximum.
                if (static_cast<u32>(o.ret) == op.n) break;
                if (s.node < 0) continue;
                const auto& c = m.nodes.at(s.node);
                o.data += s.name + ":" + std::to_string(c.dir ? 2 : 1) + ":" + std::to_string(c.size()) + ";";
                o.ret++;
            }
            break;
        }
        case USAGE: o.data = std::to_string(m.blocks_used()) + "/512 " + std::to_string(m.nodes.size()) + "/64"; break;
        case INIT: m.init(); break;
        case KINDS: break;
    }
    return o;
}

// ---- Random generation ------------------------------------------------------

// splitmix64: the same sequence on every host and library.
struct rng_t {
    u64 state;
    u64 next() {
        u64 z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // n must not be 0, because the remainder would be undefined. The result runs from 0 to n - 1.
    u32 below(u32 n) { return static_cast<u32>(next() % n); }
    bool chance(u32 percent) { return below(100) < percent; }
};

const std::vector<std::string>& name_pool() {
    // Enough names for a directory to outgrow its first block (16 slots).
    static const std::vector<std::string> pool = [] {
        std::vector<std::string> p = {
            "a",
            "b",
            "c",
            "A",
            "B",
            "x y",
            ".",
            "..",
            "notes",
            std::string(NAME_LONGEST, 'n'),      // the longest name that fits
            std::string(NAME_LONGEST + 1, 'm'),  // one byte too long
        };
        // With the eleven names above this makes 31, of which 30 can be created. That is above the
        // 16 slots of one block and below the maximum of 32 that generate usually gives LIST.
        for (int i = 0; i < 20; i++) p.push_back("f" + std::to_string(i));
        return p;
    }();
    return pool;
}

std::string render(rng_t& r, const std::vector<std::string>& names) {
    // 250 to 269 leading slashes fall on both sides of the 255-byte limit on the parent's text,
    // while still naming the same node.
    std::string out = r.chance(3) ? std::string(250 + r.below(20), '/') : r.chance(10) ? "//" : "/";
    for (size_t i = 0; i < names.size(); i++) {
        if (i > 0) out += r.chance(85) ? "/" : r.chance(70) ? "//" : "///";
        out += names[i];
    }
    if (!names.empty() && r.chance(20)) out += r.chance(75) ? "/" : "//";
    return out;
}

// Of 100 paths about 2 are null, 3 lack the leading slash and the rest are built from the model's
// present tree. Without that knowledge most operations would end in ENOENT.
void pick_path(rng_t& r, const model_t& m, op_t* op, bool fresh_leaf) {
    u32 form = r.below(100);
    if (form < 2) {
        op->null_path = true;
        return;
    }
    if (form < 5) {
        const char* bad[] = {"", "a", "a/b", "notes/", " /a"};
        op->path = bad[r.below(5)];
        return;
    }
    // New names go mostly into directories.
    std::vector<std::string> names = m.walk(r, fresh_leaf && r.chance(90));
    const auto& pool = name_pool();
    // The added name may already exist, which is how EEXIST comes up, or may land under a file,
    // which gives ENOTDIR.
    if (fresh_leaf ? r.chance(70) : r.chance(15)) names.push_back(pool[r.below(static_cast<u32>(pool.size()))]);
    // Inserted before an existing name and so never last. It is therefore never created itself,
    // and the path is sure to have a missing directory in it.
    if (r.chance(3) && !names.empty()) names.insert(names.begin() + r.below(static_cast<u32>(names.size())), "nowhere");
    op->path = render(r, names);
}

// Mostly an open descriptor, preferring one that allows the operation.
int pick_fd(rng_t& r, const model_t& m, int need = 0) {
    std::vector<int> open;
    // One time in five, descriptors without the needed flag are let in as well, so that EBADF also
    // comes from open descriptors.
    bool strict = need && r.chance(80);
    for (int f = 0; f < MAX_FDS; f++)
        if (m.fds[f].in_use && (!strict || (m.fds[f].flags & need))) open.push_back(f);
    if (!open.empty() && r.chance(85)) return open[r.below(static_cast<u32>(open.size()))];
    return static_cast<int>(r.below(MAX_FDS + 4)) - 2;  // -2 to 17
}

// Small counts dominate, but 1 in 20 goes up to 300000, more than the 262144 bytes of the whole
// store. Raising that limit means enlarging the read buffer in run_real and the text in pattern.
u32 pick_count(rng_t& r) {
    u32 c = r.below(100);
    if (c < 5) return 0;
    if (c < 45) return 1 + r.below(40);
    if (c < 75) return 1 + r.below(1100);
    if (c < 95) return 1 + r.below(20000);
    return 1 + r.below(300000);
}

op_t generate(rng_t& r, const model_t& m, const u32 weights[KINDS]) {
    u32 total = 0;
    for (int k = 0; k < KINDS; k++) total += weights[k];
    // The weights must not all be 0. With weights 3, 2, 5 and a pick of 4, the loop takes off 3,
    // finds 1 below 2 and stops at kind 1. As pick is below the total, it ends within the array.
    u32 pick = r.below(total);
    int kind = 0;
    while (pick >= weights[kind]) pick -= weights[kind++];
    op_t op;
    op.kind = static_cast<kind_t>(kind);
    switch (op.kind) {
        case MKDIR:
        case CREATE: pick_path(r, m, &op, true); break;
        case RMDIR:
        case UNLINK:
        case STAT:
        case EXISTS:
        case LIST:
            pick_path(r, m, &op, r.chance(20));
            op.null_out = r.chance(3);
            // A maximum of 0 to 2 cuts listings short. Kinds other than LIST ignore this value.
            op.n = r.chance(10) ? r.below(3) : 32;
            break;
        case OPEN: {
            pick_path(r, m, &op, r.chance(40));
            for (int bit : {RAMFS_O_READ, RAMFS_O_WRITE, RAMFS_O_CREATE, RAMFS_O_TRUNC, RAMFS_O_APPEND})
                if (r.chance(bit == RAMFS_O_TRUNC || bit == RAMFS_O_APPEND ? 25 : 60)) op.flags |= bit;
            if (r.chance(5)) op.flags |= 0x40;  // an unknown bit, kept and ignored
            break;
        }
        case READ:
        case WRITE:
            op.fd = pick_fd(r, m, op.kind == READ ? RAMFS_O_READ : RAMFS_O_WRITE);
            op.n = pick_count(r);
            op.fill = static_cast<u8>(r.below(256));
            op.null_out = r.chance(2);
            break;
        case SEEK: {
            op.fd = pick_fd(r, m);
            u32 size = 0;
            if (op.fd >= 0 && op.fd < MAX_FDS && m.fds[op.fd].in_use) size = m.nodes.at(m.fds[op.fd].node).size();
            u32 c = r.below(100);
            // Aims at the start, the end, a little past the end, one byte either side of a block
            // boundary, anywhere in the range of a large file, and the top of the u32 range, where
            // offset arithmetic could wrap.
            op.n = c < 20   ? 0
                   : c < 40 ? size
                   : c < 60 ? size + r.below(1200)
                   : c < 75 ? BLOCK * r.below(12) + r.below(3) - 1
                   : c < 97 ? r.below(300000)
                            : 0xFFFFFF00u + r.below(256);
            break;
        }
        case TELL:
        case CLOSE: op.fd = pick_fd(r, m); break;
        default: break;
    }
    return op;
}

// ---- Checking, replay and shrinking -----------------------------------------

// Compares the subtree of real inode idx with model node id: type, size,
// chain length, slot layout and file contents. Empty when they agree; the
// path is put together only for a difference.
std::string same_tree(const ramfs_view_t& v, const model_t& m, u32 idx, int id) {
    const auto& in = v.inodes[idx];
    const auto& n = m.nodes.at(id);
    u32 blocks = ramfs_check::chain_t(v, in.first_block).count;
    // The sizes have to agree before the slots are compared, because the loop below indexes the
    // model's slots by the real directory's count.
    if (in.type != (n.dir ? RAMFS_TYPE_DIR : RAMFS_TYPE_FILE) || in.size != n.size() || blocks != n.blocks)
        return " is (type " + std::to_string(in.type) + ", size " + std::to_string(in.size) + ", " +
               std::to_string(blocks) + " blocks), model expects (type " + std::to_string(n.dir ? 2 : 1) + ", size " +
               std::to_string(n.size()) + ", " + std::to_string(n.blocks) + " blocks)";
    if (!n.dir) {
        long at = ramfs_check::first_difference(v, in.first_block, n.data);
        return at < 0 ? "" : " differs from the model at byte " + std::to_string(at);
    }
    std::vector<ramfs_check::slot_t> slots = ramfs_check::slots(v, in);
    for (size_t k = 0; k < slots.size(); k++) {
        const auto& got = slots[k];
        const auto& want = n.slots[k];  // as many: the sizes agree
        bool live = got.inode != RAMFS_VIEW_NO_INODE;
        // Names are compared only when both slots are live; what remains in a free slot does not
        // matter.
        if (live != (want.node >= 0) || (live && std::string_view(got.name, got.name_len) != want.name))
            return ": slot " + std::to_string(k) + " holds " +
                   (live ? std::string(got.name, got.name_len) : "nothing") + ", model expects " +
                   (want.node >= 0 ? want.name : "nothing");
        if (!live) continue;
        std::string why = same_tree(v, m, got.inode, want.node);
        // The path is built as the recursion returns, each level putting its own name in front.
        if (!why.empty()) return "/" + want.name + why;
    }
    return "";
}

// Runs one operation on both sides and checks everything; empty when all agree.
std::string step(model_t& m, const op_t& op, int* ret = nullptr) {
    // Both sides change state here. Once they have disagreed they can no longer be compared, so
    // callers stop at the first message.
    outcome_t want = run_model(m, op);
    outcome_t got = run_real(op);
    if (ret) *ret = got.ret;
    if (!(want == got)) return "result " + describe(got) + ", model expects " + describe(want);

    ramfs_view_t v = ramfs_check::view();
    // Checked before the tree comparison, so that damaged tables are reported as such and not as a
    // difference in some file.
    std::string broken = ramfs_check::invariants(v);
    if (!broken.empty()) return "invariant broken: " + broken;

    for (int f = 0; f < MAX_FDS; f++) {
        const auto& a = v.fds[f];
        const auto& b = m.fds[f];
        // For a closed descriptor only the in_use state counts; old offsets and flags are ignored.
        if (bool(a.in_use) != b.in_use || (b.in_use && (a.offset != b.offset || a.flags != b.flags)))
            return "descriptor " + std::to_string(f) + " is (" + std::to_string(a.in_use) + ", offset " +
                   std::to_string(a.offset) + "), model expects (" + std::to_string(b.in_use) + ", offset " +
                   std::to_string(b.offset) + ")";
    }

    std::string why = same_tree(v, m, 0, 0);
    return why.empty() ? "" : "the tree differs: " + (why[0] == '/' ? why : "/" + why);
}

// The index of the first failing operation, or -1.
long replay(const std::vector<op_t>& ops, std::string* why) {
    // Each replay starts from the same state as the main run, so its outcome depends on the list
    // alone.
    ramfs_test_unload();
    ramfs_init();
    model_t m;
    for (size_t i = 0; i < ops.size(); i++) {
        *why = step(m, ops[i]);
        if (!why->empty()) return static_cast<long>(i);
    }
    return -1;
}

// Removes chunks, then single operations, while the sequence still fails.
std::vector<op_t> shrink(std::vector<op_t> ops, std::string* why) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);  // well inside the 60 s test timeout
    // For 100 operations the chunks are 50, 25, 12, 6, 3 and 1. A list of one operation gives a
    // chunk of 0 and is returned as it is.
    for (size_t chunk = ops.size() / 2; chunk >= 1; chunk = chunk == 1 ? 0 : chunk / 2) {
        for (size_t at = 0; at < ops.size() && std::chrono::steady_clock::now() < deadline;) {
            std::vector<op_t> shorter(ops.begin(), ops.begin() + at);
            shorter.insert(shorter.end(), ops.begin() + std::min(ops.size(), at + chunk), ops.end());
            std::string reason;
            long fail = replay(shorter, &reason);
            if (fail >= 0) {
                // Operations after the failing one cannot matter, so the list is cut to end with
                // it. at stays where it is, because the next chunk has moved into that place.
                shorter.resize(fail + 1);
                ops = shorter;
                *why = reason;
            } else {
                at += chunk;
            }
        }
    }
    return ops;
}

u64 env_number(const char* name, u64 fallback) {
    const char* v = std::getenv(name);
    // Base 0 accepts decimal and 0x notation. An unset or empty variable gives the fallback.
    return v && *v ? std::strtoull(v, nullptr, 0) : fallback;
}

}  // namespace

TEST(RamfsModel, RandomSequencesAgreeWithTheModel) {
    const u64 ops_per_seed = env_number("RAMFS_MODEL_OPS", 4000);
    // Setting any of the three, even to an empty value, turns off the coverage checks at the end,
    // since other seeds or shorter runs need not reach every case.
    const bool defaults =
        !std::getenv("RAMFS_MODEL_SEED") && !std::getenv("RAMFS_MODEL_SEEDS") && !std::getenv("RAMFS_MODEL_OPS");
    std::vector<u64> seeds;
    if (std::getenv("RAMFS_MODEL_SEED")) {
        seeds.push_back(env_number("RAMFS_MODEL_SEED", 1));
    } else {
        for (u64 s = 1; s <= env_number("RAMFS_MODEL_SEEDS", 6); s++) seeds.push_back(s);
    }

    // How often the runs were in the hard situations, and every result code
    // each kind of operation returned (0 standing for any success).
    std::map<std::string, long> reached;
    std::map<int, std::map<int, long>> codes;
    auto start = std::chrono::steady_clock::now();
    for (u64 seed : seeds) {
        rng_t r{seed};
        // Each seed leans on different operations.
        u32 weights[KINDS] = {10, 12, 4, 5, 4, 2, 12, 8, 14, 4, 1, 7, 3, 1, 0};
        // Factors from 4 to 12, so a weight of 10 ends up between 40 and 120.
        for (u32& w : weights) w = w * (4 + r.below(9));
        weights[INIT] = 1;  // rare, so that the tables can fill up between two

        // From the state the kernel is loaded in, as every replay starts.
        ramfs_test_unload();
        ramfs_init();
        model_t m;
        std::vector<op_t> ops;
        for (u64 i = 0; i < ops_per_seed; i++) {
            // Drawn from the model as it stands before the operation runs, so that paths and
            // descriptors refer to what exists at that moment.
            ops.push_back(generate(r, m, weights));
            int ret;
            std::string why = step(m, ops.back(), &ret);
            if (!why.empty()) {
                // Shrinking replays on the one real filesystem and leaves it out of step with m,
                // so the run cannot go on after this.
                std::vector<op_t> small = shrink(ops, &why);
                std::ostringstream list;
                for (size_t k = 0; k < small.size(); k++) list << "  " << k << ": " << show(small[k]) << "\n";
                ADD_FAILURE() << "seed " << seed << " (RAMFS_MODEL_SEED=" << seed << " RAMFS_MODEL_OPS=" << ops_per_seed
                              << ") fails at operation " << i << ".\nShortest failing list (" << small.size()
                              << " operations, after ramfs_init):\n"
                              << list.str() << "last check: " << why;
                return;
            }
            const op_t& op = ops.back();
            // TELL is left out because a large offset comes back as a negative int and would be
            // counted as an error code.
            if (op.kind != TELL) codes[op.kind][ret < 0 ? ret : 0]++;
            if (op.kind == WRITE && ret >= 0 && static_cast<u32>(ret) < op.n) reached["short write"]++;
            // These count the operations after which the state held, not how often it was entered.
            if (m.nodes.size() == MAX_NODES) reached["inode table full"]++;
            if (m.blocks_free() == 0) reached["block store full"]++;
            int open = 0;
            for (const auto& f : m.fds) open += f.in_use;
            if (open == MAX_FDS) reached["all descriptors open"]++;
            for (const auto& [id, node] : m.nodes)
                if (node.slots.size() > BLOCK / SLOT) {
                    reached["a directory past its first block"]++;
                    break;
                }
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[  model   ] %zu seeds x %llu operations in %.2f s\n", seeds.size(),
                static_cast<unsigned long long>(ops_per_seed), seconds);
    for (const auto& [what, n] : reached) std::printf("[  model   ]   %s: %ld times\n", what.c_str(), n);
    for (const auto& [kind, by_code] : codes) {
        std::printf("[  model   ]   %-6s", KIND_NAMES[kind]);
        for (const auto& [code, n] : by_code) std::printf(" %d:%ld", code, n);
        std::printf("\n");
    }

    // The generator must keep reaching the hard cases; a change that loses
    // them would otherwise only weaken the test without a sign.
    if (defaults) {
        // Indexing adds a missing entry as 0, so a situation that never came up fails the
        // expectation by name.
        for (const char* what : {"inode table full", "block store full", "all descriptors open", "short write",
                                 "a directory past its first block"})
            EXPECT_GT(reached[what], 0) << what << " never reached";
        const std::pair<kind_t, int> must[] = {
            {MKDIR, RAMFS_EEXIST},   {MKDIR, RAMFS_ENOINODE}, {MKDIR, RAMFS_ENAMETOOLONG}, {MKDIR, RAMFS_EINVAL},
            {CREATE, RAMFS_ENOTDIR}, {CREATE, RAMFS_ENOENT},  {RMDIR, RAMFS_ENOTEMPTY},    {UNLINK, RAMFS_EIO},
            {UNLINK, RAMFS_EISDIR},  {OPEN, RAMFS_EMFILE},    {OPEN, RAMFS_EISDIR},        {READ, RAMFS_EBADF},
            {WRITE, RAMFS_ENOSPC},   {WRITE, RAMFS_EBADF},    {LIST, RAMFS_ENOTDIR},       {STAT, RAMFS_EINVAL},
        };
        for (auto [kind, code] : must)
            EXPECT_GT(codes[kind][code], 0) << KIND_NAMES[kind] << " never returned " << code;
    }
}
