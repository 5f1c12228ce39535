#include "platform/board_conf.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>

#include "platform/root.h"
#include "platform/sim_files.h"

namespace platform {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Calls fn(key, value) for every "key = value" line, in file order.
template <typename Fn>
void for_each_entry(std::string_view text, Fn&& fn) {
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        if (fn(trim(line.substr(0, eq)), trim(line.substr(eq + 1)))) return;
    }
}

// What identifies one content of the file without reading it.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    bool operator==(const FileStamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

// A file stamped this close to its read may be rewritten within the same timestamp tick (file
// times advance in coarse steps, whole seconds on some file systems) and keep its stamp, so it
// is read again until its stamp lies this far behind the read.
constexpr std::int64_t kSettledNs = 2'000'000'000;

std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The file parsed once per content: the free-space statements are looked up for every recorded
// frame of every channel, and a parse per lookup cost more than the frame. A stat per lookup
// still sees every rewrite (tests rewrite the file while the board runs).
struct Cache {
    std::mutex mutex;
    std::string path;  // empty: nothing cached
    FileStamp stamp;
    bool settled = false;  // the stamp lay kSettledNs behind the read
    bool usable = false;   // false: the file was refused, every input takes its default
    std::map<std::string, std::string, std::less<>> values;  // first line of each key
};

Cache& cache() {
    static Cache c;
    return c;
}

// Refreshes the cache for the file at path when its content may have changed; false when there
// is no file. Called with the cache's mutex held.
bool refresh(Cache& c, const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        c.path.clear();
        return false;
    }
    const FileStamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    if (c.settled && c.path == path && c.stamp == stamp) return true;

    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto text = read_whole_file(path, kBoardConfFileMax);
    if (!text) {
        c.path.clear();
        return false;
    }
    c.path = path;
    c.stamp = stamp;
    c.settled = ns_of(now) - std::max(ns_of(stamp.mtime), ns_of(stamp.ctime)) >= kSettledNs;
    c.values.clear();
    c.usable = text->size() <= kBoardConfFileMax;
    if (!c.usable) {
        report_refused("board.conf", "longer than " + std::to_string(kBoardConfFileMax) +
                                         " bytes; every input takes its default");
        return true;
    }
    for_each_entry(*text, [&](std::string_view key, std::string_view value) {
        c.values.emplace(std::string(key), std::string(value));  // an earlier line keeps its key
        return false;
    });
    return true;
}

// The value of key in the file, nullopt when the file, or the key, is missing or refused.
std::optional<std::string> lookup(std::string_view key) {
    if (!has_root()) return std::nullopt;
    const std::string path = sim_path("board.conf");
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    if (!refresh(c, path) || !c.usable) return std::nullopt;
    const auto it = c.values.find(key);
    if (it == c.values.end()) return std::nullopt;
    return it->second;
}

}  // namespace

std::optional<std::string> board_conf_value(std::string_view text, std::string_view key) {
    std::optional<std::string> found;
    for_each_entry(text, [&](std::string_view k, std::string_view value) {
        if (k != key) return false;
        found = std::string(value);
        return true;
    });
    return found;
}

std::optional<long> board_conf_parse_int(std::string_view value, long min, long max, std::string* reason) {
    const std::string v(value);
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(v.c_str(), &end, 0);
    std::string why;
    if (v.empty() || end == v.c_str() || *end != '\0') {
        why = "\"" + v + "\" is not an integer";
    } else if (errno == ERANGE || n < min || n > max) {
        why = v + " lies outside " + std::to_string(min) + " .. " + std::to_string(max);
    } else {
        return n;
    }
    if (reason != nullptr) *reason = why;
    return std::nullopt;
}

std::string board_conf(std::string_view key, std::string_view fallback) {
    auto value = lookup(key);
    return value ? *value : std::string(fallback);
}

long board_conf_int(std::string_view key, long fallback, long min, long max) {
    auto value = lookup(key);
    if (!value) return fallback;
    std::string reason;
    if (auto n = board_conf_parse_int(*value, min, max, &reason)) return *n;
    report_refused("board.conf", std::string(key) + ": " + reason + "; it takes " + std::to_string(fallback));
    return fallback;
}

}  // namespace platform
