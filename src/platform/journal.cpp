/*
 * Appends one-line JSON records to a size-bounded log that several processes may share, and reads
 * it back across its two files. journal() builds the whole line first, then opens the file by
 * name, lets rotate_if_full() exchange the descriptor when the file is full, and writes. The file
 * is opened afresh for each record, so a rotation made by another process is picked up at the next
 * one. Records written before record_boot() carry boot number 0.
 */
#include "platform/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

#include "platform/root.h"

namespace platform {
namespace {

std::atomic<std::uint32_t> g_boot{0};
std::mutex g_journal_mutex;
std::atomic<std::size_t> g_limit_for_test{0};

std::size_t journal_limit() {
    const std::size_t l = g_limit_for_test.load();
    return l != 0 ? l : kJournalLimitBytes;
}

// O_APPEND places each write at the current end of the file, so processes with their own
// descriptors do not overwrite each other.
int open_journal(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// A journal that the record would take past the limit moves to the older file, and the record
// starts a new one. Another process of the same root (a board starting while its predecessor
// writes its last records) may be rotating too: under the file's lock, only a writer whose file
// still has the journal's name moves it, so the older file is never replaced twice in a row.
int rotate_if_full(int fd, const std::string& path, std::size_t adding) {
    struct stat st {};
    // An empty file is never moved, so a record longer than the limit is still written. With a
    // limit of 100, a 90-byte file takes 10 more bytes in place, while 11 more rotate it.
    if (::fstat(fd, &st) != 0 || st.st_size == 0 || static_cast<std::size_t>(st.st_size) + adding <= journal_limit())
        return fd;
    // If the lock fails, the record goes past the limit rather than being lost. Closing the
    // descriptor below also releases the lock.
    if (::flock(fd, LOCK_EX) != 0) return fd;
    struct stat named {};
    // Inode and device tell whether the name still leads to the file behind fd. If another writer
    // moved it during the wait for the lock, the rename is skipped and the reopening lands on the
    // new file.
    if (::stat(path.c_str(), &named) == 0 && named.st_ino == st.st_ino && named.st_dev == st.st_dev)
        ::rename(path.c_str(), sim_path(kJournalOlderFile).c_str());
    ::close(fd);
    return open_journal(path);
}

std::vector<std::string> lines_of(const std::filesystem::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A missing file gives {0, 0}, so a journal absent before and after the read compares equal and
// read_journal() ends.
std::pair<dev_t, ino_t> file_id(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {0, 0};
    return {st.st_dev, st.st_ino};
}

std::int64_t mono_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

std::string json_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

void journal(std::string_view event, std::initializer_list<JournalField> fields) {
    if (!has_root()) return;
    std::string line = "{\"mono_us\":" + std::to_string(mono_us()) +
                       ",\"boot\":" + std::to_string(g_boot.load()) + ",\"event\":\"" +
                       json_escape(event) + "\"";
    for (const auto& f : fields) {
        line += ",\"" + json_escape(f.key) + "\":";
        if (auto* i = std::get_if<std::int64_t>(&f.value)) {
            line += std::to_string(*i);
        } else if (auto* b = std::get_if<bool>(&f.value)) {
            line += *b ? "true" : "false";
        } else {
            line += "\"" + json_escape(std::get<std::string>(f.value)) + "\"";
        }
    }
    line += "}\n";
    // Only the file work is serialised. The time stamp was taken earlier, so records of two
    // threads may land slightly out of stamp order.
    std::lock_guard lock(g_journal_mutex);
    const std::string path = sim_path(kJournalFile);
    int fd = open_journal(path);
    if (fd >= 0) fd = rotate_if_full(fd, path, line.size());
    if (fd < 0) return;
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
}

std::vector<std::string> read_journal(const std::filesystem::path& root_dir) {
    const std::filesystem::path current = root_dir / "sim" / kJournalFile;
    const std::filesystem::path older = root_dir / "sim" / kJournalOlderFile;
    for (;;) {
        const auto before = file_id(current);
        std::vector<std::string> out = lines_of(older);
        std::vector<std::string> now = lines_of(current);
        // A rotation between the two reads moved lines out of the file read second.
        if (file_id(current) != before) continue;
        out.insert(out.end(), std::make_move_iterator(now.begin()), std::make_move_iterator(now.end()));
        return out;
    }
}

void set_journal_limit_for_test(std::size_t bytes) { g_limit_for_test = bytes; }

std::uint32_t boot_number() { return g_boot.load(); }

std::uint32_t record_boot() {
    std::uint32_t n = 0;
    {
        std::lock_guard lock(g_journal_mutex);
        const std::string path = sim_path("boot_count");
        // With no counter file the extraction leaves n at 0, so the first boot is number 1.
        std::ifstream in(path);
        in >> n;
        ++n;
        const std::string tmp = path + ".tmp";
        {
            std::ofstream out(tmp, std::ios::trunc);
            out << n << "\n";
        }
        // The rename replaces the counter in one step, so a reader finds the old count or the new
        // one, not a half-written file.
        std::rename(tmp.c_str(), path.c_str());
        g_boot = n;
    }
    // Must stay outside the block above: journal() takes the same non-recursive mutex and would
    // deadlock.
    journal("boot", {{"pid", static_cast<std::int64_t>(::getpid())}});
    return n;
}

}  // namespace platform
