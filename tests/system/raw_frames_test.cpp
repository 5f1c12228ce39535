// The board's hand-built frames on a real veth pair: sendtomac, gethwaddress and ping run in
// the board namespace (net_probe); the LAN router's kernel in the peer namespace answers ARP
// and echo, and net_peer.py captures frames or injects crafted ARP replies.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "system/board_fixture.h"

namespace {

using namespace std::chrono_literals;

// Checks the board's network utilities from outside, by what they put on the wire and what they
// leave in the kernel. A test starts a helper in the peer namespace where it needs one, runs
// net_probe in the board namespace through probe, and reads the printed lines with fields or
// lines_with. Captured frames come back as hex text, which hex_at takes apart by byte offset. Each
// probe is a new process, so counters inside the utilities start afresh, while addresses, routes
// and neighbour entries stay in the namespace and carry over between the probes of one test.
std::string probe_path() { return std::string(VMBOARD_BINARY_DIR) + "/tests/system/system_net_probe"; }
std::string peer_script() { return std::string(VMBOARD_SOURCE_DIR) + "/tests/system/net_peer.py"; }

// Splits at the first '=' and drops lines that hold a space, which keeps log text out of the map.
// A repeated key keeps its last value. Tests read the map with [], so a key that was not printed
// compares as an empty string, and std::stol on it throws.
std::map<std::string, std::string> fields(const std::string& out) {
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos && line.find(' ') == std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
}

// rfind from position 0 matches only at the start of a line. Unlike fields, this keeps repeated
// keys in order, which the two result lines of a double send need.
std::vector<std::string> lines_with(const std::string& out, const std::string& prefix) {
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) v.push_back(line.substr(prefix.size()));
    }
    return v;
}

// Offsets count bytes of the frame, two hex digits each: hex_at(f, 12, 2) reads characters 24 to
// 27, and "0800" gives 0x0800 in network order. At most four bytes fit the result, and an offset
// beyond the frame throws.
unsigned hex_at(const std::string& hex, std::size_t byte, std::size_t count) {
    return static_cast<unsigned>(std::stoul(hex.substr(byte * 2, count * 2), nullptr, 16));
}

class RawFrames : public system_test::BoardFixture {
protected:
    // Returns only once the helper has printed "ready", or after 10 s with a failed expectation.
    // Without the wait, the probe could send its frames before the capture listens, or ask before
    // the injector can answer.
    system_test::Child peer(std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/python3", peer_script()});
        auto c = start_in_peer(args);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (output_of(c).find("ready") == std::string::npos && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_NE(output_of(c).find("ready"), std::string::npos) << output_of(c);
        return c;
    }
    // Runs the probe to its end and returns its whole output. The exit status is not checked, so a
    // usage error shows as a missing result in the caller's comparison.
    std::string probe(std::vector<std::string> args) {
        args.insert(args.begin(), {probe_path(), "--root", root().string()});
        auto c = start_in_board(args);
        EXPECT_TRUE(wait_exit(c, 10s));
        return output_of(c);
    }
    std::string board_mac() {
        // sysfs shows the host's interfaces; ip asks the namespace's own kernel.
        auto c = start_in_board({"ip", "-o", "link", "show", "dev", "eth0"});
        EXPECT_TRUE(wait_exit(c));
        const std::string s = output_of(c);
        const auto at = s.find("link/ether ");
        // 11 is the length of "link/ether " and 17 that of a MAC in text. If the marker is
        // missing, the whole output is returned, so the failed comparison shows what ip said.
        return at == std::string::npos ? s : s.substr(at + 11, 17);
    }
};

TEST_F(RawFrames, SendToMacFramesAHundredBytePayloadWithCountingIdentification) {
    auto cap = peer({"capture-udp", "5999", "2"});
    // The LAN router's MAC from the board's own ARP client.
    auto arp = fields(probe({"arp", "0", "192.168.100.1", "2", "500"}));
    ASSERT_EQ(arp["result"], "0");
    const std::string out = probe({"sendtomac", "192.168.100.1", arp["mac"], "5999", "100", "2"});
    // The result counts the whole frame: 14 bytes of Ethernet header, 20 of IP, 8 of UDP and 100
    // of payload make 142.
    EXPECT_EQ(lines_with(out, "result="), (std::vector<std::string>{"142", "142"})) << out;
    ASSERT_TRUE(wait_exit(cap, 10s));
    const auto frames = lines_with(output_of(cap), "frame=");
    ASSERT_EQ(frames.size(), 2u) << output_of(cap);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string& f = frames[i];
        // A fatal check, because the offsets below reach up to byte 141, the last of the frame.
        ASSERT_EQ(f.size(), 142u * 2);
        EXPECT_EQ(hex_at(f, 12, 2), 0x0800u);
        // Version 4 and a header of five 32-bit words, so UDP starts at byte 14 + 20 = 34.
        EXPECT_EQ(hex_at(f, 14, 1), 0x45u);
        // 0x0080 is 128: 20 of IP header, 8 of UDP header and 100 of payload, without the Ethernet
        // header.
        EXPECT_EQ(hex_at(f, 16, 2), 0x0080u);     // IP total length
        EXPECT_EQ(hex_at(f, 18, 2), i + 1);       // identification 1, then 2
        EXPECT_EQ(hex_at(f, 22, 1), 64u);         // the socket's own TTL (Linux default)
        EXPECT_EQ(hex_at(f, 23, 1), 17u);
        EXPECT_EQ(f.substr(26 * 2, 8), "c0a86407");
        EXPECT_EQ(f.substr(30 * 2, 8), "c0a86401");
        EXPECT_EQ(hex_at(f, 34, 2), 40000u);
        EXPECT_EQ(hex_at(f, 36, 2), 5999u);
        EXPECT_EQ(hex_at(f, 38, 2), 108u);        // UDP length
        EXPECT_EQ(hex_at(f, 40, 2), 0u);          // no checksum
        // The payload starts at byte 14 + 20 + 8 = 42 and counts up from 0, so its hundredth byte,
        // at 141, is 99.
        EXPECT_EQ(hex_at(f, 42, 1), 0u);
        EXPECT_EQ(hex_at(f, 141, 1), 99u);
    }
}

TEST_F(RawFrames, SendToTheBoardsOwnAddressTakesThePlainPath) {
    const std::string out = probe({"sendtomac", "192.168.100.7", "02:00:00:00:00:01", "5999", "100", "1"});
    // 100 is the payload alone. A hand-built frame would have reported 142, so the number tells
    // which path was taken.
    EXPECT_EQ(fields(out)["result"], "100") << out;
}

TEST_F(RawFrames, ArpForTheOwnAddressAnswersAtOnceWithTheOwnMac) {
    // A time-out far beyond the bound: a loaded machine may be slow, a wait would be slower.
    auto r = fields(probe({"arp", "0", "192.168.100.7", "2", "20000"}));
    EXPECT_EQ(r["result"], "0");
    EXPECT_EQ(r["mac"], board_mac());
    EXPECT_LT(std::stol(r["elapsed_ms"]), 10000);
}

TEST_F(RawFrames, CraftedRepliesWithTheWrongTargetOrASpoofedSenderAreIgnored) {
    struct Case {
        const char* mode;
        const char* want_mac;
    };
    // The peer answers: wrong target (bad0), sender MAC != Ethernet source (bad1), then right (600d).
    const Case cases[] = {{"2", "02:00:00:00:ba:d1"}, {"4", "02:00:00:00:60:0d"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto inj = peer({"arp-reply", "192.168.100.50"});
        // The address is the same for both modes and only the accepted answer differs: mode 2
        // takes the reply whose sender MAC disagrees with its Ethernet source, mode 4 passes over
        // it and waits for the consistent one.
        auto r = fields(probe({"arp", "0", "192.168.100.50", c.mode, "2000"}));
        EXPECT_EQ(r["result"], "0");
        EXPECT_EQ(r["mac"], c.want_mac);
        EXPECT_TRUE(wait_exit(inj, 5s));
    }
    // Here the helper leaves out the right reply, so mode 4 has nothing to accept and ends with
    // the no-reply result after 300 ms.
    auto inj = peer({"arp-reply", "192.168.100.51", "no-right"});
    auto r = fields(probe({"arp", "0", "192.168.100.51", "4", "300"}));
    EXPECT_EQ(r["result"], "-7");
}

TEST_F(RawFrames, SilentArpGivesNoReplyAfterItsTimeOut) {
    auto arp = fields(probe({"arp", "0", "192.168.100.99", "2", "100"}));
    EXPECT_EQ(arp["result"], "-7");
    // The ping gives up when its address does not resolve, long before its own time-out.
    auto p = fields(probe({"ping", "192.168.100.99", "20000"}));
    EXPECT_EQ(p["result"], "-4");
    const long ms = std::stol(p["elapsed_ms"]);
    // The lower bound shows that ping did wait for the address to resolve; the upper one lies far
    // below its own 20,000 ms.
    EXPECT_GE(ms, 95);
    EXPECT_LT(ms, 10000);
}

TEST_F(RawFrames, PingCarriesSequenceAsIdentificationAndGetsItsReply) {
    auto cap = peer({"capture-echo", "1"});
    auto p = fields(probe({"ping", "192.168.100.1", "1000"}));
    EXPECT_EQ(p["result"], "0");
    // The first ping of a new process takes sequence 1, and the captured frame must carry the same
    // number as its IP identification.
    EXPECT_EQ(p["sequence"], "1");
    ASSERT_TRUE(wait_exit(cap, 10s));
    EXPECT_NE(output_of(cap).find("echo seq=1 ident=0xf55a ip_id=1 tos=0 len=74"), std::string::npos)
        << output_of(cap);
}

TEST_F(RawFrames, VlanTagWordAndRouteReachTheDriverAndTheKernel) {
    auto v = fields(probe({"vlan", "0", "5", "100"}));
    EXPECT_EQ(v["result"], "0");
    // Priority 5 goes into the top three bits and VLAN 100 into the low twelve: 5 << 13 is 0xa000,
    // plus 0x64 gives 0xa064, which the journal shows as decimal 41060.
    EXPECT_EQ(v["tag"], "0xa064");
    EXPECT_TRUE(wait_journal({"\"event\":\"eth_vlan_set\"", "\"interface\":\"eth0\"", "\"tag\":41060"}, 2s));

    auto r = fields(probe({"add_route", "eth0", "192.168.1.77", "0", "255.255.255.0"}));
    EXPECT_EQ(r["result"], "0");
    auto ip = start_in_board({"ip", "-4", "route", "show", "dev", "eth0"});
    ASSERT_TRUE(wait_exit(ip));
    EXPECT_NE(output_of(ip).find("192.168.1.0/24"), std::string::npos) << output_of(ip);
    EXPECT_TRUE(wait_journal({"\"event\":\"net_config\"", "\"request\":\"SIOCADDRT\"", "\"interface\":\"eth0\""}, 2s));
}

// What the kernel of the board namespace shows for a command run there.
class NetUtils : public RawFrames {
protected:
    std::string in_board(std::vector<std::string> argv) {
        auto c = start_in_board(std::move(argv));
        EXPECT_TRUE(wait_exit(c));
        return output_of(c);
    }
    std::string eth0_flags() {
        const std::string s = in_board({"ip", "-o", "link", "show", "dev", "eth0"});
        const auto open = s.find('<');
        return open == std::string::npos ? s : s.substr(open, s.find('>') - open + 1);
    }
};

TEST_F(NetUtils, IfconfigSetsAddressRoutesMacAndTheInterfacesState) {
    // Interface number 2 is refused. The checks after it build on each other: the address set
    // first is the one that the MAC change at the end gives again.
    EXPECT_EQ(fields(probe({"ifconfig", "2", "192.168.100.9", "255.255.255.0", "0"}))["result"], "-1");

    ASSERT_EQ(fields(probe({"ifconfig", "0", "192.168.100.9", "255.255.255.0", "192.168.100.1"}))["result"], "0");
    EXPECT_NE(in_board({"ip", "-4", "-o", "addr", "show", "dev", "eth0"}).find("inet 192.168.100.9/24 brd 192.168.100.255"),
              std::string::npos);
    const std::string routes = in_board({"ip", "-4", "route", "show"});
    EXPECT_NE(routes.find("default via 192.168.100.1 dev eth0"), std::string::npos) << routes;
    EXPECT_NE(routes.find("192.168.100.0/24 dev eth0"), std::string::npos) << routes;

    // Address 0 takes the interface down, all ones brings it up again.
    ASSERT_EQ(fields(probe({"ifconfig", "0", "0", "0", "0"}))["result"], "0");
    // The comma matters: the flags may also hold LOWER_UP, where an underscore comes before UP, so
    // ",UP" finds only the administrative state.
    EXPECT_EQ(eth0_flags().find(",UP"), std::string::npos) << eth0_flags();
    ASSERT_EQ(fields(probe({"ifconfig", "0", "255.255.255.255", "0", "0"}))["result"], "0");
    EXPECT_NE(eth0_flags().find(",UP"), std::string::npos) << eth0_flags();

    // A new MAC with the address it already has: the MAC changes, the interface stays up.
    ASSERT_EQ(fields(probe({"ifconfig", "0", "192.168.100.9", "0", "0", "02:00:00:00:12:34"}))["result"], "0");
    EXPECT_EQ(board_mac(), "02:00:00:00:12:34");
    EXPECT_NE(eth0_flags().find(",UP"), std::string::npos) << eth0_flags();
}

TEST_F(NetUtils, RoutedeleteRemovesTheRouteOfTheMaskedAddressAndNetmaskOnly) {
    ASSERT_EQ(fields(probe({"route", "0", "192.168.1.77", "255.255.255.0"}))["result"], "0");
    ASSERT_EQ(fields(probe({"route", "0", "192.168.2.0", "255.255.255.0"}))["result"], "0");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* want;
    };
    const Case cases[] = {
        {"another netmask matches nothing", {"0", "192.168.2.0", "255.255.0.0"}, "-1"},
        {"host bits are masked off", {"0", "192.168.1.200", "255.255.255.0"}, "0"},
        {"gone once deleted", {"0", "192.168.1.0", "255.255.255.0"}, "-1"},
        {"no such interface", {"3", "192.168.2.0", "255.255.255.0"}, "-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"routedelete"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(fields(probe(args))["result"], c.want);
    }
    const std::string routes = in_board({"ip", "-4", "route", "show", "dev", "eth0"});
    EXPECT_EQ(routes.find("192.168.1.0/24"), std::string::npos) << routes;
    EXPECT_NE(routes.find("192.168.2.0/24"), std::string::npos) << routes;
}

TEST_F(NetUtils, GetarpentryReadsTheKernelsEntryOnTheInterfaceAsked) {
    // A permanent entry neither ages nor needs an ARP answer, so the lookup cannot depend on
    // timing or on a host at that address.
    in_board({"ip", "neigh", "replace", "192.168.100.42", "lladdr", "02:00:00:00:42:42", "dev", "eth0", "nud",
              "permanent"});
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* want;
    };
    const Case cases[] = {
        {"the entry", {"0", "192.168.100.42"}, "0"},
        {"no entry for the address", {"0", "192.168.100.43"}, "-4"},
        {"no entry on the other interface", {"1", "192.168.100.42"}, "-4"},
        {"no output", {"0", "192.168.100.42", "null"}, "-2"},
        {"no such interface", {"2", "192.168.100.42"}, "-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"getarpentry"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = fields(probe(args));
        EXPECT_EQ(r["result"], c.want);
        // The MAC has a meaning only on success; in the other cases the probe prints its zeroed
        // buffer.
        if (std::string(c.want) == "0") {
            EXPECT_EQ(r["mac"], "02:00:00:00:42:42");
        }
    }
}

}  // namespace
