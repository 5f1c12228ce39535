// VAPI_PassThru and the library's lifecycle entry points against the emulator.
#include <gtest/gtest.h>

#include "vapi/vapi_board.h"

namespace {

using namespace std::chrono_literals;
using test::Row;

class PassThru : public test::VapiBoard {};

TEST_F(PassThru, RoutingOfTheThreeLevels) {
    connect(7, 3);
    Row dev(6, 0, 0x0417, 10);
    dev.msg.channel_id = 55;  // replaced: a device message goes to the supervisory channel
    EXPECT_EQ(VAPI_PassThru(0, vapi::kLevelDevice, &dev.msg, nullptr, nullptr, nullptr), 0);
    Row con(2, 0, 0x8001, 10);
    // The caller's channel id is overwritten here too: the command arrives on channel 3, the DSP
    // channel of connection 7.
    con.msg.channel_id = 55;
    EXPECT_EQ(VAPI_PassThru(7, vapi::kLevelConnection, &con.msg, nullptr, nullptr, nullptr), 0);
    const auto log = emu.commands();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].channel_id, 0xFFFF);
    EXPECT_EQ(log[1].channel_id, 3);
    // A 22-byte command with data length 24 goes out as 24: no list end is added.
    Row odd(2, 0, 0x8002, 22);
    ASSERT_EQ(odd.data.size(), 24u);
    EXPECT_EQ(VAPI_PassThru(7, vapi::kLevelConnection, &odd.msg, nullptr, nullptr, nullptr), 0);
    // The emulator's words leave out the 6-byte header, so 24 bytes on the wire give 9 words.
    EXPECT_EQ(emu.commands().back().words.size(), (24u - 6) / 2);
}

TEST_F(PassThru, RefusalsBeforeAnythingIsSent) {
    connect(7, 3);
    Row row(2, 0, 0x8001, 10);
    struct Case {
        const char* name;
        std::uint32_t id;
        std::uint8_t level;
        const GtlMsg* msg;
        int want;
    };
    // The message itself is a valid one, so each row fails for the single reason it names. The
    // levels are 0 for a connection, 1 for a device and 2 for a conference.
    const Case cases[] = {
        {"no message", 7, 0, nullptr, vapi::kStatusNullPointer},
        {"no such connection", 99, 0, &row.msg, vapi::kStatusInvalidConnection},
        {"no such device", 4, 1, &row.msg, vapi::kStatusInvalidDevice},
        {"no such conference", 1, 2, &row.msg, vapi::kStatusInvalidConference},
        {"level 3", 7, 3, &row.msg, vapi::kStatusInvalidParam},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VAPI_PassThru(c.id, c.level, c.msg, nullptr, nullptr, nullptr), c.want);
    }
    // Another state than up is written directly into the record and put back after the call, so
    // the refusal comes from the state check alone.
    device()->state = 2;
    EXPECT_EQ(VAPI_PassThru(0, vapi::kLevelDevice, &row.msg, nullptr, nullptr, nullptr), vapi::kStatusDeviceNotUp);
    device()->state = vapi::kDeviceUp;
    // The wait is meant to time out: within 50 ms none of the refused calls may have produced a
    // command.
    EXPECT_FALSE(emu.wait_for_commands(1, 50ms));
}

TEST_F(PassThru, ConferenceLevelTakesOnlyTheDtsCommand) {
    vapi::ConferenceRecord* conf = DMGR_AddConf(device(), 2, 500);
    ASSERT_NE(conf, nullptr);
    // No conference request runs in this test, so the fields that routing needs are filled in by
    // hand. The caller's id is 500, while the DSP knows the conference as 2.
    conf->device = device();
    conf->dsp_conference = 2;
    Row other(6, 0, 0x9310, 10);
    EXPECT_EQ(VAPI_PassThru(500, vapi::kLevelConference, &other.msg, nullptr, nullptr, nullptr), vapi::kStatusNotSupported);
    EXPECT_FALSE(emu.wait_for_commands(1, 50ms));
    Row dts(6, 0, 0x9316, 12);
    EXPECT_EQ(VAPI_PassThru(500, vapi::kLevelConference, &dts.msg, nullptr, nullptr, nullptr), 0);
    ASSERT_TRUE(emu.wait_for_commands(1, 1s));
    EXPECT_EQ(emu.commands()[0].channel_id, 0xFFFF);
    EXPECT_EQ(emu.commands()[0].words[1], 2);  // word 8: the DSP conference id
    EXPECT_EQ(dts.data[8], 0);                 // the caller's row is left as it was
    // The record is removed by the DSP's conference number, 2, not by the id 500 used in the
    // calls.
    DMGR_RemoveConf(device(), 2);
}

TEST_F(PassThru, IndicationClearsItsReservedWordAndAwaitsNothing) {
    connect(7, 3);
    Row ind(2, 5, 0x9402, 12);
    // Bytes 6 and 7 form the first word behind the header. They are filled with junk so that the 0
    // seen by the emulator must have been written by the library.
    ind.data[6] = 0xAB;
    ind.data[7] = 0xCD;
    EXPECT_EQ(VAPI_PassThru(7, vapi::kLevelConnection, &ind.msg, nullptr, nullptr, nullptr), 0);
    ASSERT_TRUE(emu.wait_for_commands(1, 1s));
    EXPECT_EQ(emu.commands()[0].words[0], 0);
    EXPECT_EQ(emu.commands()[0].type, 5);
}

TEST_F(PassThru, ResponseIsCopiedOnlyWhenItFits) {
    connect(7, 3);
    Row row(2, 0, 0x8001, 10);
    std::array<std::uint8_t, 64> buf{};
    std::uint32_t len = 4;  // the emulator's answer is 12 bytes
    EXPECT_EQ(VAPI_PassThru(7, vapi::kLevelConnection, &row.msg, nullptr, buf.data(), &len), 0);
    // A buffer that is too small is no error: the call returns 0, copies nothing and leaves the
    // length at 4 instead of reporting the 12 bytes needed.
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(buf[0], 0);
    len = static_cast<std::uint32_t>(buf.size());
    EXPECT_EQ(VAPI_PassThru(7, vapi::kLevelConnection, &row.msg, nullptr, buf.data(), &len), 0);
    EXPECT_EQ(len, 12u);
    // The length byte holds the unpadded 10, whereas the reported length of 12 includes the
    // padding to a multiple of 4.
    EXPECT_EQ(buf[0], 10);  // the answer's length byte
    EXPECT_EQ(buf[2], 2);   // type 2
    EXPECT_EQ(buf[4], 0x01);
    EXPECT_EQ(buf[5], 0x80);
}

TEST_F(PassThru, DeviceSettingsAreRemembered) {
    Row ipsvc(6, 0, 0x0302, 10);
    ASSERT_EQ(VAPI_PassThru(0, vapi::kLevelDevice, &ipsvc.msg, nullptr, nullptr, nullptr), 0);
    // A raw command that succeeds also updates the device record, just as a dedicated request
    // would have to, so the library's state follows what the DSP was told.
    EXPECT_EQ(device()->ip_mode, 1);
    Row addr(6, 0, 0x0303, 12);
    addr.data[8] = 192, addr.data[9] = 168, addr.data[10] = 1, addr.data[11] = 7;
    ASSERT_EQ(VAPI_PassThru(0, vapi::kLevelDevice, &addr.msg, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(device()->address_mode, 2);
    EXPECT_EQ(device()->ip_address[0], 192);
    EXPECT_EQ(device()->ip_address[3], 7);
    // A failed one changes nothing.
    sim::DspBehaviour fail;
    fail.status = 1;
    emu.set_behaviour(0x0100, fail);
    Row eth(6, 0, 0x0100, 10);
    EXPECT_EQ(VAPI_PassThru(0, vapi::kLevelDevice, &eth.msg, nullptr, nullptr, nullptr), -1);
    // The flag is still 0 because the record is updated after a good answer only; the DSP's status
    // 1 came back as -1.
    EXPECT_EQ(device()->eth_header_set, 0);
}

TEST_F(PassThru, FailedSpeechAcknowledgementReachesTheHookAndTheCaller) {
    connect(7, 3);
    sim::DspBehaviour fail;
    fail.status = 0x12;
    emu.set_behaviour(0x9403, fail);
    Row eof(2, 0, 0x9403, 12);
    EXPECT_EQ(VAPI_PassThru(7, vapi::kLevelConnection, &eof.msg, nullptr, nullptr, nullptr), -0x12);
    emu.clear_behaviours();
    EXPECT_EQ(VAPI_PassThru(7, vapi::kLevelConnection, &eof.msg, nullptr, nullptr, nullptr), 0);
    // The hook calls are counted by waiting, not by reading at once, and the list is then read
    // under its mutex because another thread may be adding to it.
    ASSERT_TRUE(hooks.wait([](auto& h) { return h.acks.size() >= 2; }));
    std::lock_guard<std::mutex> hold(hooks.mu);
    // The second value tells the outcome: 0 for the acknowledgement that carried status 0x12, 1
    // for the one that succeeded.
    EXPECT_EQ(hooks.acks[0], (std::pair<std::uint32_t, int>{7, 0}));
    EXPECT_EQ(hooks.acks[1], (std::pair<std::uint32_t, int>{7, 1}));
}

TEST_F(PassThru, LifecycleEdges) {
    // The fixture has already initialized the library and opened device 0, so repeating either
    // step is refused.
    EXPECT_EQ(VAPI_Init(), vapi::kStatusFailure);
    EXPECT_EQ(VAPI_OpenDevice(0, nullptr), vapi::kStatusDeviceAlreadyOpen);
    EXPECT_EQ(VAPI_RegisterEventCallback(0, 5, nullptr), 0);
    EXPECT_EQ(VAPI_RegisterEventCallback(99, 0, nullptr), vapi::kStatusInvalidConnection);
    // Closing with a mode of 1 is refused without side effects, and the message sent next proves
    // that the device still works.
    EXPECT_EQ(vapi::APPITF_CloseDevice(device(), 1), vapi::kStatusNotSupported);
    Row row(6, 0, 0x0417, 10);
    EXPECT_EQ(VAPI_PassThru(0, vapi::kLevelDevice, &row.msg, nullptr, nullptr, nullptr), 0);  // still usable
    EXPECT_STREQ(VAPI_GetVersion(), "VAPI Library Release 2.3.2, API Version 3.1");
    // Device 1 sits behind an interface this machine lacks; unknown ids are the transport's.
    EXPECT_EQ(VAPI_OpenDevice(1, nullptr), vapi::kGtlAdapterFailed);
    // A failed open must leave no record behind, or later calls would find a device that has no
    // transport.
    EXPECT_EQ(DMGR_GetDevice(1), nullptr);
    EXPECT_EQ(VAPI_OpenDevice(77, nullptr), vapi::kGtlNoDevice);
    EXPECT_EQ(VAPI_CloseDevice(77, 0), vapi::kStatusInvalidDevice);
    // Closing comes last because the calls after it get the not-initialized status, a second close
    // included.
    EXPECT_EQ(VAPI_Close(), 0);
    EXPECT_EQ(VAPI_PassThru(0, vapi::kLevelDevice, &row.msg, nullptr, nullptr, nullptr), vapi::kStatusNotInitialized);
    EXPECT_EQ(VAPI_Close(), vapi::kStatusNotInitialized);
}

}  // namespace
