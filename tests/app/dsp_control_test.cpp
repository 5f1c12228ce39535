// The DSP control of the application core against the in-process DSP emulator: the stored
// rows byte for byte, the channel modes by law, the senders' refusals, the bring-up's
// interface selection, the RTP relays, the request tracking and the trace switches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/dsp_bringup.h"
#include "app/dsp_glue.h"
#include "app/pass_through.h"
#include "app/rtp_relay.h"
#include "dsp/dsp_emulator.h"
#include "platform/dsp_socket.h"
#include "platform/ip_filter.h"
#include "platform/temp_board_root.h"
#include "sys/app_services.h"
#include "sys/log_capture.h"
#include "vapi/device_manager.h"
#include "vapi/status.h"
#include "vapi/ut_log.h"
#include "vapi/vapi.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A row has a fixed size and is padded behind its command; only the bytes up to byte_length count.
Bytes command_bytes(const app::PassThruCmd& r) { return Bytes(r.command.begin(), r.command.begin() + r.byte_length); }

// Reads two digits at a time; the loop and its body each advance by one. Spaces may stand between
// bytes but not within one, and the digits must come in whole pairs.
Bytes hex(const char* s) {
    Bytes b;
    for (std::string t; *s; ++s) {
        if (*s == ' ') continue;
        t = std::string(s, 2);
        b.push_back(static_cast<std::uint8_t>(std::stoul(t, nullptr, 16)));
        ++s;
    }
    return b;
}

bool contains(const std::vector<std::string>& log, const std::string& text) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// ---- The rows as stored ----

TEST(PassThruRows, RowsTheBoardSendsAreByteExact) {
    // Sending can rewrite a row in place, as the mu-law words of row 8 show further down. The
    // reset makes the result independent of tests that ran before.
    app::reset_pass_thru_tables();
    struct Case {
        int row;
        std::uint16_t channel;
        const char* bytes;  // command bytes over the row's byte length
    };
    // Words are stored low byte first, and the first one is the command's own length: 0a00 is 10.
    // The row's byte length may be larger through padding: row 0 holds exactly 10 bytes, row 7
    // states 10 and holds 12.
    const Case kCases[] = {
        {0, 0, "0a00 74c2 010e 0000 0100"},
        {1, 0, "0a00 74c2 010e 0000 0000"},
        {2, 0, "0a00 74c2 000e 0000 0100"},
        {3, 0, "0a00 74c2 000e 0000 0000"},
        {6, 0, "1600 0002 0080 0000 0100 8008 0000 0000 0000 1234 5678 0000"},
        {7, 0, "0a00 0002 0080 0000 0000 0000"},
        {14, 0, "0c00 0002 0094 0000 0105 0205 0000 0000"},
        {31, 0xFFFF, "0e00 0006 0107 0000 0100 0000 0000 0000"},
        {33, 0xFFFF, "2200 0006 0607 0000 0109 0100 0200 0000 ffff 0000 7017 0000 409c 0100 0500 0100 0000 0000"},
        {38, 0xFFFF, "0c00 0006 2404 0000 ff01 0100"},
        {39, 0xFFFF, "0a00 0006 2504 0000 0100 0000"},
        {40, 0, "0e00 0002 0094 0000 0205 1005 1400 0000"},
        {41, 0, "0c00 0002 0494 0000 0100 0000"},
        {45, 0xFFFF, "1c00 0006 3293 0000 0100 1f01 0400 1c00 1400 1c00 0800 1c00 1800 1c00"},
        {48, 0xFFFF, "0e00 0006 0207 0000 0000 0000 0000 0000"},
        {49, 0xFFFF, "1000 0006 0307 0000 0900 0000 0000 0000"},
        {50, 0xFFFF, "0e00 0006 0107 0000 0100 0000 0000 0000"},
        {52, 0xFFFF, "0800 0106 2500 0000 0000"},
        {55, 0, "0a00 74c2 0308 0000 0100 0000"},
        {56, 0, "0a00 74c2 0308 0000 0000 0000"},
        {57, 0, "0a00 74c2 0208 0000 0100 0000"},
        {58, 0, "0a00 74c2 0208 0000 0000 0000"},
        {59, 0, "0a00 74c2 1010 0000 0100 0000"},
        {60, 0, "0a00 74c2 1110 0000 0100 0000"},
        {61, 0, "0a00 74c2 1210 0000 0100 0000"},
        {62, 0, "0a00 74c2 fb00 0000 0100 0000"},
        {63, 0, "0a00 74c2 fb00 0000 0000 0000"},
        {64, 0, "0a00 74c2 1310 0000 0100 0000"},
        {65, 0, "0a00 74c2 1310 0000 0000 0000"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.row);
        const auto& r = g_stPassThruCmds[c.row];
        EXPECT_EQ(command_bytes(r), hex(c.bytes));
        EXPECT_EQ(r.channel, c.channel);
        EXPECT_EQ(r.flags, c.row == 64 || c.row == 65 ? 0x0B : 3);
        const auto row = app::encode_row(r);
        // In the encoded row the flags are at byte 0, the byte length at 8 and 9 with the low byte
        // first, and the command from byte 12. Everything behind the command must be zero, so
        // leftovers of a longer command would show.
        EXPECT_EQ(row[0], r.flags);
        EXPECT_EQ(row[8] | (row[9] << 8), static_cast<int>(r.byte_length));
        EXPECT_TRUE(std::all_of(row.begin() + 12 + r.byte_length, row.end(), [](std::uint8_t b) { return b == 0; }));
    }
    // Every row is a whole command that fits its row.
    for (int i = 0; i < app::kPassThruRows; ++i) {
        SCOPED_TRACE(i);
        // Eight bytes are four words, the shortest command a row may hold.
        EXPECT_GE(g_stPassThruCmds[i].command_length(), 8);
        EXPECT_GE(g_stPassThruCmds[i].byte_length, 8u);
    }
}

TEST(PassThruRows, RedirectRowsCarryTheirFrameTemplates) {
    app::reset_pass_thru_tables();
    // The Ethernet frame starts at byte 10 with destination, source and type. In row 0 the type
    // 0800 is followed by an IPv4 header and UDP ports, with the lengths and checksums still zero;
    // row 1 ends after its own type, 889b. The first words agree with the sizes: 0x34 is 52 bytes
    // and 0x18 is 24.
    EXPECT_EQ(command_bytes(Redirect_Cmd[0]),
              hex("3400 78c2 0400 0000 0400 000d 60b0 d356 0a5c 3e14 2b66 0800 4500 0000 0000 4000 8011 0000 9696 9632 "
                  "9696 963e 80e8 1f42 0000 0000"));
    EXPECT_EQ(command_bytes(Redirect_Cmd[1]), hex("1800 78c2 0100 0000 0400 000d 607f 2681 0a5c 3e14 2b66 889b"));
    EXPECT_EQ(command_bytes(Redirect_Cmd[2]), hex("0a00 74c2 fb00 0000 0100 0000"));
    EXPECT_EQ(Redirect_Cmd[0].channel, 0xFFFF);
    EXPECT_EQ(Redirect_Cmd[2].channel, 0);
}

// ---- Against the emulator ----

class DspControl : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // The order matters: the emulator must be listening and the tables must be in their stored
        // state before Vapi_Init_Dev() runs the bring-up. The log and the command list are emptied
        // at the end, so a test sees only what it causes itself.
        ASSERT_TRUE(emu.start(&error)) << error;
        app::reset_pass_thru_tables();
        app::reset_dsp_glue();
        app::reset_dsp_bringup();
        platform::ip_filter_reset();
        g_nation = app::kNationAmerica;
        g_local_ip = 0x0764A8C0;  // 192.168.100.7 as stored
        Vapi_Init_Dev();
        ASSERT_TRUE(bVapiInitialized_g);
        log.take();
        emu.clear_commands();
    }
    void TearDown() override {
        // Closing needs the emulator at the other end, so emu.stop() comes last. After a failed
        // SetUp there may be nothing open, hence the condition.
        if (bVapiInitialized_g) VAPI_Close();
        pfnUsrQueryVapiDefaultsEnumerate = nullptr;
        app::release_relays();
        app::reset_dsp_bringup();
        app::reset_dsp_glue();
        app::reset_pass_thru_tables();
        emu.stop();
    }
    // Gives the channel a connection whose id equals the channel number. The entry in g_uiConId is
    // what the senders look up; without it they refuse the channel. The commands of the creation
    // itself are cleared, so the counts in the tests leave them out.
    void connect(int ch) {
        ASSERT_EQ(VAPI_CreateConnection(0, static_cast<std::uint32_t>(ch), 2, static_cast<std::uint16_t>(ch), 0, nullptr, 0), 0);
        g_uiConId[ch] = ch;
        emu.clear_commands();
    }
    // Commands of one function code since the last clear.
    std::vector<sim::DspCommand> sent(std::uint16_t fc) const {
        // Keeps the order of arrival, which lets a test compare the first send with the second.
        std::vector<sim::DspCommand> out;
        for (const auto& c : emu.commands())
            if (c.function_code == fc) out.push_back(c);
        return out;
    }

    // Members are built in this order and destroyed in reverse, so the temporary board root exists
    // before the socket path is asked for and outlives the emulator.
    testing_support::TempBoardRoot root;
    sim::DspEmulator emu{platform::dsp_socket_path()};
    test::LogCapture log;
};

TEST_F(DspControl, TrackingMutexFailureNamesItsCause) {
    struct Case {
        int error;
        std::vector<std::string> want;
    };
    // Two causes have a line of their own before the general one; any other error, here ENOMEM,
    // gets the general line alone.
    const Case cases[] = {
        {EINVAL, {"Invalid mutex.\n", "mutex initialization failed.\n"}},
        {EBUSY, {"Busy mutex.\n", "mutex initialization failed.\n"}},
        {ENOMEM, {"mutex initialization failed.\n"}},
    };
    UT_SetDebugLevel(vapi::kModApp, 7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Emptied before each case, because the comparison below is with the whole log and not
        // with a part of it.
        log.take();
        app::report_mutex_init_failure(c.error);
        EXPECT_EQ(log.take(), c.want);
    }
}

TEST_F(DspControl, ChannelModesSendTheWordsOfTheCurrentLaw) {
    connect(3);
    struct Case {
        const char* name;
        std::uint16_t nation;
        void (*mode)(int);
        std::uint16_t fc, fifo4, fifo5;
    };
    // The nation selects the companding law, and the A-law words are the mu-law words plus 0x100:
    // 0x402 becomes 0x502 and 0x410 becomes 0x510. The same channel is used throughout, so a word
    // left over from the case before would show.
    const Case kCases[] = {
        {"play mu-law", 0x1FFF, set_channel_mode_to_play, 0x9400, 0x402, 0x410},
        {"play A-law", 0x0052, set_channel_mode_to_play, 0x9400, 0x502, 0x510},
        {"voice over packet mu-law", 0x1FFF, set_channel_mode_vop, 0x9400, 0x400, 0x410},
        {"voice over packet A-law", 0x0052, set_channel_mode_vop, 0x9400, 0x500, 0x510},
        {"record mu-law", 0x1FFF, set_channel_mode_to_record, 0x9400, 0x401, 0x401},
        {"record A-law", 0x0052, set_channel_mode_to_record, 0x9400, 0x501, 0x501},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        emu.clear_commands();
        g_nation = c.nation;
        c.mode(3);
        const auto got = sent(c.fc);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].words.at(1), c.fifo4);  // the emulator's words start at word 1
        EXPECT_EQ(got[0].words.at(2), c.fifo5);
    }
}

TEST_F(DspControl, VoiceEnableFollowsTheLawOfEachSend) {
    connect(1);
    connect(2);
    g_nation = app::kNationAmerica;
    Set_PassThru_Cmd(1, app::rows::kVoiceEnable);
    // Only the nation changes between the two sends of the same row. The law has to be written
    // into the row at each send; a value fixed at the connection or kept from the first send would
    // give channel 2 the wrong word.
    g_nation = 0x0052;
    Set_PassThru_Cmd(2, app::rows::kVoiceEnable);
    const auto got = sent(0x8000);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].words.at(2), app::kVoiceEnableMuLaw);
    EXPECT_EQ(got[1].words.at(2), app::kVoiceEnableALaw);
}

TEST_F(DspControl, RowsThatMustNotReachTheDspDoNot) {
    connect(0);
    // A channel without a connection.
    Set_PassThru_Cmd(5, app::rows::kIdle);
    // The -1 is the missing connection and type 7 the row that was asked for.
    EXPECT_TRUE(contains(log.take(), "5 Set_PassThru_Cmd Fail : -1, type : 7 \r\n"));
    // Row 8 is prepared for mu-law and never sent.
    Set_PassThru_Cmd(0, app::rows::kVoiceOptions);
    // The row is still filled in within the table, and only the send is left out. Its words must
    // be checked in the table, since the emulator gets nothing.
    EXPECT_EQ(g_stPassThruCmds[8].word(2), 0x1431);
    EXPECT_EQ(g_stPassThruCmds[8].word(3), 4);
    // The end-of-frame command of a channel whose file is closed.
    Set_PassThru_CmdSynEof(0, app::rows::kSyncEof);
    EXPECT_TRUE(contains(log.take(), "00 Set_PassThru_CmdSynEof Fail : 0, type : 42 \r\n"));
    // Gain index 0.
    Set_PassThru_Gain(0, 0);
    // connect() has cleared its own commands, so an empty list covers all four attempts above.
    EXPECT_TRUE(emu.commands().empty());
}

TEST_F(DspControl, GainAtConnectCarriesTheConsoleGains) {
    connect(4);
    g_usRxGain = -30;
    g_usTxGain = 20;
    // The third argument decides the transmit gain that is sent: 23 lets the console value 20
    // through, while 1 gives -140. The level remembered for the channel is in both calls the table
    // entry of the second argument, 23.
    Set_PassThru_TxGain(4, 23, 23);
    Set_PassThru_TxGain(4, 23, 1);
    const auto got = sent(0x8005);
    ASSERT_EQ(got.size(), 2u);
    // Command words are unsigned, so a negative gain has to be cast back: -30 travels as 0xFFE2.
    EXPECT_EQ(static_cast<std::int16_t>(got[0].words.at(1)), -30);
    EXPECT_EQ(static_cast<std::int16_t>(got[0].words.at(2)), 20);
    EXPECT_EQ(static_cast<std::int16_t>(got[1].words.at(2)), -140);
    EXPECT_EQ(g_CurrentTxGain[4], g_GainTxLevel[23]);
}

TEST_F(DspControl, InterfaceSelectionIsSentOnlyOnAChange) {
    // The bring-up left interface 0 selected.
    EXPECT_EQ(g_lastLanId, 0);
    // 6 is no valid interface and is refused. 0 is valid but already selected, so it succeeds
    // without a command.
    EXPECT_EQ(vapi_selectNIF(6), -1);
    EXPECT_EQ(vapi_selectNIF(0), 0);
    EXPECT_TRUE(emu.commands().empty());
    vapi_setDefaultDest(2, 16);
    vapi_setDefaultPktDest(2, 3, 16);
    std::vector<std::uint16_t> fcs;
    for (const auto& c : emu.commands()) fcs.push_back(c.function_code);
    // Both calls name interface 2, yet 0x0701, the selection, appears once. The first call had to
    // switch from 0; the second found 2 selected and sent only its own command.
    EXPECT_EQ(fcs, (std::vector<std::uint16_t>{0x0701, 0x0702, 0x0703}));
}

TEST_F(DspControl, RelaysOfEveryChannelAreAllocatedOnTheirPorts) {
    const auto ranges = platform::ip_filter_ranges();
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0].address, app::kRelayAddress);
    EXPECT_EQ(ranges[0].first, 50000);
    EXPECT_EQ(ranges[0].last, 50031);
    // The same address as g_local_ip with its bytes reversed: the filter keeps host order, the
    // global holds the bytes as they lie in memory.
    EXPECT_EQ(ranges[1].address, 0xC0A86407u);
    EXPECT_EQ(ranges[1].first, 8002);
    EXPECT_EQ(ranges[1].last, 8033);
    const auto relays = platform::ip_filter_relays();
    // Eight channels with eight relays each: two pairs of RTP and RTCP on the DSP side and two on
    // the board side.
    ASSERT_EQ(relays.size(), 64u);
    // Channel 7: DSP side first, RTP and RTCP of pair 0, then of pair 1; then the board side.
    const std::uint16_t want[] = {50028, 50029, 50030, 50031, 8030, 8031, 8032, 8033};
    for (int i = 0; i < 8; ++i) {
        // Channel 7 starts at relay 7 * 8 = 56. Each side uses four ports per channel, so its
        // first ports are 50000 + 28 = 50028 and 8002 + 28 = 8030.
        const auto& r = relays[static_cast<std::size_t>(56 + i)];
        EXPECT_EQ(r.port, want[i]);
        EXPECT_EQ(r.rtcp, i % 2 == 1);
        EXPECT_EQ(r.address, i < 4 ? app::kRelayAddress : 0xC0A86407u);
        EXPECT_EQ(r.mac, (std::array<std::uint8_t, 6>{0, 0, 0, 0, 0, 1}));
    }
    // Channels run from 0 to 7. For 8 the lookup gives null and the mapping gives -1, so callers
    // have to check before they use either.
    EXPECT_EQ(va_getDspInfo(8), nullptr);
    EXPECT_EQ(va_virtualCID(7), 15);
    EXPECT_EQ(va_virtualCID(8), -1);
}

TEST(DspGlue, RequestIdsCountFromOneAndTheCleanUpRunsOnce) {
    app::reset_dsp_glue();
    GlobalInit();
    // The tree holds the open requests and must exist before AddResNode() can enter one.
    pstTree_g = UT_CreateAVLTree();
    RequestStruct r{};
    InitRequestStruct(&r, nullptr, 0);
    EXPECT_EQ(r.uiReqId, 1u);
    AddResNode(nullptr, 3, 0, r.uiReqId, nullptr, nullptr, 0);
    EXPECT_EQ(app::tracked_requests(), 1u);
    // The result is matched by its request id and takes its entry out of the tree. The id is not
    // used again: the next request gets 2.
    CheckResult_PEP(3, 0, 0, nullptr, 0, r.uiReqId);
    EXPECT_EQ(app::tracked_requests(), 0u);
    InitRequestStruct(&r, nullptr, 0);
    EXPECT_EQ(r.uiReqId, 2u);
    // This request is left open, so that the clean-up finds an entry it has to release.
    AddResNode(nullptr, 4, 0, r.uiReqId, nullptr, nullptr, 0);
    CleanUp(nullptr, pstTree_g, 0);
    EXPECT_EQ(pstTree_g, nullptr);
    EXPECT_EQ(app::tracked_requests(), 0u);
    EXPECT_EQ(uiCleanUpFlag_g, 1u);
    // A new tree takes the place of the released one. If the second clean-up ignored the flag, it
    // would release this tree and set the pointer to null.
    UT_AVLTree* again = UT_CreateAVLTree();
    pstTree_g = again;
    CleanUp(nullptr, pstTree_g, 1);  // nothing: the clean-up ran
    EXPECT_EQ(pstTree_g, again);
    app::reset_dsp_glue();
}

TEST(DspGlue, TraceSwitches) {
    test::LogCapture log;
    app::reset_dsp_glue();
    struct Case {
        int port, on;
        std::array<std::uint8_t, 8> want;
        const char* line;  // null: nothing logged
    };
    // The cases build on each other: the switches of one are the start of the next. Port 8 stands
    // for all ports and 9 is ignored without a line. Only 1 enables; 2 disables just as 0 does.
    const Case kCases[] = {
        {8, 1, {1, 1, 1, 1, 1, 1, 1, 1}, "enable ud trace for all port\r\n"},
        {3, 2, {1, 1, 1, 0, 1, 1, 1, 1}, "disable ud trace for port 3\r\n"},
        {9, 1, {1, 1, 1, 0, 1, 1, 1, 1}, nullptr},
        {8, 0, {0, 0, 0, 0, 0, 0, 0, 0}, "disable ud trace for all port\r\n"},
        {5, 1, {0, 0, 0, 0, 0, 1, 0, 0}, "enable ud trace for port 5\r\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.port) + "," + std::to_string(c.on));
        ud_set_trace_port(c.port, c.on);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(g_udtrace[i], c.want[static_cast<std::size_t>(i)]) << i;
        const auto lines = log.take();
        if (c.line) EXPECT_EQ(lines, std::vector<std::string>{c.line});
        else EXPECT_TRUE(lines.empty());
    }
    g_udSPU[2] = 0x83;
    ud_set_spu_trace_port(2, 0x5);
    // The low bits are replaced, not added: 0x83 with 0x5 gives 0x85, where an OR would give 0x87.
    // The top bit is kept.
    EXPECT_EQ(g_udSPU[2], 0x85);
    ud_set_spu_trace_port(8, 0x5);  // ignored
    app::reset_dsp_glue();
}

TEST(DspGlue, TraceRedirectOfTheEthernetFrameChangesOnlyItsAddresses) {
    app::reset_pass_thru_tables();
    app::reset_dsp_glue();
    // A copy, because the call below rewrites the row in place.
    const auto before = Redirect_Cmd[1].command;
    const std::uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    const std::uint8_t own[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    std::copy(own, own + 6, g_macaddr);
    set_command_for_ud_trace(0x01020304, mac);
    auto after = Redirect_Cmd[1].command;
    // The given address becomes the destination at byte 10, the board's own address the source at
    // byte 16.
    EXPECT_TRUE(std::equal(mac, mac + 6, after.begin() + 10));
    EXPECT_TRUE(std::equal(own, own + 6, after.begin() + 16));
    // The twelve old address bytes are put back into the copy. If the arrays are then equal, no
    // other byte of the row was touched.
    std::copy(before.begin() + 10, before.begin() + 22, after.begin() + 10);
    EXPECT_EQ(after, before);
    app::reset_pass_thru_tables();
}

}  // namespace
