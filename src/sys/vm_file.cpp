/*
 * Wraps the file system calls for board paths, which platform::map_path turns into host paths
 * first. Reads and writes go through two atomic function pointers that install_file_io replaces;
 * the pointer is loaded anew for each attempt, so a change takes effect even inside a running
 * retry loop. Failures are logged with the tick count, and errno is saved around the logging and
 * pausing, which may change it. The two USB checks read system listings and change nothing.
 */
#include "sys/vm_file.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/root.h"
#include "platform/shell.h"
#include "sys/app_services.h"
#include "sys/logger.h"

namespace {

constexpr int kReadAttempts = 51;
// Attempts include the first, so giving up takes 100 pauses of 100 ms, about 10 s, during which
// the calling thread is blocked.
constexpr int kSlowReadAttempts = 101;
constexpr int kWriteCalls = 51;
constexpr unsigned kSlowReadPauseMs = 100;
// Files the wrappers create. Nothing needs them executable or writable by others.
constexpr mode_t kNewFileMode = 0644;

std::atomic<ssize_t (*)(int, void*, std::size_t)> g_read{::read};
std::atomic<ssize_t (*)(int, const void*, std::size_t)> g_write{::write};

void pause_2us() {
    timespec ts{0, 2000};
    nanosleep(&ts, nullptr);
}

// The whole u32 count, also where long is 32 bits: a signed stamp would turn negative after 2^31 ticks.
unsigned long ticks() { return vm_timer_ticks.load(); }

int open_mapped(const std::string& host, int flags) { return ::open(host.c_str(), flags, kNewFileMode); }

}  // namespace

int VmFileOpen(const char* path, int flags) {
    if (path == nullptr) return -1;
    const std::string host = platform::map_path(path);
    // The match is exact: one more flag, such as O_TRUNC, skips the removal. Unlinking also leaves
    // the old data intact for anyone who still has the file open.
    if (flags == (O_RDWR | O_CREAT)) {
        // Recording a greeting, message or preamble never appends to an old file.
        ::unlink(host.c_str());
    }
    int fd = open_mapped(host, flags);
    if (fd < 0) fd = open_mapped(host, flags);
    return fd;
}

int VmFileRead(int fd, int length, void* buf) {
    if (length < 0) {
        // A negative count would become a huge size_t and let the read run past the buffer.
        errno = EINVAL;
        return -1;
    }
    for (int attempt = 1;; ++attempt) {
        const ssize_t r = g_read.load()(fd, buf, static_cast<std::size_t>(length));
        if (r >= 0) return static_cast<int>(r);
        // Saved before mt_printf, which may overwrite it, so the caller sees the error of the read
        // itself.
        const int err = errno;
        mt_printf("%06lu] [%d] read Error[%d][%d]\r\n", ticks(), fd, err, static_cast<int>(r));
        if (attempt == kReadAttempts) {
            mt_printf("[%d] Error VmFileRead\r\n", fd);
            errno = err;
            return static_cast<int>(r);
        }
        pause_2us();
    }
}

int VmUmsFileRead(int fd, int length, void* buf) {
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    // The seek by 0 from the current position moves nothing, and its result is ignored.
    for (int attempt = 1;; ++attempt) {
        (void)::lseek(fd, 0, SEEK_CUR);
        const ssize_t r = g_read.load()(fd, buf, static_cast<std::size_t>(length));
        if (r >= 0) return static_cast<int>(r);
        const int err = errno;
        mt_printf("%06lu] [%d] Error[%d][%d]\r\n", ticks(), fd, err, static_cast<int>(r));
        if (attempt == kSlowReadAttempts) {
            mt_printf("%06lu] [%d] VmUmsFileRead Error[%d][%d]\r\n", ticks(), fd, err, static_cast<int>(r));
            errno = err;
            return static_cast<int>(r);
        }
        msleep(kSlowReadPauseMs);
        errno = err;
    }
}

int VmFileWrite(int fd, int length, const void* buf) {
    if (length == 0) return 0;
    if (length < 0) return -1;
    const auto* p = static_cast<const char*>(buf);
    int done = 0;
    // Each pass resumes after the bytes already written: of 1000 bytes, a first write of 600
    // leaves 400 to send from p + 600. Partial, zero-length and failed writes all use up a call,
    // so the loop ends even when nothing progresses.
    for (int calls = 0; done < length && calls < kWriteCalls; ++calls) {
        const ssize_t r = g_write.load()(fd, p + done, static_cast<std::size_t>(length - done));
        if (r >= 0) {
            done += static_cast<int>(r);
            continue;
        }
        const int err = errno;
        mt_printf("%06lu] [%d] write Error[%d][%d]\r\n", ticks(), fd, err, done);
        pause_2us();
        errno = err;
    }
    return done == length ? length : -1;
}

long VmFileSeek(int fd, long offset, int whence) { return static_cast<long>(::lseek(fd, offset, whence)); }

int VmFileClose(int fd) { return ::close(fd); }

int VmFileRemove(const char* path) {
    if (path == nullptr) return -1;
    return ::unlink(platform::map_path(path).c_str());
}

int VmFileRename(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return -1;
    // rename does not move data between file systems, so both paths must lie on the same one.
    return ::rename(platform::map_path(from).c_str(), platform::map_path(to).c_str());
}

int check_usb_mount() {
    // The board's own mount table, not the host's: a host disk called /dev/sda is not the
    // stick. The stick is the file system mounted at /mnt/usb.
    const std::string table = platform::shell_mount_listing();
    std::string_view rest = table;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        // The last line may lack its newline; rest then becomes empty and the loop ends after it.
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        mt_printf("mount :: %.*s\r\n", static_cast<int>(line.size()), line.data());
        const std::size_t dev_end = line.find(' ');
        if (dev_end == std::string_view::npos) continue;
        std::string_view point = line.substr(dev_end + 1);
        // Takes the second field whole: "/dev/sda1 /mnt/usb vfat rw" gives "/mnt/usb", while a
        // mount at "/mnt/usb2" does not match.
        point = point.substr(0, point.find(' '));
        if (point == "/mnt/usb") {
            mt_printf("found mount table for /dev/sda\r\n");
            return 1;
        }
    }
    return 0;
}

// Here 0 means present, the reverse of check_usb_mount.
int check_usb_storage() {
    const int fd = ::open(platform::map_path("/proc/scsi/usb-storage").c_str(), O_RDONLY);
    if (fd < 0) {
        mt_printf("file open fail!!\r\n");
        return 1;
    }
    ::close(fd);
    return 0;
}

namespace sys {

// The pointers are stored one after the other, so a thread running meanwhile may see the new read
// with the old write.
void install_file_io(const FileIo& io) {
    g_read = io.read ? io.read : ::read;
    g_write = io.write ? io.write : ::write;
}

}  // namespace sys
