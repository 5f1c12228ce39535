/*
 * Runs the media requests of a connection against the emulated DSP: addresses, codec, packet
 * interval, payload types, SSRC, echo reset and named events. The tests check both the commands in
 * the emulator's log and the parameters the library keeps for the channel, because a refusal
 * halfway through a sequence affects the two differently. A new connection starts on codec 8 with
 * its voice path open but not enabled, and several expectations depend on that. Helpers set up the
 * device's IP side or close a voice path, then clear the log, so that a test sees its own commands
 * only.
 */
#include "vapi/media_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "vapi/connection_requests.h"
#include "vapi/device_requests.h"
#include "vapi/ut_log.h"
#include "vapi/vapi_board.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kVopena = 0x8000;
constexpr std::uint16_t kRefused = 0x0005;  // a DSP failure status, seen by the caller as -5
constexpr std::uint8_t kSrc[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr std::uint8_t kDst[6] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};

std::vector<std::uint16_t> codes(const std::vector<sim::DspCommand>& log) {
    std::vector<std::uint16_t> out;
    for (const auto& c : log) out.push_back(c.function_code);
    return out;
}
// A big-endian field as the emulator decoded it (little-endian words).
std::uint16_t be(std::uint16_t w) { return static_cast<std::uint16_t>((w >> 8) | (w << 8)); }

// The cast holds for voice connections, which are the ones these tests pass in; the parameters
// pointer itself carries no type.
vapi::VoipDefaults* voip(vapi::ChannelRecord* ch) { return static_cast<vapi::VoipDefaults*>(ch->parameters); }

std::atomic<int> g_callbacks{0};
// Starts at 1 so that a completion with status 0 can be told from no completion at all.
std::atomic<int> g_last_status{1};
void on_complete(std::uint32_t, std::uint8_t, std::int32_t status, void*, std::uint32_t, std::uint32_t) {
    g_last_status = status;
    ++g_callbacks;
}

class Media : public test::VapiBoard {
protected:
    // The device's IP mode and address, through the device requests; a refused address
    // leaves the mode set and the address 0.
    void device_ip(bool address_accepted = true) {
        ASSERT_EQ(VAPI_SetEthMac(0, vapi::kLevelDevice, kSrc, kDst, nullptr), 0);
        vapi::IpAddrInfo info{};
        info.count = 1;
        // In little-endian memory these bytes are C0 A8 64 07, so the emulator reads the first
        // half as the word 0xA8C0, which the header test looks for.
        info.addresses[0] = 0x0764A8C0;
        info.service_a = 1;
        info.service_b = 2;
        if (!address_accepted) emu.set_behaviour(0x0303, {.status = kRefused});
        // kRefused is promoted to int before the minus is applied, so the expected value is -5 and
        // not a wrapped 16-bit number.
        EXPECT_EQ(VAPI_SetDeviceIPAddr(0, &info, nullptr), address_accepted ? 0 : -kRefused);
        emu.clear_behaviours();
        emu.clear_commands();
    }
    // Leaves the connection's voice path closed: the DSP refuses the close of a codec change,
    // after which the library holds the path as closed.
    void close_path(std::uint32_t connection_id) {
        emu.set_behaviour(kVopena, {.status = kRefused});
        // Codec 8 is what a new connection already uses. Asking for it again still sends the
        // close, which gives the DSP something to refuse without moving to another codec.
        EXPECT_EQ(VAPI_SetCodecType(connection_id, 8, nullptr), -kRefused);
        emu.clear_behaviours();
        emu.clear_commands();
        EXPECT_EQ(voip(DMGR_GetConnection(connection_id))->voice_open.uVoiceOperation, 0u);
    }
};

TEST_F(Media, AddressHalvesAccumulateInEitherOrderAndTheSecondSendsTheHeader) {
    device_ip();
    vapi::ChannelRecord* a = connect(1, 2);
    vapi::ChannelRecord* b = connect(2, 3);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);

    EXPECT_EQ(VAPI_SetConnDestIpUdp(1, 0x0A0B0C0D, 5004, nullptr), vapi::kStatusSourcePortMissing);
    EXPECT_EQ(a->dest_ip, 0x0A0B0C0Du);
    EXPECT_EQ(a->dest_port, 5004);
    EXPECT_TRUE(emu.commands().empty());
    // The third argument does not end up in the header: words[8] holds the device's address, not a
    // part of 0xDEADBEEF.
    EXPECT_EQ(VAPI_SetConnSrcUdp(1, 6000, 0xDEADBEEF, nullptr), 0);
    const auto log = emu.commands();
    ASSERT_EQ(codes(log), (std::vector<std::uint16_t>{0x9000}));
    EXPECT_EQ(log[0].channel_id, 2);
    ASSERT_GE(log[0].words.size(), 14u);
    EXPECT_EQ(log[0].words[8], 0xA8C0);  // the device's address as stored, first half
    // Ports travel big-endian: 6000 is 0x1770, the emulator decodes it as 0x7017, and be() swaps
    // it back.
    EXPECT_EQ(be(log[0].words[12]), 6000);
    EXPECT_EQ(be(log[0].words[13]), 5004);
    EXPECT_EQ(a->ip_header_set, 1);

    // Connection 2 supplies its halves in the opposite order, so the missing part, and with it the
    // status, is the destination this time.
    EXPECT_EQ(VAPI_SetConnSrcUdp(2, 6002, 0, nullptr), vapi::kStatusDestinationMissing);
    EXPECT_EQ(b->src_port, 6002);
    EXPECT_EQ(VAPI_SetConnDestIpUdp(2, 0x0A0B0C0E, 5006, nullptr), 0);
    EXPECT_EQ(b->ip_header_set, 1);
}

TEST_F(Media, AddressHalfBeforeTheDeviceHasItsIpModeOrAddress) {
    vapi::ChannelRecord* ch = connect(1, 2);
    ASSERT_NE(ch, nullptr);
    // Without the device's IP mode the half is refused before it is stored, so dest_ip stays 0.
    // Further down, with the mode set but no address, the same call does store it and returns a
    // different status.
    EXPECT_EQ(VAPI_SetConnDestIpUdp(1, 0x0A0B0C0D, 5004, nullptr), vapi::kStatusPrerequisite);
    EXPECT_EQ(ch->dest_ip, 0u);
    // The null pointer is reported although the IP mode is missing as well, so the argument is
    // checked before the prerequisite.
    EXPECT_EQ(VAPI_SetConnIpParams(1, nullptr, nullptr), vapi::kStatusInvalidParam);
    const vapi::ConnIpParams set{0x0A0B0C0D, 5004, 0x01020304, 6000};
    EXPECT_EQ(VAPI_SetConnIpParams(1, &set, nullptr), vapi::kStatusPrerequisite);

    device_ip(false);
    EXPECT_EQ(VAPI_SetConnDestIpUdp(1, 0x0A0B0C0D, 5004, nullptr), vapi::kStatusDeviceIpMissing);
    EXPECT_EQ(ch->dest_ip, 0x0A0B0C0Du);  // stays for the other half
    EXPECT_TRUE(emu.commands().empty());
}

TEST_F(Media, WholeAddressSetGoesOutAsGivenWhateverTheChannelHolds) {
    device_ip();
    vapi::ChannelRecord* ch = connect(1, 2);
    ASSERT_NE(ch, nullptr);
    // The structure lists the destination before the source, while the header carries the source
    // address first: words 8 and 9 hold 0x01020304, words 10 and 11 hold 0x0A0B0C0D.
    const vapi::ConnIpParams set{0x0A0B0C0D, 5004, 0x01020304, 6000};
    ASSERT_EQ(VAPI_SetConnIpParams(1, &set, nullptr), 0);
    const auto log = emu.commands();
    ASSERT_EQ(codes(log), (std::vector<std::uint16_t>{0x9000}));
    ASSERT_GE(log[0].words.size(), 14u);
    EXPECT_EQ(be(log[0].words[8]), 0x0102);
    EXPECT_EQ(be(log[0].words[9]), 0x0304);
    EXPECT_EQ(be(log[0].words[10]), 0x0A0B);
    EXPECT_EQ(be(log[0].words[11]), 0x0C0D);
    EXPECT_EQ(be(log[0].words[12]), 6000);
    EXPECT_EQ(be(log[0].words[13]), 5004);
    // The set is sent without being kept as halves on the channel; ip_header_set is the trace it
    // leaves there.
    EXPECT_EQ(ch->dest_ip, 0u);
    EXPECT_EQ(ch->src_port, 0);
    EXPECT_EQ(ch->ip_header_set, 1);
}

TEST_F(Media, RefusalsAtTheEntryPointSendNothing) {
    connect(1, 2);
    // Connection 9 is a fax channel, so voice requests on it get past the lookup of the id and are
    // refused for the channel's type.
    ASSERT_EQ(VAPI_CreateConnection(0, 9, vapi::kChannelTypeFoip, 9, 0, nullptr, 0), 0);
    emu.clear_commands();
    struct Case {
        const char* name;
        int (*call)();
        int want;
    };
    // The calls are lambdas without captures, so the ids are written out: 1 is the voice
    // connection, 9 the FoIP one, and 7 does not exist. Interval 25 lies inside codec 8's range of
    // 20 to 30 and is refused all the same, so the range is not the only test. The address half in
    // the last row fails on the missing IP mode, not on the channel type.
    const Case cases[] = {
        {"codec 32", [] { return VAPI_SetCodecType(1, 32, nullptr); }, vapi::kStatusInvalidParam},
        {"codec not on the device", [] { return VAPI_SetCodecType(1, 3, nullptr); }, vapi::kStatusInvalidParam},
        {"codec, no connection", [] { return VAPI_SetCodecType(7, 8, nullptr); }, vapi::kStatusInvalidConnection},
        {"codec on FoIP", [] { return VAPI_SetCodecType(9, 8, nullptr); }, vapi::kStatusNotSupported},
        {"interval 25", [] { return VAPI_SetPacketInterval(1, 25, nullptr); }, vapi::kStatusInvalidParam},
        // The current codec (8) takes 20 to 30.
        {"interval outside the codec's range", [] { return VAPI_SetPacketInterval(1, 40, nullptr); },
         vapi::kStatusInvalidParam},
        {"interval 0 with ranges", [] { return VAPI_SetPacketInterval(1, 0, nullptr); }, vapi::kStatusInvalidParam},
        {"interval on FoIP", [] { return VAPI_SetPacketInterval(9, 30, nullptr); }, vapi::kStatusNotSupported},
        {"payload codec 32", [] { return VAPI_SetPayloadType(1, 32, 96, 0, nullptr); }, vapi::kStatusInvalidParam},
        {"payload direction 3", [] { return VAPI_SetPayloadType(1, 8, 96, 3, nullptr); }, vapi::kStatusInvalidParam},
        {"payload codec not on the device", [] { return VAPI_SetPayloadType(1, 3, 96, 0, nullptr); },
         vapi::kStatusInvalidParam},
        {"SSRC on FoIP", [] { return VAPI_SetRtpSsrcHeader(9, 0x12345678, nullptr); }, vapi::kStatusNotSupported},
        {"echo reset on FoIP", [] { return VAPI_EchoCancellorReset(9, nullptr); }, vapi::kStatusNotSupported},
        {"NTE on FoIP", [] { return VAPI_SendNteEvent(9, 1, 0, 0, 0, 0, nullptr); }, vapi::kStatusNotSupported},
        {"half on FoIP without IP mode", [] { return VAPI_SetConnSrcUdp(9, 1, 0, nullptr); },
         vapi::kStatusPrerequisite},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.want) << c.name;
    EXPECT_TRUE(emu.commands().empty());
}

TEST_F(Media, DeviceTypeWithoutCodecRowIsRefused) {
    connect(1, 2);
    // The count is one past the last type, so the device has no configuration row from which a
    // codec could be checked. All three requests that depend on that row must refuse instead of
    // reading beyond the table.
    device()->device_type = vapi::kDeviceTypeCount;
    EXPECT_EQ(VAPI_SetCodecType(1, 8, nullptr), vapi::kStatusInvalidConnection);
    EXPECT_EQ(VAPI_SetPayloadType(1, 8, 96, 0, nullptr), vapi::kStatusInvalidConnection);
    EXPECT_EQ(VAPI_SetPacketInterval(1, 30, nullptr), vapi::kStatusInvalidConnection);
    // The type is put back so that whatever runs after the test body finds a device with a valid
    // one again.
    device()->device_type = 0;
}

TEST_F(Media, CodecChangeOnAnOpenPathClosesAndReopensWithTheNewPayloadType) {
    vapi::ChannelRecord* ch = connect(1, 2);
    ASSERT_NE(ch, nullptr);
    vapi::VoipDefaults* v = voip(ch);
    // The payload type is the low byte of the table entry, hence the mask.
    const std::uint32_t pt0 = v->payload_types[0] & 0xFF;
    ASSERT_EQ(VAPI_SetCodecType(1, 0, nullptr), 0);
    const auto log = emu.commands();
    ASSERT_EQ(codes(log), (std::vector<std::uint16_t>{kVopena, kVopena}));
    // Word 1 of the 0x8000 command is the operation: 0 closes the voice path and 1 opens it.
    EXPECT_EQ(log[0].words[1], 0);
    EXPECT_EQ(log[1].words[1], 1);
    EXPECT_EQ(log[1].words[2] >> 8, pt0);  // low byte of the big-endian header word
    EXPECT_EQ(v->codec_index, 0);
    EXPECT_EQ(v->voice_open.uRtpHeaderPT, pt0);
}

TEST_F(Media, RefusedReopeningReopensWithTheOldPayloadTypeAndKeepsTheCodec) {
    vapi::ChannelRecord* ch = connect(1, 2);
    ASSERT_NE(ch, nullptr);
    vapi::VoipDefaults* v = voip(ch);
    const std::uint32_t old_pt = v->voice_open.uRtpHeaderPT;
    // The 1 lets one 0x8000 command pass before the failure, so the close succeeds and the
    // reopening is refused. The third logged command is the library opening the path again with
    // the old payload type.
    emu.fail_once(kVopena, 1, kRefused);
    EXPECT_EQ(VAPI_SetCodecType(1, 0, nullptr), -kRefused);
    const auto log = emu.commands();
    ASSERT_EQ(codes(log), (std::vector<std::uint16_t>{kVopena, kVopena, kVopena}));
    EXPECT_EQ(log[2].words[1], 1);
    EXPECT_EQ(log[2].words[2] & 0xFF00u, old_pt << 8);
    EXPECT_EQ(v->codec_index, 8);
    EXPECT_EQ(v->voice_open.uRtpHeaderPT, old_pt);
}

TEST_F(Media, CodecChangeOnAClosedPathSendsNothingAndTakesEffectAtOnce) {
    vapi::ChannelRecord* ch = connect(1, 2);
    ASSERT_NE(ch, nullptr);
    close_path(1);
    vapi::VoipDefaults* v = voip(ch);
    ASSERT_EQ(VAPI_SetCodecType(1, 0, nullptr), 0);
    EXPECT_TRUE(emu.commands().empty());
    EXPECT_EQ(v->codec_index, 0);
    // With no reopening to carry the new payload type, it is written straight into the stored
    // voice block.
    EXPECT_EQ(v->voice_open.uRtpHeaderPT, v->payload_types[0] & 0xFF);
}

TEST_F(Media, CodecWithoutPayloadTypeStoresItClosedAndIsRefusedByTheReopening) {
    vapi::ChannelRecord* ch = connect(1, 2);
    ASSERT_NE(ch, nullptr);
    vapi::VoipDefaults* v = voip(ch);
    // kCodecCount serves as the mark for nothing found, because valid indexes end one below it.
    // The test is skipped in that case, as the device's table then offers no codec to try.
    unsigned none = vapi::kCodecCount;
    const vapi::DeviceConfig* config = DMGR_GetVAPIDeviceConfig(device()->device_type);
    for (unsigned i = 0; i < vapi::kCodecCount; ++i)
        if (config->codecs[i].supported == 1 && (v->payload_types[i] & 0xFF) == vapi::kNoPayloadType) none = i;
    if (none == vapi::kCodecCount) GTEST_SKIP() << "every supported codec has a payload type";
    const std::uint32_t old_pt = v->voice_open.uRtpHeaderPT;
    // Open path: closed, then the builder refuses the reopening; the path stays closed.
    EXPECT_EQ(VAPI_SetCodecType(1, static_cast<std::uint8_t>(none), nullptr), vapi::kStatusInvalidParam);
    EXPECT_EQ(codes(emu.commands()), (std::vector<std::uint16_t>{kVopena}));
    EXPECT_EQ(v->voice_open.uVoiceOperation, 1u);
    EXPECT_EQ(v->voice_open.uRtpHeaderPT, old_pt);
    EXPECT_EQ(v->codec_index, 8);

    close_path(1);
    // On a closed path no open command is built, so nothing objects to the missing payload type:
    // the request succeeds and stores 255.
    EXPECT_EQ(VAPI_SetCodecType(1, static_cast<std::uint8_t>(none), nullptr), 0);
    EXPECT_EQ(v->voice_open.uRtpHeaderPT, 255u);
}

TEST_F(Media, PacketIntervalClosesOnlyAnEnabledOpenPath) {
    device_ip();
    vapi::ChannelRecord* ch = connect(1, 2);
    ASSERT_NE(ch, nullptr);
    vapi::VoipDefaults* v = voip(ch);
    // Disabled since creation: the voice options alone.
    ASSERT_EQ(VAPI_SetPacketInterval(1, 30, nullptr), 0);
    EXPECT_EQ(codes(emu.commands()), (std::vector<std::uint16_t>{0x8001}));
    EXPECT_EQ(v->voice_options.o[0], 30);

    // The connection needs its IP header and must be enabled before the interval request takes the
    // longer route of close, options and reopen.
    ASSERT_EQ(VAPI_SetConnDestIpUdp(1, 0x0A0B0C0D, 5004, nullptr), vapi::kStatusSourcePortMissing);
    ASSERT_EQ(VAPI_SetConnSrcUdp(1, 6000, 0, nullptr), 0);
    ASSERT_EQ(VAPI_EnableConnection(1, nullptr), 0);
    emu.clear_commands();
    ASSERT_EQ(VAPI_SetPacketInterval(1, 20, nullptr), 0);
    const auto log = emu.commands();
    ASSERT_EQ(codes(log), (std::vector<std::uint16_t>{kVopena, 0x8001, kVopena}));
    EXPECT_EQ(log[0].words[1], 0);
    // The interval is the high byte of the word, so 20 shows up after a shift by 8.
    EXPECT_EQ(log[1].words[1] >> 8, 20);
    EXPECT_EQ(log[2].words[1], 1);

    // A refused voice-options command leaves the path closed and the interval written.
    emu.clear_commands();
    emu.set_behaviour(0x8001, {.status = kRefused});
    EXPECT_EQ(VAPI_SetPacketInterval(1, 30, nullptr), -kRefused);
    EXPECT_EQ(codes(emu.commands()), (std::vector<std::uint16_t>{kVopena, 0x8001}));
    EXPECT_EQ(v->voice_open.uVoiceOperation, 0u);
    EXPECT_EQ(v->voice_options.o[0], 30);
}

TEST_F(Media, IntervalsAgainstTheCurrentCodecsRanges) {
    vapi::ChannelRecord* ch = connect(1, 2);
    ASSERT_NE(ch, nullptr);
    // Closing the path first means that the codec changes below only alter stored values and
    // cannot fail on a reopening.
    close_path(1);
    // Codec 4 of the device's table takes exactly 30 and 60; codec 1 has no ranges.
    ASSERT_EQ(VAPI_SetCodecType(1, 4, nullptr), 0);
    struct Case {
        std::uint8_t codec, interval;
        int want;
    };
    // For codec 4 the value 40 lies between the two accepted ones and is still refused, so the
    // ranges are single points. For codec 1, which has none, 5 and 200 pass while 210 does not, so
    // an upper limit applies even there.
    const Case cases[] = {{4, 30, 0}, {4, 60, 0}, {4, 40, vapi::kStatusInvalidParam}, {4, 5, vapi::kStatusInvalidParam},
                          {1, 5, 0},  {1, 200, 0}, {1, 210, vapi::kStatusInvalidParam},
                          // No range test: the voice-options builder refuses 0.
                          {1, 0, vapi::kStatusInvalidParam}};
    // The codec is set again for each row because an interval is judged against the codec current
    // at that moment.
    for (const Case& c : cases) {
        ASSERT_EQ(VAPI_SetCodecType(1, c.codec, nullptr), 0);
        EXPECT_EQ(VAPI_SetPacketInterval(1, c.interval, nullptr), c.want)
            << "codec " << int(c.codec) << " interval " << int(c.interval);
    }
}

TEST_F(Media, PayloadTypeFormsByDirection) {
    vapi::ChannelRecord* ch = connect(1, 2);
    ASSERT_NE(ch, nullptr);
    vapi::VoipDefaults* v = voip(ch);
    const std::uint32_t pt_before = v->voice_open.uRtpHeaderPT;
    struct Case {
        std::uint8_t direction, payload;
        std::vector<std::uint16_t> sent;
        std::uint32_t stored;
    };
    const std::uint32_t original = v->payload_types[0];
    // Direction 1 sends 0x802D and leaves the stored entry alone, direction 0 sends 0x802B and
    // stores the value, and direction 2 sends both and stores. The row for direction 1 comes first
    // so that the original entry is still there to compare with.
    const Case cases[] = {{1, 97, {0x802D}, original}, {0, 98, {0x802B}, 98}, {2, 99, {0x802B, 0x802D}, 99}};
    for (const Case& c : cases) {
        emu.clear_commands();
        ASSERT_EQ(VAPI_SetPayloadType(1, 0, c.payload, c.direction, nullptr), 0) << int(c.direction);
        const auto log = emu.commands();
        EXPECT_EQ(codes(log), c.sent) << int(c.direction);
        // Codec 0's DSP code (4) in the high byte, the payload type in the low.
        for (const auto& cmd : log) EXPECT_EQ(cmd.words[1], (4u << 8) | c.payload);
        EXPECT_EQ(v->payload_types[0], c.stored) << int(c.direction);
    }
    // The connection is still on codec 8, and its voice block keeps its payload type while codec
    // 0's table entry changes.
    EXPECT_EQ(v->voice_open.uRtpHeaderPT, pt_before);

    emu.clear_commands();
    // The 0 refuses the very first 0x802B. The second command of direction 2 is then not sent, and
    // the entry keeps the 99 from the last row above.
    emu.fail_once(0x802B, 0, kRefused);
    EXPECT_EQ(VAPI_SetPayloadType(1, 0, 100, 2, nullptr), -kRefused);
    EXPECT_EQ(codes(emu.commands()), (std::vector<std::uint16_t>{0x802B}));
    EXPECT_EQ(v->payload_types[0], 99u);
}

TEST_F(Media, SsrcEchoResetAndNamedEvents) {
    vapi::ChannelRecord* ch = connect(1, 2);
    ASSERT_NE(ch, nullptr);
    ASSERT_EQ(VAPI_SetRtpSsrcHeader(1, 0x12345678, nullptr), 0);
    ASSERT_EQ(VAPI_EchoCancellorReset(1, nullptr), 0);
    ASSERT_EQ(VAPI_SendNteEvent(1, 0x00010002, 0, 7, 8, 9, nullptr), 0);
    // 32-bit arguments are split with the high half first, so 0x00010002 becomes words 1 and 2. A
    // third argument of 0 ends the command there, and the 7, 8 and 9 of the previous call are
    // dropped. Here 3 is followed by 4, 5, 6 and 7, which makes 6 + 16 = 22 bytes, and one zero
    // word pads them to 24.
    ASSERT_EQ(VAPI_SendNteEvent(1, 0x00010002, 3, 4, 0x00050006, 7, nullptr), 0);
    const auto log = emu.commands();
    ASSERT_EQ(codes(log), (std::vector<std::uint16_t>{kVopena, 0x8006, 0x801E, 0x801E}));
    ASSERT_GE(log[0].words.size(), 8u);
    // The SSRC is delivered by a voice open command, so operation 1 is sent to a path that is
    // already open, with no close before it.
    EXPECT_EQ(log[0].words[1], 1);
    EXPECT_EQ(be(log[0].words[6]), 0x1234);
    EXPECT_EQ(be(log[0].words[7]), 0x5678);
    EXPECT_EQ(log[1].words[1], 0x9007);  // the stored block, unchanged
    EXPECT_EQ(log[2].words, (std::vector<std::uint16_t>{0, 1, 2}));
    EXPECT_EQ(log[3].words, (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, 0}));  // padded to whole words
}

TEST_F(Media, CallbackModeCompletesOnceAndARefusalAtLaunchIsTheResult) {
    vapi::ChannelRecord* ch = connect(1, 2);
    ASSERT_NE(ch, nullptr);
    g_callbacks = 0;
    g_last_status = 1;
    const RequestStruct block{7, on_complete};
    ASSERT_EQ(VAPI_SetCodecType(1, 0, &block), vapi::kStatusPending);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (g_callbacks.load() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(g_callbacks.load(), 1);
    EXPECT_EQ(g_last_status.load(), 0);
    // Refused in its launch (no IP mode): the result, and no callback.
    EXPECT_EQ(VAPI_SetConnSrcUdp(1, 6000, 0, &block), vapi::kStatusPrerequisite);
    // The codec change logged two commands, a close and an open. Waiting for a third has to time
    // out, which shows that the refused request sent nothing.
    EXPECT_FALSE(emu.wait_for_commands(3, 50ms));
    EXPECT_EQ(g_callbacks.load(), 1);
}

TEST_F(Media, DebugLevelSetsEveryModule) {
    ASSERT_EQ(VAPI_SetDebugLevel(5, 1), 0);
    // The modules take the second argument, 1, as their severity; the 5 passed first appears in
    // none of them.
    for (const auto& s : aucSeverity_g) EXPECT_EQ(s.load(), 1);
    ASSERT_EQ(VAPI_SetDebugLevel(0, 7), 0);
    VAPI_Close();
    EXPECT_EQ(VAPI_SetDebugLevel(0, 1), vapi::kStatusNotInitialized);
    // No connection 1 was created in this test, yet the answer is that the library is not
    // initialized, so that check comes before the lookup of the id.
    EXPECT_EQ(VAPI_SetCodecType(1, 0, nullptr), vapi::kStatusNotInitialized);
}

}  // namespace
