/*
 * Lets the console show, list, dump and delete the files of the message store and print the
 * configuration. The uart_ handlers turn the words of a line into a path or into a selector with a
 * number, and the kolb_ functions act on them. Files are opened through console_open, while a
 * deletion by path first asks console_file_path, whose empty answer stops it. Below the handlers a
 * number of 0 can stand for a whole set, so a mistyped number must not arrive there as 0.
 */
#include "mnt/store_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "mnt/command_loop.h"
#include "mnt/console_files.h"
#include "platform/root.h"
#include "sys/app_services.h"
#include "sys/config_store.h"
#include "sys/logger.h"
#include "sys/text_numbers.h"
#include "sys/vm_file.h"
#include "web/greeting_store.h"
#include "vsf/free_space.h"
#include "vsf/greeting_commands.h"
#include "vsf/message_header.h"
#include "vsf/message_store.h"

namespace mnt {
namespace {

constexpr int kConfigText = 256;
constexpr const char kWrongCommand[] = "<-- wrong command \r\n";
constexpr const char kCallDiff[] = "/home/http/calldiff.htm";

bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

bool ends_with(const char* s, const char* tail) {
    const std::size_t n = std::strlen(s), t = std::strlen(tail);
    return n >= t && std::strcmp(s + n - t, tail) == 0;
}

// Existence is judged by opening for reading, so a file that console_open refuses counts as absent
// as well.
bool file_exists(const char* path) {
    const int fd = console_open(path, O_RDONLY);
    if (fd < 0) return false;
    VmFileClose(fd);
    return true;
}

// The whole file, or nothing when it does not open.
bool read_file(const char* path, std::vector<std::uint8_t>* out) {
    const int fd = console_open(path, O_RDONLY);
    if (fd < 0) return false;
    const long size = VmFileSeek(fd, 0, SEEK_END);
    out->assign(size > 0 ? static_cast<std::size_t>(size) : 0, 0);
    VmFileSeek(fd, 0, SEEK_SET);
    std::size_t got = 0;
    // One read may bring fewer bytes than asked for, so it is repeated until the buffer is full.
    // An error or an early end stops it, and the resize below drops the unfilled tail; the result
    // is still true.
    while (got < out->size()) {
        const int n = VmFileRead(fd, static_cast<int>(out->size() - got), out->data() + got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out->resize(got);
    VmFileClose(fd);
    return true;
}

// One logger call a line of 40 bytes.
void print_hex(const std::uint8_t* data, std::size_t size) {
    for (std::size_t at = 0; at < size; at += kCatHexLine) {
        // Two digits a byte, a carriage return, a line feed and one byte over: 2 * 40 + 3 = 83.
        // snprintf ends each pair with a zero byte that the next pair overwrites.
        char line[2 * kCatHexLine + 3];
        std::size_t n = 0;
        const std::size_t end = std::min(size, at + kCatHexLine);
        for (std::size_t i = at; i < end; ++i) n += static_cast<std::size_t>(std::snprintf(line + n, 3, "%02X", data[i]));
        // Only a full line gets its line end; the callers print what follows a short one. 100
        // bytes go out as 82, 82 and 40 characters.
        if (end - at == kCatHexLine) {
            line[n++] = '\r';
            line[n++] = '\n';
        }
        mt_putstring(line, static_cast<int>(n));
    }
}

// One logger call a line of text.
void print_text(const std::vector<std::uint8_t>& data) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\n' || i + 1 == data.size()) {
            mt_putstring(reinterpret_cast<const char*>(data.data() + start), static_cast<int>(i + 1 - start));
            start = i + 1;
        }
    }
}

// The first of a message's drives where its file opens, into path; false when none does.
bool find_on_drives(int number, bool preamble, char* path) {
    // The path is rewritten for each drive, so after a false result it holds only the last
    // candidate tried.
    for (int drive : vsf::kUserDrives) {
        if (preamble) vsf::preamble_path(path, drive, number);
        else vsf::message_path(path, drive, number);
        if (file_exists(path)) return true;
    }
    return false;
}

// Reads a selector of exactly two characters: with the letter p, "p2" gives 2, while "p", "p4" and
// "p21" give 0. The callers use the 0 as false in their chain of tests.
int set_of(const char* selector, char letter) {
    if (selector[0] == letter && selector[1] >= '1' && selector[1] <= '3' && selector[2] == 0) return selector[1] - '0';
    return 0;
}

// A text field of the header: up to its first zero byte, never beyond the field.
std::string field(const std::vector<std::uint8_t>& h, std::size_t at, std::size_t size) {
    std::size_t n = 0;
    while (n < size && h[at + n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(h.data() + at), n);
}

void print_header(const std::vector<std::uint8_t>& bytes) {
    vsf::UsrMsgHeader h;
    if (!vsf::decode_msg_header(bytes, &h)) {
        // Shorter than its header: only the bytes there are.
        print_hex(bytes.data(), bytes.size());
        mt_printf("\r\n\r\n");
        return;
    }
    // The year is printed without padding, so the prefix makes up for it: 7 gives 2007, 15 gives
    // 2015 and 95 gives 1995.
    const char* century = h.year <= 9 ? "200" : h.year <= 89 ? "20" : "19";
    mt_printf("%s%d/%02d/%02d (%d), %02d:%02d:%02d\r\n", century, h.year, h.month, h.day, h.week, h.hour, h.min, h.sec);
    mt_printf("[callee:%lX(%s)], [caller:%lX(%s)], [cli_info:%s], [preamble memo:%s]\r\n",
              static_cast<unsigned long>(h.callee), field(bytes, 0, 6).c_str(), static_cast<unsigned long>(h.caller),
              field(bytes, 10, 6).c_str(), field(bytes, 20, 24).c_str(),
              field(bytes, vsf::kHeaderPreambleOffset, 40).c_str());
    mt_printf("================================================================================\r\n");
    print_hex(bytes.data(), vsf::kMsgHeaderSize);
    mt_printf("\r\n\r\n");
}

void report_removed(const char* path, int removed, const char* tail) {
    mt_printf(removed ? "%s deleted\r\n%s" : "%s does not exist\r\n%s", path, tail);
}

// A store file removed for the console: never one it may not touch, nor through a link out of
// the root. 1 removed, 0 not.
int remove_checked(const char* path) {
    if (console_file_path(path).empty()) return 0;
    return ::remove_file(path);
}

// Deletes the entries of one directory but not its subdirectories. The directory has to end in a
// slash, because VmFileRemove gets the board path made by joining it directly to the name; the
// host path for lstat is given a slash of its own.
void for_each_file(const char* directory, bool keep_sys) {
    const std::string host = console_file_path(directory);
    if (host.empty()) return;
    if (DIR* d = ::opendir(host.c_str())) {
        while (dirent* e = ::readdir(d)) {
            // Tested on the full path: the process's working directory is every thread's.
            struct stat st {};
            const std::string name = e->d_name;
            // lstat does not follow links, so a link to a directory is removed like a file instead
            // of being skipped. The directory test also passes over "." and "..".
            if (::lstat((host + "/" + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
            if (keep_sys && name.size() >= 3 && name.compare(name.size() - 3, 3, "sys") == 0) continue;
            VmFileRemove((std::string(directory) + name).c_str());
        }
        ::closedir(d);
    }
}

}  // namespace

// The name is folded to upper case and searched anywhere, so "webPasswd" matches as "WEBPASSWD".
// The cast matters because toupper is undefined for negative character values.
bool is_password_key(const char* name) {
    std::string up;
    for (const char* p = name; *p; ++p) up += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    return up.find("PW") != std::string::npos || up.find("PASS") != std::string::npos;
}

// Compares the last three characters, or the last two where a dot stands before them: "a.htm"
// gives "htm" and "a.js" gives "js". The length test keeps path[n - 3] inside the string.
bool cat_as_text(const char* path) {
    const std::size_t n = std::strlen(path);
    if (n < 3) return false;
    const char* kind = path[n - 3] == '.' ? path + n - 2 : path + n - 3;
    return is(kind, "htm") || is(kind, "js") || is(kind, "css") || is(kind, "txt");
}

// Decides by the ending alone, and the place is checked separately by kolb_mon_remove_file_path. A
// path ending in ".inf" is refused here, though kolb_mon_remove_file deletes that file along with
// its message.
bool removable_path(const char* path) {
    static constexpr const char* kKinds[] = {".sys", ".usr", ".ppt", ".pre", ".htm", ".css", ".gif"};
    if (std::strlen(path) < 4) return false;
    for (const char* k : kKinds)
        if (ends_with(path, k)) return true;
    return false;
}

bool listable_dir(const char* path) {
    const std::size_t n = std::strlen(path);
    return !((n >= 3 && ends_with(path, "dev")) || (n >= 4 && ends_with(path, "proc")));
}

void uart_Shows(ParArgs* rec) { kolb_show_params(rec->argv[1]); }

void kolb_show_params(const char* selector) {
    if (is(selector, "c")) DisplayConfigParam();
    else if (is(selector, "s")) DisplaySystemGreetingList();
    else if (is(selector, "u")) DisplayUserMessageList();
}

void DisplayConfigParam() {
    mt_printf("\r\n #### ConfigPara Table List ###\r\n");
    // Numbers start at 1, and the first one whose name lookup does not return 0 ends the list.
    for (int n = 1;; ++n) {
        // Zeroed and passed one byte short, so that a name filling the buffer still ends in a zero
        // byte; the value is handled alike.
        char name[kConfigText] = {};
        if (ConfigGetParamName(n, name, sizeof name - 1) != 0) break;
        char value[kConfigText] = {};
        ConfigGetParam(name, value, sizeof value - 1);
        // The console's remote line is reachable over TCP: no password, nor its check value.
        mt_printf(" [%03d] %s = %s\r\n", n, name, is_password_key(name) ? kMaskedValue : value);
    }
}

void DisplaySystemGreetingList() {
    for (int set = 1; set <= 3; ++set) {
        mt_printf("\r\n[S/G TYPE #%d]\r\n", set);
        for (int n = 1; n <= kGreetingsPerSet; ++n) {
            char path[vsf::kStorePath];
            vsf::greeting_path(path, set, n);
            if (file_exists(path)) mt_printf("%s\r\n", path);
        }
    }
    mt_printf("\r\n");
    display_current_memory();
}

void DisplayUserMessageList() {
    mt_printf("\r\n[USER MESSAGE LISTS : MAX 2000]\r\n");
    if (g_oboard_type == 1) {
        for (int n = 1; n <= kListedMessages; ++n) {
            char path[vsf::kStorePath];
            if (find_on_drives(n, false, path)) mt_printf("%s\r\n", path);
        }
    }
    display_current_memory();
}

void uart_Directory(ParArgs* rec) {
    if (rec->argc == 2) kolb_list_dir(rec->argv[1]);
}

void kolb_list_dir(const char* path) {
    if (!listable_dir(path)) return;
    dirent** list = nullptr;
    const std::string host = console_file_path(path);
    // A path the console may not reach leaves the same way as a failed scan. scandir allocates the
    // array and each entry, so the entries are freed as they are printed and the array after them.
    const int n = host.empty() ? -1 : ::scandir(host.c_str(), &list, nullptr, alphasort);
    if (n < 0) {
        std::perror("scandir");
        mt_printf("\r\n\r\n");
        return;
    }
    mt_printf("\r\n\r\n");
    // alphasort gives ascending names and the loop runs from the end, so they print in descending
    // order.
    for (int i = n - 1; i >= 0; --i) {
        const std::string entry = std::string(path) + "/" + list[i]->d_name;
        long size = -1;
        const int fd = console_open(entry.c_str(), O_RDONLY);
        if (fd >= 0) {
            size = VmFileSeek(fd, 0, SEEK_END);
            VmFileClose(fd);
        }
        mt_printf("%9d   %20s\r\n", static_cast<int>(size), list[i]->d_name);
        std::free(list[i]);
    }
    std::free(list);
    mt_printf("\r\n%s   free disk [%d]", path, static_cast<int>(KOLB_DiskFreeSize(path)));
    mt_printf("\r\n\r\n");
}

void uart_CatFile(ParArgs* rec) {
    if (rec->argc == 2) kolb_cat_file_path(rec->argv[1]);
    else if (rec->argc == 3) kolb_cat_file(rec->argv[1], static_cast<std::uint16_t>(char2num(rec->argv[2])));
}

void kolb_cat_file_path(const char* path) {
    std::vector<std::uint8_t> data;
    if (!read_file(path, &data)) return;
    mt_printf("\r\n%s  %d\r\n", path, static_cast<int>(data.size()));
    if (data.empty()) return;
    if (cat_as_text(path)) print_text(data);
    else print_hex(data.data(), data.size());
    mt_printf("\r\n");
}

// Each branch puts a candidate in path and sets found; an unknown selector leaves it false and
// nothing is printed. "um" dumps a message, "ui" decodes its header, "up" takes the preamble, and
// "p1" to "p3" or "s1" to "s3" pick a prompt or greeting set.
void kolb_cat_file(const char* selector, std::uint16_t number) {
    char path[vsf::kStorePath] = {};
    const bool vm_board = g_oboard_type == 1;
    bool found = false;
    const bool header = is(selector, "ui");
    if (header || is(selector, "um")) {
        found = vm_board && find_on_drives(number, false, path);
        // Only the header view falls back to this path, and it does so whatever the board type.
        if (!found && header) {
            std::snprintf(path, sizeof path, "/mnt/nand2/%d.usr", number);
            found = file_exists(path);
        }
    } else if (is(selector, "up")) {
        found = vm_board && find_on_drives(number, true, path);
    } else if (int set = set_of(selector, 'p')) {
        // Number 0 picks the set's prompt.ver instead of a numbered prompt.
        if (number == 0) std::snprintf(path, sizeof path, "%s/%d/prompt.ver", vsf::kPromptDir, set);
        else vsf::prompt_path(path, set, number);
        found = file_exists(path);
    } else if (int gset = set_of(selector, 's')) {
        vsf::greeting_path(path, gset, number);
        found = file_exists(path);
    }
    std::vector<std::uint8_t> data;
    if (!found || !read_file(path, &data)) return;
    mt_printf("\r\n%s  %d\r\n", path, static_cast<int>(data.size()));
    if (data.empty()) return;
    if (header) {
        print_header(data);
        return;
    }
    print_hex(data.data(), data.size());
    mt_printf("\r\n");
}

// Counted with the command itself, two words are a path or "sall", and three are a selector with a
// number or "all". Only those literal words pass 0 on. A typed number that comes out as 0 after
// the cut to 16 bits is dropped, so "rm u 0" does nothing where "rm u all" deletes every user
// message.
void uart_RmFile(ParArgs* rec) {
    if (rec->argc == 2) {
        if (is(rec->argv[1], "sall")) kolb_mon_remove_file("sall", 0);
        else kolb_mon_remove_file_path(rec->argv[1]);
    } else if (rec->argc == 3) {
        if (is(rec->argv[2], "all")) {
            kolb_mon_remove_file(rec->argv[1], 0);
        } else if (const auto n = static_cast<std::uint16_t>(char2num(rec->argv[2])); n != 0) {
            kolb_mon_remove_file(rec->argv[1], n);
        }
    }
}

// Two gates, the kind of file and then the place, refuse with the same text; only a path that
// passes both reaches remove_file.
void kolb_mon_remove_file_path(const char* path) {
    if (!removable_path(path)) {
        mt_printf("\r\n%s can not be deleted\r\n\r\n", path);
        return;
    }
    if (console_file_path(path).empty()) {
        mt_printf("\r\n%s can not be deleted\r\n\r\n", path);
        return;
    }
    mt_printf(::remove_file(path) ? "\r\n%s deleted\r\n\r\n" : "\r\n%s does not exist\r\n\r\n", path);
}

void kolb_mon_remove_file(const char* selector, std::uint16_t number) {
    char path[vsf::kStorePath] = {};
    if (is(selector, "u")) {
        if (number == 0) {
            delete_all_usr_msg();
            mt_printf("all user messages : deleted\r\n");
        } else {
            // Each of the message's three files is looked for on nand1 and then on nand2. For
            // message 12 that is "/mnt/nand1/msg/12.inf" and, if nothing was removed there,
            // "/mnt/nand2/12.inf"; when both fail the report names the second.
            for (const char* ext : {"inf", "pre", "usr"}) {
                std::snprintf(path, sizeof path, "/mnt/nand1/msg/%d.%s", number, ext);
                int removed = remove_checked(path);
                if (!removed) {
                    std::snprintf(path, sizeof path, "/mnt/nand2/%d.%s", number, ext);
                    removed = remove_checked(path);
                }
                report_removed(path, removed, "");
            }
        }
    } else if (int set = set_of(selector, 'p')) {
        if (number == 0) {
            mt_printf("parameter error\r\n");
        } else {
            vsf::prompt_path(path, set, number);
            report_removed(path, remove_checked(path), "");
        }
    } else if (int gset = set_of(selector, 's')) {
        if (number == 0) {
            kolb_rm_sg_msgs(gset);
            web_check_system_greeting(gset);
            mt_printf("SG TYPE #%d : all system greeting deleted\r\n", gset);
        } else {
            vsf::greeting_path(path, gset, number);
            if (remove_checked(path)) {
                report_removed(path, 1, "");
            } else {
                // Tried only when nothing was removed at the first place: set 2, number 5 gives
                // "/mnt/nand2/2_5.sys".
                std::snprintf(path, sizeof path, "/mnt/nand2/%d_%d.sys", gset, number);
                const int removed = remove_checked(path);
                if (removed) {
                    web_check_system_greeting(gset);
                    turnoff_memfull_led();
                }
                report_removed(path, removed, "");
            }
        }
    } else if (is(selector, "sall")) {
        // The presence of each set is reported on channel 0.
        kolb_delete_all_sg(0);
        mt_printf("all system greeting deleted!!\r\n");
    } else if (is(selector, "h")) {
        // The number selects nothing here but must not be 0: "rm h 1" deletes the one file, while
        // "rm h all" is an error.
        if (number == 0) mt_printf("parameter error\r\n");
        else report_removed(kCallDiff, remove_checked(kCallDiff), "");
    }
    mt_printf("\r\n");
}

void uart_RemoveFile(ParArgs* rec) {
    if (rec->argc != 3 || !is(rec->argv[1], "files")) {
        mt_printf("%s", kWrongCommand);
        return;
    }
    static constexpr const char* kPrompts[] = {"/mnt/nand1/msg/1/", "/mnt/nand1/msg/2/", "/mnt/nand1/msg/3/"};
    static constexpr const char* kGreetings[] = {"/mnt/nand1/stg/"};
    const char* w = rec->argv[2];
    const bool all = is(w, "all");
    // The word is checked in full before a directory is touched, so a mistyped one deletes
    // nothing.
    if (!all && !is(w, "ppt") && !is(w, "stg") && !is(w, "msg")) {
        mt_printf("%s", kWrongCommand);
        return;
    }
    if (all || is(w, "ppt"))
        for (const char* d : kPrompts) remove_all_files(d);
    if (all || is(w, "stg"))
        for (const char* d : kGreetings) remove_all_files(d);
    // The slash is added because for_each_file joins directory and name without one.
    if (all || is(w, "msg"))
        for (const char* d : vsf::kUserDriveDirs) remove_all_files((std::string(d) + "/").c_str());
}

// Each call turns the watchdog off and on again, so it is armed between two directories of one
// command.
void remove_all_files(const char* directory) {
    // It can take long: the main loop's pulses are off meanwhile.
    watchdog_disable();
    for_each_file(directory, false);
    watchdog_enable();
}
void remove_all_messages(const char* directory) { for_each_file(directory, true); }

void install_store_commands() {
    struct Row {
        const char* word;
        ConsoleHandler handler;
    };
    static constexpr Row kRows[] = {
        {"show", uart_Shows}, {"dir", uart_Directory},     {"cat", uart_CatFile},
        {"rm", uart_RmFile},  {"remove", uart_RemoveFile},
    };
    for (const auto& r : kRows) install_console_command(r.word, r.handler);
}

}  // namespace mnt
