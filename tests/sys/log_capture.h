// Catches what the module under test logs: stands in for the print lines behind the logger
// and hands back the texts queued on print line 0.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "sys/logger.h"

namespace test {

class LogCapture {
public:
    LogCapture() {
        take();
        install_log_lines({put_string, nullptr, nullptr, nullptr});
    }
    ~LogCapture() { install_log_lines(LogLines{}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every text queued since the last call, oldest first.
    std::vector<std::string> take() {
        std::lock_guard g(lock());
        std::vector<std::string> out;
        out.swap(texts());
        return out;
    }

private:
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& texts() {
        static std::vector<std::string> t;
        return t;
    }
    static int put_string(int line, const char* text, int len) {
        if (line != 0) return 0;
        std::lock_guard g(lock());
        texts().emplace_back(text, static_cast<size_t>(len));
        return len;
    }
};

}  // namespace test
