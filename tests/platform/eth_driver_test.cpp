/*
 * Sends private requests to the Ethernet driver through eth_private_request and checks what comes
 * back in the request block, the data block, errno and the journal. The fixture opens a request
 * socket for each test and wraps the set, delete and get commands, and listing calls get with
 * rising indexes until one fails. The driver's name table outlasts a test, so set notes the pairs
 * it sends and TearDown deletes them while the socket is still open. The refusal, revision and
 * time-difference cases build their blocks by hand.
 */
#include "platform/eth_driver.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/temp_board_root.h"

namespace {

using testing_support::TempBoardRoot;
using IfReq = std::array<std::uint8_t, 32>;

// The interface name starts at byte 0, the command is byte 16, and the length is big-endian at the
// unaligned bytes 21 to 24. A length of 17 is stored as 00 00 00 11. The zeroed array terminates
// the name.
IfReq ifreq(std::uint8_t command, std::uint32_t length, const char* iface = "eth0") {
    IfReq r{};
    std::memcpy(r.data(), iface, std::strlen(iface));
    r[16] = command;
    bytes::put_be32(r, 21, length);
    return r;
}

class ThreadNames : public ::testing::Test {
protected:
    void SetUp() override { fd_ = platform::eth_request_socket(); ASSERT_GE(fd_, 0); }
    // A pair that a test has already deleted or registered twice is still in the list, so a
    // failing delete is ignored here.
    void TearDown() override {
        // The table is the driver's, shared by the process: leave it as found.
        for (auto& [pid, tid] : registered_) del(pid, tid);
        platform::eth_request_socket_close(fd_);
    }

    // The ids go in host byte order, unlike the big-endian length in the request block. That
    // length counts the 8 id bytes and the name without its terminator. The name must fit in 256
    // bytes.
    int set(std::uint32_t pid, std::uint32_t tid, const std::string& name, std::uint32_t* length_sent = nullptr) {
        std::vector<std::uint8_t> data(8 + 256, 0);
        bytes::put_host32(data, 0, pid);
        bytes::put_host32(data, 4, tid);
        std::memcpy(data.data() + 8, name.data(), name.size());
        auto r = ifreq(0, static_cast<std::uint32_t>(name.size() + 8));
        if (length_sent) *length_sent = bytes::get_be32(r, 21);
        // Noted before the request goes out, so cleanup does not depend on its result.
        registered_.emplace_back(pid, tid);
        return platform::eth_private_request(fd_, platform::kEthPrivThreadNames, r, data);
    }
    int del(std::uint32_t pid, std::uint32_t tid) {
        std::vector<std::uint8_t> data(8, 0);
        bytes::put_host32(data, 0, pid);
        bytes::put_host32(data, 4, tid);
        auto r = ifreq(1, 8);
        return platform::eth_private_request(fd_, platform::kEthPrivThreadNames, r, data);
    }
    // Entry n: 0 with the pid and name, or -1.
    int get(int n, std::size_t name_room, std::uint32_t* pid, std::string* name, std::uint32_t* length = nullptr) {
        std::vector<std::uint8_t> data(8 + name_room, 0);
        // An index travels as a negative id: entry 0 is -1 and entry 3 is -4. Zero and above are
        // refused as an index.
        bytes::put_host32(data, 0, static_cast<std::uint32_t>(-(n + 1)));
        std::memset(data.data() + 4, 0xFF, 4);
        auto r = ifreq(2, static_cast<std::uint32_t>(name_room + 8));
        int rc = platform::eth_private_request(fd_, platform::kEthPrivThreadNames, r, data);
        // The outputs are written on success alone; after a failure the caller's variables keep
        // their old values.
        if (rc == 0) {
            *pid = bytes::get_host32(data, 0);
            *name = reinterpret_cast<const char*>(data.data() + 8);
            if (length) *length = bytes::get_be32(r, 21);
        }
        return rc;
    }
    std::vector<std::string> listing() {
        std::vector<std::string> out;
        std::uint32_t pid;
        std::string name;
        // The call to get must come first in the condition, because it fills the name that the
        // body stores. The cap of 1000 ends the loop if the driver never reports the end.
        for (int n = 0; get(n, 256, &pid, &name) == 0 && n < 1000; ++n) out.push_back(name);
        return out;
    }

    TempBoardRoot root_;
    int fd_ = -1;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> registered_;
};

TEST_F(ThreadNames, SetGetDeleteAndTheListingEnd) {
    std::uint32_t sent = 0;
    ASSERT_EQ(set(100, 1, "Init_Task", &sent), 0);
    EXPECT_EQ(sent, 17u);
    ASSERT_EQ(set(100, 2, "UsbBackupThread"), 0);
    ASSERT_EQ(set(100, 3, "MailThread"), 0);
    EXPECT_EQ(listing(), (std::vector<std::string>{"Init_Task", "UsbBackupThread", "MailThread"}));

    std::uint32_t pid = 0, length = 0;
    std::string name;
    ASSERT_EQ(get(0, 256, &pid, &name, &length), 0);
    EXPECT_EQ(pid, 100u);
    EXPECT_EQ(length, 9u + 8u);
    errno = 0;
    EXPECT_EQ(get(3, 256, &pid, &name), -1);  // the listing ends at the first failing request
    EXPECT_EQ(errno, ENOENT);

    // Process id 0: by thread id alone. Deleting again fails.
    ASSERT_EQ(del(0, 2), 0);
    EXPECT_EQ(del(0, 2), -1);
    ASSERT_EQ(del(100, 1), 0);
    EXPECT_EQ(listing(), (std::vector<std::string>{"MailThread"}));
    EXPECT_EQ(root_.journal_matching({"\"event\":\"eth_thread_names\"", "\"text\":\"Init_Task\""}).size(), 1u);
}

TEST_F(ThreadNames, ReRegisteringRenamesAndSmallBuffersTruncate) {
    ASSERT_EQ(set(7, 9, "first"), 0);
    ASSERT_EQ(set(7, 9, "renamed_thread"), 0);
    EXPECT_EQ(listing(), (std::vector<std::string>{"renamed_thread"}));
    std::uint32_t pid = 0, length = 0;
    std::string name;
    ASSERT_EQ(get(0, 5, &pid, &name, &length), 0);
    EXPECT_EQ(name, "rena");  // four characters and the terminator
    // The length describes the shortened name: 4 characters plus 8 id bytes, not the 14 characters
    // registered.
    EXPECT_EQ(length, 12u);
}

TEST_F(ThreadNames, RefusedRequests) {
    // Eight zero bytes hold both ids and no name, so a stated length of 300 goes past the block,
    // and the get case sees id 0.
    std::vector<std::uint8_t> small(8, 0);
    struct Case { const char* name; unsigned long request; IfReq req; int want_errno; };
    const Case kCases[] = {
        {"length beyond the data block", platform::kEthPrivThreadNames, ifreq(0, 300), EINVAL},
        {"other interface", platform::kEthPrivThreadNames, ifreq(0, 8, "wan0"), ENODEV},
        {"unknown command", platform::kEthPrivThreadNames, ifreq(9, 8), EINVAL},
        {"get with a non-negative id", platform::kEthPrivThreadNames, ifreq(2, 8), EINVAL},
        {"unknown request", 0x89F3, ifreq(0, 8), EOPNOTSUPP},
    };
    // Copied, because the driver may write its answer into the request block and the table is
    // const.
    for (auto c : kCases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(platform::eth_private_request(fd_, c.request, c.req, small), -1);
        EXPECT_EQ(errno, c.want_errno);
    }
    // The block is well formed, so the descriptor is what gets refused. The last case left
    // EOPNOTSUPP in errno, so EBADF must come from this call.
    auto r = ifreq(0, 8);
    EXPECT_EQ(platform::eth_private_request(fd_ + 1000, platform::kEthPrivThreadNames, r, small), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(ThreadNames, RevisionAndTimeDifference) {
    const char text[] = "V1.02";
    std::vector<std::uint8_t> data(text, text + sizeof text);
    // The data holds six bytes with the terminator, but the stated length covers the five
    // characters.
    auto r = ifreq(3, 5);
    ASSERT_EQ(platform::eth_private_request(fd_, platform::kEthPrivThreadNames, r, data), 0);
    EXPECT_EQ(platform::eth_revision_text(), "V1.02");

    IfReq t = ifreq(0, 0);
    // This request carries a signed number where the others have their command byte: -3600 goes
    // out as FF FF F1 F0 from byte 16.
    bytes::put_be32(t, 16, static_cast<std::uint32_t>(-3600));
    ASSERT_EQ(platform::eth_private_request(fd_, platform::kEthPrivTimeDifference, t, {}), 0);
    EXPECT_EQ(platform::eth_time_difference(), -3600);
}

}  // namespace
