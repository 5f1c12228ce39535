#include "platform/journal.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "platform/root.h"

namespace platform {
namespace {

std::atomic<std::uint32_t> g_boot{0};
std::mutex g_journal_mutex;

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
    std::lock_guard lock(g_journal_mutex);
    int fd = ::open(sim_path("journal.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
}

std::uint32_t boot_number() { return g_boot.load(); }

std::uint32_t record_boot() {
    std::uint32_t n = 0;
    {
        std::lock_guard lock(g_journal_mutex);
        const std::string path = sim_path("boot_count");
        std::ifstream in(path);
        in >> n;
        ++n;
        const std::string tmp = path + ".tmp";
        {
            std::ofstream out(tmp, std::ios::trunc);
            out << n << "\n";
        }
        std::rename(tmp.c_str(), path.c_str());
        g_boot = n;
    }
    journal("boot", {{"pid", static_cast<std::int64_t>(::getpid())}});
    return n;
}

}  // namespace platform
