/*
 * Pins the exact bytes the command builders send or append to a list, and the settings
 * VCORE_ExtractVoIPParams takes back out of a command. The fixture supplies a connection on
 * channel 3 and the supervisory record, whose commands go out on channel 0xFFFF. The golden test
 * calls one builder at a time, compares what the emulator received with a hex string, and waits
 * for the answer before it goes on. VLAN tag, priority and DSCP are globals that the header
 * builders read, so the fixture resets them after each test.
 */
#include "vapi/command_builders.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <thread>

#include "sys/app_services.h"
#include "vapi/vapi_board.h"

namespace {

using namespace std::chrono_literals;

using test::hex;

// A command as the emulator took it, back in command-byte order (rounded length).
std::vector<std::uint8_t> bytes_of(const sim::DspCommand& c) {
    // The length byte is the true length, while the words include the padding: a length of 10
    // comes with 12 bytes, one of 22 with 24. The function code and the words are split low byte
    // first.
    std::vector<std::uint8_t> b = {c.length, c.index, c.type, c.cmd_class, static_cast<std::uint8_t>(c.function_code),
                                   static_cast<std::uint8_t>(c.function_code >> 8)};
    for (const std::uint16_t w : c.words) {
        b.push_back(static_cast<std::uint8_t>(w));
        b.push_back(static_cast<std::uint8_t>(w >> 8));
    }
    return b;
}

class Builders : public test::VapiBoard {
protected:
    void SetUp() override {
        test::VapiBoard::SetUp();
        conn = connect(7, 3);
        ASSERT_NE(conn, nullptr);
        sup = supervisory();
    }
    void TearDown() override {
        // These globals outlive a test, and a header built later would carry whatever was left in
        // them.
        g_wVlanTag = 0xFFFF;
        g_oPriorityTag = 0;
        g_ucDSCP = 0;
        test::VapiBoard::TearDown();
    }
    // Commands for one channel go through conn and those for the device through sup, though some
    // builders take conn and still send to the device.
    vapi::ChannelRecord* conn = nullptr;
    vapi::ChannelRecord* sup = nullptr;
};

// The builder takes source, then destination. The Ethernet header on the wire has them the other
// way round, which the golden bytes below show.
const std::uint8_t kSrc[6] = {0x02, 0x00, 0xC0, 0xA8, 0x65, 0x07};
const std::uint8_t kDst[6] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};

TEST_F(Builders, GoldenCommands) {
    vapi::TdmParams tdm{};
    tdm.bus_mode = 2;
    tdm.bus_count = 1;
    // 0x1FF shares its word with bits 15 and 13, giving 0xA1FF, sent as FF A1. 0x123 has a word to
    // itself and goes out as 23 01.
    tdm.buses[0] = {1, {1, 0, 1, 0, 0, 0, 0, 1, 1, 0}, 0x1FF, 0xC05, 0x123};
    // Each bad copy differs from the accepted set-up in one field, so a refusal can only come from
    // that field.
    vapi::TdmParams bad_mode = tdm;
    bad_mode.bus_mode = 3;
    vapi::TdmParams bad_frame = tdm;
    bad_frame.buses[0].frame = 1024;
    // In the header built from this, 0x0A010107 is the source address and 0xC0A80102 the
    // destination; port 6000 (17 70) comes ahead of 5004 (13 8C).
    const vapi::IpHeaderOverride ov{0xC0A80102, 5004, 6000, 0x0A010107};
    // Addresses as they lie in memory in network order: 0x0701A8C0 on a little-endian host is C0
    // A8 01 07. There are eleven elements so that the refused count of eleven still stays inside
    // the array.
    const std::uint32_t addrs[11] = {0x0701A8C0, 0x0801A8C0};
    // The four flags land in bits 0, 1, 2 and 4 of the first word, 0x17, and the six values follow
    // in a word each.
    const vapi::AgcRecord agc{{1, 1, 1, 1}, {1, 2, 3, 4, 5, 6}};
    const vapi::DtsRecord dts{1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
    // Four of the thirteen bytes reach the command: 0x11 and 0x44 whole, and 2 and 3 joined as the
    // two halves of 0x23. The mode itself is the byte ahead of them.
    std::uint8_t mode_record[13] = {};
    mode_record[1] = 0x11;
    mode_record[2] = 0x2;
    mode_record[3] = 0x3;
    mode_record[12] = 0x44;
    std::vector<std::uint8_t> speech(300);
    // The cast wraps at 256, but a command takes 244 bytes at most, so the expected strings count
    // up without a repeat.
    for (std::size_t i = 0; i < speech.size(); ++i) speech[i] = static_cast<std::uint8_t>(i);
    const vapi::SpeechData short_frame{100, 0, speech.data()};
    const vapi::SpeechData long_frame{300, 0, speech.data()};
    // The 1 selects the extended header, four zero bytes ahead of the payload: 8 + 4 + 6 gives the
    // length 0x12, padded to 20 bytes.
    const vapi::SpeechData end_frame{6, 1, speech.data()};
    const std::uint8_t fax[9] = {3, 1, 3, 7, 6, 1, 1, 3, 7};
    // The first option may be 3, as in the row above, but not 4.
    const std::uint8_t bad_fax[9] = {4, 0, 0, 0, 0, 0, 0, 0, 0};
    // One bit per option: the first and the last set make 0x81.
    const std::uint8_t tone_ctrl[8] = {1, 0, 0, 0, 0, 0, 0, 1};
    const std::uint8_t bad_tone_ctrl[8] = {2, 0, 0, 0, 0, 0, 0, 0};
    const std::uint8_t relay[3] = {1, 0, 1};
    const std::uint8_t gain_ok[1] = {5};
    const std::uint8_t gain_bad[1] = {6};
    const std::uint8_t conf_params[2] = {1, 1};

    // 8 header bytes and 244 of payload make 252, 0xFC. The short frame has 100 bytes of speech,
    // so zeros fill up the rest.
    std::string sync_dat = "FC 00 00 02 02 94 00 00";
    for (int i = 0; i < 244; ++i) {
        // Just enough for a space, two hex digits and the terminating zero.
        char b[4];
        std::snprintf(b, sizeof b, " %02X", i < 100 ? i : 0);
        sync_dat += b;
    }
    std::string sync_dat_full = "FC 00 00 02 02 94 00 00";
    for (int i = 0; i < 244; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, " %02X", i);
        sync_dat_full += b;
    }

    struct Case {
        const char* name;
        std::function<int()> build;
        int want;
        std::uint16_t channel;
        std::string bytes;  // rounded command bytes, index byte ignored
    };
    // The strings give length, index, type, class (02 for a channel, 06 for the device), function
    // code low byte first, two zero bytes and then the parameters. Parameter words are low byte
    // first too, while Ethernet and IP headers keep network order. Refused rows leave channel and
    // bytes empty, as neither is looked at.
    const Case cases[] = {
        {"loopback type 5 names the other channel", [&] { return VCORE_VoIPLoopback(conn, 4, 5); }, 0, 3,
         "0C 00 00 02 12 80 00 00 05 00 04 00"},
        {"loopback type 9 sends 0 and no channel", [&] { return VCORE_VoIPLoopback(conn, 4, 9); }, 0, 3,
         "0A 00 00 02 12 80 00 00 00 00 00 00"},
        {"THC mode", [&] { return VCORE_ThcModeEnable(conn); }, 0, 3, "08 00 00 02 01 92 00 00"},
        {"THC redirect", [&] { return VCORE_ThcRedirectRx(conn, 0x0203); }, 0, 3, "0A 00 00 02 00 92 00 00 03 02 00 00"},
        {"Ethernet header on a channel, no VLAN", [&] { return VCORE_SendEthMacAddr(conn, kSrc, kDst); }, 0, 3,
         "18 00 00 02 10 90 00 00 01 00 00 1A 1B 1C 1D 1E 02 00 C0 A8 65 07 08 00"},
        {"Ethernet header of the device, VLAN 100 priority 5",
         [&] {
             // The tag follows the two MAC addresses as 81 00 and A0 64: priority 5 shifted up by
             // 13 is 0xA000, plus 100. Those four bytes raise the length from 0x18 to 0x1C. The
             // globals are put back before the rows that follow.
             g_wVlanTag = 100;
             g_oPriorityTag = 5;
             const int rc = VCORE_SendEthMacAddr(sup, kSrc, kDst);
             g_wVlanTag = 0xFFFF;
             g_oPriorityTag = 0;
             return rc;
         },
         0, 0xFFFF, "1C 00 00 06 00 01 00 00 01 00 00 1A 1B 1C 1D 1E 02 00 C0 A8 65 07 81 00 A0 64 08 00"},
        {"IP service", [&] { return VCORE_IpServiceConfig(sup, 3, 6); }, 0, 0xFFFF, "0A 00 00 06 02 03 00 00 01 02 00 00"},
        {"IP address as stored", [&] { return VCORE_SetIpAddr(sup, addrs[0]); }, 0, 0xFFFF,
         "0C 00 00 06 03 03 00 00 C0 A8 01 07"},
        {"IP address list of two", [&] { return VCORE_SetIpAddrList(sup, addrs, 2); }, 0, 0xFFFF,
         "10 00 00 06 0F 01 00 00 C0 A8 01 07 C0 A8 01 08"},
        {"IP address list of eleven is refused", [&] { return VCORE_SetIpAddrList(sup, addrs, 11); },
         vapi::kStatusInvalidParam, 0, ""},
        {"ARP", [&] { return VCORE_EnableARP(sup); }, 0, 0xFFFF, "0A 00 00 06 05 01 00 00 01 00 00 00"},
        {"ICMP", [&] { return VCORE_EnableICMP(sup); }, 0, 0xFFFF, "0A 00 00 06 04 03 00 00 01 FF 00 00"},
        {"IP header pins address and port order",
         [&] {
             // 46 shifted up by 2 is 0xB8, the byte after 45 in the header. TearDown resets the
             // value; no later row calls this builder.
             g_ucDSCP = 46;
             return VCORE_SetIpHdrChnl(conn, &ov);
         },
         0, 3,
         "26 00 00 02 00 90 00 00 00 01 45 B8 00 00 00 00 40 00 80 11 00 00 0A 01 01 07 C0 A8 01 02 17 70 13 8C "
         "00 00 00 00 00 00"},
        {"payload type, direction 1", [&] { return VCORE_PlTypSet(conn, 0x12, 0x34, 1); }, 0, 3,
         "0A 00 00 02 2D 80 00 00 34 12 00 00"},
        {"payload type, direction 0", [&] { return VCORE_PlTypSet(conn, 0x12, 0x34, 0); }, 0, 3,
         "0A 00 00 02 2B 80 00 00 34 12 00 00"},
        {"NTE with c", [&] { return VCORE_SendNteCmd(conn, 0x11112222, 0x33334444, 5, 6, 7); }, 0, 3,
         "16 00 00 02 1E 80 00 00 11 11 22 22 05 00 07 00 33 33 44 44 06 00 00 00"},
        {"NTE without c", [&] { return VCORE_SendNteCmd(conn, 0x11112222, 0x33334444, 0, 6, 7); }, 0, 3,
         "0C 00 00 02 1E 80 00 00 11 11 22 22"},
        {"hold goes to the device", [&] { return VCORE_HoldParticipant(conn, 1, 2, 3, 4); }, 0, 0xFFFF,
         "10 00 00 06 15 93 00 00 04 00 03 00 01 00 02 00"},
        {"mute goes to the participant's device", [&] { return VCORE_MuteParticipant(conn, 1, 2, 3); }, 0, 0xFFFF,
         "0E 00 00 06 14 93 00 00 03 00 02 00 01 00 00 00"},
        {"TDM select", [&] { return VCORE_SelectTdm(sup, &tdm); }, 0, 0xFFFF, "0A 00 00 06 17 04 00 00 02 00 00 00"},
        {"TDM bus mode 3 is refused", [&] { return VCORE_SelectTdm(sup, &bad_mode); }, vapi::kStatusInvalidParam, 0, ""},
        {"TDM frame 1024 is refused", [&] { return VCORE_SelectTdm(sup, &bad_frame); }, vapi::kStatusInvalidParam, 0, ""},
        {"TDM bus enable", [&] { return VCORE_TdmEnableBus(sup, 1); }, 0, 0xFFFF, "0A 00 00 06 05 04 00 00 01 00 00 00"},
        {"TDM bus set-up packing", [&] { return VCORE_SetupTdmParam(sup, &tdm.buses[0]); }, 0, 0xFFFF,
         "10 00 00 06 07 04 00 00 FF A1 05 C8 23 01 05 00"},
        {"participant gain 6 is refused", [&] { return VCORE_ConfSetPartDgain(sup, gain_bad); }, vapi::kStatusInvalidParam,
         0, ""},
        {"participant gain 5", [&] { return VCORE_ConfSetPartDgain(sup, gain_ok); }, 0, 0xFFFF,
         "0A 00 00 06 19 93 00 00 05 00 00 00"},
        {"conference", [&] { return VCORE_CreateConf(sup, conf_params); }, 0, 0xFFFF, "0A 00 00 06 10 93 00 00 03 00 00 00"},
        {"participant type 2 is refused", [&] { return VCORE_CreatePart(conn, 2, 0, 0); }, vapi::kStatusInvalidParam, 0, ""},
        {"participant", [&] { return VCORE_CreatePart(conn, 1, 2, 3); }, 0, 0xFFFF,
         "0E 00 00 06 12 93 00 00 01 00 02 00 03 00 00 00"},
        {"AGC", [&] { return VCORE_PartAGCSET(conn, &agc); }, 0, 3,
         "16 00 00 02 D1 80 00 00 17 00 01 00 02 00 03 00 04 00 05 00 06 00 00 00"},
        {"DTS", [&] { return VCORE_ConfSetDTS(sup, 7, &dts); }, 0, 0xFFFF,
         "20 00 00 06 16 93 00 00 07 00 01 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 09 00 0A 00"},
        {"destroy participant", [&] { return VCORE_DestroyPart(sup, 5, 2); }, 0, 0xFFFF,
         "0C 00 00 06 13 93 00 00 05 00 02 00"},
        {"destroy conference", [&] { return VCORE_DestroyConf(sup, 2); }, 0, 0xFFFF, "0A 00 00 06 11 93 00 00 02 00 00 00"},
        {"flow control", [&] { return VCORE_SetFlowControl(conn); }, 0, 3, "0C 00 00 02 04 94 00 00 01 00 00 00"},
        {"media host", [&] { return VCORE_SetMediaHost(conn, 3); }, 0, 3, "0A 00 00 02 01 94 00 00 03 00 00 00"},
        {"channel mode", [&] { return VCORE_SetChnlMode(conn, 2, mode_record); }, 0, 3, "0C 00 00 02 00 94 00 00 02 11 23 44"},
        {"SYNCDAT is 252 bytes, the rest zero", [&] { return VCORE_SendData(conn, &short_frame, 0x9402); }, 0, 3, sync_dat},
        {"SYNCDAT takes 244 of a longer payload", [&] { return VCORE_SendData(conn, &long_frame, 0x9402); }, 0, 3,
         sync_dat_full},
        {"SYNCEOF with the extended header", [&] { return VCORE_SendData(conn, &end_frame, 0x9403); }, 0, 3,
         "12 00 00 02 03 94 00 00 00 00 00 00 00 01 02 03 04 05 00 00"},
        {"speech indication", [&] { return VCORE_SendDataInd(conn, 0x9402); }, 0, 3, "0C 00 05 02 02 94 00 00 00 00 00 00"},
        {"SPU feature to the device", [&] { return VCORE_SPUFeatureControl(conn); }, 0, 0xFFFF,
         "0A 00 00 06 13 00 00 00 04 00 00 00"},
        {"caller-ID detection on", [&] { return VCORE_CNDDETCtrlSend(conn, 1); }, 0, 3, "0A 00 00 02 B1 80 00 00 03 00 00 00"},
        {"fax options", [&] { return VCORE_SetFaxOptions(conn, fax, nullptr); }, 0, 3,
         "0E 00 00 02 03 80 00 00 33 FF FF 00 1F 00 00 00"},
        {"fax option 1 of 4 is refused", [&] { return VCORE_SetFaxOptions(conn, bad_fax, nullptr); },
         vapi::kStatusInvalidParam, 0, ""},
        {"fax level 16 is refused", [&] { return VCORE_SetFaxLvl(conn, 16, nullptr); }, vapi::kStatusInvalidParam, 0, ""},
        {"fax level 15", [&] { return VCORE_SetFaxLvl(conn, 15, nullptr); }, 0, 3, "0A 00 00 02 26 80 00 00 0F 00 00 00"},
        {"tone control", [&] { return VCORE_SetToneCtrlOptions(conn, tone_ctrl, nullptr); }, 0, 3,
         "0A 00 00 02 5B 80 00 00 81 00 00 00"},
        {"tone control option 2 is refused", [&] { return VCORE_SetToneCtrlOptions(conn, bad_tone_ctrl, nullptr); },
         vapi::kStatusInvalidParam, 0, ""},
        {"tone relay (1, 0, 1)", [&] { return VCORE_SetToneRelayOptions(conn, relay, nullptr); }, 0, 3,
         "0A 00 00 02 92 80 00 00 01 01 00 00"},
        {"multiple commands", [&] { return VCORE_EnableMultiCmds(sup, 5); }, 0, 0xFFFF, "0A 00 00 06 0A 01 00 00 01 00 00 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emu.clear_commands();
        // Taken before the builder runs, since the answer may be in before the command has been
        // compared.
        const std::uint32_t answers = test::received_count();
        ASSERT_EQ(c.build(), c.want);
        if (c.want != 0) {
            // A refused call must not send anything either, so the emulator is given 50 ms in
            // which a command could turn up.
            EXPECT_FALSE(emu.wait_for_commands(1, 50ms));
            continue;
        }
        ASSERT_TRUE(emu.wait_for_commands(1, 5s));
        const sim::DspCommand got = emu.commands().front();
        std::vector<std::uint8_t> want = hex(c.bytes.c_str());
        // The index changes from command to command, so the received one is copied into the
        // expected bytes. The comparisons below cover the rest.
        want[1] = got.index;
        EXPECT_EQ(got.channel_id, c.channel);
        EXPECT_EQ(got.length, want[0]) << "unrounded length";
        EXPECT_EQ(bytes_of(got).size(), want.size()) << "rounded length";
        EXPECT_EQ(bytes_of(got), want);
        // One command at a time, as the board sends them: the next goes out once this one's
        // answer is in, so a loaded machine cannot have two in flight on one index.
        if (got.type == vapi::kTypeIndication) continue;  // not answered
        // The limit ends the wait if no answer comes, and the assertion after it then reports the
        // row.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (test::received_count() == answers && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_GT(test::received_count(), answers) << "answered";
    }
}

TEST_F(Builders, ListAppendKeepsTheIndexInTheFirstCommandOnly) {
    std::array<std::uint8_t, vapi::kCommandListArea> area{};
    GtlMsg list{};
    // With a list given, the builders write into the caller's area and send nothing.
    list.fifo = area.data();
    const std::uint8_t fax[9] = {0, 0, 0, 3, 0, 0, 1, 0, 0};
    conn->command_index = 9;
    ASSERT_EQ(VCORE_SetFaxOptions(conn, fax, &list), 0);
    ASSERT_EQ(VCORE_SetFaxLvl(conn, 10, &list), 0);
    // The fax options take 14 bytes, padded to 16, and the fax level 10, padded to 12, together
    // 28. The second command therefore starts at area[16], with its index byte at area[17].
    EXPECT_EQ(list.length, 28);
    EXPECT_EQ(list.data_length, 28u);
    EXPECT_EQ(list.channel_id, 3);
    EXPECT_EQ(area[0], 14);
    EXPECT_EQ(area[1], 9);
    EXPECT_EQ(area[16], 10);
    EXPECT_EQ(area[17], 0);
    EXPECT_FALSE(emu.wait_for_commands(1, 50ms));  // nothing sent
    // A list that would outgrow its area is refused.
    list.length = list.data_length = vapi::kCommandListArea - 12;
    EXPECT_EQ(VCORE_SetFaxLvl(conn, 10, &list), vapi::kStatusInvalidParam);
}

TEST_F(Builders, MirroringPassedThroughSettings) {
    // The extractor writes into the channel's own parameter block, so each check below also sees
    // what earlier commands left there.
    auto* v = static_cast<vapi::VoipDefaults*>(conn->parameters);
    std::array<std::uint8_t, 32> b{};
    GtlMsg m{};
    m.flags = 3;
    m.fifo = b.data();
    // Stays at 32 for all the commands below. How much a command really holds is told by its first
    // byte.
    m.data_length = m.length = 32;
    // VOPENA with operation 1: the RTP template, SSRC in network order, one CSRC.
    b = {30, 0, 0, 2, 0x00, 0x80, 0, 0, 1, 0, 0x91, 0x12, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD, 0x11, 0x22, 0x33, 0x44};
    VCORE_ExtractVoIPParams(conn, v, &m);
    EXPECT_EQ(v->voice_open.uVoiceOperation, 1u);
    // 0x91 is 10 0 1 0001 in bits: version 2, no padding, an extension, one CSRC.
    EXPECT_EQ(v->voice_open.uRtpHeaderV, 2u);
    EXPECT_EQ(v->voice_open.uRtpHeaderX, 1u);
    EXPECT_EQ(v->voice_open.uRtpHeaderCC, 1u);
    EXPECT_EQ(v->voice_open.uRtpHeaderPT, 0x12u);
    // Read high byte first, AA BB as 0xAABB, where the command's own parameter words are low byte
    // first.
    EXPECT_EQ(v->voice_open.uSSRC[0], 0xAABB);
    EXPECT_EQ(v->voice_open.uSSRC[1], 0xCCDD);
    EXPECT_EQ(v->voice_open.uCSRC[0][0], 0x1122);
    // Operation 0 clears the operation and keeps the stored template.
    b[8] = 0;
    VCORE_ExtractVoIPParams(conn, v, &m);
    EXPECT_EQ(v->voice_open.uVoiceOperation, 0u);
    EXPECT_EQ(v->voice_open.uRtpHeaderPT, 0x12u);
    // Jitter buffer words, but not from a command too short to hold them.
    b = {20, 0, 0, 2, 0x90, 0x80, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0};
    VCORE_ExtractVoIPParams(conn, v, &m);
    // 20 bytes are the 8-byte header and six words, so the sixth value, 6, is the last that fits.
    EXPECT_EQ(v->jitter[5], 6);
    b = {12, 0, 0, 2, 0x90, 0x80, 0, 0, 9, 0, 9, 0};
    VCORE_ExtractVoIPParams(conn, v, &m);
    // 12 bytes hold two words. Neither of the 9s is taken, so a short command leaves the stored
    // values whole instead of replacing some of them.
    EXPECT_EQ(v->jitter[0], 1);
    // Echo canceller bit order: 15, 14, 12, 11, 10, 9, 8, 7, 4, 6, then bits 3-0.
    b = {10, 0, 0, 2, 0x06, 0x80, 0, 0, 0x5A, 0x40};
    VCORE_ExtractVoIPParams(conn, v, &m);
    // The word is 0x405A, with bits 14, 6, 4, 3 and 1 set. In the order above, bit 14 gives
    // element 1, bits 4 and 6 give elements 8 and 9, and the low four bits stay together as 0xA.
    const std::uint8_t ec[11] = {0, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0xA};
    for (int i = 0; i < 11; ++i) EXPECT_EQ(v->echo_canceller[i], ec[i]) << i;
}

}  // namespace
