// A private System V key space for one test: a key base unique to this process and test, and
// removal of every link queue at teardown, so parallel tests never share a queue.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "link/message_queue.h"
#include "link/typed_queue.h"
#include "platform/ipc_keys.h"

namespace link_test {

inline std::uint32_t unique_ipc_base() {
    static std::atomic<std::uint32_t> counter{0};
    return (static_cast<std::uint32_t>(::getpid()) << 10) ^ (0x4C000000u + counter.fetch_add(1));
}

class LinkQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::set_ipc_key_base(unique_ipc_base());
        cslink::remove_link_queues();
        cslink::ptMsgQInitialize();
    }
    void TearDown() override {
        cslink::ptMsgQTerminate();
        cslink::remove_link_queues();
    }
};

// The capacity a queue gets when `wanted` bytes are asked for: the host's per-queue limit
// caps it unless the process may exceed that limit (CAP_SYS_RESOURCE).
inline std::size_t granted_capacity(std::size_t wanted) {
    std::int64_t limit = cslink::mq_host_capacity_limit();
    bool privileged = false;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned long long caps = 0;
            if (std::sscanf(line, "CapEff: %llx", &caps) == 1) privileged = (caps >> 24) & 1;
        }
        std::fclose(f);
    }
    if (privileged || limit <= 0 || static_cast<std::int64_t>(wanted) <= limit) return wanted;
    return static_cast<std::size_t>(limit);
}

// Standard output written while fn runs.
template <typename Fn>
std::string captured_stdout(Fn&& fn) {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace link_test
