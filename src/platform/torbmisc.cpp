/*
 * Simulates a device whose descriptors are opened unbound, then bound to a role that decides how
 * reads and writes are handled. Input roles take their byte from the board configuration and
 * refuse writes; the others read back the last byte written. That byte is kept per role, so
 * descriptors bound to the same role share it. One mutex guards the descriptor table and the last
 * bytes, and it is released before the configuration, the journal or the watchdog is called.
 */
#include "platform/torbmisc.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "platform/board_conf.h"
#include "platform/journal.h"
#include "platform/sim_files.h"
#include "platform/watchdog.h"

namespace platform {
namespace {

constexpr int kRoleCount = 12;

struct Descriptor {
    bool read_only = false;
    int role = -1;  // -1 until bound
};

std::mutex g_torb_mutex;
std::map<int, Descriptor> g_descriptors;
// Here -1 means never written, which keeps it apart from a written 0. Values outlive the
// descriptor that wrote them, since torbmisc_close leaves them alone.
int g_last_written[kRoleCount] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

const char* role_name(int role) {
    static const char* const kNames[kRoleCount] = {
        "led", "watchdog", "board_type", "service_switch", "highway0_start", "highway0_end",
        "highway1_start", "highway1_end", "highway2_start", "highway2_end", "mute", "pld_version"};
    return role >= 0 && role < kRoleCount ? kNames[role] : "unbound";
}

bool role_is_input(int role) {
    return role == static_cast<int>(TorbRole::board_type) || role == static_cast<int>(TorbRole::service_switch) ||
           role == static_cast<int>(TorbRole::pld_version);
}

// Lower-case pairs separated by spaces: the bytes 2 and 165 give "02 a5". Output stops after 64
// bytes, which bounds the journal record however long the write was.
std::string hex_bytes(std::span<const std::uint8_t> buf) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < buf.size() && i < 64; ++i) {
        if (i) s += ' ';
        s += kHex[buf[i] >> 4];
        s += kHex[buf[i] & 15];
    }
    return s;
}

}  // namespace

int torbmisc_open(bool read_only) {
    int fd = sim_descriptor_open();
    if (fd < 0) return -1;
    std::lock_guard lock(g_torb_mutex);
    g_descriptors[fd] = Descriptor{read_only, -1};
    return fd;
}

// Binding again simply replaces the role. An unknown descriptor is reported as EBADF before the
// role is even looked at.
int torbmisc_bind(int fd, int role) {
    std::lock_guard lock(g_torb_mutex);
    auto it = g_descriptors.find(fd);
    if (it == g_descriptors.end()) {
        errno = EBADF;
        return -1;
    }
    if (role < 0 || role >= kRoleCount) {
        errno = EINVAL;
        return -1;
    }
    it->second.role = role;
    return 0;
}

ssize_t torbmisc_read(int fd, std::span<std::uint8_t> buf) {
    int role;
    {
        std::lock_guard lock(g_torb_mutex);
        auto it = g_descriptors.find(fd);
        if (it == g_descriptors.end()) {
            errno = EBADF;
            return -1;
        }
        // The role is copied out because another thread may close the descriptor once the lock is
        // gone, which would leave the iterator dangling.
        role = it->second.role;
    }
    if (role < 0) {
        errno = EINVAL;
        return -1;
    }
    if (buf.empty()) return 0;
    long value = 0;
    switch (static_cast<TorbRole>(role)) {
        // Each input is one byte of the device; the board type is one of two.
        case TorbRole::board_type: value = board_conf_int("board_type", 1, 0, 1); break;
        case TorbRole::service_switch: value = board_conf_int("service_switch", 0, 0, 0xFF); break;
        case TorbRole::pld_version: value = board_conf_int("pld_version", 0x12, 0, 0xFF); break;
        default: {
            std::lock_guard lock(g_torb_mutex);
            // A role never written reads as 0, not as the byte 255 that -1 would become in the
            // cast below.
            value = g_last_written[role] < 0 ? 0 : g_last_written[role];
        }
    }
    buf[0] = static_cast<std::uint8_t>(value);
    return 1;
}

ssize_t torbmisc_write(int fd, std::span<const std::uint8_t> buf) {
    int role;
    {
        std::lock_guard lock(g_torb_mutex);
        auto it = g_descriptors.find(fd);
        // A read-only descriptor fails with EBADF, as POSIX write does on one not open for
        // writing.
        if (it == g_descriptors.end() || it->second.read_only) {
            errno = EBADF;
            return -1;
        }
        role = it->second.role;
        if (role < 0 || role_is_input(role)) {
            errno = EINVAL;
            return -1;
        }
        // Only the first byte is remembered, so a two-byte watchdog pulse starting with 2 leaves
        // 2. An empty write keeps the earlier value but is still passed on below.
        if (!buf.empty()) g_last_written[role] = buf[0];
    }
    if (role == static_cast<int>(TorbRole::watchdog)) {
        watchdog_write(buf);  // journals the write itself
    } else if (buf.size() == 1) {
        journal("torbmisc_write", {{"role", role_name(role)}, {"value", static_cast<int>(buf[0])}});
    } else {
        journal("torbmisc_write", {{"role", role_name(role)}, {"bytes", hex_bytes(buf)}});
    }
    return static_cast<ssize_t>(buf.size());
}

int torbmisc_close(int fd) {
    std::lock_guard lock(g_torb_mutex);
    if (g_descriptors.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    // The entry is erased before the number is freed, because the kernel may hand the same number
    // to a concurrent torbmisc_open. That call can add its new entry only after this lock is
    // released.
    sim_descriptor_close(fd);
    return 0;
}

// Returns -1 both for a role out of range and for one nothing has been written to.
int torbmisc_last_written(TorbRole role) {
    int r = static_cast<int>(role);
    if (r < 0 || r >= kRoleCount) return -1;
    std::lock_guard lock(g_torb_mutex);
    return g_last_written[r];
}

}  // namespace platform
