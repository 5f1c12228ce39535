#include "platform/shell.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fnmatch.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <charconv>
#include <limits>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/board_conf.h"
#include "platform/egress.h"
#include "platform/journal.h"
#include "platform/root.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

std::mutex g_usb_mutex;
// Where the mount point and what it holds wait while the stick is mounted over them.
constexpr const char* kUsbCoveredName = "usb_covered_mount_point";

int fail(int e) {
    errno = e;
    return -1;
}

// Journals a call's outcome and passes its result through, leaving errno as the call set it.
int journaled(int rc, std::string_view event, std::initializer_list<JournalField> fields) {
    const int saved = errno;
    journal(event, fields);
    errno = saved;
    return rc;
}

bool valid_iface(std::string_view s) {
    if (s.empty() || s.size() >= IFNAMSIZ) return false;
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) return false;
    }
    return true;
}

bool parse_v4(std::string_view s, in_addr* out) {
    std::string str(s);
    return inet_pton(AF_INET, str.c_str(), out) == 1;
}

int set_if_addr(int sock, const char* iface, unsigned long request, in_addr value) {
    ifreq req{};
    std::strncpy(req.ifr_name, iface, IFNAMSIZ - 1);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = value;
    std::memcpy(&req.ifr_addr, &sin, sizeof sin);
    return ::ioctl(sock, request, &req);
}

// ifconfig's own way: address, then netmask, then the interface up.
int apply_address(const std::string& iface, in_addr addr, in_addr mask) {
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    int rc = set_if_addr(sock, iface.c_str(), SIOCSIFADDR, addr);
    if (rc == 0) rc = set_if_addr(sock, iface.c_str(), SIOCSIFNETMASK, mask);
    if (rc == 0) {
        ifreq req{};
        std::strncpy(req.ifr_name, iface.c_str(), IFNAMSIZ - 1);
        rc = ::ioctl(sock, SIOCGIFFLAGS, &req);
        if (rc == 0) {
            req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
            rc = ::ioctl(sock, SIOCSIFFLAGS, &req);
        }
    }
    int saved = errno;
    ::close(sock);
    errno = saved;
    return rc;
}

// Every file a copy of from to to writes stays in the root, and every link it copies (as a
// link: its text unchanged, so a relative one now resolves from elsewhere) points into it.
bool copy_stays_inside(const fs::path& from, const fs::path& to) {
    if (!inside_root(to)) return false;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(from, ec))) return true;
    for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path at = to / it->path().lexically_relative(from);
        if (!inside_root(at)) return false;
        if (it->is_symlink(ec)) {
            const fs::path target = fs::read_symlink(it->path(), ec);
            if (ec || !inside_root(target.is_absolute() ? target : at.parent_path() / target)) return false;
        }
    }
    return !ec;
}

bool usb_mounted() {
    std::error_code ec;
    return fs::is_symlink(map_path("/mnt/usb"), ec);
}

}  // namespace

int shell_ifconfig(std::string_view iface, std::string_view address, std::string_view netmask) {
    in_addr addr{}, mask{};
    const bool valid = valid_iface(iface) && parse_v4(address, &addr) && parse_v4(netmask, &mask);
    // The DSP's interface exists only on the board: nothing here to apply it to.
    if (valid && iface == kDspInterface)
        return journaled(0, "shell_ifconfig", {{"iface", iface}, {"address", address}, {"netmask", netmask},
                                               {"applied", false}, {"result", 0}});
    const bool apply = valid && in_private_netns();
    int rc = valid ? 0 : fail(EINVAL);
    if (apply) rc = apply_address(std::string(iface), addr, mask);
    return journaled(rc, "shell_ifconfig", {{"iface", iface}, {"address", address}, {"netmask", netmask},
                                            {"applied", apply && rc == 0}, {"result", rc}});
}

int shell_proc_sys_write(std::string_view board_path, std::string_view value) {
    journal("shell_proc_sys_write", {{"path", board_path}, {"value", value}});
    return 0;
}

std::string shell_mount_listing() {
    // The board's own table: the root file system, the NAND partitions, and the USB stick
    // while it is mounted.
    std::string out =
        "rootfs / rootfs rw 0 0\n"
        "proc /proc proc rw 0 0\n"
        "/dev/mtdblock3 /mnt/nand1 yaffs2 rw 0 0\n"
        "/dev/mtdblock4 /mnt/nand21 yaffs2 rw 0 0\n"
        "/dev/mtdblock5 /mnt/nand22 yaffs2 rw 0 0\n"
        "/dev/mtdblock6 /mnt/nand31 yaffs2 rw 0 0\n"
        "/dev/mtdblock7 /mnt/nand32 yaffs2 rw 0 0\n";
    {
        std::lock_guard lock(g_usb_mutex);
        if (usb_mounted()) out += "/dev/sda /mnt/usb vfat rw 0 0\n";
    }
    journal("shell_mount_listing");
    return out;
}

int shell_copy(std::string_view board_src, std::string_view board_dst) {
    const fs::path src = map_path(board_src);
    const fs::path dst = map_path(board_dst);
    const std::string pattern = src.filename().string();
    std::vector<fs::path> sources;
    std::error_code ec;
    int rc = 0;
    if (pattern.find_first_of("*?") != std::string::npos) {
        for (const auto& entry : fs::directory_iterator(src.parent_path(), ec)) {
            const std::string name = entry.path().filename().string();
            // FNM_PERIOD: "*" does not match a leading dot, as in the shell.
            if (::fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0) sources.push_back(entry.path());
        }
        if (!sources.empty() && !fs::is_directory(dst, ec)) rc = fail(ENOTDIR);
    } else if (fs::exists(fs::symlink_status(src, ec))) {
        sources.push_back(src);
    }
    if (sources.empty()) rc = fail(ENOENT);
    for (const auto& from : sources) {
        if (rc != 0) break;
        fs::path to = dst;
        if (fs::is_directory(to, ec)) to /= from.filename();  // "cp SRC DIR" copies into DIR
        // The source itself is taken through its links (the stick's mount point is one), as
        // long as they stay in the root; links below it are copied as links.
        const fs::path real_from = real_path(from);
        if (!inside_root(from) || !copy_stays_inside(real_from, to)) {
            rc = fail(EACCES);
            break;
        }
        fs::copy(real_from, to,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks,
                 ec);
        if (ec) rc = fail(ec.value());
    }
    return journaled(rc, "shell_copy", {{"from", board_src}, {"to", board_dst}, {"result", rc}});
}

int shell_remove(std::string_view board_path) {
    const std::string path = map_path(board_path);
    int rc = 0;
    std::error_code ec;
    if (!inside_root(fs::path(path).parent_path())) {
        rc = fail(EACCES);  // the directory holding it lies outside the root
    } else if (fs::is_directory(fs::symlink_status(path, ec))) {
        rc = fail(EISDIR);  // rm -f without -r leaves directories alone
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        rc = -1;
    }
    return journaled(rc, "shell_remove", {{"path", board_path}, {"result", rc}});
}

int shell_df(std::string_view board_path, std::uint64_t* free_bytes, std::uint64_t* total_bytes) {
    struct statvfs st {};
    int rc = ::statvfs(map_path(board_path).c_str(), &st);
    if (rc == 0) {
        if (free_bytes) *free_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
        if (total_bytes) *total_bytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    }
    return journaled(rc, "shell_df", {{"path", board_path}, {"result", rc}});
}

namespace {
std::mutex g_override_mutex;
std::vector<std::pair<std::string, std::uint64_t>> g_last_override;  // per host path, last journaled
}  // namespace

int shell_statfs(std::string_view board_path, std::uint64_t* block_size, std::uint64_t* free_blocks) {
    const std::string key = std::string(kFreeKbKeyPrefix) + std::string(board_path);
    const std::string text = board_conf(key, "");
    if (!text.empty()) {
        // KB in 64 bits, on the 32-bit target too: a drive may state more than 4 TB.
        std::uint64_t parsed = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        if (ec == std::errc() && end == text.data() + text.size() &&
            parsed <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            const std::uint64_t value = parsed;
            const std::string host = map_path(board_path);
            {
                std::lock_guard lock(g_override_mutex);
                auto it = std::find_if(g_last_override.begin(), g_last_override.end(),
                                       [&](const auto& e) { return e.first == host; });
                if (it == g_last_override.end() || it->second != value) {
                    if (it == g_last_override.end()) g_last_override.emplace_back(host, value);
                    else it->second = value;
                    journal("statfs_override", {{"path", board_path}, {"free_kb", static_cast<std::int64_t>(value)}});
                }
            }
            if (block_size) *block_size = 1024;
            if (free_blocks) *free_blocks = value;
            return 0;
        }
    }
    struct statvfs st {};
    if (::statvfs(map_path(board_path).c_str(), &st) != 0) return -1;
    if (block_size) *block_size = st.f_frsize;
    if (free_blocks) *free_blocks = st.f_bavail;
    return 0;
}

std::uint64_t drive_free_kb(std::string_view board_path) {
    std::uint64_t block = 0, blocks = 0;
    if (shell_statfs(board_path, &block, &blocks) != 0) return 0;
    // Product first: a block size below 1 KB would otherwise count as nothing.
    return block * blocks / 1024;
}

std::string shell_df_listing() {
    static const char* const kMounts[][2] = {
        {"rootfs", "/"},
        {"/dev/mtdblock3", "/mnt/nand1"},
        {"/dev/mtdblock4", "/mnt/nand21"},
        {"/dev/mtdblock5", "/mnt/nand22"},
        {"/dev/mtdblock6", "/mnt/nand31"},
        {"/dev/mtdblock7", "/mnt/nand32"},
    };
    std::string out = "Filesystem           1K-blocks      Used Available Use% Mounted on\n";
    auto row = [&out](const char* dev, const char* mount_point) {
        struct statvfs st {};
        if (::statvfs(map_path(mount_point).c_str(), &st) != 0) return;
        const unsigned long long total = static_cast<unsigned long long>(st.f_blocks) * st.f_frsize / 1024;
        const unsigned long long avail = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize / 1024;
        const unsigned long long used = total - static_cast<unsigned long long>(st.f_bfree) * st.f_frsize / 1024;
        const unsigned pct = (used + avail) ? static_cast<unsigned>((used * 100 + used + avail - 1) / (used + avail)) : 0;
        char line[256];
        std::snprintf(line, sizeof line, "%-20s %9llu %9llu %9llu %3u%% %s\n", dev, total, used, avail, pct, mount_point);
        out += line;
    };
    for (const auto& m : kMounts) row(m[0], m[1]);
    {
        std::lock_guard lock(g_usb_mutex);
        if (usb_mounted()) row("/dev/sda", "/mnt/usb");
    }
    journal("shell_df_listing");
    return out;
}

int shell_mount_usb() {
    std::lock_guard lock(g_usb_mutex);
    const fs::path point = map_path("/mnt/usb");
    const fs::path stick = sim_path("usb");
    std::error_code ec;
    int rc = 0;
    if (usb_mounted()) {
        rc = fail(EBUSY);
    } else if (!fs::is_directory(stick, ec)) {
        rc = fail(ENODEV);  // no stick in the port
    } else {
        // The stick appears at /mnt/usb as a link to <root>/sim/usb. As a mount does, it hides
        // what lies under it: the mount point moves aside, whatever it holds, and comes back at
        // umount.
        const fs::path covered = sim_path(kUsbCoveredName);
        if (fs::exists(fs::symlink_status(point, ec))) {
            fs::rename(point, covered, ec);
            if (ec) rc = fail(ec.value());
        }
        if (rc == 0) {
            fs::create_directories(point.parent_path(), ec);
            fs::create_directory_symlink("../sim/usb", point, ec);
            if (ec) {
                rc = fail(ec.value());
                fs::rename(covered, point, ec);
            }
        }
    }
    return journaled(rc, "shell_mount_usb", {{"result", rc}});
}

int shell_umount_usb() {
    std::lock_guard lock(g_usb_mutex);
    int rc = 0;
    std::error_code ec;
    if (!usb_mounted()) {
        rc = fail(EINVAL);
    } else {
        const fs::path point = map_path("/mnt/usb");
        const fs::path covered = sim_path(kUsbCoveredName);
        fs::remove(point, ec);
        if (fs::exists(fs::symlink_status(covered, ec))) fs::rename(covered, point, ec);
        else fs::create_directory(point, ec);
        if (ec) rc = fail(ec.value());
    }
    return journaled(rc, "shell_umount_usb", {{"result", rc}});
}

}  // namespace platform
