// The application core's test board with the console's print line 0 captured and its input
// line 0 fed from a queue of keys, for running command lines through the command table.
#pragma once

#include <deque>
#include <mutex>
#include <string>

#include "app/app_fixture.h"
#include "mnt/command_loop.h"
#include "sys/logger.h"

namespace mnt_test {

class ConsoleLines {
public:
    static ConsoleLines& get() {
        static ConsoleLines c;
        return c;
    }
    void install() {
        std::lock_guard g(lock_);
        out_.clear();
        keys_.clear();
        install_log_lines({put_string, nullptr, get_char, nullptr});
    }
    std::string take() {
        std::lock_guard g(lock_);
        std::string s;
        s.swap(out_);
        return s;
    }
    void keys(const std::string& k) {
        std::lock_guard g(lock_);
        keys_.insert(keys_.end(), k.begin(), k.end());
    }

private:
    static int put_string(int line, const char* text, int len) {
        if (line != 0) return 0;
        auto& c = get();
        std::lock_guard g(c.lock_);
        c.out_.append(text, static_cast<std::size_t>(len));
        return len;
    }
    static int get_char(int line, unsigned char* ch) {
        if (line != 0) return -1;
        auto& c = get();
        std::lock_guard g(c.lock_);
        if (c.keys_.empty()) return -1;
        *ch = static_cast<unsigned char>(c.keys_.front());
        c.keys_.pop_front();
        return 0;
    }
    std::mutex lock_;
    std::string out_;
    std::deque<char> keys_;
};

inline ParArgs words(const char* text) {
    ParArgs rec;
    par_clear(&rec);
    std::snprintf(rec.line, sizeof rec.line, "%s", text);
    par_parse(&rec);
    return rec;
}

class ConsoleTest : public app_test::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        ConsoleLines::get().install();
    }
    // Runs one typed line through the table: what it printed, without the prompt after it.
    std::string run(const char* text) {
        ParArgs rec = words(text);
        EXPECT_EQ(mnt::run_command_line(&rec), 0) << text;
        std::string out = ConsoleLines::get().take();
        const std::string prompt = kMntPrompt;
        if (out.size() >= prompt.size() && out.compare(out.size() - prompt.size(), prompt.size(), prompt) == 0)
            out.resize(out.size() - prompt.size());
        return out;
    }
    void keys(const std::string& k) { ConsoleLines::get().keys(k); }
};

}  // namespace mnt_test
