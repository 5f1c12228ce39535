/*
 * Exercises the boot environment device by sending numbered requests with fixed-layout byte
 * records and checking what comes back in the same record. Requests 6 and 7 read and write
 * variables, 0 to 5 handle addresses and MACs, and 100 to 103 handle flash sectors. The fixture
 * pairs a temporary board root with one open descriptor, and its set and get helpers wrap the
 * variable requests. Variables end up as text lines in the root's sim/bootenv, so some tests check
 * that file as well as the replies. The last test leaves the fixture aside and writes from two
 * forked processes.
 */
#include "platform/bootenv.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "platform/bytes.h"
#include "platform/temp_board_root.h"

namespace {

using testing_support::TempBoardRoot;
using Record = std::array<std::uint8_t, 516>;

// Record layout: index at 0, name at 4, value at 260, the last two 256 bytes each. Sizes are not
// checked here, so callers keep name and value to 255 bytes at most, which leaves the terminator
// from the zeroed array in place.
Record var_record(std::int32_t index, const std::string& name, const std::string& value = "") {
    Record r{};
    bytes::put_host32(r, 0, static_cast<std::uint32_t>(index));
    std::memcpy(r.data() + 4, name.data(), name.size());
    std::memcpy(r.data() + 260, value.data(), value.size());
    return r;
}
// Reads up to the first zero byte, so the field at this offset must be terminated.
std::string text_at(const Record& r, std::size_t at) { return reinterpret_cast<const char*>(r.data() + at); }

class BootEnv : public ::testing::Test {
protected:
    void SetUp() override { fd_ = platform::bootenv_open(); ASSERT_GE(fd_, 0); }
    void TearDown() override { platform::bootenv_close(fd_); }

    int set(const std::string& name, const std::string& value) {
        auto r = var_record(-1, name, value);
        return platform::bootenv_request(fd_, 7, r);
    }
    int get(const std::string& name, std::string* value) {
        // The value field starts out as "stale", so a request that leaves it untouched shows up in
        // the test instead of passing for an empty value.
        auto r = var_record(-1, name, "stale");
        int rc = platform::bootenv_request(fd_, 6, r);
        *value = text_at(r, 260);
        return rc;
    }

    // Constructed before SetUp runs and destroyed after TearDown, so the descriptor is opened and
    // closed while the root exists.
    TempBoardRoot root_;
    int fd_ = -1;
};

TEST_F(BootEnv, VariablesRoundTripThroughTheFile) {
    ASSERT_EQ(set("board_name", "zert"), 0);
    ASSERT_EQ(set("new_var", "x y z"), 0);
    std::string v;
    ASSERT_EQ(get("board_name", &v), 0);
    EXPECT_EQ(v, "zert");
    // Another descriptor (the application core's own) sees the same file.
    int other = platform::bootenv_open();
    auto r = var_record(-1, "new_var");
    ASSERT_EQ(platform::bootenv_request(other, 6, r), 0);
    EXPECT_EQ(text_at(r, 260), "x y z");
    platform::bootenv_close(other);
    // The file holds one "var.name=value" line per variable, the format that the refused names and
    // values below would break.
    EXPECT_NE(root_.read_file("sim/bootenv").find("var.new_var=x y z\n"), std::string::npos);
    EXPECT_EQ(root_.journal_matching({"\"event\":\"bootenv_set\"", "\"name\":\"board_name\""}).size(), 1u);
    // An empty value removes the variable.
    ASSERT_EQ(set("new_var", ""), 0);
    EXPECT_EQ(get("new_var", &v), -1);
}

TEST_F(BootEnv, MissingVariableIsEnoentWithAnEmptyValue) {
    std::string v = "x";
    errno = 0;
    EXPECT_EQ(get("no_such_variable", &v), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(v, "");
}

TEST_F(BootEnv, IndexedLookupWalksTheVariablesInOrderAndEnds) {
    // The provisioned environment: bootcmd, board_name, board_version, format.
    std::vector<std::string> names;
    for (std::int32_t i = 0;; ++i) {
        // An index of 0 or more selects by position and the name comes back in the record; -1 in
        // the other tests selects by name.
        auto r = var_record(i, "");
        if (platform::bootenv_request(fd_, 6, r) != 0) {
            EXPECT_EQ(errno, ENOENT);
            break;
        }
        names.push_back(text_at(r, 4));
        // Ends the loop if the device never reports the end of the list. With the four variables
        // expected here, index 4 is the one that fails.
        ASSERT_LT(i, 100);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"bootcmd", "board_name", "board_version", "format"}));
}

TEST_F(BootEnv, RefusedRequests) {
    struct Case { const char* name; unsigned long request; Record rec; int want_errno; };
    Record no_terminator = var_record(-1, "");
    // Fills bytes 4 to 259, the whole name field, so no zero byte is left inside it.
    std::memset(no_terminator.data() + 4, 'a', 256);
    // A stored name "a=b" would read back as variable "a" with value "b=v", and the value with a
    // line break would add a second variable "x".
    const Case kCases[] = {
        {"empty name", 7, var_record(-1, "", "v"), EINVAL},
        {"name that forges a line", 7, var_record(-1, "a=b", "v"), EINVAL},
        {"value that forges a line", 7, var_record(-1, "a", "v\nvar.x=1"), EINVAL},
        {"name without terminator", 6, no_terminator, EINVAL},
        {"negative index other than -1", 6, var_record(-2, ""), EINVAL},
        {"unknown request", 42, var_record(-1, "a"), EINVAL},
    };
    // Copies the case, because the request takes a record it may write to and the table is const.
    for (auto c : kCases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(platform::bootenv_request(fd_, c.request, c.rec), -1);
        EXPECT_EQ(errno, c.want_errno);
    }
    auto r = var_record(-1, "a", "b");
    EXPECT_EQ(platform::bootenv_request(fd_ + 1000, 7, r), -1);
    EXPECT_EQ(errno, EBADF);
    // Eight bytes are too few for request 0, whose record is 24 bytes in the identity test.
    std::array<std::uint8_t, 8> short_rec{};
    EXPECT_EQ(platform::bootenv_request(fd_, 0, short_rec), -1);
    // None of the refused writes to "a" may have reached the file, including the one through the
    // bad descriptor.
    EXPECT_EQ(root_.read_file("sim/bootenv").find("var.a="), std::string::npos);
}

TEST_F(BootEnv, IdentityRecordsKeepTheirLayout) {
    std::array<std::uint8_t, 24> net{};
    ASSERT_EQ(platform::bootenv_request(fd_, 0, net), 0);
    EXPECT_EQ(bytes::get_host32(net, 0), 0xC0A86407u);   // 192.168.100.7
    EXPECT_EQ(bytes::get_host32(net, 12), 0x0A010107u);  // 10.1.1.7

    // Bytes from 12 on stay zero, so if request 1 wrote the internal address, the read below would
    // give 0 there.
    std::array<std::uint8_t, 24> set{};
    bytes::put_host32(set, 0, 0xC0A80105);  // address
    bytes::put_host32(set, 4, 0xC0A80101);  // gateway
    bytes::put_host32(set, 8, 0xFFFF0000);  // netmask
    ASSERT_EQ(platform::bootenv_request(fd_, 1, set), 0);
    ASSERT_EQ(platform::bootenv_request(fd_, 0, net), 0);
    EXPECT_EQ(bytes::get_host32(net, 0), 0xC0A80105u);
    EXPECT_EQ(bytes::get_host32(net, 4), 0xC0A80101u);  // router
    EXPECT_EQ(bytes::get_host32(net, 8), 0xFFFF0000u);
    EXPECT_EQ(bytes::get_host32(net, 12), 0x0A010107u);  // the internal address is not written by request 1

    std::array<std::uint8_t, 16> macs{};
    ASSERT_EQ(platform::bootenv_request(fd_, 2, macs), 0);
    EXPECT_EQ(macs[0], 0x02);
    // Each MAC takes an 8-byte slot, so 13 is the last byte of the second one (8 + 5).
    EXPECT_EQ(macs[13], 0x07);  // internal MAC at 8
    std::array<std::uint8_t, 16> mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_EQ(platform::bootenv_request(fd_, 3, mac), 0);
    ASSERT_EQ(platform::bootenv_request(fd_, 2, macs), 0);
    EXPECT_EQ(macs[5], 0x55);
    // Request 3 was given zeros from byte 8 on, yet the internal MAC keeps its first byte.
    EXPECT_EQ(macs[8], 0x02);

    std::array<std::uint8_t, 4> server{};
    bytes::put_host32(server, 0, 0xAC1F0101);
    ASSERT_EQ(platform::bootenv_request(fd_, 5, server), 0);
    // Cleared so that the comparison below can only pass on what request 4 returns.
    server.fill(0);
    ASSERT_EQ(platform::bootenv_request(fd_, 4, server), 0);
    EXPECT_EQ(bytes::get_host32(server, 0), 0xAC1F0101u);
}

TEST_F(BootEnv, FlashSectorsReadBackWhatWasWritten) {
    std::array<std::uint8_t, 12> rec{};
    ASSERT_EQ(platform::bootenv_request(fd_, 101, rec), 0);
    const std::uint32_t env_sector = bytes::get_host32(rec, 0);
    bytes::put_host32(rec, 0, env_sector);
    // The second word is zeroed so that a value above 0 after request 100 must come from the
    // device.
    bytes::put_host32(rec, 4, 0);
    ASSERT_EQ(platform::bootenv_request(fd_, 100, rec), 0);
    EXPECT_GT(bytes::get_host32(rec, 4), 0u);

    std::array<std::uint8_t, 4> data{1, 2, 3, 4}, back{};
    bytes::put_host32(rec, 0, env_sector);
    bytes::put_host32(rec, 4, 4);
    ASSERT_EQ(platform::bootenv_request(fd_, 103, rec, data), 0);
    EXPECT_EQ(bytes::get_host32(rec, 4), 4u);
    // This word carries the length in and the count out, so it is set again before each transfer.
    bytes::put_host32(rec, 4, 4);
    ASSERT_EQ(platform::bootenv_request(fd_, 102, rec, back), 0);
    EXPECT_EQ(back, data);
    // A length beyond the buffer given is refused, not followed.
    bytes::put_host32(rec, 4, 5);
    EXPECT_EQ(platform::bootenv_request(fd_, 102, rec, back), -1);
    // The length is back to 4, which fits the buffer, so this refusal is due to the sector number
    // alone.
    bytes::put_host32(rec, 0, 0xFFFFFFF0);
    bytes::put_host32(rec, 4, 4);
    EXPECT_EQ(platform::bootenv_request(fd_, 102, rec, back), -1);
}

}  // namespace

namespace {

// The device serialises every process's requests: two processes that set variables at the
// same time (the board and a tool on the same root) must not lose each other's.
TEST(BootEnvProcesses, ConcurrentWritersOfTwoProcessesLoseNothing) {
    // Created before the forks, so both children and the parent work on the same root.
    TempBoardRoot root;
    constexpr int kEach = 40;
    pid_t children[2];
    for (int p = 0; p < 2; ++p) {
        children[p] = ::fork();
        if (children[p] == 0) {
            int fd = platform::bootenv_open();
            for (int i = 0; i < kEach; ++i) {
                auto r = var_record(-1, "p" + std::to_string(p) + "_" + std::to_string(i), "v");
                // A child reports through its exit status, since a failed expectation there would
                // not reach the parent's test result. _exit also skips the destructors and exit
                // handlers inherited from the parent.
                if (platform::bootenv_request(fd, 7, r) != 0) ::_exit(1);
            }
            ::_exit(0);
        }
    }
    for (pid_t c : children) {
        int status = 0;
        ::waitpid(c, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    int fd = platform::bootenv_open();
    int missing = 0;
    for (int p = 0; p < 2; ++p) {
        for (int i = 0; i < kEach; ++i) {
            auto r = var_record(-1, "p" + std::to_string(p) + "_" + std::to_string(i));
            // The 80 names, p0_0 to p1_39, are all different, so each failed lookup counts one
            // lost write.
            missing += platform::bootenv_request(fd, 6, r) != 0;
        }
    }
    platform::bootenv_close(fd);
    EXPECT_EQ(missing, 0);
}

}  // namespace
