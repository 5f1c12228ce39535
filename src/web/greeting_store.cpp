/*
 * Counts, sizes and deletes the numbered greeting and prompt files of a set by trying each number
 * from 1 to the per-set limit, so a gap in the numbering does not end a scan. Nothing is cached
 * here: each call goes back to the files through the VmFile functions. The group deletions open a
 * file first, so that a removal is logged just for files that exist. A separate pair of functions
 * fills the web drive with one large file and takes it away again.
 */
#include "web/greeting_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <span>

#include "platform/bytes.h"
#include "platform/shell.h"
#include "sys/logger.h"
#include "sys/vm_file.h"
#include "vsf/greeting_commands.h"
#include "vsf/message_store.h"
#include "vsf/prompt_sets.h"

namespace {

constexpr char kVirtualFile[] = "/home/http/full.tmp";
constexpr std::uint64_t kVirtualFileLeaveKb = 512;
constexpr std::size_t kVirtualFileWrite = 1600;
// The board's web flash holds a few megabytes; a board root on a large disk must not be
// filled to its last 512 KB, so the fill stops at this size whatever the drive reports.
constexpr std::uint64_t kVirtualFileMaxBytes = 32ull << 20;

// Existence is tested by opening for reading, so a file that exists but cannot be opened counts as
// absent.
bool can_open(const std::string& path) {
    const int fd = VmFileOpen(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    VmFileClose(fd);
    return true;
}

// False covers both a file that was not there and a removal that failed; the log line comes before
// the attempt and does not prove success.
bool remove_logged(const std::string& path) {
    if (!can_open(path)) return false;
    mt_printf("remove -> %s\r\n", path.c_str());
    return VmFileRemove(path.c_str()) == 0;
}

}  // namespace

std::string greeting_path(int set, int n) {
    return vsf::greeting_file_path(set, std::to_string(n) + ".sys");
}

int kolb_count_sg_msgs(int set) {
    int count = 0;
    for (int n = 1; n <= kGreetingsPerSet; ++n) count += can_open(greeting_path(set, n)) ? 1 : 0;
    return count;
}

// Seeking to the end yields the size without reading the data; a missing file or a failed seek
// adds nothing to the total.
long kolb_calculate_sg_total_filesize(int set) {
    long total = 0;
    for (int n = 1; n <= kGreetingsPerSet; ++n) {
        const int fd = VmFileOpen(greeting_path(set, n).c_str(), O_RDONLY);
        if (fd < 0) continue;
        const long size = VmFileSeek(fd, 0, SEEK_END);
        if (size > 0) total += size;
        VmFileClose(fd);
    }
    return total;
}

void kolb_rm_sg_msgs(int set) {
    for (int n = 1; n <= kGreetingsPerSet; ++n) remove_logged(greeting_path(set, n));
}

// The set comes from the parameter alone; a set digit in the name is skipped, not compared.
int kolb_rm_ind_sg_msg(int set, const char* name) {
    if (name == nullptr) return -1;
    std::string s = name;
    // "2_15.sys" has '_' at index 1, so the number starts at 2 and runs to the dot at 4, giving
    // "15"; "15.wav" starts at 0 and gives "15" too.
    const std::size_t from = s.size() > 1 && s[1] == '_' ? 2 : 0;
    std::string number = s.substr(from, s.find('.', from) - from);
    // Digits only: this also keeps path separators out of the file name built below.
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return -1;
    return remove_logged(vsf::greeting_file_path(set, number + ".sys")) ? 0 : -1;
}

void kolb_rm_pt_msgs(int set) {
    for (int n = 1; n <= kPromptsPerSet; ++n) {
        const std::string p = vsf::prompt_file_path(set, std::to_string(n) + ".ppt");
        if (!can_open(p)) continue;
        mt_printf("remove -> %s\r\n", p.c_str());
        VmFileRemove(p.c_str());
    }
    VmFileRemove(vsf::prompt_file_path(set, "prompt.ver").c_str());
    if (set >= 1 && set <= kGreetingSets) vsf::forget_prompt_nation(set);
}

int check_sg_lang_type(int set) {
    web_check_system_greeting(set);
    return 0;
}

void make_http_virtual_file() {
    const std::uint64_t free_kb = platform::drive_free_kb("/home/http");
    if (free_kb <= kVirtualFileLeaveKb) {
        mt_printf("drv[/home/http/] : Already Full!!\r\n");
        return;
    }
    const int fd = VmFileOpen(kVirtualFile, O_RDWR | O_CREAT);
    if (fd < 0) {
        mt_printf("drv[/home/http/] -> size [%d]\r\n", static_cast<int>(free_kb));
        return;
    }
    // Counted from the space found at the start: a drive whose free space is stated, not
    // measured, would otherwise never fill.
    const std::uint64_t fill = std::min((free_kb - kVirtualFileLeaveKb) * 1024, kVirtualFileMaxBytes);
    const std::array<std::uint8_t, kVirtualFileWrite> block{};
    for (std::uint64_t written = 0; written < fill; written += block.size()) {
        // A short or failed write ends the fill early; the file stays with what it has.
        if (VmFileWrite(fd, static_cast<int>(block.size()), block.data()) != static_cast<int>(block.size())) break;
    }
    VmFileClose(fd);
    mt_printf("\r\nmake file on /home/http/ completed\r\n");
}

void remove_http_virtual_file() {
    VmFileRemove(kVirtualFile);
    mt_printf("/home/http/full.tmp ->> removed!!\r\n");
}
