/*
 * Stands in for physical memory with files: mapping first makes the file for the address exist at
 * sufficient length, then opens it again with the access asked for and maps it shared. The first
 * failure is kept in err, which skips the later stages, goes to the journal as the result and ends
 * up in errno. The caller owns the returned window until mem_window_unmap().
 */
#include "platform/mem_window.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/journal.h"
#include "platform/root.h"

namespace platform {

std::string mem_window_file(std::uint32_t physical) {
    char name[32];
    std::snprintf(name, sizeof name, "mem-%08X", physical);
    return sim_path(name);
}

std::size_t mem_page_size() {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : 4096;
}

MemWindow mem_window_map(std::uint32_t physical, std::size_t length, bool writable) {
    MemWindow w;
    const std::string path = mem_window_file(physical);
    int err = 0;
    if (!has_root() || length == 0) {
        err = EINVAL;
    } else {
        // The file is made read-write even for a read-only window: the memory exists whether
        // or not this mapping may write it.
        int make = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        struct stat st {};
        if (make < 0 || ::fstat(make, &st) != 0) {
            // The file only grows: a shorter request leaves it as it is, and added bytes read as
            // zero.
            err = errno;
        } else if (static_cast<std::size_t>(st.st_size) < length && ::ftruncate(make, static_cast<off_t>(length)) != 0) {
            err = errno;
        }
        if (make >= 0) ::close(make);
    }
    if (err == 0) {
        w.fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
        if (w.fd < 0) err = errno;
    }
    if (err == 0) {
        void* p = ::mmap(nullptr, length, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, w.fd, 0);
        if (p == MAP_FAILED) {
            err = errno;
            ::close(w.fd);
            w.fd = -1;
        } else {
            w.data = static_cast<std::uint8_t*>(p);
            w.length = length;
        }
    }
    journal("mem_window_map", {{"physical", static_cast<std::int64_t>(physical)},
                               {"length", static_cast<std::int64_t>(length)},
                               {"writable", writable},
                               {"result", err == 0 ? 0 : -1}});
    // Set last, because the file calls inside journal() may change errno; success leaves it 0.
    errno = err;
    return w;
}

void mem_window_unmap(MemWindow& w) {
    if (w.data) ::munmap(w.data, w.length);
    if (w.fd >= 0) ::close(w.fd);
    // Back to fd -1 and null data, so a second call on this window does nothing.
    w = MemWindow{};
}

}  // namespace platform
