/*
 * Wraps the plain file calls with board path mapping, bounded retries and logging. Reads and
 * writes that fail are repeated after a short pause, but a fixed limit ends the attempts, so a
 * dead descriptor cannot hold the caller forever. MergeFileCopy is built on the other wrappers and
 * adds a retry limit of its own. write_all stands apart: it gives up at the first failure.
 */
#include "web/merge_file_io.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/root.h"
#include "platform/shell.h"
#include "sys/logger.h"
#include "sys/vm_file.h"

namespace web {

void pause_us(long us) {
    // The whole pause goes into the nanosecond field, which must stay below one second, so us may
    // be at most 999999. A pause of 2 becomes 2000 ns.
    timespec ts{0, us * 1000};
    nanosleep(&ts, nullptr);
}

bool write_all(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        // A write that takes nothing counts as a failure, since repeating it could loop without
        // end.
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}


}  // namespace web

namespace {

constexpr int kReadAttempts = 51;
constexpr int kWriteCalls = 51;
// Counts reads in a row that brought nothing, as each successful read sets the counter back to 0.
constexpr int kCopyRetries = 200;

}  // namespace

int MergeFileOpen(const char* path, int flags) { return VmFileOpen(path, flags); }

int MergeFileRead(int fd, int length, void* buffer) {
    // A negative length would turn into a huge size in the cast below.
    if (length < 0) return -1;
    ssize_t r = -1;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        r = ::read(fd, buffer, static_cast<std::size_t>(length));
        if (r >= 0) return static_cast<int>(r);
        MergeFile_printf("DeMerge:: MergeFileRead - Read Error \r\n");
        web::pause_us(2);
    }
    return static_cast<int>(r);
}

int MergeFileWrite(int fd, int length, const void* buffer) {
    if (length <= 0) return length == 0 ? 0 : -1;
    const auto* p = static_cast<const char*>(buffer);
    int done = 0;
    ssize_t last = -1;
    // Short writes use up calls as well: a descriptor that takes 100 bytes at a time gets at most
    // 5100 bytes through.
    for (int calls = 0; done < length && calls < kWriteCalls; ++calls) {
        last = ::write(fd, p + done, static_cast<std::size_t>(length - done));
        if (last >= 0) {
            done += static_cast<int>(last);
        } else {
            web::pause_us(2);
        }
    }
    if (done == length) return length;
    // A partial write is reported as negative, never as a byte count, so callers need only compare
    // the result with length.
    return last < 0 ? static_cast<int>(last) : -1;
}

long MergeFileSeek(int fd, long offset, int whence) { return static_cast<long>(::lseek(fd, offset, whence)); }

int MergeFileClose(int fd) { return ::close(fd); }

int MergeFileRemove(const char* path) {
    if (path == nullptr) return -1;
    const int rc = ::unlink(platform::map_path(path).c_str());
    if (rc != 0) MergeFile_printf(" MergeFileRemove error [%d]!\r\n", errno);
    return rc;
}

int MergeFileRename(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return -1;
    const int rc = ::rename(platform::map_path(from).c_str(), platform::map_path(to).c_str());
    if (rc != 0) MergeFile_printf(" MergeFileRename error [%d]!\r\n", errno);
    return rc;
}

int MergeFileCopy(const char* from, const char* to, int removeSource) {
    const int in = MergeFileOpen(from, O_RDONLY);
    if (in < 0) return 0;
    // The size is taken once at the start; bytes added to the source later are not copied.
    const long size = MergeFileSeek(in, 0, SEEK_END);
    MergeFileSeek(in, 0, SEEK_SET);
    const int out = MergeFileOpen(to, O_RDWR | O_CREAT);
    if (out < 0 || size < 0) {
        MergeFileClose(in);
        if (out >= 0) MergeFileClose(out);
        return 0;
    }
    std::vector<char> block(web::kMergeBlock);
    long left = size;
    int retries = 0;
    while (left > 0 && retries <= kCopyRetries) {
        const int n = MergeFileRead(in, static_cast<int>(std::min<long>(left, web::kMergeBlock)), block.data());
        // An early end of file is retried like an error, so a source that shrank ends the loop
        // after 201 empty reads in a row.
        if (n <= 0) {
            ++retries;
            web::pause_us(10);
            continue;
        }
        retries = 0;
        // Leaves left above 0, which makes the result 0 and keeps the source.
        if (MergeFileWrite(out, n, block.data()) != n) break;
        left -= n;
    }
    ::fsync(out);
    MergeFileClose(out);
    MergeFileClose(in);
    if (left != 0) return 0;
    if (removeSource == 1) MergeFileRemove(from);
    return 1;
}

void MergeFile_printf(const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The finished text goes through "%s", so a percent sign in it is not taken as a format again.
    mt_printf("%s", text);
}

std::uint32_t MergeGetDirFreeSize(const char* dir) {
    if (dir == nullptr) return 0;
    const std::uint64_t bytes = platform::drive_free_kb(dir) * 1024;
    // Saturate rather than wrap: a disk with a few GiB free must not look nearly full.
    return bytes > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<std::uint32_t>(bytes);
}

int zolan_stricmp(const char* a, const char* b) {
    if (a == nullptr || b == nullptr || *a == 0 || *b == 0) return -1;
    // Equal lengths let the loop below watch only the end of a.
    if (std::strlen(a) != std::strlen(b)) return -1;
    for (; *a != 0; ++a, ++b) {
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return -1;
    }
    return 0;
}
