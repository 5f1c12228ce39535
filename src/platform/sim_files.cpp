/*
 * Bounded file reads, replacement of a file through a temporary sibling, one-time reports of
 * refused content, and eventfd numbers for simulated devices. The read and write helpers keep no
 * state between calls and retry when a signal interrupts them. Only the refusal report remembers
 * anything: a set of what was already reported, shared by all threads behind its own mutex.
 */
#include "platform/sim_files.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include "platform/journal.h"
#include "platform/root.h"

namespace platform {

std::optional<std::string> read_whole_file(const std::string& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    while (out.size() <= limit) {
        // With a limit of 10000 the requests are 4096, 4096 and 1809 bytes, 10001 in total. The
        // loop condition keeps this at 1 or more, so a result of 0 always means end of file.
        const std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
        ssize_t n = ::read(fd, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

void report_refused(std::string_view file, std::string_view reason) {
    static std::mutex reported_mutex;
    static std::set<std::string> reported;
    {
        std::lock_guard lock(reported_mutex);
        // The root is part of the key, so the same refusal is reported again after the root
        // changes.
        if (!reported.insert(root().string() + "\n" + std::string(file) + "\n" + std::string(reason)).second) return;
    }
    std::fprintf(stderr, "vmboard: %s: %.*s\n", sim_path(file).c_str(), static_cast<int>(reason.size()), reason.data());
    journal("sim_file_refused", {{"file", file}, {"reason", reason}});
}

bool write_file_atomic(const std::string& path, std::string_view content, unsigned mode) {
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // close and unlink may overwrite errno, and the caller is to see why the write failed.
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            errno = e;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // The data has to be on disk before the rename, or a crash could leave path naming an
    // incomplete file.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        return false;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        return false;
    }
    return true;
}

int sim_descriptor_open() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void sim_descriptor_close(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace platform
