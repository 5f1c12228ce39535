// The console's status, settings and trace commands, run through the command table on a
// fresh board root with the application core's state, the console's texts captured.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <string>

#include "app/app_fixture.h"
#include "app/app_state.h"
#include "app/board_control.h"
#include "app/main_loop.h"
#include "app/dsp_bringup.h"
#include "app/dsp_glue.h"
#include "app/pass_through.h"
#include "app/playback_feeder.h"
#include "app/rtp_relay.h"
#include "app/voice_channel.h"
#include "app/voice_connect.h"
#include "mnt/command_loop.h"
#include "mnt/console_fixture.h"
#include "mnt/console_hooks.h"
#include "mnt/maint_task.h"
#include "mnt/status_commands.h"
#include "dsp/dsp_emulator.h"
#include "platform/bootenv.h"
#include "platform/dsp_socket.h"
#include "platform/bytes.h"
#include "sys/text_numbers.h"
#include "vapi/ut_log.h"
#include "vapi/vapi.h"
#include "vsf/message_store.h"
#include "vsf/play_record.h"
#include "web/http_server.h"
#include "web/web_trace.h"

namespace {

using mnt_test::words;

// Fixture for commands that act on the application core. Each test gets a fresh AppTest board,
// then the hooks and the command handlers, and run() sends typed lines through the same table the
// console uses.
class StatusCommands : public app_test::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        init_identity();
        mnt::install_console_board_hooks({});
        mnt::install_status_commands();
        // Drops what the set-up itself logged, so that the first run() returns only its own
        // command's texts.
        logs_.take();
    }
    // Runs one typed line through the table; the texts it printed, prompt included.
    std::string run(const char* text) {
        ParArgs rec = words(text);
        // 0 means the console stays open. The leaving words return kMntLeave and would fail here,
        // so LoopWordsAndBadInput calls run_command_line for them itself.
        EXPECT_EQ(mnt::run_command_line(&rec), 0) << text;
        std::string out;
        // The pieces are joined, so a search can match text that was logged in several calls.
        for (const auto& t : logs_.take()) out += t;
        return out;
    }
    // The gains are kept as signed 16-bit values; the cast lets 0xFF74 compare as written and not
    // as -140.
    std::uint16_t tx() const { return static_cast<std::uint16_t>(g_usTxGain.load()); }
    std::uint16_t rx() const { return static_cast<std::uint16_t>(g_usRxGain.load()); }
};

TEST_F(StatusCommands, GainWords) {
    struct Case {
        const char* line;
        std::uint16_t tx, rx;
        const char* printed;
    };
    // Four hex digits are shifted into place and combined by OR, and a bad or missing one brings
    // 65535. For "12g4" that is 1000 | 0200 | FFF0 | 0004 = FFF4; for "3c" the last digit is
    // missing, so all 16 bits end up set.
    const Case cases[] = {
        {"gain tx ff74", 0xFF74, 0xFF74, "tx : ff74, rx : ff74 \r\n"},
        {"gain rx 3c", 0x003C, 0xFFFF, "tx : 003c, rx : ffff \r\n"},  // missing digits count as 65535
        {"gain tx 12g4", 0xFFF4, 0xFF74, "tx : fff4"},                // so does a non-hex one
        {"gain tx 003C9", 0x003C, 0xFF74, "tx : 003c"},               // only four characters read
        {"gain other 0102", 0x003C, 0x0102, "rx : 0102"},             // any word but "tx" is rx
        {"gain tx", 0xFFFF, 0xFF74, "tx : ffff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Both gains are put back for each row, so the one the line does not name can be seen to
        // keep its value.
        g_usTxGain = static_cast<std::int16_t>(0x003C);
        g_usRxGain = static_cast<std::int16_t>(0xFF74);
        const std::string out = run(c.line);
        EXPECT_EQ(tx(), c.tx);
        EXPECT_EQ(rx(), c.rx);
        EXPECT_NE(out.find(c.printed), std::string::npos) << out;
    }
    g_usTxGain = static_cast<std::int16_t>(0x1111);
    EXPECT_NE(run("gain").find("usage : gain tx|rx value"), std::string::npos);
    // 0x1111 is used by no row, so finding it again shows that a bare "gain" only prints.
    EXPECT_EQ(tx(), 0x1111);
}

TEST_F(StatusCommands, NetworkSettings) {
    ConfigSetParam("IF0IPADDRESS", "192.168.100.7");
    ConfigSetParam("IF0IPGATEWAY", "192.168.100.1");
    ConfigSetParam("IF0IPNETMASK", "255.255.255.0");
    ConfigCommit();
    struct Case {
        const char* line;
        const char* printed;
        const char* key;
        const char* stored;
    };
    const Case cases[] = {
        {"ns hi 10.0.0.5", "IP address was changed to 10.0.0.5 \r\n", "IF0IPADDRESS", "10.0.0.5"},
        {"ns hg 10.0.0.1", "Gateway address was changed to 10.0.0.1 \r\n", "IF0IPGATEWAY", "10.0.0.1"},
        {"ns hm 255.255.0.0", "Netmask address was changed to 255.255.0.0 \r\n", "IF0IPNETMASK", "255.255.0.0"},
        {"ns hi 1.2.3", "IP address was changed to 1.2.3 \r\n", "IF0IPADDRESS", "1.2.3"},  // inet_addr: 1.2.0.3
        {"ns hi 255.255.255.255", "<-- wrong address input !! \r\n", "IF0IPADDRESS", "1.2.3"},
        {"ns hi nonsense", "<-- wrong address input !! \r\n", "IF0IPADDRESS", "1.2.3"},
        {"ns hi", "<-- wrong address input !! \r\n", "IF0IPADDRESS", "1.2.3"},
        {"ns HI 1.2.3.4", "<-- wrong input !! \r\n", "IF0IPADDRESS", "1.2.3"},  // only word 0 is lowercased
        {"ns vt 1", "<-- wrong input !! \r\n", "IF0IPADDRESS", "1.2.3"},
        {"NS hm 255.0.0.0", "Netmask address was changed", "IF0IPNETMASK", "255.0.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string out = run(c.line);
        EXPECT_NE(out.find(c.printed), std::string::npos) << out;
        // For a refused line this checks that the stored address was left alone.
        EXPECT_EQ(config(c.key), c.stored);
    }
    // The last accepted values reached the boot environment in address, netmask, gateway order.
    std::uint8_t rec[24] = {};
    ASSERT_EQ(platform::bootenv_request(devBootEnv, 0, rec), 0);
    // The record holds host-order words: the address at 0, the gateway at 4 and the netmask at 8.
    // In "1.2.3" the last part fills the low 16 bits, hence 1.2.0.3.
    EXPECT_EQ(bytes::get_host32(rec, 0), ntohl(inet_addr("1.2.0.3")));
    EXPECT_EQ(bytes::get_host32(rec, 4), ntohl(inet_addr("10.0.0.1")));
    EXPECT_EQ(bytes::get_host32(rec, 8), ntohl(inet_addr("255.0.0.0")));

    const std::string nr = run("nr");
    // The configuration keeps the text as it was typed, so "nr" shows "1.2.3" while the boot
    // environment holds the full number.
    EXPECT_NE(nr.find(" IP Address           : 1.2.3\r\n"), std::string::npos) << nr;
    EXPECT_NE(nr.find(" Subnet Mask          : 255.0.0.0\r\n"), std::string::npos) << nr;

    // In DHCP mode "nr" shows the live values; an unknown one is N/A.
    ConfigSetParam("IF0DHCP", "YES");
    g_local_ip = inet_addr("192.168.1.9");
    g_router_ip = 0;
    g_netmask = inet_addr("255.255.255.128");
    const std::string live = run("nr");
    EXPECT_NE(live.find(" IP Mode              : DHCP Mode\r\n"), std::string::npos) << live;
    EXPECT_NE(live.find(" IP Address           : 192.168.1.9\r\n"), std::string::npos) << live;
    EXPECT_NE(live.find(" Gateway IP Address   : N/A\r\n"), std::string::npos) << live;
    EXPECT_NE(live.find(" Subnet Mask          : 255.255.255.128\r\n"), std::string::npos) << live;
    // The live values set above are still in place, so seeing 1.2.3 again shows that the mode
    // alone picks the source.
    ConfigSetParam("IF0DHCP", "FIXED");
    EXPECT_NE(run("nr").find(" IP Mode              : Fixed Mode\r\n IP Address           : 1.2.3\r\n"),
              std::string::npos);
}

// Value 0 is plan A and 1 is plan B. A change has to reach the number, the address string and the
// stored parameter together, while asking for the plan already in use changes nothing.
TEST_F(StatusCommands, AddressPlan) {
    g_IPtable = 0;
    EXPECT_NE(run("iptable a").find("GW IP table not changed \r\n"), std::string::npos);
    EXPECT_NE(run("iptable b").find("GW IP table changed : A --> B \r\n"), std::string::npos);
    EXPECT_EQ(g_IPtable, 1);
    EXPECT_STREQ(str_pelq_ipaddr, "172.31.1.1");
    EXPECT_EQ(config("PELQIPADDRESS"), "172.31.1.1");
    EXPECT_NE(run("iptable b").find("GW IP table not changed \r\n"), std::string::npos);
    EXPECT_NE(run("iptable a").find("GW IP table changed : B --> A \r\n"), std::string::npos);
    EXPECT_STREQ(str_pelq_ipaddr, "10.1.1.1");
    EXPECT_NE(run("iptable").find("<-- wrong parameter !! \r\n"), std::string::npos);
    EXPECT_NE(run("iptable c").find("<-- wrong parameter !! \r\n"), std::string::npos);
    // The bare word and the unknown plan were both refused, so plan A from the last accepted
    // change is still set.
    EXPECT_EQ(g_IPtable, 0);
}

TEST_F(StatusCommands, TraceSwitches) {
    struct Case {
        const char* line;
        const char* printed;
    };
    // The rows share one state that is checked after the loop: "trace off" undoes "tr on", while
    // the other switches stay on through the refused lines. "tr ON" fails because only word 0 is
    // lowercased.
    const Case cases[] = {
        {"tr on", "\r\n cmd/evt trace enabled\r\n"},
        {"trace off", "\r\n cmd/evt trace disabled\r\n"},
        {"tr ums on", "\r\n ums trace enabled\r\n"},
        {"tr backup on", "\r\n backup message trace enabled\r\n"},
        {"tr http on", "\r\n http trace enabled\r\n"},
        {"tr mt on", "\r\n mt trace enabled -\r\n"},
        {"tr", "<-- wrong address input !! \r\n"},
        {"tr ums", "<-- wrong address input !! \r\n"},
        {"tr ums maybe", "<-- wrong address input !! \r\n"},
        {"tr ON", "<-- wrong address input !! \r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string out = run(c.line);
        EXPECT_NE(out.find(c.printed), std::string::npos) << out;
    }
    EXPECT_EQ(tr_bt_Flag, 0);
    EXPECT_EQ(config("BTENABLE"), "NO");
    EXPECT_EQ(tr1_Flag, 1);
    EXPECT_EQ(*mnt::console_board_hooks().upload_trace, 1);
    EXPECT_EQ(tr3_Flag, 1);
    EXPECT_EQ(g_MultiCmd, 1);
    // Now each switch goes the opposite way, so that both directions have been seen for every
    // flag.
    run("tr on");
    EXPECT_EQ(tr_bt_Flag, 1);
    EXPECT_EQ(config("BTENABLE"), "YES");
    run("tr ums off");
    run("tr http off");
    run("tr mt off");
    run("tr backup off");
    EXPECT_EQ(tr1_Flag, 0);
    EXPECT_EQ(tr3_Flag, 0);
    EXPECT_EQ(g_MultiCmd, 0);
    EXPECT_EQ(*mnt::console_board_hooks().upload_trace, 0);
}

TEST_F(StatusCommands, LibraryLogThreshold) {
    constexpr std::uint8_t kBefore = 3;  // none of the levels the cases set
    struct Case {
        const char* line;
        int level;  // -1: unchanged
        const char* printed;
    };
    // With no number the threshold becomes 6. Levels end at 7, and "11" is refused as a whole, not
    // read as 1 from its first digit.
    const Case cases[] = {
        {"dbg", 6, "\r\n vapi log blocked\r\n"},
        {"dbg 1", 1, "\r\n set dbg level to [INFO]\r\n\r\n"},
        {"dbg 7", 7, "\r\n set dbg level to [NODBG]\r\n\r\n"},
        {"dbg 8", -1, ""},
        {"dbg x", -1, ""},
        {"dbg 11", -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Every row starts from the same threshold, so a level left by the row before cannot pass
        // for a result.
        UT_SetDebugLevel(0, kBefore);
        const std::string out = run(c.line);
        // The command has no module argument; one level goes to all modules.
        for (int m = 0; m < vapi::kModuleCount; ++m)
            EXPECT_EQ(aucSeverity_g[m], c.level < 0 ? kBefore : c.level) << "module " << m;
        // The whole output is compared, which shows that a refused level prints nothing but the
        // prompt.
        EXPECT_EQ(out, std::string(c.printed) + kMntPrompt);
    }
    // The thresholds are global, so they are put back for the tests that follow.
    UT_SetDebugLevel(0, vapi::kStartThreshold);
}

TEST_F(StatusCommands, NullPacketsAndNumbers) {
    struct Case {
        const char* line;
        const char* stored;
        const char* printed;
    };
    // Only the low 16 bits decide whether the number counts as zero, but the text is stored as
    // typed: 65541 is 65536 + 5, so it passes and is kept as "65541". The rows expecting no stored
    // value must come before the first one that stores.
    const Case cases[] = {
        {"null 0", "<absent>", ""},
        {"null 65536", "<absent>", ""},  // low 16 bits 0
        {"null", "<absent>", ""},
        {"null 12a", "<absent>", " invalid message number\r\n\r\n"},
        {"null 5", "5", ""},
        {"null 65541", "65541", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string out = run(c.line);
        // A store commits, and the commit logs its watchdog switches.
        if (std::strcmp(c.stored, "<absent>") == 0) {
            EXPECT_EQ(out, std::string(c.printed) + kMntPrompt);
        } else {
            EXPECT_NE(out.find("watchdog_enable"), std::string::npos);
        }
        EXPECT_EQ(config("NULLPACKET"), c.stored);
    }
    EXPECT_EQ(char2num(""), 0u);
    // 4294967297 is 2^32 + 1, so the sum wraps round to 1.
    EXPECT_EQ(char2num("4294967297"), 1u);  // 32-bit accumulation
    // Equal results for 300 and 255 digits: what follows the 255th character is not read.
    EXPECT_EQ(char2num(std::string(300, '1').c_str()) , char2num(std::string(255, '1').c_str()));
    EXPECT_EQ(deximalToHex('f'), 15);
    // 65535 marks a character that is no hex digit; the gain rows above show the same value
    // filling the bits.
    EXPECT_EQ(deximalToHex('G'), 65535);
}

// These helpers need no board or command table, so the test runs without the fixture.
TEST(StatusHelpers, TagChecksAddressPartLengthAndTheAllocator) {
    struct Case {
        const char* text;
        int vlan, ptag;
    };
    // Both checks return 1 for "del" in any case, 2 for a number in range and 0 for anything else.
    // They differ in the upper limit, 4094 against 7, so "8" gives 2 and 0. Empty text passes as a
    // number.
    const Case cases[] = {
        {"del", 1, 1}, {"DeL", 1, 1}, {"dell", 0, 0}, {"4094", 2, 0},
        {"4095", 0, 0}, {"7", 2, 2}, {"8", 2, 0}, {"", 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(mnt::uart_check_vlanid(c.text), c.vlan);
        EXPECT_EQ(mnt::uart_check_ptag(c.text), c.ptag);
    }
    // The length of the first address part ends at a dot or a space and is held to 3, even for
    // "12345".
    EXPECT_EQ(mnt::mnt_GetAIpLength("192.168.1.1"), 3);
    EXPECT_EQ(mnt::mnt_GetAIpLength("10 x"), 2);
    EXPECT_EQ(mnt::mnt_GetAIpLength("12345"), 3);
    EXPECT_EQ(mnt::mnt_GetAIpLength(""), 0);
    char* p = static_cast<char*>(mnt::mnt_malloc(64));
    ASSERT_NE(p, nullptr);
    std::memset(p, 'x', 64);
    mnt::mnt_free(p);
    // Freeing null must be harmless.
    mnt::mnt_free(nullptr);
}

// Atomic because the loop's thread sets it while the test's thread polls it.
std::atomic<bool> g_looping{false};

TEST_F(StatusCommands, MexitEndsTheMainLoop) {
    g_looping = false;
    // The loop's tick sleep says the loop runs, and costs no time.
    app::set_sleeper([](unsigned) { g_looping = true; });
    // The loop gets its own thread because it returns only when told to. The test waits for its
    // first tick before sending "mexit", so the command meets a loop that is really running.
    std::thread loop(app::run_main_loop);
    while (!g_looping) std::this_thread::yield();
    const std::string out = run("mexit");
    // If "mexit" failed to end the loop, the test would hang here and not report a failure.
    loop.join();
    // Only after the join, since the loop's thread may call the sleeper until then.
    app::set_sleeper(nullptr);
    EXPECT_NE(out.find("\r\n exit main application\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\nexit main app...\r\n"), std::string::npos) << out;
    EXPECT_EQ(g_main.load(), 1);
}

TEST_F(StatusCommands, VersionsShowPromptSetsAndPld) {
    g_PLD_version = 0x3;
    app::Extensions ext;
    // The hook fills index 1 alone, so the second set shows its version and the other two read NO
    // PROMPT.
    ext.read_prompt_versions = [](app::PromptVersions* v) { std::strcpy(v->text[1], "PV2.01"); };
    app::install_extensions(ext);
    const std::string out = run("VER");
    EXPECT_NE(out.find(" 1st Prompt Version : NO PROMPT\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" 2nd Prompt Version : PV2.01\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" 3rd Prompt Version : NO PROMPT\r\n\r\n"), std::string::npos) << out;
    // The version is printed in hex, padded with a space to two places, hence "0x 3".
    EXPECT_NE(out.find(" PLD version : 0x 3\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" Kernel version : "), std::string::npos) << out;
    EXPECT_NE(out.find(std::string(" Current Application version : ") + g_ascVersion), std::string::npos);
}

TEST_F(StatusCommands, LoopWordsAndBadInput) {
    struct Case {
        const char* line;
        const char* printed;
    };
    // "mrx" is refused although "mr" exists: a width form needs the dot after the command word.
    const Case cases[] = {
        {"q", "\r\n\x07\x07\t Bad input!\n\r"},
        {"dhcp on", "\r\n\x07\x07\t Bad input!\n\r"},
        {"mrx 0", "\r\n\x07\x07\t Bad input!\n\r"},
        {"H", "   ver                          - display versions\r\n"},
        {"?", "   exit(or x)                   - exit monitor mode\r\n\r\n"},
        {"shelp", "   dhcp on|off                   - dhcp enable/disable \r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string out = run(c.line);
        EXPECT_NE(out.find(c.printed), std::string::npos) << out;
        // The prompt has to be the last thing printed, after bad input as well.
        EXPECT_EQ(out.substr(out.size() - std::strlen(kMntPrompt)), kMntPrompt);
    }
    for (const char* leave : {"x", "X", "exit", "EXIT"}) {
        ParArgs rec = words(leave);
        EXPECT_EQ(mnt::run_command_line(&rec), kMntLeave) << leave;
    }
    // Width forms reach the memory commands' handlers; a word the table lacks cannot be installed.
    static int width_calls = 0;
    // The counter is static so that the handler can reach it without a capture.
    ASSERT_TRUE(mnt::install_console_command("mr", [](ParArgs*) { ++width_calls; }));
    for (const char* w : {"mr", "mr.4", "mr.x", "MR.1"}) run(w);
    // All four forms arrive, "mr.x" too: the table does not judge the width but leaves that to the
    // handler.
    EXPECT_EQ(width_calls, 4);
    EXPECT_FALSE(mnt::install_console_command("dhcp", [](ParArgs*) {}));
    // Takes the counting handler out again, so it does not stay behind in the table.
    mnt::install_console_command("mr", nullptr);
    ParArgs rec = words("ping -n -c5 10.0.0.1");
    // The match is on the start of a word and returns the whole word, so the caller still has to
    // read the "5" out of "-c5".
    EXPECT_STREQ(mnt::mnt_getargline(&rec, "-c"), "-c5");
    EXPECT_EQ(mnt::mnt_getargline(&rec, "ping"), nullptr);  // word 0 is not searched
}

// The lock test drives the voice path: it runs against the DSP emulator.
class VoiceTestCommand : public StatusCommands {
protected:
    // The emulator must be up before Vapi_Init_Dev, which brings up the DSP side over its socket.
    // The resets between them clear tables that an earlier test may have filled.
    void SetUp() override {
        StatusCommands::SetUp();
        std::string error;
        ASSERT_TRUE(emu_.start(&error)) << error;
        app::reset_pass_thru_tables();
        app::reset_dsp_glue();
        app::reset_dsp_bringup();
        app::reset_voice_connect();
        g_oboard_type = 1;
        Vapi_Init_Dev();
        ASSERT_TRUE(bVapiInitialized_g);
        // Throws away the events sent during bring-up; the lock test counts exactly two of its
        // own.
        sent();
        logs_.take();
    }
    // Runs even when an assertion in SetUp failed, hence the check before VAPI_Close. The channels
    // are quieted and the library closed while the emulator can still answer, and the emulator
    // stops only after the resets.
    void TearDown() override {
        for (int ch = 0; ch < app::kChannels; ++ch) {
            vsf_chan[ch].tx_flag = 0;
            mm_fcdTX_reset(ch);
        }
        if (bVapiInitialized_g) VAPI_Close();
        app::release_relays();
        app::reset_dsp_bringup();
        app::reset_dsp_glue();
        app::reset_pass_thru_tables();
        app::reset_voice_connect();
        emu_.stop();
        StatusCommands::TearDown();
    }
    sim::DspEmulator emu_{platform::dsp_socket_path()};
};

TEST_F(VoiceTestCommand, LockTestAndClearWithoutAnswer) {
    EXPECT_EQ(run("lock"), kMntPrompt);
    // Its time-slot command connects channel 0; its prompt command asks for prompt 10 there.
    EXPECT_EQ(g_uiConId[0], 0);
    // The test board has no prompt 10: the engine answers that it cannot play it, then that the
    // play has ended, each naming the prompt.
    const auto events = sent();
    // Fatal on purpose: the lines below index both events.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0][6], vsf::kEvtCannotPlay);
    EXPECT_EQ(events[1][6], vsf::kEvtPlayEnded);
    for (const auto& e : events) {
        ASSERT_EQ(e.size(), 9u + 3u);
        // The size check above makes this range valid. Of the 12 bytes the last two hold the
        // prompt number, high byte first: 00 0A is 10.
        EXPECT_EQ(app_test::Bytes(e.begin() + 10, e.end()), (app_test::Bytes{0x00, 0x0A}));
    }
    // Only bit 0 is looked at, so the other mute bits are left open.
    EXPECT_EQ(app::mute_bits_now() & 1u, 1u);

    // No input line: the question is cancelled and the password kept.
    ConfigSetParam("$PWVAL", "1234");
    // Both the password and the switch get values that clearing would change, so finding them
    // intact proves the cancel.
    g_bAuthenticationOn = 1;
    const std::string out = run("clearpw");
    EXPECT_NE(out.find("Operation is cancelled\n\r"), std::string::npos) << out;
    EXPECT_EQ(config("$PWVAL"), "1234");
    EXPECT_EQ(g_bAuthenticationOn, 1);
}

}  // namespace
