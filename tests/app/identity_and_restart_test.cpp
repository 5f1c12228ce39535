// The network identity's direct-send lookup, the call-server address of /etc/rc, the older
// start-up's configuration step, the board restart's order and the DSP-down indication.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "app/registration.h"

namespace {

using app_test::AppTest;
using app_test::Bytes;
using app_test::Restarted;

class Identity : public AppTest {};

// Each row sets the switch, asks for one address and checks both the return value and the output
// bytes. A hit returns 1 and copies the server's MAC; a miss returns 0 and must leave the output
// alone.
TEST_F(Identity, DirectSendMacOnlyWhenSwitchedOnAndForTheCallServer) {
    app::set_call_server_address("172.31.1.1");
    const std::uint8_t server_mac[6] = {0x00, 0x13, 0x5F, 0x01, 0x02, 0x03};
    std::copy(server_mac, server_mac + 6, g_oPELQMacAddr);
    struct Case {
        const char* name;
        std::uint8_t direct;
        std::uint32_t ip;  // host order
        bool mac_out;
        std::uint32_t want;
    };
    const Case kCases[] = {
        {"switch off (the board's state)", 0, 0xAC1F0101, true, 0},
        {"switch on, the call server", 1, 0xAC1F0101, true, 1},
        {"switch on, another address", 1, 0xAC1F0102, true, 0},
        {"switch on, the address in network order", 1, htonl(0xAC1F0101), true, 0},
        {"switch on, no MAC output", 1, 0xAC1F0101, false, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        g_bDirectSend = c.direct;
        // The 0xEE filling makes a write visible: after a miss all six bytes must still be 0xEE.
        std::uint8_t mac[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        // Through the link's hook, as its transmit path asks.
        EXPECT_EQ(GetPelx_MacSearch(&c.ip, c.mac_out ? mac : nullptr), c.want);
        if (c.want == 1) EXPECT_EQ(Bytes(mac, mac + 6), Bytes(server_mac, server_mac + 6));
        else EXPECT_EQ(Bytes(mac, mac + 6), Bytes(6, 0xEE));
    }
    // The switch is a global, so it is put back to the board's state before the test ends.
    g_bDirectSend = 0;
}

TEST_F(Identity, CallServerAddressFromTheCommentLineOfEtcRc) {
    struct Case {
        const char* name;
        const char* rc;  // null: no file
        int want;
        Bytes address;
    };
    // The rows fix the grammar: a lone # as first word, then pelxip somewhere on the line, one
    // separator (= or a blank) and a dotted address. Text after the address is ignored, and a line
    // that fails does not end the search.
    const Case kCases[] = {
        {"no file", nullptr, -1, {}},
        {"the line", "#!/bin/sh\n# pelx address pelxip=172.31.1.1\n", 0, {172, 31, 1, 1}},
        {"a blank as the separator", "  #  pelx pelxip 10.1.1.1 trailing\n", 0, {10, 1, 1, 1}},
        {"not a comment", "echo pelx pelxip=10.1.1.1\n", -1, {}},
        {"first word is not a lone #", "#pelx pelxip=10.1.1.1\n", -1, {}},
        {"no pelxip", "# pelx ip=10.1.1.1\n", -1, {}},
        {"no separator before the address", "# pelx pelxip10.1.1.1\n", -1, {}},
        {"nothing after the key", "# pelx pelxip\n", -1, {}},
        {"not an address", "# pelx pelxip=300.1.1.1\n", -1, {}},
        {"a bad line, then a good one", "# pelx pelxip=x\n# pelx pelxip=10.1.1.9\n", 0, {10, 1, 1, 9}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The file of the row before is removed first, otherwise the row without a file would read
        // an old one.
        std::filesystem::remove(root_.dir() / "etc/rc");
        if (c.rc) put_file("/etc/rc", Bytes(c.rc, c.rc + std::strlen(c.rc)));
        std::uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(GetPelxIPAddrInfo(out), c.want);
        if (c.want == 0) EXPECT_EQ(Bytes(out, out + 4), c.address);
        else EXPECT_EQ(Bytes(out, out + 4), Bytes(4, 0xEE));
    }
    // /etc/rc still holds the last row's good line here, so the -1 comes from the null output
    // alone.
    EXPECT_EQ(GetPelxIPAddrInfo(nullptr), -1);
}

TEST_F(Identity, OlderStartUpStepFillsItsDefaults) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> stored;
        std::int32_t timer;
        std::uint8_t dhcp;
        const char* server;
        const char* reset_count;
        const char* mac;
    };
    // Only the text DHCP gives mode 1 and a retry interval of 20; "Dynamic" falls back to fixed
    // addressing and 10.
    const Case kCases[] = {
        {"nothing stored", {}, 10, 0, "10.10.10.2", "0000", ""},
        {"DHCP", {{"IF0DHCP", "DHCP"}}, 20, 1, "10.10.10.2", "0000", ""},
        {"any other mode is fixed", {{"IF0DHCP", "Dynamic"}}, 10, 0, "10.10.10.2", "0000", ""},
        {"stored values kept",
         {{"PELQIPADDRESS", "172.31.1.1"}, {"RESETCOUNT", "0042"}, {"PELQMACADDRESS", "00135f0a0b0c"}},
         10, 0, "172.31.1.1", "0042", "00135f0a0b0c"},
        {"a MAC that is not 12 hex digits is none", {{"PELQMACADDRESS", "00135f0a0b"}}, 10, 0, "10.10.10.2", "0000", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The configuration outlives a row, so the four keys are blanked before the row's own
        // values go in.
        for (const char* k : {"RESETCOUNT", "IF0DHCP", "PELQIPADDRESS", "PELQMACADDRESS"}) ConfigSetParam(k, "");
        for (const auto& [k, v] : c.stored) ConfigSetParam(k, v);
        // With the history emptied, the two log lines expected below must come from this row's
        // call.
        log_history_.clear();
        zolan_setparams();
        EXPECT_EQ(retry_interval, c.timer);
        EXPECT_EQ(g_bdhcp_mode, c.dhcp);
        EXPECT_STREQ(str_pelq_ipaddr, c.server);
        EXPECT_EQ(config("PELQIPADDRESS"), c.server);
        EXPECT_EQ(config("RESETCOUNT"), c.reset_count);
        EXPECT_STREQ(str_pelq_macaddr, c.mac);
        EXPECT_TRUE(logged(std::string("ZOLAN_SetParam >>> PELX IP addr : ") + c.server + "\r\n"));
        EXPECT_TRUE(logged(std::string("ZOLAN_SetParam >>> PELX MAC addr : ") + c.mac + "\r\n"));
    }
    change_mac();  // does nothing
}

class Restart : public AppTest {};

TEST_F(Restart, FileSystemsAreSyncedBeforeTheWatchdogIsArmed) {
    EXPECT_THROW(reset_gw("test"), Restarted);
    const auto lines = root_.journal_lines();
    // Finds the first journal line with the event, or end() if there is none. Comparing two
    // results compares their places in the journal.
    auto at = [&](const char* event) {
        const std::string key = std::string("\"event\":\"") + event + "\"";
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(key) != std::string::npos; });
    };
    // Both events must exist before they are compared: a missing watchdog_enable would give end(),
    // and sync would then pass as earlier.
    ASSERT_NE(at("sync"), lines.end());
    ASSERT_NE(at("watchdog_enable"), lines.end());
    EXPECT_LT(at("sync"), at("watchdog_enable"));
    EXPECT_EQ(g_watchdog, 0);
    EXPECT_EQ(app_test::g_slept_ms, 1400u);
    EXPECT_TRUE(logged("\r\n reset ...\r\n\r\n"));
    EXPECT_TRUE(logged("\r\n RB_AUTOBOOT\r\n"));
}

// A type of its own, so that EXPECT_THROW accepts the sleeper's exception and not some other
// runtime_error.
struct DspDown : std::runtime_error {
    DspDown() : std::runtime_error("stop") {}
};

TEST_F(Restart, DspDownIndicationBlinksAllLedsWithTheWatchdogOff) {
    _InitGpio();
    // Set to 1 beforehand, so the 0 checked at the end is the work of vapi_initProcFault.
    g_watchdog = 1;
    // Static, so the lambda can use it without a capture; it would keep its values in a repeated
    // run, hence the clear.
    static std::vector<std::uint32_t> seen;
    seen.clear();
    // Four half-seconds, then out of the loop that never ends by itself.
    app::set_sleeper([](unsigned ms) {
        EXPECT_EQ(ms, 500u);
        // The sample is taken as the sleep begins, so it is the pattern shown for that
        // half-second. The mask keeps the four LED bits.
        seen.push_back(app::led_bits_now() & 15);
        if (seen.size() == 4) throw DspDown();
    });
    // Drops the lines logged so far, so the count below covers the fault loop alone.
    logs_.take();
    EXPECT_THROW(vapi_initProcFault(), DspDown);
    EXPECT_EQ(g_watchdog, 0);
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 15, 0, 15}));  // a set bit is a dark LED
    int warnings = 0;
    for (const auto& l : logs_.take())
        if (l == " #### WARNNING, DSP IS IN DOWN STATE!!! CHECK BOARD!!! ####\r\n") ++warnings;
    // Four half-second steps make two blink cycles, so the warning comes once per cycle and not
    // once per step.
    EXPECT_EQ(warnings, 2);
}

}  // namespace
