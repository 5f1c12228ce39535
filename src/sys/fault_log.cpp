#include "sys/fault_log.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/root.h"

namespace {

const char fname_fault_log[] = "/fault_log.txt";
const char fname_fault_tmp[] = "/_fault_log.txt";
const char fname_app_map[] = "/etc/_app.map";
constexpr std::string_view head_fault_log = "=== Fault Time : ";
constexpr std::string_view pc_fault_log = "PC is at ";
constexpr std::string_view sp_dump_start = "SP-dump Start:";
constexpr std::string_view sp_dump_end = "SP-dump End:";
// Room a caller adds beyond the largest record when sizing a buffer.
constexpr std::size_t kSizeMargin = 80;
constexpr std::size_t kPcChars = 8;

constexpr std::size_t npos = static_cast<std::size_t>(-1);

using Lines = std::vector<std::string>;

// The file's lines, each with its line feed (the last one may have none). Lines of any
// length are read whole, so a header can never be mistaken for the tail of a long line.
std::optional<Lines> read_lines(const char* board_path) {
    std::FILE* f = std::fopen(platform::map_path(board_path).c_str(), "rb");
    if (f == nullptr) return std::nullopt;
    Lines lines;
    char* line = nullptr;
    std::size_t cap = 0;
    ssize_t n;
    while ((n = ::getline(&line, &cap, f)) > 0) lines.emplace_back(line, static_cast<std::size_t>(n));
    std::free(line);
    // A read that broke off would give a short log, and a trim would then write the short
    // copy over the whole one.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return std::nullopt;
    return lines;
}

bool starts_with(std::string_view line, std::string_view prefix) { return line.substr(0, prefix.size()) == prefix; }
bool is_header(std::string_view line) { return starts_with(line, head_fault_log); }
// The dump markers may follow one carriage return.
bool is_marker(std::string_view line, std::string_view marker) {
    if (!line.empty() && line.front() == '\r') line.remove_prefix(1);
    return starts_with(line, marker);
}

int flt_getmax(const Lines& lines) {
    int count = 0;
    for (const auto& l : lines) count += is_header(l);
    return count;
}

// The byte count of the largest record, its header line included. (Counting the header only
// for the first record would size the buffer short for a later record with a long header.)
std::size_t flt_getsize(const Lines& lines) {
    std::size_t largest = 0, running = 0;
    bool in_record = false;
    for (const auto& l : lines) {
        if (is_header(l)) {
            if (in_record && running > largest) largest = running;
            in_record = true;
            running = l.size();
        } else if (in_record) {
            running += l.size();
        }
    }
    if (in_record && running > largest) largest = running;
    return largest;
}

// Index of the header line of record n, or npos.
std::size_t flt_move(const Lines& lines, int n) {
    int seen = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (is_header(lines[i]) && seen++ == n) return i;
    }
    return npos;
}

// Appends to a zero-terminated buffer of `size` bytes, cutting what does not fit.
struct BoundedText {
    char* buf;
    std::size_t size;
    std::size_t used = 0;

    bool full() const { return used + 1 >= size; }
    void append(std::string_view s) {
        if (size == 0) return;
        const std::size_t n = std::min(s.size(), size - 1 - used);
        std::memcpy(buf + used, s.data(), n);
        used += n;
        buf[used] = '\0';
    }
};

// Copies `count` records from the header line at `start`.
std::size_t flt_read(const Lines& lines, std::size_t start, int count, bool keep_dump, char* buf, std::size_t size) {
    BoundedText out{buf, size};
    if (size > 0) buf[0] = '\0';
    int ended = 0;
    bool skipping = false;
    for (std::size_t i = start; i < lines.size() && !out.full(); ++i) {
        const std::string& l = lines[i];
        if (skipping) {
            if (is_marker(l, sp_dump_end)) skipping = false;
            continue;
        }
        if (is_header(l) && i != start && ++ended == count) break;
        if (!keep_dump && is_marker(l, sp_dump_start)) {
            skipping = true;
            continue;
        }
        out.append(l);
    }
    return out.used;
}

// The fault address of the record whose header is at `start`; the last "PC is at " line of
// the record counts.
// The length of the last "PC is at " value of the record copied to buf (at most 8 characters,
// terminated); 0 without one.
std::size_t flt_getpc(const Lines& lines, std::size_t start, char* buf) {
    std::size_t found = 0;
    for (std::size_t i = start; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (i != start && is_header(l)) break;
        if (!starts_with(l, pc_fault_log)) continue;
        std::string_view pc = std::string_view(l).substr(pc_fault_log.size(), kPcChars);
        pc = pc.substr(0, pc.find_first_of("\r\n"));
        std::memcpy(buf, pc.data(), pc.size());
        buf[pc.size()] = '\0';
        found = pc.size();
    }
    return found;
}

// Leading hexadecimal address of a map line; false when the line has none.
bool line_address(std::string_view line, unsigned long* addr) {
    char* end = nullptr;
    const std::string s(line.substr(0, 16));
    *addr = std::strtoul(s.c_str(), &end, 16);
    return end != s.c_str();
}

std::string_view without_newline(std::string_view l) {
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
    return l;
}

// The end marker's address: the last line that is not blank, preceded by at least one other
// line, of the form "%08lx A _end".
bool sym_getend(const Lines& lines, unsigned long* end_addr) {
    std::size_t i = lines.size();
    while (i > 0 && without_newline(lines[i - 1]).size() <= 2) --i;
    if (i < 2) return false;
    const std::string_view last = without_newline(lines[i - 1]);
    if (last.size() <= 14 || last[9] != 'A' || last.substr(11, 4) != "_end") return false;
    return line_address(last, end_addr);
}

// Index of the symbol line that holds addr, or npos.
std::size_t sym_getsymbol(const Lines& lines, unsigned long addr) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        unsigned long a = 0;
        if (!line_address(lines[i], &a)) continue;
        if (a == addr) return i;
        if (a > addr) return i == 0 ? npos : i - 1;
    }
    return npos;
}

bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

int getfaultlog(int which, int count, char* buffer, int keepDump, std::size_t size) {
    if (which == -3) {
        ::unlink(platform::map_path(fname_fault_log).c_str());
        return -1;
    }
    const auto lines = read_lines(fname_fault_log);
    if (!lines) return -1;
    if (which >= 0) {
        if (count <= 0) return -2;
        const std::size_t start = flt_move(*lines, which);
        if (start == npos) return -3;
        if (buffer == nullptr) return -4;
        const std::size_t n = flt_read(*lines, start, count, keepDump != 0, buffer, size);
        return n > 0 ? static_cast<int>(n) : -4;
    }
    switch (which) {
    case -1:
        return flt_getmax(*lines);
    case -2: {
        const std::size_t largest = flt_getsize(*lines);
        return largest > 0 ? static_cast<int>(largest + kSizeMargin) : 0;
    }
    case -4: {
        if (count < 0 || buffer == nullptr || size < kPcChars + 1) return -2;
        const std::size_t start = flt_move(*lines, count);
        if (start == npos) return -3;
        // A value cut short by its line's end is returned at its own length, so a caller never
        // reads past the terminator.
        const std::size_t n = flt_getpc(*lines, start, buffer);
        return n > 0 ? static_cast<int>(n) : -4;
    }
    default:
        return -2;
    }
}

int resizefaultlog(int keep) {
    if (keep < 1) return -1;
    const auto lines = read_lines(fname_fault_log);
    if (!lines) return -2;
    const int count = flt_getmax(*lines);
    if (count == 0) return -2;
    if (count <= keep) return count;

    const std::string tmp = platform::map_path(fname_fault_tmp);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -3;
    std::vector<char> buf(flt_getsize(*lines) + kSizeMargin);
    bool ok = true;
    for (int i = count - keep; i < count && ok; ++i) {
        const std::size_t n = flt_read(*lines, flt_move(*lines, i), 1, true, buf.data(), buf.size());
        ok = write_all(fd, buf.data(), n);
    }
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    // A work file that was not written whole must not replace the log.
    if (!ok || std::rename(tmp.c_str(), platform::map_path(fname_fault_log).c_str()) != 0) {
        ::unlink(tmp.c_str());
        return -3;
    }
    return 0;
}

int getsymbol(const char* addressText, char* out, std::size_t size) {
    const auto lines = read_lines(fname_app_map);
    if (!lines) return -1;
    if (addressText == nullptr || out == nullptr || size == 0) return -4;
    unsigned long end_addr = 0;
    if (!sym_getend(*lines, &end_addr)) return -2;
    const unsigned long addr = std::strtoul(addressText, nullptr, 16);
    if (addr > end_addr) return -3;
    const std::size_t i = sym_getsymbol(*lines, addr);
    if (i == npos) return -4;
    BoundedText text{out, size};
    text.append(without_newline((*lines)[i]));
    return static_cast<int>(text.used);
}
