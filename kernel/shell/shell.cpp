#include "kernel/shell.h"

#include "arch.h"
#include "context.h"
#include "fb.h"
#include "kernel/art.h"
#include "kernel/gamble.h"
#include "kernel/portal.h"
#include "kernel/ramfs.h"
#include "kernel/tetris.h"
#include "keyboard.h"
#include "screen.h"
#include "speaker.h"
#include "string.h"

static constexpr u32 CAT_CHUNK = 127;  // leaves room for the terminator
// Every object but the root can sit in one directory.
static constexpr u32 LIST_MAX = 63;

static const char* const fs_error_messages[12] = {
    "i/o error",                     // -12
    "name too long",                 // -11
    "directory not empty",           // -10
    "is a directory",                // -9
    "not a directory",               // -8
    "bad path (must start with /)",  // -7
    "bad file descriptor",           // -6
    "too many open files",           // -5
    "inode table full",              // -4
    "no space left",                 // -3
    "already exists",                // -2
    "not found",                     // -1
};

static const char* fs_err_msg(int err) {
    if (err < -12 || err > -1) return "unknown error";
    return fs_error_messages[err + 12];
}

static void print_error(const char* cmd, int err) {
    kprint("\n");
    kprint(cmd);
    kprint(": ");
    kprint(fs_err_msg(err));
}

// Only the space counts as white space.
static char* trim(char* s) {
    while (*s == ' ') s++;
    for (size_t n = strlen(s); n > 0 && s[n - 1] == ' '; n--) s[n - 1] = 0;
    return s;
}

// "<path> <text>": the text starts at the first non-space after the path.
static int split_two(char* input, char** path, char** rest) {
    char* s = trim(input);
    if (*s == 0) return 0;
    *path = s;
    while (*s && *s != ' ') s++;
    if (*s == ' ') {
        *s++ = 0;
        while (*s == ' ') s++;
    }
    *rest = s;
    return 1;
}

// The trimmed path argument, or null after printing "<cmd>: path required".
static char* required_path(const char* cmd, char* arg) {
    char* path = trim(arg);
    if (*path == 0) {
        kprint("\n");
        kprint(cmd);
        kprint(": path required");
        return nullptr;
    }
    return path;
}

// Runs the operation on the path and reports `done` and the path, or the error.
static void path_command(const char* cmd, char* arg, int (*operation)(const char*), const char* done) {
    char* path = required_path(cmd, arg);
    if (!path) return;
    int result = operation(path);
    if (result < 0) {
        print_error(cmd, result);
        return;
    }
    kprint(done);
    kprint(path);
}

static void cmd_mkdir(char* arg) { path_command("mkdir", arg, ramfs_mkdir, "\ncreated "); }
static void cmd_touch(char* arg) { path_command("touch", arg, ramfs_create, "\ncreated "); }
static void cmd_rmdir(char* arg) { path_command("rmdir", arg, ramfs_rmdir, "\nremoved "); }
static void cmd_rm(char* arg) { path_command("rm", arg, ramfs_unlink, "\nremoved "); }

static void cmd_stat(char* arg) {
    char* path = required_path("stat", arg);
    if (!path) return;
    ramfs_stat_t record;
    int result = ramfs_stat(path, &record);
    if (result < 0) {
        print_error("stat", result);
        return;
    }
    kprint("\nname: ");
    kprint(record.name);
    kprint("\ntype: ");
    kprint(record.type == RAMFS_TYPE_DIR ? "directory" : "file");
    kprint("\nsize: ");
    print_u32(record.size);
    kprint(" bytes");
}

static void cmd_cat(char* arg) {
    char* path = required_path("cat", arg);
    if (!path) return;
    ramfs_fd fd = ramfs_open(path, RAMFS_O_READ);
    if (fd < 0) {
        print_error("cat", fd);
        return;
    }
    kprint("\n");
    char chunk[CAT_CHUNK + 1];
    for (;;) {
        int count = ramfs_read(fd, chunk, CAT_CHUNK);
        if (count <= 0) break;
        chunk[count] = 0;
        kprint(chunk);
    }
    ramfs_close(fd);
}

static void cmd_write(char* arg) {
    char *path, *text;
    if (!split_two(arg, &path, &text)) {
        kprint("\nwrite: path required");
        return;
    }
    ramfs_fd fd = ramfs_open(path, RAMFS_O_WRITE | RAMFS_O_CREATE | RAMFS_O_TRUNC);
    if (fd < 0) {
        print_error("write", fd);
        return;
    }
    int written = 0;
    if (*text) written = ramfs_write(fd, text, strlen(text));
    ramfs_close(fd);
    if (written < 0) {
        print_error("write", written);
        return;
    }
    kprint("\nwrote ");
    print_u32(static_cast<u32>(written));
    kprint(" bytes to ");
    kprint(path);
}

// Static, not on the stack: the shell runs inside an interrupt on the one
// kernel stack.
static ramfs_stat_t listing[LIST_MAX];

static void cmd_ls(char* arg) {
    const char* path = trim(arg);
    if (*path == 0) path = "/";
    int count = ramfs_list(path, listing, LIST_MAX);
    if (count < 0) {
        print_error("ls", count);
        return;
    }
    kprint("\n");
    if (count == 0) {
        kprint("(empty)");
        return;
    }
    for (int i = 0; i < count; i++) {
        if (i > 0) kprint("\n");
        if (listing[i].type == RAMFS_TYPE_DIR) {
            kprint("d ");
            kprint(listing[i].name);
            kprint("/");
        } else {
            kprint("- ");
            kprint(listing[i].name);
            kprint("  (");
            print_u32(listing[i].size);
            kprint("b)");
        }
    }
}

static void cmd_df() {
    u32 blocks_used, blocks_total, inodes_used, inodes_total;
    ramfs_usage(&blocks_used, &blocks_total, &inodes_used, &inodes_total);
    kprint("\nblocks: ");
    print_u32(blocks_used);
    kprint("/");
    print_u32(blocks_total);
    kprint("  inodes: ");
    print_u32(inodes_used);
    kprint("/");
    print_u32(inodes_total);
}

static void cmd_help() {
    kprint("\nCommands:");
    kprint("\n  clear               clear the screen");
    kprint("\n  echo <text>         print text");
    kprint("\n  art                 run the generative fingerprint (Ctrl+C / ESC to exit)");
    kprint("\n  portal              play \"Still Alive\" from Portal (Ctrl+C to exit)");
    kprint("\n  gamble              open the casino - spend coins on error-skin cases");
    kprint("\n  inventory [recent]  list collected error skins (default: sort by rarity)");
    kprint("\n  tetris              play tetris (get coins!, Ctrl+C to exit)");
    kprint("\n  ls [path]           list directory (default /)");
    kprint("\n  mkdir <path>        create a directory");
    kprint("\n  rmdir <path>        remove an empty directory");
    kprint("\n  touch <path>        create an empty file");
    kprint("\n  rm <path>           delete a file");
    kprint("\n  cat <path>          print a file's contents");
    kprint("\n  write <path> <txt>  overwrite file with text");
    kprint("\n  stat <path>         show file/directory info");
    kprint("\n  df                  show filesystem usage");
    kprint("\n  help                show this list");
}

// A full-screen program owns the keyboard and the speaker while it runs.
// The shell hands them over with interrupts still off: the cancel request
// cleared and the keyboard in raw mode, so that once interrupts are on, a
// nested key only reaches the slot. Only then are they let in, here or by
// the program once its first screen is drawn. The program only returns,
// and the shell takes back what it handed over, in this order. Interrupts
// go off first: the program opened the keyboard interrupt it runs in to
// nested ones, and a key taken in line mode from here on would run the
// line, which still holds this program's name, again inside this run. Only
// then does the keyboard leave raw mode, keeping the keys the program did
// not see for the prompt; a key pressed from now on waits in the
// controller and is taken when this interrupt returns, after the prompt is
// back.
void shell_run_program(void (*program)(), program_start_t start) {
    keyboard_clear_cancel();
    keyboard_set_raw_mode(1);
    if (start == INTERRUPTS_AT_START) arch_sti();
    program();
    arch_cli();
    keyboard_set_raw_mode(0);
    keyboard_clear_cancel();
    speaker_stop();
}

// The program's screen gives way to a cleared one, with the system's name
// before the prompt.
static void run_full_screen(void (*program)(), program_start_t start = INTERRUPTS_AT_START) {
    shell_run_program(program, start);
    clear_screen();
    kprint("quorvelinOS");
    keyboard_print_prompt();
}

static bool is(const char* line, const char* word) { return strcasecmp(line, word) == 0; }

static bool starts_with(const char* line, const char* word) { return strncasecmp(line, word, strlen(word)) == 0; }

static void dispatch(char* line) {
    if (is(line, "clear")) {
        clear_screen();
        keyboard_print_prompt();
    } else if (starts_with(line, "echo ")) {
        kprint("\n");
        kprint(line + 5);
    } else if (is(line, "art")) {
        // The picture needs pixels; a text screen has none.
        if (fb_text_screen())
            kprint("\nart needs a graphics screen; this one shows text only");
        else
            run_full_screen(art_run, INTERRUPTS_AFTER_DRAWING);
    } else if (is(line, "portal")) {
        run_full_screen(portal_run);
    } else if (is(line, "gamble")) {
        run_full_screen(gamble_run);
    } else if (is(line, "tetris")) {
        run_full_screen(tetris_run);
    } else if (is(line, "inventory") || is(line, "inv")) {
        gamble_inventory(0);
    } else if (is(line, "inventory recent") || is(line, "inv recent")) {
        gamble_inventory(1);
    } else if (starts_with(line, "ls") && (line[2] == 0 || line[2] == ' ')) {
        cmd_ls(line + 2);
    } else if (starts_with(line, "mkdir ")) {
        cmd_mkdir(line + 6);
    } else if (starts_with(line, "rmdir ")) {
        cmd_rmdir(line + 6);
    } else if (starts_with(line, "touch ")) {
        cmd_touch(line + 6);
    } else if (starts_with(line, "rm ")) {
        cmd_rm(line + 3);
    } else if (starts_with(line, "cat ")) {
        cmd_cat(line + 4);
    } else if (starts_with(line, "write ")) {
        cmd_write(line + 6);
    } else if (starts_with(line, "stat ")) {
        cmd_stat(line + 5);
    } else if (is(line, "df")) {
        cmd_df();
    } else if (is(line, "help")) {
        cmd_help();
    } else if (line[0] != 0) {
        kprint("\nUnknown command: ");
        kprint(line);
    }
}

void shell_execute_command(char* input) {
    require_interrupts_off();
    dispatch(input);
    keyboard_clear_line(input);
}
