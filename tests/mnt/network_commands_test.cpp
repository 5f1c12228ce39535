// "ping" and "ud": the words read into what is sent or set, and the handlers against the
// application core's trace switches. Echo requests themselves go out only inside the board's
// network namespace (the whole-board tests); here each one fails at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "app/dsp_glue.h"
#include "app/pass_through.h"
#include "mnt/console_fixture.h"
#include "mnt/network_commands.h"

namespace {

using mnt_test::ConsoleTest;

// The parser is called directly, with no console, handler table or network, so a failure here
// points at the reading of the words alone.
TEST(NetworkWords, PingOptionsAndAddress) {
    struct Case {
        const char* line;
        bool usage, valid;
        const char* typed;
        int count;
        float interval, wait;
        bool no_proxy;
    };
    const Case cases[] = {
        {"ping", true, false, "", 3, 1.0f, 0.5f, false},
        {"ping -c2", false, false, "", 2, 1.0f, 0.5f, false},
        {"ping 10.0.0.1", false, true, "10.0.0.1", 3, 1.0f, 0.5f, false},
        {"ping 10.0.0.1 -c2 -i0.2 -w1.5", false, true, "10.0.0.1", 2, 0.2f, 1.5f, false},
        {"ping -c 5 10.0.0.1", false, true, "5", 0, 1.0f, 0.5f, false},  // "5" is the address, the count 0
        {"ping -n -c-1 10.0.0.1", false, true, "10.0.0.1", -1, 1.0f, 0.5f, true},
        {"ping 10.0.0.300", false, false, "10.0.0.300", 3, 1.0f, 0.5f, false},
        {"ping x-c7 1.2.3.4", false, false, "x-c7", 7, 1.0f, 0.5f, false},  // an option anywhere in a word
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ParArgs rec = mnt_test::words(c.line);
        const mnt::PingRequest p = mnt::parse_ping(rec);
        EXPECT_EQ(p.usage, c.usage);
        EXPECT_EQ(p.valid, c.valid);
        EXPECT_STREQ(p.typed, c.typed);
        EXPECT_EQ(p.count, c.count);
        // 0.2 has no exact binary form, so the times are compared within float rounding.
        EXPECT_FLOAT_EQ(p.interval_s, c.interval);
        EXPECT_FLOAT_EQ(p.wait_s, c.wait);
        EXPECT_EQ(p.no_proxy_arp, c.no_proxy);
    }
    ParArgs five = mnt_test::words("ping -c 5 10.0.0.1");
    // A lone number is a whole 32-bit address to inet_addr, so "5" means 0.0.0.5. That is why the
    // table above expects this line to be valid.
    EXPECT_EQ(mnt::parse_ping(five).address, inet_addr("0.0.0.5"));
}

// The trace switches are globals that outlive a test, so SetUp puts the direction at 1 and both
// switch tables at 0 before each one.
class NetworkCommands : public ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        mnt::install_network_commands();
        g_ud_dir = 1;
        for (auto& t : g_udtrace) t = 0;
        for (auto& t : g_udSPU) t = 0;
    }
};

TEST_F(NetworkCommands, PingSeriesCountIntervalAndCtrlC) {
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    EXPECT_EQ(run("ping").rfind("\r\n usage : ping |options| ip-address\n\r", 0), 0u);
    EXPECT_EQ(run("ping -c2"), "\r\n no or invalid ip-address!\n\r");
    EXPECT_EQ(run("ping -c 5 10.0.0.1"), "\r\n");  // a count of 0 sends nothing

    app_test::g_slept_ms = 0;
    const std::string two = run("ping 127.0.0.1 -c2 -i0.2 -w0.01");
    EXPECT_EQ(two.rfind("\r\n ping, failure(-"), 0u) << two;
    // Each failure text holds one "(", so counting them counts the requests tried.
    EXPECT_EQ(std::count(two.begin(), two.end(), '('), 2) << two;
    // Two requests at 0.2 s give 2 x 200 ms: the interval is slept once per request, and the 0.01
    // s wait adds nothing to the sum.
    EXPECT_EQ(app_test::g_slept_ms, 400u);

    // The key has to be queued before the command runs, because a count of -1 has no end of its
    // own. One request is still tried before the key takes effect.
    keys("\x03");
    const std::string stopped = run("ping 127.0.0.1 -c-1 -w0.01");  // until stopped
    EXPECT_EQ(std::count(stopped.begin(), stopped.end(), '('), 1) << stopped;
}

TEST_F(NetworkCommands, UserDataTraceWords) {
    struct Case {
        const char* line;
        const char* printed;
    };
    // The caret in a printed usage line stands before the word that was refused; a wrong number of
    // words gives the line with no caret.
    const Case cases[] = {
        {"ud set 1 0011", "   ud set [0|1] ^dst_mac dst_ip\r\n"},
        {"ud set 2 001122aabbcc", "   ud set ^[0|1] dst_mac dst_ip\r\n"},
        {"ud set 10 001122aabbcc", "   ud set ^[0|1] dst_mac dst_ip\r\n"},
        {"ud set 0 001122aabbcc 0.0.0.0", "   ud set [0|1] dst_mac ^dst_ip\r\n"},
        {"ud set 0 001122aabbcc", "   ud set [0|1] dst_mac ^dst_ip\r\n"},  // no address is no broadcast
        {"ud set 0 001122aabbcg 1.2.3.4", "   ud set [0|1] ^dst_mac dst_ip\r\n"},
        {"ud en 9", "   ud en ^[0-8]\r\n"},
        {"ud en 10", "   ud en ^[0-8]\r\n"},
        {"ud en", "   ud en  [0-8] : 0~7, 8 for all\r\n"},
        {"ud dis 1 2", "   ud dis [0-8] : 0~7, 8 for all\r\n"},
        {"ud dis x", "   ud dis ^[0-8]\r\n"},
        {"ud spu 3 2", "   ud spu [0-8] ^[0|1]\r\n"},
        {"ud spu 9 1", "   ud spu ^[0-8] [0|1]\r\n"},
        {"ud spu 3", "   ud spu [0-8] [0|1] : 0~7, 8 for all, 0(dis):1(en)\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.line), c.printed);
    }
    // None of the refused lines above may have switched a port on.
    for (int p = 0; p < 8; ++p) EXPECT_EQ(g_udtrace[p], 0);
    const std::string help = run("ud");
    EXPECT_EQ(help.rfind("   ud set [0|1] dst_mac dst_ip : 0(ip)|1(mac)", 0), 0u);
    EXPECT_EQ(run("ud other"), help);
}

TEST_F(NetworkCommands, UserDataTraceSettings) {
    // A wrong MAC leaves the direction already taken.
    g_ud_dir = 0;
    run("ud set 1 0011");
    // "0011" is too short for a MAC, yet the direction has moved from 0 to 1.
    EXPECT_EQ(g_ud_dir, 1);

    EXPECT_EQ(run("ud set 1 001122AAbbcc"), "");
    const std::uint8_t want[6] = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
    // The MAC lies in bytes 10 to 15 of the row picked by the direction, and hex digits of either
    // case are read.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Redirect_Cmd[1].command[10 + static_cast<std::size_t>(i)], want[i]) << i;

    // Direction 0 inside the LAN subnet: the address goes into its row as stored.
    g_local_ip = inet_addr("192.168.100.7");
    g_netmask = inet_addr("255.255.255.0");
    run("ud set 0 0a0b0c0d0e0f 192.168.100.20");
    EXPECT_EQ(g_ud_dir, 0);
    EXPECT_EQ(Redirect_Cmd[0].command[10], 0x0A);
    const std::uint32_t ip = inet_addr("192.168.100.20");
    // inet_addr gives network byte order, and memcmp compares those four bytes without needing
    // offset 40 to be aligned.
    EXPECT_EQ(std::memcmp(&Redirect_Cmd[0].command[40], &ip, 4), 0);

    run("ud en 3");
    EXPECT_EQ(g_udtrace[3], 1);
    // 8 addresses all eight ports at once, so port 3, already on, stays on.
    run("ud en 8");
    for (int p = 0; p < 8; ++p) EXPECT_EQ(g_udtrace[p], 1);
    run("ud dis 8");
    for (int p = 0; p < 8; ++p) EXPECT_EQ(g_udtrace[p], 0);
    run("ud spu 2 1");
    EXPECT_EQ(g_udSPU[2] & 1, 1);
}

}  // namespace
