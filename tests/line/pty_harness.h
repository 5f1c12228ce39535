// A pseudo-terminal standing in for the serial console: the board side opens the slave by
// path, the test types into and reads from the master. The harness keeps its own slave
// descriptor open for the whole test, so the terminal never hangs up under the board.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

namespace test {

class PtyHarness {
public:
    PtyHarness() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        char name[128];
        if (ptsname_r(master_, name, sizeof name) != 0) return;
        slave_path_ = name;
        slave_ = ::open(name, O_RDWR | O_NOCTTY);
    }
    ~PtyHarness() {
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    PtyHarness(const PtyHarness&) = delete;
    PtyHarness& operator=(const PtyHarness&) = delete;

    bool ok() const { return master_ >= 0 && slave_ >= 0; }
    const std::string& slave_path() const { return slave_path_; }
    int slave_fd() const { return slave_; }
    int master_fd() const { return master_; }

    void type(const std::string& s) const {
        ssize_t n = ::write(master_, s.data(), s.size());
        (void)n;
    }

    // Reads what the board wrote until done(text) holds or the deadline passes.
    std::string read_until(const std::function<bool(const std::string&)>& done,
                           std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!done(out_)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) out_.append(buf, static_cast<size_t>(n));
        }
        return out_;
    }
    std::string read_at_least(std::size_t bytes,
                              std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
        return read_until([bytes](const std::string& s) { return s.size() >= bytes; }, deadline);
    }
    // Everything read so far, then forgotten.
    std::string take() {
        std::string s;
        s.swap(out_);
        return s;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
    std::string out_;
};

// Waits for a condition with a deadline, polling every millisecond.
inline bool wait_for(const std::function<bool()>& cond,
                     std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        usleep(1000);
    }
    return true;
}

// A private System V key space for this test process.
inline unsigned ipc_base_for_this_process() {
    return 0x6B000000u ^ (static_cast<unsigned>(getpid()) * 2654435761u);
}

}  // namespace test
