/*
 * Answers the requests of the boot-environment device from files under the root: a text file for
 * addresses and variables, and an image file for raw flash. A caller opens a descriptor, passes it
 * with each request and closes it. bootenv_request checks the descriptor under the process mutex,
 * takes the file lock and dispatches on the request number. An environment change loads the whole
 * file, alters the parsed copy, stores all of it and then journals the change. No file content is
 * kept between requests, so edits made by other processes are seen by the next one.
 */
#include "platform/bootenv.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/bootenv_file.h"
#include "platform/bootenv_record.h"
#include "platform/bytes.h"
#include "platform/journal.h"
#include "platform/root.h"
#include "platform/sim_files.h"

namespace platform {
namespace {

namespace layout = bootenv_record;

std::mutex g_env_mutex;
// Descriptors handed out by bootenv_open and not yet closed, guarded by g_env_mutex. A number that
// is not in here gets EBADF, even if it is open for something else.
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
            // A signal can interrupt the wait for another holder, so the lock is asked for again.
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FileLock() {
        // Closing the descriptor also releases the lock. O_CLOEXEC keeps a program started by exec
        // from holding on to it.
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

// The file as the device holds it; what the sector could not hold is reported and left out,
// so the next write drops it from the file.
BootEnvFile load() {
    auto text = read_whole_file(sim_path("bootenv"), kBootEnvFileMax);
    if (!text) return {};
    std::string_view body = *text;
    if (body.size() > kBootEnvFileMax) {
        body = body.substr(0, kBootEnvFileMax);
        // Cuts back to the last complete line, so a value split by the limit is not taken for a
        // whole one. With no newline at all, rfind gives npos, adding 1 wraps to 0 and the body
        // becomes empty.
        body = body.substr(0, body.rfind('\n') + 1);
        report_refused("bootenv", "longer than " + std::to_string(kBootEnvFileMax) + " bytes; the rest is not read");
    }
    BootEnvParse parsed = parse_bootenv_file(body);
    // A file of many bad lines is reported by its first few.
    constexpr std::size_t kReported = 8;
    for (std::size_t i = 0; i < parsed.refused.size() && i < kReported; ++i) report_refused("bootenv", parsed.refused[i]);
    if (parsed.refused.size() > kReported)
        report_refused("bootenv", std::to_string(parsed.refused.size() - kReported) + " more parts refused");
    // A member is not moved implicitly on return; without std::move the whole variable list would
    // be copied.
    return std::move(parsed.env);
}

bool store(const BootEnvFile& env) { return write_file_atomic(sim_path("bootenv"), format_bootenv_file(env)); }

// Index -1 looks a variable up by the name in the record. An index from 0 up takes the variable at
// that position in the file and fills in its name too, so a caller can list them all by counting
// up until ENOENT. Removing a variable shifts the positions after it.
int get_variable(std::span<std::uint8_t> r) {
    // The record word is unsigned; the cast turns 0xFFFFFFFF into -1, the mark for a lookup by
    // name.
    auto index = static_cast<std::int32_t>(bytes::get_host32(r, layout::kIndex));
    BootEnvFile env = load();
    const std::pair<std::string, std::string>* found = nullptr;
    if (index == -1) {
        auto name = layout::text(r, layout::kName);
        if (!name || name->empty()) return fail(EINVAL);
        for (const auto& var : env.vars) {
            if (var.first == *name) {
                found = &var;
                break;
            }
        }
    } else if (index < 0) {
        return fail(EINVAL);
    } else if (static_cast<std::size_t>(index) < env.vars.size()) {
        found = &env.vars[static_cast<std::size_t>(index)];
    }
    if (found == nullptr) {
        // Leaves an empty value in the record, so a caller does not find the text of an earlier
        // request there.
        r[layout::kValue] = 0;
        return fail(ENOENT);
    }
    // The load keeps only variables whose name and value fit the record.
    if (index != -1) layout::put_text(r, layout::kName, found->first);
    layout::put_text(r, layout::kValue, found->second);
    return 0;
}

int set_variable(std::span<const std::uint8_t> r) {
    auto name_view = layout::text(r, layout::kName);
    auto value_view = layout::text(r, layout::kValue);
    if (!name_view || !value_view || name_view->empty()) return fail(EINVAL);
    const std::string name(*name_view), value(*value_view);
    // One variable a line in the backing file: a name or value that could forge another line
    // is refused.
    if (name.find_first_of("=\n\r") != std::string::npos || value.find_first_of("\n\r") != std::string::npos) {
        return fail(EINVAL);
    }
    BootEnvFile env = load();
    bool found = false;
    for (auto it = env.vars.begin(); it != env.vars.end(); ++it) {
        if (it->first == name) {
            found = true;
            if (value.empty()) {
                env.vars.erase(it);  // an empty value removes the variable, as the boot loader does
            } else {
                it->second = value;
            }
            // The erase above invalidates the iterator, so the loop must end here. The parser
            // keeps one entry per name, so there is no second match to look for.
            break;
        }
    }
    // An empty value for an unknown name adds nothing, and the request still succeeds.
    if (!found && !value.empty()) env.vars.emplace_back(name, value);
    // Measured on the changed copy before it is stored: a replaced value counts once, at its new
    // length, and a refused set leaves the file as it was.
    if (bootenv_stored_bytes(env.vars) > kFlashSectorBytes) {
        journal("bootenv_set_refused", {{"name", name},
                                        {"reason", "the environment would overflow its " +
                                                       std::to_string(kFlashSectorBytes) + "-byte sector"}});
        return fail(ENOSPC);
    }
    if (!store(env)) return -1;
    journal("bootenv_set", {{"name", name}, {"value", value}});
    return 0;
}

int flash_request(unsigned long request, std::span<std::uint8_t> rec, std::span<std::uint8_t> buffer) {
    if (rec.size() < layout::kFlashSize) return fail(EINVAL);
    const std::uint32_t address = bytes::get_host32(rec, layout::kFlashAddress);
    const std::uint32_t length = bytes::get_host32(rec, layout::kFlashLength);
    // The address is an output of this request, so it is answered before the range check on what
    // the caller left in that word.
    if (request == layout::kEnvSector) {
        bytes::put_host32(rec, layout::kFlashAddress, kEnvSectorAddress);
        return 0;
    }
    // Also keeps kFlashBytes - address below from wrapping around.
    if (address >= kFlashBytes) return fail(EINVAL);
    if (request == layout::kSectorSize) {
        bytes::put_host32(rec, layout::kFlashLength, kFlashSectorBytes);
        return 0;
    }
    if (length > buffer.size()) return fail(EINVAL);  // the length is the caller's word
    // A transfer that runs past the end of the flash is shortened, not refused: 300 bytes asked
    // for with 100 left gives a count of 100.
    const std::uint32_t count = std::min(length, kFlashBytes - address);
    const std::string path = sim_path("flash");
    int fd = ::open(path.c_str(), (request == layout::kReadFlash ? O_RDONLY : O_RDWR | O_CREAT) | O_CLOEXEC, 0644);
    if (fd < 0 && request == layout::kReadFlash && errno == ENOENT) {
        // Never-written flash reads as erased.
        std::memset(buffer.data(), 0xFF, count);
        bytes::put_host32(rec, layout::kFlashLength, count);
        return 0;
    }
    if (fd < 0) return -1;
    if (request == layout::kWriteFlash && ::ftruncate(fd, kFlashBytes) != 0) {
        ::close(fd);
        return -1;
    }
    ssize_t n = request == layout::kReadFlash ? ::pread(fd, buffer.data(), count, address) : ::pwrite(fd, buffer.data(), count, address);
    if (n >= 0 && request == layout::kWriteFlash) ::fsync(fd);
    ::close(fd);
    if (n < 0) return -1;
    // Reports the bytes really moved, which can be fewer than asked for at the end of the flash or
    // of a short image.
    bytes::put_host32(rec, layout::kFlashLength, static_cast<std::uint32_t>(n));
    if (request == layout::kWriteFlash) journal("flash_write", {{"address", static_cast<std::int64_t>(address)}, {"length", n}});
    return 0;
}

}  // namespace

int bootenv_open() {
    // Without a root the device looks as if its node did not exist.
    if (!has_root()) return fail(ENOENT);
    int fd = sim_descriptor_open();
    if (fd < 0) return -1;
    std::lock_guard lock(g_env_mutex);
    g_fds.insert(fd);
    return fd;
}

int bootenv_close(int fd) {
    std::lock_guard lock(g_env_mutex);
    // Erasing first makes a second close fail with EBADF, so it cannot close a number the system
    // has since given to another file.
    if (g_fds.erase(fd) == 0) return fail(EBADF);
    sim_descriptor_close(fd);
    return 0;
}

int bootenv_request(int fd, unsigned long request, std::span<std::uint8_t> rec, std::span<std::uint8_t> buffer) {
    // The device serialises its requests; so does this one lock.
    std::lock_guard lock(g_env_mutex);
    // Comes before the file lock, so a bad descriptor neither waits for other processes nor
    // creates the lock file.
    if (g_fds.count(fd) == 0) return fail(EBADF);
    // Held until the function returns, so the load and the store of one request form a single step
    // for other processes that take the same lock.
    FileLock file_lock;
    switch (request) {
        case 0: {
            if (rec.size() < 24) return fail(EINVAL);
            BootEnvFile env = load();
            bytes::put_host32(rec, 0, env.lan_address);
            bytes::put_host32(rec, 4, env.lan_router);
            bytes::put_host32(rec, 8, env.lan_netmask);
            bytes::put_host32(rec, 12, env.internal_address);
            // The unused tail is cleared, so the caller gets no leftover bytes of its own record.
            std::memset(rec.data() + 16, 0, 8);
            return 0;
        }
        case 1: {
            if (rec.size() < 24) return fail(EINVAL);
            // The store rewrites the whole file, so the rest of the environment has to be loaded
            // first or the MACs, server address and variables would be lost. The internal address
            // is kept as well, since this request does not carry it.
            BootEnvFile env = load();
            env.lan_address = bytes::get_host32(rec, 0);
            env.lan_router = bytes::get_host32(rec, 4);
            env.lan_netmask = bytes::get_host32(rec, 8);
            if (!store(env)) return -1;
            journal("bootenv_set_network", {{"address", format_bootenv_ip(env.lan_address)},
                                            {"gateway", format_bootenv_ip(env.lan_router)},
                                            {"netmask", format_bootenv_ip(env.lan_netmask)}});
            return 0;
        }
        case 2: {
            if (rec.size() < 16) return fail(EINVAL);
            BootEnvFile env = load();
            // The MACs fill bytes 0 to 5 and 8 to 13; this clears the two-byte gap after each.
            std::memset(rec.data(), 0, 16);
            std::memcpy(rec.data(), env.lan_mac.data(), 6);
            std::memcpy(rec.data() + 8, env.internal_mac.data(), 6);
            return 0;
        }
        case 3: {
            if (rec.size() < 16) return fail(EINVAL);
            BootEnvFile env = load();
            // Takes the first six bytes alone; the internal MAC stays as loaded.
            std::memcpy(env.lan_mac.data(), rec.data(), 6);
            if (!store(env)) return -1;
            journal("bootenv_set_mac", {{"mac", format_bootenv_mac(env.lan_mac)}});
            return 0;
        }
        case 4: {
            if (rec.size() < 4) return fail(EINVAL);
            bytes::put_host32(rec, 0, load().server_address);
            return 0;
        }
        case 5: {
            if (rec.size() < 4) return fail(EINVAL);
            BootEnvFile env = load();
            env.server_address = bytes::get_host32(rec, 0);
            if (!store(env)) return -1;
            journal("bootenv_set_server", {{"address", format_bootenv_ip(env.server_address)}});
            return 0;
        }
        case layout::kGetVariable:
            // The helpers index the record at fixed offsets, so its size must be checked before
            // they are called. flash_request checks its smaller record itself.
            if (rec.size() < layout::kSize) return fail(EINVAL);
            return get_variable(rec);
        case layout::kSetVariable:
            if (rec.size() < layout::kSize) return fail(EINVAL);
            return set_variable(rec);
        case layout::kSectorSize:
        case layout::kEnvSector:
        case layout::kReadFlash:
        case layout::kWriteFlash:
            return flash_request(request, rec, buffer);
        default:
            return fail(EINVAL);
    }
}

}  // namespace platform
