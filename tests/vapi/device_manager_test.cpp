/*
 * Checks the device manager's tables directly, with no emulator behind them: devices, their
 * channels and conferences, and the default settings. The fixture opens the log and initialises
 * the manager before each test and closes both afterwards, so tests start from empty tables.
 * Devices are built by a helper and handed to DMGR_AddDevice; the tests then look records up by
 * id, channel number or connection and compare pointers. The hook test stands outside the fixture
 * because its hook has to be in place before DMGR_Init runs.
 */
#include "vapi/device_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "vapi/gtl_message.h"
#include "vapi/status.h"
#include "vapi/ut_log.h"

namespace {

using vapi::ChannelRecord;
using vapi::DeviceRecord;

class DeviceManager : public ::testing::Test {
protected:
    void SetUp() override {
        UT_InitLog();
        ASSERT_EQ(DMGR_Init(), 0);
    }
    void TearDown() override {
        // The channel tables belong to the tests and not to the manager. That includes the tables
        // of devices the manager refused, which it does not hold at all.
        for (auto* t : tables) std::free(t);
        DMGR_Close();
        UT_CloseLog();
    }
    DeviceRecord device(std::uint32_t id, std::uint16_t channels) {
        DeviceRecord d{};
        d.device_id = id;
        d.channel_count = channels;
        d.state = vapi::kDeviceUp;
        d.supervisory.dsp_channel = vapi::kSupervisoryChannel;
        d.supervisory.connection_id = id;
        // Zeroed memory, so each channel slot starts empty. The record is returned by value but
        // the table is shared through the pointer, which is why it is kept in the list for
        // TearDown.
        d.channels = static_cast<ChannelRecord**>(std::calloc(channels, sizeof(ChannelRecord*)));
        tables.push_back(d.channels);
        return d;
    }
    std::vector<ChannelRecord**> tables;
};

// With the table filled in order, ids 0 to 19 sit in the slots of the same number, which the slot
// numbers below rely on.
TEST_F(DeviceManager, TwentyDevicesFitAndAFreedSlotIsReused) {
    for (std::uint32_t id = 0; id < vapi::kMaxDevices; ++id) {
        const DeviceRecord d = device(id, 1);
        ASSERT_EQ(DMGR_AddDevice(&d), 0) << id;
    }
    const DeviceRecord extra = device(100, 1);
    EXPECT_EQ(DMGR_AddDevice(&extra), vapi::kStatusNoMemory);
    const DeviceRecord dup = device(3, 1);
    // The table is still full here, yet the answer is the duplicate status: a known id is reported
    // ahead of the lack of room.
    EXPECT_EQ(DMGR_AddDevice(&dup), vapi::kStatusDeviceExists);
    DMGR_RemoveDevice(7);
    EXPECT_EQ(DMGR_GetDevice(7), nullptr);
    // Slot 7 is free and id 15 sits in slot 15. The search stops at 7 and takes it, so id 15 is
    // now in the table twice.
    const DeviceRecord behind = device(15, 1);
    EXPECT_EQ(DMGR_AddDevice(&behind), 0);  // the duplicate test stops at the first free slot
    // One call removes one record, so it takes two to clear both copies of id 15. That frees slot
    // 7 again, and device 100 then lands there.
    DMGR_RemoveDevice(15);
    DMGR_RemoveDevice(15);
    EXPECT_EQ(DMGR_AddDevice(&extra), 0);
    EXPECT_EQ(DMGR_GetDevice(15), nullptr);
    EXPECT_EQ(DMGR_GetDevice(100)->slot, 7u);
    int index = -1;
    EXPECT_EQ(DMGR_GetNextDevice(&index), DMGR_GetDevice(0));
    EXPECT_EQ(index, 0);
    // A caller that walks the devices therefore has to raise the index itself between calls, or it
    // gets the same device again.
    EXPECT_EQ(DMGR_GetNextDevice(&index), DMGR_GetDevice(0));  // the given slot is included
}

TEST_F(DeviceManager, DuplicateIdInAUsedSlotIsRefused) {
    const DeviceRecord d = device(5, 1);
    ASSERT_EQ(DMGR_AddDevice(&d), 0);
    EXPECT_EQ(DMGR_AddDevice(&d), vapi::kStatusDeviceExists);
}

TEST_F(DeviceManager, ChannelsByIdAndByConnection) {
    const DeviceRecord d = device(0, 4);
    ASSERT_EQ(DMGR_AddDevice(&d), 0);
    DeviceRecord* dev = DMGR_GetDevice(0);
    ChannelRecord* sup = DMGR_GetChannel(0, vapi::kSupervisoryChannel);
    ASSERT_NE(sup, nullptr);
    // The helper leaves this link unset; adding the device fills it in.
    EXPECT_EQ(sup->device, dev);
    EXPECT_EQ(DMGR_GetChannel(9, 0), nullptr);
    EXPECT_EQ(DMGR_GetChannel(9, vapi::kSupervisoryChannel), nullptr);

    ChannelRecord* c = DMGR_AddChnl(dev, 2, 0x80000001u);  // a connection id that is negative as int
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(DMGR_GetConnection(0x80000001u), c);
    EXPECT_EQ(DMGR_GetChannel(0, 2), c);
    // The refusals below print messages; capturing them keeps the test output readable.
    testing::internal::CaptureStdout();
    EXPECT_EQ(DMGR_AddChnl(dev, 4, 9), nullptr);  // equal to the channel count
    EXPECT_EQ(DMGR_AddChnl(dev, 2, 9), nullptr);
    EXPECT_EQ(DMGR_AddChnl(dev, 3, 0x80000001u), nullptr);  // connection id taken
    // A refused add must leave its slot empty, even though channel 3 itself was free and only the
    // connection id was taken.
    EXPECT_EQ(dev->channels[3], nullptr);
    // Target 4 is outside the table of four, and the next call starts from channel 1, which is
    // empty. Both leave channel 2 where it is.
    EXPECT_EQ(DMGR_MoveChnl(dev, 2, 4), -1);
    EXPECT_EQ(DMGR_MoveChnl(dev, 1, 3), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(DMGR_GetChannel(0, 4), nullptr);
    // A move onto itself succeeds, although the target slot is in use, by the very same channel.
    EXPECT_EQ(DMGR_MoveChnl(dev, 2, 2), 0);
    EXPECT_EQ(DMGR_MoveChnl(dev, 2, 1), 0);
    // The record is moved and not copied: the pointer stays valid, the new number finds it and the
    // old one finds nothing.
    EXPECT_EQ(DMGR_GetChannel(0, 1), c);
    EXPECT_EQ(DMGR_GetChannel(0, 2), nullptr);
    DMGR_RemoveChnl(dev, 1);
    EXPECT_EQ(DMGR_GetConnection(0x80000001u), nullptr);
}

TEST_F(DeviceManager, Conferences) {
    const DeviceRecord d = device(0, 1);
    ASSERT_EQ(DMGR_AddDevice(&d), 0);
    DeviceRecord* dev = DMGR_GetDevice(0);
    testing::internal::CaptureStdout();
    // Conference numbers run from 0 to 63 whatever the channel count, which is 1 here. Number and
    // id must each be unused: 63 is refused with a new id, and the free number 5 with the id
    // already taken.
    EXPECT_EQ(DMGR_AddConf(dev, 64, 1), nullptr);
    vapi::ConferenceRecord* c = DMGR_AddConf(dev, 63, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(DMGR_AddConf(dev, 63, 2), nullptr);
    EXPECT_EQ(DMGR_AddConf(dev, 5, 1), nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(DMGR_GetConfById(1), c);
    EXPECT_EQ(DMGR_GetConfByNo(0, 63), c);
    EXPECT_EQ(DMGR_GetConfByNo(0, 64), nullptr);
    DMGR_RemoveConf(dev, 63);
    EXPECT_EQ(DMGR_GetConfById(1), nullptr);
}

TEST_F(DeviceManager, DefaultTables) {
    EXPECT_EQ(stVAPIConfig_g.response_timeout, 30u);
    auto* voip = static_cast<vapi::VoipDefaults*>(DMGR_GetChnlDefaults(vapi::kChannelTypeVoip));
    ASSERT_NE(voip, nullptr);
    EXPECT_NE(DMGR_GetChnlDefaults(vapi::kChannelTypeFoip), nullptr);
    // An unknown type gives null, as do the country and device configuration lookups below, so
    // callers have to check the result.
    EXPECT_EQ(DMGR_GetChnlDefaults(3), nullptr);
    // A connection's private copy changes nothing for the next one.
    vapi::VoipDefaults copy = *voip;
    // Assigning the structure copies its arrays too, so law 1 in the copy leaves 0 in the shared
    // table.
    copy.voice_options.o[vapi::kLawSelectOption] = 1;
    EXPECT_EQ(copy.voice_options.o[vapi::kLawSelectOption], 1);
    EXPECT_EQ(voip->voice_options.o[vapi::kLawSelectOption], 0);
    EXPECT_EQ(voip->voice_open.uRtpHeaderV, 2u);
    EXPECT_EQ(voip->voice_open.uRtpHeaderPT, 8u);
    EXPECT_EQ(voip->payload_types[22], 13u);
    EXPECT_EQ(voip->payload_types[3], vapi::kNoPayloadType);
    EXPECT_EQ(voip->t38_switch_events, 3);
    EXPECT_EQ(DMGR_GetCountryDefaults(2), nullptr);
    ASSERT_NE(DMGR_GetCountryDefaults(1), nullptr);
    EXPECT_EQ(DMGR_GetCountryDefaults(1)->tones[1].segments[0].level_a, 100);
    EXPECT_EQ(DMGR_GetConfDefaults()->dts.values[1], -440);
    EXPECT_EQ(DMGR_GetVAPIDeviceConfig(3), nullptr);
    const vapi::DeviceConfig* t0 = DMGR_GetVAPIDeviceConfig(0);
    EXPECT_EQ(t0->region_count, 3u);
    EXPECT_EQ(t0->codecs[18].range1_max, 80);
    EXPECT_EQ(t0->codecs[3].supported, 0);  // present but not supported
    EXPECT_EQ(t0->codecs[3].code, 19);
    EXPECT_EQ(DMGR_GetVAPIDeviceConfig(1)->region_size[3], 0x20000u);
    EXPECT_EQ(DMGR_GetVAPIDeviceConfig(1)->codecs[24].code, 26);
}

TEST(DeviceManagerHooks, EnumerateHookChangesTheDefaults) {
    // DMGR_Init calls the hook with the configuration already filled, so the hook changes just
    // what it wants: here the response timeout, from 30 to 2.
    pfnUsrQueryVapiDefaultsEnumerate = [](VapiConfig* c) { c->response_timeout = 2; };
    ASSERT_EQ(DMGR_Init(), 0);
    EXPECT_EQ(stVAPIConfig_g.response_timeout, 2u);
    DMGR_Close();
    // The pointer is global and would change the defaults of a later DMGR_Init as well, so it is
    // taken out again.
    pfnUsrQueryVapiDefaultsEnumerate = nullptr;
}

}  // namespace
