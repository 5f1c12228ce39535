#include "platform/bootenv.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/bytes.h"
#include "platform/journal.h"
#include "platform/root.h"
#include "platform/sim_files.h"

namespace platform {
namespace {

constexpr std::size_t kVarRecord = 516;
constexpr std::size_t kVarName = 4;
constexpr std::size_t kVarValue = 260;
constexpr std::size_t kVarText = 256;
static_assert(kVarValue + kVarText == kVarRecord);

// The simulated flash: eight 128 KB sectors in <root>/sim/flash, the boot environment's
// sector the third.
constexpr std::uint32_t kFlashSector = 0x20000;
constexpr std::uint32_t kFlashSize = 8 * kFlashSector;
constexpr std::uint32_t kEnvSector = 2 * kFlashSector;

// <root>/sim/bootenv, text: "ident.<field>=<value>" lines for the identity records and
// "var.<name>=<value>" lines for the variables, in the device's order.
struct BootEnv {
    std::uint32_t lan_address = 0, lan_router = 0, lan_netmask = 0, internal_address = 0, server_address = 0;
    std::uint8_t lan_mac[6] = {}, internal_mac[6] = {};
    std::vector<std::pair<std::string, std::string>> vars;
};

std::mutex g_env_mutex;
std::set<int> g_fds;

int fail(int e) {
    errno = e;
    return -1;
}

// The device serialises the requests of every process; the file stands in for it only while
// each read-modify-write holds <root>/sim/bootenv.lock as well.
class FileLock {
public:
    FileLock() : fd_(::open(sim_path("bootenv.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

std::uint32_t parse_ip(const std::string& s) {
    in_addr a{};
    return inet_pton(AF_INET, s.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0;
}

std::string format_ip(std::uint32_t v) {
    in_addr a{};
    a.s_addr = htonl(v);
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

void parse_mac(const std::string& s, std::uint8_t out[6]) {
    unsigned v[6];
    if (std::sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6) {
        for (int i = 0; i < 6; ++i) out[i] = static_cast<std::uint8_t>(v[i]);
    }
}

std::string format_mac(const std::uint8_t m[6]) {
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

BootEnv load() {
    BootEnv env;
    auto text = read_whole_file(sim_path("bootenv"));
    if (!text) return env;
    std::size_t pos = 0;
    while (pos < text->size()) {
        std::size_t nl = text->find('\n', pos);
        if (nl == std::string::npos) nl = text->size();
        std::string line = text->substr(pos, nl - pos);
        pos = nl + 1;
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key.rfind("var.", 0) == 0) {
            env.vars.emplace_back(key.substr(4), value);
        } else if (key == "ident.lan_address") {
            env.lan_address = parse_ip(value);
        } else if (key == "ident.lan_router") {
            env.lan_router = parse_ip(value);
        } else if (key == "ident.lan_netmask") {
            env.lan_netmask = parse_ip(value);
        } else if (key == "ident.internal_address") {
            env.internal_address = parse_ip(value);
        } else if (key == "ident.server_address") {
            env.server_address = parse_ip(value);
        } else if (key == "ident.lan_mac") {
            parse_mac(value, env.lan_mac);
        } else if (key == "ident.internal_mac") {
            parse_mac(value, env.internal_mac);
        }
    }
    return env;
}

bool store(const BootEnv& env) {
    std::string out = "# simulated boot environment of the board\n";
    out += "ident.lan_address=" + format_ip(env.lan_address) + "\n";
    out += "ident.lan_router=" + format_ip(env.lan_router) + "\n";
    out += "ident.lan_netmask=" + format_ip(env.lan_netmask) + "\n";
    out += "ident.internal_address=" + format_ip(env.internal_address) + "\n";
    out += "ident.server_address=" + format_ip(env.server_address) + "\n";
    out += "ident.lan_mac=" + format_mac(env.lan_mac) + "\n";
    out += "ident.internal_mac=" + format_mac(env.internal_mac) + "\n";
    for (const auto& [name, value] : env.vars) out += "var." + name + "=" + value + "\n";
    return write_file_atomic(sim_path("bootenv"), out);
}

// A zero-terminated text field of the record; nullopt when it has no terminator.
std::optional<std::string> text_field(std::span<const std::uint8_t> rec, std::size_t at) {
    for (std::size_t i = 0; i < kVarText; ++i) {
        if (rec[at + i] == 0) return std::string(reinterpret_cast<const char*>(rec.data() + at), i);
    }
    return std::nullopt;
}

void put_text(std::span<std::uint8_t> rec, std::size_t at, const std::string& s) {
    std::size_t n = std::min(s.size(), kVarText - 1);
    std::memcpy(rec.data() + at, s.data(), n);
    std::memset(rec.data() + at + n, 0, kVarText - n);
}

int get_variable(std::span<std::uint8_t> rec) {
    auto index = static_cast<std::int32_t>(bytes::get_host32(rec, 0));
    BootEnv env = load();
    if (index == -1) {
        auto name = text_field(rec, kVarName);
        if (!name || name->empty()) return fail(EINVAL);
        for (const auto& [n, v] : env.vars) {
            if (n == *name) {
                put_text(rec, kVarValue, v);
                return 0;
            }
        }
        rec[kVarValue] = 0;
        return fail(ENOENT);
    }
    if (index < 0) return fail(EINVAL);
    if (static_cast<std::size_t>(index) >= env.vars.size()) {
        rec[kVarValue] = 0;
        return fail(ENOENT);
    }
    put_text(rec, kVarName, env.vars[static_cast<std::size_t>(index)].first);
    put_text(rec, kVarValue, env.vars[static_cast<std::size_t>(index)].second);
    return 0;
}

int set_variable(std::span<const std::uint8_t> rec) {
    auto name = text_field(rec, kVarName);
    auto value = text_field(rec, kVarValue);
    if (!name || !value || name->empty()) return fail(EINVAL);
    // One variable a line in the backing file: a name or value that could forge another line
    // is refused.
    if (name->find_first_of("=\n\r") != std::string::npos || value->find_first_of("\n\r") != std::string::npos) {
        return fail(EINVAL);
    }
    BootEnv env = load();
    bool found = false;
    for (auto it = env.vars.begin(); it != env.vars.end(); ++it) {
        if (it->first == *name) {
            found = true;
            if (value->empty()) {
                env.vars.erase(it);  // an empty value removes the variable, as the boot loader does
            } else {
                it->second = *value;
            }
            break;
        }
    }
    if (!found && !value->empty()) env.vars.emplace_back(*name, *value);
    if (!store(env)) return -1;
    journal("bootenv_set", {{"name", *name}, {"value", *value}});
    return 0;
}

int flash_request(unsigned long request, std::span<std::uint8_t> rec, std::span<std::uint8_t> buffer) {
    if (rec.size() < 12) return fail(EINVAL);
    const std::uint32_t address = bytes::get_host32(rec, 0);
    const std::uint32_t length = bytes::get_host32(rec, 4);
    if (request == 101) {
        bytes::put_host32(rec, 0, kEnvSector);
        return 0;
    }
    if (address >= kFlashSize) return fail(EINVAL);
    if (request == 100) {
        bytes::put_host32(rec, 4, kFlashSector);
        return 0;
    }
    if (length > buffer.size()) return fail(EINVAL);  // the length is the caller's word
    const std::uint32_t count = std::min(length, kFlashSize - address);
    const std::string path = sim_path("flash");
    int fd = ::open(path.c_str(), (request == 102 ? O_RDONLY : O_RDWR | O_CREAT) | O_CLOEXEC, 0644);
    if (fd < 0 && request == 102 && errno == ENOENT) {
        // Never-written flash reads as erased.
        std::memset(buffer.data(), 0xFF, count);
        bytes::put_host32(rec, 4, count);
        return 0;
    }
    if (fd < 0) return -1;
    if (request == 103 && ::ftruncate(fd, kFlashSize) != 0) {
        ::close(fd);
        return -1;
    }
    ssize_t n = request == 102 ? ::pread(fd, buffer.data(), count, address) : ::pwrite(fd, buffer.data(), count, address);
    if (n >= 0 && request == 103) ::fsync(fd);
    ::close(fd);
    if (n < 0) return -1;
    bytes::put_host32(rec, 4, static_cast<std::uint32_t>(n));
    if (request == 103) journal("flash_write", {{"address", static_cast<std::int64_t>(address)}, {"length", n}});
    return 0;
}

}  // namespace

int bootenv_open() {
    if (!has_root()) return fail(ENOENT);
    int fd = sim_descriptor_open();
    if (fd < 0) return -1;
    std::lock_guard lock(g_env_mutex);
    g_fds.insert(fd);
    return fd;
}

int bootenv_close(int fd) {
    std::lock_guard lock(g_env_mutex);
    if (g_fds.erase(fd) == 0) return fail(EBADF);
    sim_descriptor_close(fd);
    return 0;
}

int bootenv_request(int fd, unsigned long request, std::span<std::uint8_t> rec, std::span<std::uint8_t> buffer) {
    // The device serialises its requests; so does this one lock.
    std::lock_guard lock(g_env_mutex);
    if (g_fds.count(fd) == 0) return fail(EBADF);
    FileLock file_lock;
    switch (request) {
        case 0: {
            if (rec.size() < 24) return fail(EINVAL);
            BootEnv env = load();
            bytes::put_host32(rec, 0, env.lan_address);
            bytes::put_host32(rec, 4, env.lan_router);
            bytes::put_host32(rec, 8, env.lan_netmask);
            bytes::put_host32(rec, 12, env.internal_address);
            std::memset(rec.data() + 16, 0, 8);
            return 0;
        }
        case 1: {
            if (rec.size() < 24) return fail(EINVAL);
            BootEnv env = load();
            env.lan_address = bytes::get_host32(rec, 0);
            env.lan_router = bytes::get_host32(rec, 4);
            env.lan_netmask = bytes::get_host32(rec, 8);
            if (!store(env)) return -1;
            journal("bootenv_set_network", {{"address", format_ip(env.lan_address)},
                                            {"gateway", format_ip(env.lan_router)},
                                            {"netmask", format_ip(env.lan_netmask)}});
            return 0;
        }
        case 2: {
            if (rec.size() < 16) return fail(EINVAL);
            BootEnv env = load();
            std::memset(rec.data(), 0, 16);
            std::memcpy(rec.data(), env.lan_mac, 6);
            std::memcpy(rec.data() + 8, env.internal_mac, 6);
            return 0;
        }
        case 3: {
            if (rec.size() < 16) return fail(EINVAL);
            BootEnv env = load();
            std::memcpy(env.lan_mac, rec.data(), 6);
            if (!store(env)) return -1;
            journal("bootenv_set_mac", {{"mac", format_mac(env.lan_mac)}});
            return 0;
        }
        case 4: {
            if (rec.size() < 4) return fail(EINVAL);
            bytes::put_host32(rec, 0, load().server_address);
            return 0;
        }
        case 5: {
            if (rec.size() < 4) return fail(EINVAL);
            BootEnv env = load();
            env.server_address = bytes::get_host32(rec, 0);
            if (!store(env)) return -1;
            journal("bootenv_set_server", {{"address", format_ip(env.server_address)}});
            return 0;
        }
        case 6:
            if (rec.size() < kVarRecord) return fail(EINVAL);
            return get_variable(rec);
        case 7:
            if (rec.size() < kVarRecord) return fail(EINVAL);
            return set_variable(rec);
        case 100:
        case 101:
        case 102:
        case 103:
            return flash_request(request, rec, buffer);
        default:
            return fail(EINVAL);
    }
}

}  // namespace platform
