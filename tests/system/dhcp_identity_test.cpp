// The whole board in DHCP mode: it takes its LAN address, netmask and router from eth0 as the
// interface has them, and reports and stores those, not the boot environment's; an interface
// without its address sends it back to fixed addressing for the next start.
#include <gtest/gtest.h>

#include <string>

#include "platform/root.h"
#include "sys/config_store.h"
#include "system/board_fixture.h"
#include "system/call_server_peer.h"

namespace {

using namespace std::chrono_literals;
using system_test::BoardFixture;
using system_test::CallServerPeer;
using system_test::Event;

std::string stored(const char* key) {
    char buf[128] = {};
    return ConfigGetParam(key, buf, sizeof buf) == kConfigOk ? std::string(buf) : std::string("(none)");
}

class DhcpBoard : public BoardFixture {
protected:
    void SetUp() override {
        BoardFixture::SetUp();
        if (IsSkipped()) return;
        platform::set_root(root());
        // The store as a board left it that was switched to DHCP.
        sys::config_store_forget();
        ASSERT_EQ(ConfigSetParam("IF0DHCP", "DHCP"), kConfigOk);
        ASSERT_EQ(ConfigCommit(), 0);
        sys::config_store_forget();
    }
};

TEST_F(DhcpBoard, RegistrationStatusAndStoreCarryTheInterfacesAddressAndRouter) {
    CallServerPeer cs(peer_netns());
    ASSERT_TRUE(cs.start());
    const auto t0 = CallServerPeer::Clock::now();
    auto board = start_board();

    // eth0 192.168.100.7/24, default route through 192.168.100.1 (the peer's lan0).
    const auto reg = cs.wait_event([](const Event& e) { return e.code == system_test::kCodeRegistration; }, t0, 30s);
    ASSERT_TRUE(reg) << output_of(board);
    ASSERT_EQ(reg->payload.size(), 73u);
    EXPECT_EQ(sim::hex(std::span(reg->payload).subspan(8, 6)), "0204c0a86407");   // LAN address
    EXPECT_EQ(sim::hex(std::span(reg->payload).subspan(57, 6)), "3804c0a86401");  // LAN router
    EXPECT_EQ(sim::hex(std::span(reg->payload).subspan(63, 5)), "7f031d0101");    // DHCP mode

    const auto status = cs.wait_event([](const Event& e) { return e.code == 0; }, t0, 20s);
    ASSERT_TRUE(status) << output_of(board);
    ASSERT_GE(status->payload.size(), 17u);
    EXPECT_EQ(sim::hex(std::span(status->payload).subspan(11, 6)), "0204c0a86407");

    // The store was committed before the registration left.
    sys::config_store_forget();
    EXPECT_EQ(stored("IF0IPADDRESS_A"), "192.168.100.7");
    EXPECT_EQ(stored("IF0IPGATEWAY_A"), "192.168.100.1");
    EXPECT_EQ(stored("IF0IPNETMASK_A"), "255.255.255.0");
    EXPECT_EQ(stored("IF0DHCP_A"), "Dynamic");
    stop(board);
    cs.stop();
}

TEST_F(DhcpBoard, AnInterfaceWithoutAddressSwitchesTheBoardToFixedAddressingForItsNextStart) {
    // eth0 up but without its address: the DHCP-assigned values cannot be read.
    system_test::Child flush = start_in_board({"ip", "-4", "addr", "flush", "dev", "eth0"});
    ASSERT_EQ(wait_exit(flush), 0) << output_of(flush);
    auto board = start_board();
    // The start-up goes on past its network identity to the DSP bring-up's relay ranges.
    ASSERT_TRUE(wait_journal({"ip_filter_range"}, 60s)) << output_of(board);
    stop(board);
    sys::config_store_forget();
    EXPECT_EQ(stored("IF0DHCP"), "FIXED");
}

}  // namespace
