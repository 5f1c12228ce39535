/*
 * Checks the status of each transport call made out of order, with bad arguments or properly, and
 * the device data a query returns. The fixture provides a temporary board configuration and a raw
 * peer that receives what is really sent. It shuts the transport down after each test, since its
 * initialised state would otherwise carry over into the next one.
 */
#include "vapi/transport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/temp_board_root.h"
#include "vapi/dsp_peer.h"
#include "vapi/status.h"
#include "vapi/ut_log.h"

namespace {

// GTL_Init refuses a null callback, so this one fills the place and drops what arrives.
int ignore(std::uint32_t, GtlMsg*) { return 0; }

class Transport : public ::testing::Test {
protected:
    void SetUp() override {
        UT_InitLog();
        testing::internal::CaptureStdout();  // the library's error lines
    }
    void TearDown() override {
        // Shut down while output is still captured and the log still open, so that its own lines
        // are swallowed too.
        GTL_Shutdown();
        testing::internal::GetCapturedStdout();
        UT_CloseLog();
    }
    testing_support::TempBoardRoot root;
    test::RawDspPeer peer;
};

TEST_F(Transport, StatusTable) {
    std::uint8_t data[12] = {10, 0, 0, 2};
    GtlMsg msg{3, 12, 0, 0, 12, data};
    CsmeDevInfo info{};
    GtlQuery q{0, 0, &info, 0, 0};
    struct Step { const char* name; int got; int want; };
    // The calls run while the array is built, and a braced list is evaluated from first to last.
    // The row order is thus the call order, and the loop afterwards only compares results.
    const Step before[] = {
        {"open before init", GTL_Open(0), vapi::kGtlNotInit},
        {"write before init", GTL_Write(0, &msg), vapi::kGtlNotInit},
        {"query before init", GTL_QueryInterface(0, &q), vapi::kGtlNotInit},
        {"shutdown before init", GTL_Shutdown(), vapi::kGtlNotInit},
        {"null callback", GTL_Init(nullptr), vapi::kGtlNullArgument},
    };
    for (const auto& s : before) EXPECT_EQ(s.got, s.want) << s.name;
    ASSERT_EQ(GTL_Init(ignore), 0);
    // State carries from row to row: the second GTL_Open(0) fails because the first succeeded, and
    // the final close needs that same open. Reordering rows changes the expected codes.
    const Step after[] = {
        {"second init", GTL_Init(ignore), vapi::kGtlAlreadyInit},
        {"write, not open", GTL_Write(0, &msg), vapi::kGtlNotOpen},
        {"close, not open", GTL_Close(0), vapi::kGtlNotOpen},
        {"reset, not open, reaches the adapter", GTL_Reset(0), 0},
        {"open unknown device", GTL_Open(10), vapi::kGtlNoDevice},
        {"open", GTL_Open(0), 0},
        {"open twice", GTL_Open(0), vapi::kGtlAlreadyOpen},
        {"null message", GTL_Write(0, nullptr), vapi::kGtlNullArgument},
        {"write unknown device", GTL_Write(12, &msg), vapi::kGtlNoDevice},
        {"null query", GTL_QueryInterface(0, nullptr), vapi::kGtlNullArgument},
        {"query unknown device", GTL_QueryInterface(10, &q), vapi::kGtlNoDevice},
        {"write", GTL_Write(0, &msg), 0},
        {"close", GTL_Close(0), 0},
    };
    for (const auto& s : after) EXPECT_EQ(s.got, s.want) << s.name;
    EXPECT_TRUE(peer.receive());  // exactly the one write that was allowed
    EXPECT_FALSE(peer.receive(std::chrono::milliseconds(50)));
}

TEST_F(Transport, DeviceZeroAndTheHostMacs) {
    // Written before GTL_Init, so that the address is in place whenever the library looks it up.
    root.write_file("sim/board.conf", "dsp_interface_mac = 02:11:22:33:44:55\n");
    ASSERT_EQ(GTL_Init(ignore), 0);
    CsmeDevInfo info{};
    // The nines are filler: the zeros expected below must have been written by the query.
    GtlQuery q{9, 9, &info, 9, 0};
    ASSERT_EQ(GTL_QueryInterface(0, &q), 0);
    EXPECT_EQ(q.interface_type, 0);
    EXPECT_EQ(q.needs_boot, 0);
    EXPECT_EQ(q.model, 0);
    EXPECT_EQ(q.channel_count, 400);
    const std::uint8_t eth1[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(std::memcmp(info.host_mac, eth1, 6), 0);
    const std::uint8_t dev0[6] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};
    EXPECT_EQ(std::memcmp(info.device_mac, dev0, 6), 0);
    EXPECT_STREQ(info.interface_name, "eth1");
    // Rows on eth0, whose address the platform does not answer, keep the table's host MAC.
    ASSERT_EQ(GTL_QueryInterface(9, &q), 0);
    const std::uint8_t fallback[6] = {0x00, 0x00, 0x0A, 0x01, 0xB7, 0xDA};
    EXPECT_EQ(std::memcmp(info.host_mac, fallback, 6), 0);
    EXPECT_EQ(info.device_mac[5], 0x55 + 9);
    EXPECT_EQ(q.needs_boot, 1);
    EXPECT_EQ(GetDefaultMaxChnls(2), 256);
    EXPECT_EQ(GetDefaultMaxChnls(3), 0);
}

}  // namespace
