// The shell: every command word, its exact output and its effect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console.h"
#include "fake_arch.h"
#include "fb.h"
#include "kernel/ramfs.h"
#include "kernel/shell.h"
#include "keyboard.h"

namespace {

// Runs one line the way the keyboard driver hands it over: in a 256-byte
// buffer, here with junk after the terminator to show it is all zeroed.
void run(const std::string& line) {
    char buffer[256];
    for (auto& b : buffer) b = '#';
    line.copy(buffer, line.size());
    buffer[line.size()] = 0;
    shell_execute_command(buffer);
    for (int i = 0; i < 256; i++) ASSERT_EQ(buffer[i], 0) << "byte " << i << " after: " << line;
}

std::string file_contents(const char* path) {
    ramfs_fd fd = ramfs_open(path, RAMFS_O_READ);
    if (fd < 0) return "<error " + std::to_string(fd) + ">";
    std::string out;
    char chunk[64];
    for (int n; (n = ramfs_read(fd, chunk, sizeof(chunk))) > 0;) out.append(chunk, n);
    ramfs_close(fd);
    return out;
}

void write_file(const char* path, const std::string& data) {
    ramfs_fd fd = ramfs_open(path, RAMFS_O_WRITE | RAMFS_O_CREATE | RAMFS_O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ramfs_write(fd, data.data(), data.size()), static_cast<int>(data.size()));
    ramfs_close(fd);
}

struct shell_case_t {
    std::vector<std::string> setup;  // lines run first, output ignored
    std::string line;
    std::string output;  // the screen afterwards, starting from a cleared one
};

class Shell : public ::testing::Test {
  protected:
    void SetUp() override {
        ramfs_init();
        clear_screen();
        // A full-screen program runs until Ctrl+C: at its first halt, then.
        fake::machine().on_hlt = [] { keyboard_request_cancel(); };
    }
    void check(const shell_case_t& c) {
        ramfs_init();
        for (const auto& s : c.setup) run(s);
        clear_screen();
        run(c.line);
        EXPECT_EQ(console::text(), c.output) << "line: \"" << c.line << "\"";
    }
};

}  // namespace

TEST_F(Shell, DispatchRulesAndMessages) {
    // A full-screen program waits, halting, for the user to leave it: here
    // the first halt brings a Ctrl+C.
    fake::machine().on_hlt = [] { keyboard_request_cancel(); };
    const shell_case_t cases[] = {
        {{}, "", ""},
        {{}, "ls", "\n(empty)"},
        {{}, "LS", "\n(empty)"},
        {{}, "Ls   /", "\n(empty)"},
        {{}, "lsx", "\nUnknown command: lsx"},
        {{}, " ls", "\nUnknown command:  ls"},
        {{}, "help ", "\nUnknown command: help"},
        {{}, "mkdir", "\nUnknown command: mkdir"},
        {{}, "echo  hi", "\n hi"},
        {{}, "echo ls", "\nls"},
        {{}, "ECHO x", "\nx"},
        {{}, "inv  recent", "\nUnknown command: inv  recent"},
        {{}, "clear", ">"},
        {{}, "tetris", "quorvelinOS>"},
        {{}, "ART", "quorvelinOS>"},
        {{}, "df", "\nblocks: 0/512  inodes: 1/64"},
        {{"mkdir /d", "write /d/f abc"}, "df", "\nblocks: 3/512  inodes: 3/64"},
    };
    for (const auto& c : cases) check(c);
}

TEST_F(Shell, PathCommandsReportSuccessAndEveryError) {
    const shell_case_t cases[] = {
        {{}, "mkdir ", "\nmkdir: path required"},
        {{}, "touch    ", "\ntouch: path required"},
        {{}, "rmdir ", "\nrmdir: path required"},
        {{}, "rm ", "\nrm: path required"},
        {{}, "cat ", "\ncat: path required"},
        {{}, "stat ", "\nstat: path required"},
        {{}, "write   ", "\nwrite: path required"},
        {{}, "mkdir   /a   ", "\ncreated /a"},
        {{}, "mkdir a", "\nmkdir: bad path (must start with /)"},
        {{"mkdir /a"}, "mkdir /a", "\nmkdir: already exists"},
        {{}, "touch /f", "\ncreated /f"},
        {{}, "touch /no/f", "\ntouch: not found"},
        {{}, "touch /abcdefghijklmnopqrstuvwxyz01", "\ntouch: name too long"},
        {{"touch /f"}, "rm /f", "\nremoved /f"},
        {{"mkdir /d"}, "rm /d", "\nrm: is a directory"},
        {{"touch /f"}, "rmdir /f", "\nrmdir: not a directory"},
        {{"mkdir /d", "touch /d/x"}, "rmdir /d", "\nrmdir: directory not empty"},
        {{"mkdir /d"}, "rmdir /d", "\nremoved /d"},
        {{}, "cat /missing", "\ncat: not found"},
        {{"touch /f"}, "ls /f", "\nls: not a directory"},
        {{"mkdir /docs", "write /notes hello world!"}, "ls", "\nd docs/\n- notes  (12b)"},
        {{"mkdir /docs"}, "ls /docs", "\n(empty)"},
        {{"write /notes hello world!"}, "stat /notes", "\nname: notes\ntype: file\nsize: 12 bytes"},
        {{}, "stat /", "\nname: /\ntype: directory\nsize: 0 bytes"},
        {{"mkdir /a", "mkdir /b"}, "stat /", "\nname: /\ntype: directory\nsize: 64 bytes"},
        {{"write /notes hi there"}, "cat /notes", "\nhi there"},
        {{"touch /empty"}, "cat /empty", ""},
        {{"mkdir /d"}, "cat /d", "\ncat: is a directory"},
        {{"mkdir /d"}, "write /d text", "\nwrite: is a directory"},
        {{}, "stat /missing", "\nstat: not found"},
    };
    for (const auto& c : cases) check(c);
}

TEST_F(Shell, WriteKeepsInnerSpacesAndEmptiesWithoutText) {
    check({{}, "write /f hello  world  ", "\nwrote 12 bytes to /f"});
    EXPECT_EQ(file_contents("/f"), "hello  world");
    run("write /f");
    EXPECT_EQ(file_contents("/f"), "");
    clear_screen();
    run("write /g");  // creates a missing file
    EXPECT_EQ(console::text(), "\nwrote 0 bytes to /g");
    EXPECT_EQ(file_contents("/g"), "");
}

// The file is created and truncated, then its text finds no block left: the
// write stores nothing, and the shell says so by its count.
TEST_F(Shell, WriteOnAFullStoreReportsWhatItStored) {
    write_file("/big", std::string(511 * 512, 'x'));  // the root's slots take the last block
    u32 used, total, inodes_used, inodes_total;
    ramfs_usage(&used, &total, &inodes_used, &inodes_total);
    ASSERT_EQ(used, total);
    clear_screen();
    run("write /g hello");
    EXPECT_EQ(console::text(), "\nwrote 0 bytes to /g");
    EXPECT_EQ(file_contents("/g"), "");
}

TEST_F(Shell, UnknownCommandKeepsTheLineAsTyped) {
    run("   ");
    EXPECT_EQ(console::row(1), "Unknown command:    " + std::string(60, ' '));
    EXPECT_EQ(console::cursor_col(), 20);  // the three spaces were printed
}

TEST_F(Shell, CatPrintsInPiecesOf127Bytes) {
    // A 0 byte ends the printing of its piece only: the next piece starts at
    // byte 127 whatever the first one showed.
    std::string data;
    for (int i = 0; i < 300; i++) data += static_cast<char>('a' + i % 26);
    data[10] = 0;
    write_file("/big", data);
    run("cat /big");
    std::string shown;
    for (int i = 0; i < 10 + 173; i++) shown += static_cast<char>(screen_cells()[160 + 2 * i]);
    EXPECT_EQ(shown, data.substr(0, 10) + data.substr(127));
    EXPECT_EQ(get_cursor_offset(), 160 + 2 * (10 + 173));
}

TEST_F(Shell, ListsEveryEntryOfAFullDirectory) {
    run("mkdir /d");
    for (int i = 0; i < 40; i++) run("touch /d/f" + std::to_string(i));
    clear_screen();
    run("ls /d");
    // 41 lines scrolled the first ones away; the last entries are there.
    EXPECT_EQ(console::row(24).substr(0, 11), "- f39  (0b)");
    EXPECT_EQ(console::row(23).substr(0, 11), "- f38  (0b)");
}

TEST_F(Shell, HelpListsSeventeenCommands) {
    run("help");
    const char* expected =
        "\nCommands:"
        "\n  clear               clear the screen"
        "\n  echo <text>         print text"
        "\n  art                 run the generative fingerprint (Ctrl+C / ESC to exit)"
        "\n  portal              play \"Still Alive\" from Portal (Ctrl+C to exit)"
        "\n  gamble              open the casino - spend coins on error-skin cases"
        "\n  inventory [recent]  list collected error skins (default: sort by rarity)"
        "\n  tetris              play tetris (get coins!, Ctrl+C to exit)"
        "\n  ls [path]           list directory (default /)"
        "\n  mkdir <path>        create a directory"
        "\n  rmdir <path>        remove an empty directory"
        "\n  touch <path>        create an empty file"
        "\n  rm <path>           delete a file"
        "\n  cat <path>          print a file's contents"
        "\n  write <path> <txt>  overwrite file with text"
        "\n  stat <path>         show file/directory info"
        "\n  df                  show filesystem usage"
        "\n  help                show this list";
    EXPECT_EQ(console::text(), expected);
}

// The picture needs pixels: on a text screen `art` says so in one line and
// the prompt comes back; the programs made of cells run there as anywhere.
TEST_F(Shell, ArtOnATextScreenSaysItNeedsGraphics) {
    std::vector<u8> text_memory(80 * 25 * 2);
    fake::map_phys(0xB8000, text_memory.data(), text_memory.size());
    ASSERT_EQ(fb_init_text(0xB8000, 160, 80, 25), 1);
    long halts = fake::machine().halts;
    run("art");
    EXPECT_EQ(console::text(), "\nart needs a graphics screen; this one shows text only");
    EXPECT_EQ(fake::machine().halts, halts) << "no program ran";
    clear_screen();
    run("tetris");
    EXPECT_EQ(console::text(), "quorvelinOS>") << "the game ran and left on Ctrl+C";
}
