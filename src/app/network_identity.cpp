/*
 * Settles which addresses and MACs the board runs with and brings the stored configuration keys
 * into line with them. _InitVal drives the work: GetLocalNetInfo loads the globals from the boot
 * environment, _InitializeMiscConfigParams picks fixed or DHCP mode and rewrites keys, and a last
 * step reads the boot environment again or, under DHCP, the live eth0 values. The order matters,
 * because the key step uses the addresses and g_IPtable loaded before it. Address globals are in
 * network order and are swapped to host order for boot environment records. The call server's MAC
 * is shared with the transmit thread under g_link_state_lock.
 */
#include "app/network_identity.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "app/app_state.h"
#include "app/board_control.h"
#include "app/extensions.h"
#include "app/registration.h"
#include "app/system_commands.h"
#include "platform/bootenv.h"
#include "platform/bytes.h"
#include "platform/net_config.h"
#include "platform/root.h"
#include "sys/app_services.h"
#include "sys/boot_env.h"
#include "sys/config_store.h"
#include "sys/logger.h"

namespace app {
namespace {

std::string dotted(std::uint32_t network_order) {
    in_addr a{};
    a.s_addr = network_order;
    char t[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, t, sizeof t);
    return t;
}

// The four bytes of an address as they lie in memory (network order: first octet first).
std::array<std::uint8_t, 4> octets(std::uint32_t v) {
    std::array<std::uint8_t, 4> o{};
    std::memcpy(o.data(), &v, 4);
    return o;
}

// When the key is absent, value keeps what it held before, so a caller that reuses one string must
// test the result before it trusts the text. A key stored with an empty value still counts as
// present.
bool has_key(const char* key, std::string* value = nullptr) {
    char buf[128] = {};
    if (ConfigGetParam(key, buf, sizeof buf) != kConfigOk) return false;
    if (value) *value = buf;
    return true;
}

// Rewrites key with the live value when it is absent or, in fixed mode, differs.
void reconcile(const char* key, const char* mirror, std::uint32_t live) {
    // In DHCP mode a stored value that differs is kept, because it is the user's fixed setting and
    // not the leased address; the mirror key takes the live value in both modes. g_bdhcp_mode must
    // therefore be settled before this runs.
    const std::string text = dotted(live);
    std::string stored;
    if (!has_key(key, &stored) || (!g_bdhcp_mode && stored != text)) ConfigSetParam(key, text.c_str());
    ConfigSetParam(mirror, text.c_str());
}

// Six hex pairs and five colons make 17 characters, plus the terminator 18, which fits the 20-byte
// buffer.
void write_mac_key() {
    char t[20];
    std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", g_macaddr[0], g_macaddr[1], g_macaddr[2], g_macaddr[3],
                  g_macaddr[4], g_macaddr[5]);
    ConfigSetParam("IF0MAC", t);
}

// Fills a 16-byte record with two MACs: the LAN one at byte 0 and the internal one at byte 8.
// Bytes 6 and 7 lie between them and are not used here.
int read_macs(std::uint8_t rec[16]) { return platform::bootenv_request(devBootEnv, 2, std::span(rec, 16)); }

// PELQMACADDRESS into str_pelq_macaddr and g_oPELQMacAddr; absent: both empty.
void take_stored_server_mac() {
    std::string v;
    std::uint8_t mac[6] = {};
    // A stored MAC is used only as exactly 12 hex digits; anything else counts as none.
    const bool valid = has_key("PELQMACADDRESS", &v) && MacStrtoHex(mac, v.c_str()) == 0;
    // MacStrtoHex leaves mac untouched on failure, so a rejected key ends as an empty string here
    // and six zero bytes below.
    str_pelq_macaddr[0] = 0;
    if (valid) std::snprintf(str_pelq_macaddr, sizeof str_pelq_macaddr, "%s", v.c_str());
    std::lock_guard l(g_link_state_lock);
    std::memset(g_oPELQMacAddr, 0, sizeof g_oPELQMacAddr);
    std::memcpy(g_oPELQMacAddr, mac, 6);
}

}  // namespace

// Returning 0 leaves mac untouched. *ip is in host order while g_pelx_ipaddr is kept in network
// order, hence the swap before comparing.
std::uint32_t app_mac_search(const std::uint32_t* ip, std::uint8_t* mac) {
    if (g_bDirectSend == 0 || ip == nullptr || mac == nullptr) return 0;
    // The link's transmit thread asks; the main thread writes the address and the MAC.
    std::lock_guard l(g_link_state_lock);
    if (*ip != ntohl(g_pelx_ipaddr)) return 0;
    std::memcpy(mac, g_oPELQMacAddr, 6);
    return 1;
}

}  // namespace app

using namespace app;

std::atomic<std::uint8_t> g_bDirectSend{0};

// Two digits build one byte, the even position giving the high half: "5C" first stores 0x50, then
// ORs in 12 to give 0x5C. Upper and lower case are both accepted.
int MacStrtoHex(std::uint8_t* out, const char* text) {
    if (!out || !text || std::strlen(text) != 12) return -1;
    // Digits collect in a local array so that a bad character late in the text cannot leave out
    // half written.
    std::uint8_t b[6];
    for (int i = 0; i < 12; ++i) {
        const char c = text[i];
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return -1;
        if (i % 2 == 0) b[i / 2] = static_cast<std::uint8_t>(v << 4);
        else b[i / 2] = static_cast<std::uint8_t>(b[i / 2] | v);
    }
    std::memcpy(out, b, 6);
    return 0;
}

// The record holds address, gateway, netmask in that order, unlike the parameter list, and in host
// order. The remaining 12 bytes are sent as zero.
int SetLocalNetwork(std::uint32_t address, std::uint32_t netmask, std::uint32_t gateway) {
    std::uint8_t rec[24] = {};
    bytes::put_host32(rec, 0, ntohl(address));
    bytes::put_host32(rec, 4, ntohl(gateway));
    bytes::put_host32(rec, 8, ntohl(netmask));
    return platform::bootenv_request(devBootEnv, 1, rec);
}

int SetLocalServerIP(std::uint32_t address) {
    std::uint8_t rec[4] = {};
    bytes::put_host32(rec, 0, ntohl(address));
    return platform::bootenv_request(devBootEnv, 5, rec);
}

// out is written when the request succeeds and may be null; the value is printed in either case.
int GetLocalServerIP(std::uint32_t* out) {
    std::uint8_t rec[4] = {};
    const int rc = platform::bootenv_request(devBootEnv, 4, rec);
    const std::uint32_t v = bytes::get_host32(rec, 0);
    if (rc == 0 && out) *out = htonl(v);
    std::printf("GetLocalServerIP : %x\r\n", v);
    return rc;
}

// A null mac sends an all-zero record. The MAC takes the first 6 of the 16 bytes and the rest stay
// zero.
int SetLocalMacAddress(const std::uint8_t* mac) {
    std::uint8_t rec[16] = {};
    if (mac) std::memcpy(rec, mac, 6);
    return platform::bootenv_request(devBootEnv, 3, rec);
}

namespace {

// Success is 1 here, not 0, so callers test for a negative result. On failure *out keeps its old
// value; on success out must point to real storage.
int live_value(const char* name, int rc, std::uint32_t v, std::uint32_t* out) {
    if (rc != 0) {
        mt_printf("%s : ioctl Error %d\r\n", name, rc);
        return -1;
    }
    *out = v;
    return 1;
}

}  // namespace

int get_my_ip_addr(std::uint32_t* out) {
    std::uint32_t v = 0;
    const int rc = platform::interface_ipv4("eth0", platform::IfValue::address, &v);
    return live_value("get_my_ip_addr", rc, v, out);
}

int get_my_netmask_addr(std::uint32_t* out) {
    std::uint32_t v = 0;
    const int rc = platform::interface_ipv4("eth0", platform::IfValue::netmask, &v);
    return live_value("get_my_netmask_addr", rc, v, out);
}

int get_my_gateway_addr(std::uint32_t* out) {
    std::uint32_t v = 0;
    const int rc = platform::default_gateway("eth0", &v);
    return live_value("get_my_gateway_addr", rc, v, out);
}

// Both requests must succeed before a global changes, so a failure leaves the earlier identity
// whole.
int GetLocalNetInfo() {
    std::uint8_t net[24] = {}, macs[16] = {};
    if (platform::bootenv_request(devBootEnv, 0, net) != 0 || read_macs(macs) != 0) {
        mt_printf("IOCTL_GET_IP fail!\r\n");
        return -1;
    }
    std::memcpy(g_macaddr, macs, 6);
    std::memcpy(aucSrcMacAddr1_g, g_macaddr, 6);
    std::printf("KOLB_InitVal >>> Local  IP Addr : %08x\n", bytes::get_host32(net, 0));
    const std::uint32_t internal = bytes::get_host32(net, 12);
    // With no internal address in the record, the new MACs are already taken but the address
    // globals and g_o2ndMacAddress keep their previous values, and the call still counts as a
    // success.
    if (internal == 0) {
        const auto o = octets(g_local_ip);
        std::printf("g_local_ip : %d.%d.%d.%d\n", o[0], o[1], o[2], o[3]);
        return 0;
    }
    g_local_ip = htonl(bytes::get_host32(net, 0));
    g_router_ip = htonl(bytes::get_host32(net, 4));
    g_netmask = htonl(bytes::get_host32(net, 8));
    g_dw2ndLocalIpAddr = htonl(internal);
    std::string server;
    if (has_key("PELQIPADDRESS", &server)) {
        const std::uint32_t n = internal & 0xFF;
        const bool table_b = server == kServerTableB;
        g_IPtable = table_b ? 1 : 0;
        g_dw2ndLocalIpAddr = htonl((table_b ? 0xAC1F0100u : 0x0A010100u) | n);
        const auto o = octets(g_dw2ndLocalIpAddr);
        if (server == kServerTableA || table_b) {
            std::printf("--- PELX IP : %s , myIP : %d.%d.%d.%d \r\n", server.c_str(), o[0], o[1], o[2], o[3]);
        } else {
            std::printf("--- PELX IP : %s --> changed to 10.1.1.1, myIP : %d.%d.%d.%d \r\n", server.c_str(), o[0], o[1],
                        o[2], o[3]);
            // An address outside the two plans is replaced by plan A's and committed, so that the
            // server matches the 10.1.1.x address just chosen.
            set_call_server_address(kServerTableA);
            ConfigSetParam("PELQIPADDRESS", kServerTableA);
            ConfigCommit();
        }
    }
    std::memcpy(g_o2ndMacAddress, macs + 8, 6);
    std::printf("Local MAC Addr : %02x %02x %02x %02x %02x %02x \n", g_macaddr[0], g_macaddr[1], g_macaddr[2],
                g_macaddr[3], g_macaddr[4], g_macaddr[5]);
    std::printf("Wan  MAC Addr : %02x %02x %02x %02x %02x %02x \n", g_o2ndMacAddress[0], g_o2ndMacAddress[1],
                g_o2ndMacAddress[2], g_o2ndMacAddress[3], g_o2ndMacAddress[4], g_o2ndMacAddress[5]);
    const auto o = octets(g_local_ip);
    std::printf("g_local_ip : %d.%d.%d.%d\n", o[0], o[1], o[2], o[3]);
    return 0;
}

// Expects GetLocalNetInfo to have run, since g_IPtable and the address globals are written into
// keys here.
void _InitializeMiscConfigParams() {
    retry_interval = kFirstRegistrationTick;
    std::string v;
    if (has_key("RESETCAUSE", &v) && v != "NO") {
        // The first character is taken as a digit, so "3" gives 3. Writing "NO" afterwards keeps
        // the same cause from being reported again at the next start.
        g_reset_cause = v.empty() ? 0 : static_cast<std::uint8_t>(v[0] - '0');
        ConfigSetParam("RESETCAUSE", "NO");
    }
    const bool bt_present = has_key("BTENABLE", &v);
    // bt_present has to be tested as well, because v still holds the RESETCAUSE text when BTENABLE
    // is absent.
    tr_bt_Flag = bt_present && v == "YES" ? 1 : 0;
    if (!bt_present) ConfigSetParam("BTENABLE", "NO");
    if (!has_key("IF0DHCP", &v)) {
        ConfigSetParam("IF0DHCP", "FIXED");
        v = "FIXED";
    }
    // A value other than "FIXED" selects DHCP here, and reconcile below depends on this flag.
    g_bdhcp_mode = v == "FIXED" ? 0 : 1;
    ConfigSetParam("IF0DHCP_A", g_bdhcp_mode ? "Dynamic" : "Static");

    const char* server = g_IPtable == 1 ? kServerTableB : kServerTableA;
    set_call_server_address(server);
    ConfigSetParam("PELQIPADDRESS", server);
    std::printf("Set config pelx info to %s\n", server);

    take_stored_server_mac();

    reconcile("IF0IPADDRESS", "IF0IPADDRESS_A", g_local_ip);
    reconcile("IF0IPGATEWAY", "IF0IPGATEWAY_A", g_router_ip);
    reconcile("IF0IPNETMASK", "IF0IPNETMASK_A", g_netmask);
    write_mac_key();
    // bt_present still tells whether BTENABLE existed before the default was written above, so a
    // newly created key leads to a commit.
    if (!bt_present || !has_key("$PWVAL")) ConfigCommit();
}

int _InitVal() {
    g_watchdog = 1;
    g_bremote_mode = 1;
    g_bset_callid = 0;
    g_bset_cadence = 0;
    g_bdhcp_mode = 0;
    retry_cnt = 0;
    g_reset_cause = 0;
    {
        std::lock_guard l(g_link_state_lock);
        g_oslot = 0;
        g_wslot = 0;
    }
    g_bunicast = 1;
    g_bDownloading = 0;
    setbootenv("format", "stop");
    // The result is not checked here; in fixed mode the call is repeated below and that result
    // decides. The repeat also finds PELQIPADDRESS, which the next step has written by then, so
    // the internal address follows the plan even when the key was absent at first.
    GetLocalNetInfo();
    _InitializeMiscConfigParams();
    _InitializeDiffServParam();
    s1_flash_count = 0;
    stop_reg_flash = 0;
    reg_flash_count = 0;
    if (extensions().reset_upper_state) extensions().reset_upper_state();

    if (!g_bdhcp_mode) {
        if (GetLocalNetInfo() == -1) {
            mt_printf("GetLocalNetInfo fail\r\n");
            return -1;
        }
    } else {
        // The three values go through locals so that a failure in one of them leaves the address
        // globals unchanged.
        std::uint32_t ip = 0, mask = 0, gw = 0;
        if (get_my_ip_addr(&ip) < 0 || get_my_netmask_addr(&mask) < 0 || get_my_gateway_addr(&gw) < 0) {
            mt_printf("\n\n\n\nDHCP failed\r\n");
            return -1;
        }
        g_local_ip = ip;
        g_netmask = mask;
        g_router_ip = gw;
        std::uint8_t macs[16] = {};
        if (read_macs(macs) != 0) {
            std::printf("IOCTL_GET_IP fail!");
            return -1;
        }
        std::memcpy(g_macaddr, macs, 6);
        // Just the _A mirror keys take the leased values; the plain keys keep the stored fixed
        // settings.
        ConfigSetParam("IF0IPADDRESS_A", dotted(g_local_ip).c_str());
        ConfigSetParam("IF0IPGATEWAY_A", dotted(g_router_ip).c_str());
        ConfigSetParam("IF0IPNETMASK_A", dotted(g_netmask).c_str());
        write_mac_key();
        ConfigCommit();
    }
    const auto a = octets(g_local_ip);
    const auto r = octets(g_router_ip);
    const auto n = octets(g_netmask);
    mt_printf("ip address : %ld.%ld.%ld.%ld\r\n", long{a[0]}, long{a[1]}, long{a[2]}, long{a[3]});
    mt_printf("router ip  : %ld.%ld.%ld.%ld\r\n", long{r[0]}, long{r[1]}, long{r[2]}, long{r[3]});
    mt_printf("netmask    : %ld.%ld.%ld.%ld\r\n", long{n[0]}, long{n[1]}, long{n[2]}, long{n[3]});
    mt_printf("mac        : %02X:%02X:%02X:%02X:%02X:%02X\r\n", g_macaddr[0], g_macaddr[1], g_macaddr[2], g_macaddr[3],
              g_macaddr[4], g_macaddr[5]);
    return 0;
}

// Returns the first line that parses; a line failing a check is passed over and the search goes
// on. A file that cannot be opened gives no lines and so -1.
int GetPelxIPAddrInfo(std::uint8_t* out) {
    if (out == nullptr) return -1;
    std::ifstream in(platform::map_path("/etc/rc"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string first;
        // The hash must stand alone as the first word: "# pelx" qualifies and "#pelx" does not.
        if (!(words >> first) || first != "#") continue;
        const auto pelx = line.find("pelx");
        if (pelx == std::string::npos) continue;
        const auto key = line.find("pelxip", pelx);
        if (key == std::string::npos) continue;
        // "pelxip", one separator character, then the dotted address.
        const std::size_t sep = key + std::strlen("pelxip");
        if (sep >= line.size() || std::isdigit(static_cast<unsigned char>(line[sep])) || line[sep] == '.') continue;
        const std::size_t at = sep + 1;
        const std::string text = line.substr(at, line.find_first_not_of("0123456789.", at) - at);
        in_addr a{};
        if (::inet_pton(AF_INET, text.c_str(), &a) != 1) continue;
        std::memcpy(out, &a.s_addr, 4);
        return 0;
    }
    return -1;
}

void zolan_setparams() {
    std::string v;
    if (!has_key("RESETCOUNT")) ConfigSetParam("RESETCOUNT", "0000");
    if (!has_key("IF0DHCP", &v)) {
        ConfigSetParam("IF0DHCP", "FIXED");
        v = "FIXED";
    }
    // Here just the exact text "DHCP" selects DHCP, whereas _InitializeMiscConfigParams treats all
    // but "FIXED" as DHCP.
    g_bdhcp_mode = v == "DHCP" ? 1 : 0;
    // A DHCP board waits longer for its address before the first registration.
    retry_interval = g_bdhcp_mode ? kOlderDhcpRegistrationTick : kFirstRegistrationTick;
    if (!has_key("PELQIPADDRESS", &v)) {
        v = kOlderDefaultServer;
        ConfigSetParam("PELQIPADDRESS", v.c_str());
    }
    // v now holds either the stored address or the default just written, so the stored server is
    // used as it is, without a check against the internal plans.
    set_call_server_address(v.c_str());
    mt_printf("ZOLAN_SetParam >>> PELX IP addr : %s\r\n", str_pelq_ipaddr);
    take_stored_server_mac();
    mt_printf("ZOLAN_SetParam >>> PELX MAC addr : %s\r\n", str_pelq_macaddr);
    ConfigCommit();
}

void change_mac() {}
