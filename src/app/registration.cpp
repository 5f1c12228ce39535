/*
 * Registers the board with the call server, applies the settings the server sends back and watches
 * that the link stays alive. process_registration counts down and sends the request;
 * callid_set_ack checks the answer and hands it to parse_callid_set, which stores the elements and
 * restarts the board if its LAN settings changed. end_of_recv_cmd then sets g_bset_cadence, which
 * lets process_polling send the board's own polls. A restart notice accepted by pelx_restart
 * clears these flags and begins again. State shared with the link, such as call ids and slots, is
 * written under g_link_state_lock.
 */
#include "app/registration.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/app_state.h"
#include "app/board_control.h"
#include "app/extensions.h"
#include "app/network_identity.h"
#include "app/system_commands.h"
#include "app/voice_connect.h"
#include "app/zolan_msg.h"
#include "link/packet_tx.h"
#include "platform/bytes.h"
#include "platform/net_config.h"
#include "platform/torbmisc.h"
#include "sys/app_services.h"
#include "sys/config_store.h"
#include "sys/logger.h"
#include "sys/net_utils.h"

namespace app {
namespace {

// The software version text; the registration and status carry its characters 0, 2, 3, 4.
constexpr const char kVersionText[] = "1.0Fd";

// Needs at least six bytes, which callers check first. The digits are lower case, and the results
// are compared as text with str_pelq_macaddr, so the format must stay the same everywhere.
std::string mac_hex(std::span<const std::uint8_t> v) {
    char t[13] = {};
    std::snprintf(t, sizeof t, "%02x%02x%02x%02x%02x%02x", v[0], v[1], v[2], v[3], v[4], v[5]);
    return t;
}

std::string dotted(std::span<const std::uint8_t> v) {
    char t[16] = {};
    std::snprintf(t, sizeof t, "%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
    return t;
}

// Keeps the bytes in memory in the order they arrived, as socket addresses need. Bytes 1, 2, 3, 4
// read as 0x01020304, which htonl turns into 0x04030201 on a little-endian host; the log lines
// print that swapped value.
std::uint32_t net_word(std::span<const std::uint8_t> v) { return htonl(bytes::get_be32(v, 0)); }

std::string config_text(const char* key) {
    char buf[128] = {};
    if (ConfigGetParam(key, buf, sizeof buf) != kConfigOk) return {};
    return buf;
}

void take_mail_sender(std::span<const std::uint8_t> payload) {
    Element e;
    const bool present = find_element(payload, 0x75, &e);
    // A missing element is passed on as an empty value, which has no @ and so brings back the
    // nation's default sender.
    apply_mail_sender(present ? e.value : std::span<const std::uint8_t>());
    if (tr1_Flag) {
        const MailSender m = mail_sender();
        mt_printf(present ? "set : sender e-mail addr[%s], domain_name[%s]\r\n"
                          : "default : sender e-mail addr[%s], domain_name[%s]\r\n",
                  m.address, m.domain);
    }
}

// Element 23 (and 6F beside it) of an answer or of call-server information.
void take_server_mac(std::span<const std::uint8_t> payload, std::span<const std::uint8_t> mac, bool log) {
    const std::string text = mac_hex(mac);
    if (log) mt_printf("macaddr[%s], str_pelq_macaddr[%s]\r\n", text.c_str(), str_pelq_macaddr);
    if (text != str_pelq_macaddr) {
        // log also tells the callers apart. A registration answer with a new address voids the
        // stored count here; pelx_restart, which comes with log set, stores the received count
        // itself afterwards.
        if (!log) ConfigSetParam("RESETCOUNT", "0000");
        std::snprintf(str_pelq_macaddr, sizeof str_pelq_macaddr, "%s", text.c_str());
        ConfigSetParam("PELQMACADDRESS", text.c_str());
        std::lock_guard l(g_link_state_lock);  // the link's direct-send lookup reads it
        std::memcpy(g_oPELQMacAddr, mac.data(), 6);
    }
    Element direct;
    if (find_element(payload, 0x6F, &direct) && direct.value.size() >= 6) {
        {
            std::lock_guard l(g_link_state_lock);
            // Replaces the address used for direct sending, while str_pelq_macaddr keeps the one
            // from element 23, which pelx_restart compares with later notices.
            std::memcpy(g_oPELQMacAddr, direct.value.data(), 6);
        }
        ConfigSetParam("PELQDIRECTSENDMAC", mac_hex(direct.value).c_str());
    } else {
        ConfigSetParam("PELQDIRECTSENDMAC", "000000000000");
    }
}

void take_server_address(std::span<const std::uint8_t> v) {
    const std::string text = dotted(v);
    set_call_server_address(text.c_str());
    ConfigSetParam("PELQIPADDRESS", text.c_str());
}

void restart_registration(int channel) {
    {
        std::lock_guard l(g_link_state_lock);
        // Back to the shared registration call id, under which the next request goes out.
        std::memcpy(g_call_id[channel], kRegistrationCallId, 4);
    }
    g_bunicast = 1;
    // Spreads the boards' requests over 100 to 500 calls of process_registration by the last
    // address byte: 23 % 5 is 3, which gives 400.
    retry_interval = (g_macaddr[5] % 5) * 100 + 100;
    g_reset_cause = 2;
    // With both flags at 0 the board stops its own polls, and the next answer is taken as a first
    // one, without the check of the server's address.
    g_bset_cadence = 0;
    g_bset_callid = 0;
    retry_cnt = 0;
    init_flashing_control();
}

[[noreturn]] void keep_alive_lost(const char* line) {
    mt_printf("%s", line);
    ConfigSetParam("RESETCAUSE", "33");
    // The cause must be committed before the reset, which does not return.
    ConfigCommit();
    reset_gw("keep-alive lost");
}

}  // namespace

void apply_mail_sender(std::span<const std::uint8_t> value) {
    std::string text = element_text(value, sizeof g_sndemail - 1);
    // The address goes into "MAIL FROM: <...>" and its domain into EHLO.
    if (text.find('@') == std::string::npos || text.find_first_of("<>") != std::string::npos)
        text = g_nation == kNationAmerica ? kDefaultSenderAmerica : kDefaultSender;
    // Address and domain change under one lock, so mail_sender cannot copy the address of one
    // setting with the domain of another.
    std::lock_guard l(g_mail_sender_lock);
    std::snprintf(g_sndemail, sizeof g_sndemail, "%s", text.c_str());
    // The domain is the text after the first @. Without one, npos + 1 wraps to 0 and the whole
    // text would be copied.
    std::snprintf(g_domain_name, sizeof g_domain_name, "%s", text.c_str() + text.find('@') + 1);
}

MailSender mail_sender() {
    MailSender m{};
    std::lock_guard l(g_mail_sender_lock);
    std::memcpy(m.address, g_sndemail, sizeof m.address);
    std::memcpy(m.domain, g_domain_name, sizeof m.domain);
    m.address[sizeof m.address - 1] = 0;
    m.domain[sizeof m.domain - 1] = 0;
    return m;
}

// Codec and silence byte must change together: 0xFF is silence in mu-law and 0xD5 in A-law, and
// the playback feeder pads its frames with NULL_DATA.
void apply_nation(std::uint16_t nation) {
    g_nation = nation;
    if (nation == kNationAmerica) {
        g_TDMCodec = 1;
        NULL_DATA = 0xFF;
        mt_printf("nation : America \r\n");
    } else {
        g_TDMCodec = 0;
        NULL_DATA = 0xD5;
        mt_printf("nation : %04x \r\n", nation);
    }
}

std::vector<std::uint8_t> registration_payload(std::uint8_t reset_cause) {
    std::uint8_t pld = 0;
    // If the read fails, the value from an earlier read stays in use.
    if (fd_brdtype >= 0 && platform::torbmisc_read(fd_brdtype, std::span<std::uint8_t>(&pld, 1)) == 1) {
        g_PLD_version = pld;
    }
    mt_printf("PLD version : 0x%2x\r\n", g_PLD_version.load());
    // The elements below fill 73 bytes, and the writes through at are not checked against the
    // vector's size. A new element therefore needs kRegistrationPayload to have room for it.
    std::vector<std::uint8_t> b(kRegistrationPayload);
    std::size_t at = 0;
    auto el = [&](std::uint8_t tag, std::initializer_list<std::uint8_t> v) {
        b[at++] = tag;
        b[at++] = static_cast<std::uint8_t>(v.size());
        for (std::uint8_t x : v) b[at++] = x;
    };
    auto word = [&](std::uint8_t tag, std::uint32_t network_order) {
        b[at++] = tag;
        b[at++] = 4;
        // The word is held in network order, so ntohl followed by a big-endian write puts its
        // bytes out just as they lie in memory.
        bytes::put_be32(b, at, ntohl(network_order));
        at += 4;
    };
    b[at++] = 0x01;
    b[at++] = 6;
    // callid_set_ack compares element 01 of the answer with this same address.
    std::memcpy(b.data() + at, g_o2ndMacAddress, 6);
    at += 6;
    word(0x02, g_local_ip);
    el(0x06, {static_cast<std::uint8_t>(g_oboard_type == 0 ? 1 : 6)});
    el(0x07, {0x15, 0xD4});
    el(0x08, {8});
    el(0x1B, {0});
    el(0x2C, {1, 20, 2, 20});
    el(0x32, {reset_cause});
    // Index 1 is the dot and is left out: "1.0Fd" is sent as the characters 1, 0, F and d.
    el(0x43, {8});
    el(0x0C, {static_cast<std::uint8_t>(kVersionText[0]), static_cast<std::uint8_t>(kVersionText[2]),
              static_cast<std::uint8_t>(kVersionText[3]), static_cast<std::uint8_t>(kVersionText[4])});
    el(0x3F, {2});
    el(0x56, {25});
    word(0x24, g_pelx_ipaddr);
    word(0x38, g_router_ip);
    el(0x7F, {0x1D, 1, g_bdhcp_mode});
    // Element 7F wraps an inner tag, a length and a value. The value here follows the upper half
    // of the PLD version: 0xA3 gives 2, 0x93 gives 1.
    el(0x7F, {0x1E, 1, static_cast<std::uint8_t>((g_PLD_version >> 4) == 0xA ? 2 : 1)});
    return b;
}

}  // namespace app

using namespace app;

void send_zolan_regmsg(int, std::uint8_t reset_cause) {
    // process_polling sends no polls of its own until this is set.
    g_bremote_mode = 1;
    const std::vector<std::uint8_t> p = registration_payload(reset_cause);
    send_zolan_msg(kRegistrationCallId, kEvtRegistration, static_cast<std::uint16_t>(p.size()), p.data(),
                   str_pelq_ipaddr);
}

void process_registration() {
    // The count drops before the test, so an interval of 1 sends in this very call. The next
    // request follows kRegistrationRetry calls later unless callid_set_ack adds its grace.
    if (--retry_interval > 0) return;
    retry_interval = kRegistrationRetry;
    {
        std::lock_guard l(g_link_state_lock);
        // The slots of an earlier answer no longer count once a new request goes out; the next
        // accepted answer sets both again.
        g_oslot = 0;
        g_wslot = 0;
    }
    g_bunicast = 1;
    ++retry_cnt;
    if (tr_bt_Flag) mt_printf("\r\nretry_cnt[%d], g_bunicast[%d]\r\n", static_cast<int>(retry_cnt), g_bunicast);
    send_zolan_regmsg(g_bunicast, g_reset_cause);
    g_bset_callid = 0;
    g_bset_cadence = 0;
}

// Returns 1 at the first channel with a connection id of 0 or more, or the first mail or upload
// slot in use. An extension that is not installed counts as idle.
int check_all_msp_ch_state() {
    const Extensions& x = extensions();
    for (int i = 0; i < kChannels; ++i) {
        const int con = g_uiConId[i];
        const int slot = x.mail_slot_state ? x.mail_slot_state(i) : 0;
        if (con >= 0 || slot != 0) {
            mt_printf("%d] channel state(%d)(%d)\r\n", i, con, slot);
            return 1;
        }
    }
    for (int i = 0; i < kUploadSlots; ++i) {
        const int s = x.upload_slot_state ? x.upload_slot_state(i) : 0;
        if (s != 0) {
            mt_printf("%d] ftp clisock state(%d)\r\n", i, s);
            return 1;
        }
    }
    return 0;
}

void callid_set_ack(int channel, std::uint8_t slot, const std::uint8_t* payload, int length) {
    // A null payload or a negative length becomes an empty span, so the element lookups find
    // nothing instead of reading outside the buffer.
    const std::span<const std::uint8_t> p(payload, payload ? static_cast<std::size_t>(std::max(length, 0)) : 0);
    // An answer is not applied while a channel or slot is in use: the board restarts instead,
    // after check_dsp_channels has run for each channel.
    if (check_all_msp_ch_state()) {
        for (int i = 0; i < kChannels; ++i) check_dsp_channels(i);
        mt_printf("KOLB restarted!!\r\n");
        reset_gw("registration answer while busy");
    }
    Element e;
    // Drops an answer that names another board's address; one without element 01 is accepted.
    if (find_element(p, 0x01, &e) && (e.value.size() != 6 || std::memcmp(e.value.data(), g_o2ndMacAddress, 6) != 0))
        return;
    std::uint16_t wslot = 0;
    if (find_element(p, 0x48, &e) && e.value.size() >= 2) wslot = bytes::get_be16(e.value, 0);
    take_mail_sender(p);
    g_reset_cause = 99;
    // Once an answer has been accepted, a further one must name the same server in element 24. The
    // address is compared under the lock.
    if (g_bset_callid) {
        if (!find_element(p, 0x24, &e) || e.value.size() < 4) return;
        std::lock_guard l(g_link_state_lock);
        if (dotted(e.value) != str_pelq_ipaddr) return;
    }
    // Puts off the next request, so that it does not go out while the rest of the setup is still
    // arriving.
    retry_interval += kAnswerGrace;
    {
        std::lock_guard l(g_link_state_lock);
        g_oslot = slot;
        g_wslot = wslot;
    }
    g_bset_callid = 1;
    parse_callid_set(channel, length, payload);
}

void parse_callid_set(int, int length, const std::uint8_t* payload) {
    const std::span<const std::uint8_t> p(payload, payload ? static_cast<std::size_t>(std::max(length, 0)) : 0);
    bool lan_changed = false, has_callid_element = false;
    int vlan_priority = 0, vlan_id = 0;
    ElementWalk walk(p);
    Element e;
    // Elements take effect in payload order, and those too short for their value are skipped. The
    // LAN elements just store and set lan_changed, so address, router and netmask are put in force
    // together after the walk.
    while (walk.next(&e)) {
        const auto v = e.value;
        switch (e.tag) {
            case 0x02:
                // Under DHCP the server's LAN values are ignored. Zero is refused as a local
                // address, and an unchanged value must not set lan_changed, or each answer would
                // restart the board.
                if (v.size() >= 4 && !g_bdhcp_mode && net_word(v) != 0 && net_word(v) != g_local_ip) {
                    g_local_ip = net_word(v);
                    ConfigSetParam("IF0IPADDRESS", dotted(v).c_str());
                    mt_printf("ZNS_IE_IP_ADDR : g_local_ip[%lx]\r\n", static_cast<unsigned long>(g_local_ip));
                    lan_changed = true;
                }
                break;
            case 0x38:
                if (v.size() >= 4 && !g_bdhcp_mode && net_word(v) != g_router_ip) {
                    g_router_ip = net_word(v);
                    ConfigSetParam("IF0IPGATEWAY", dotted(v).c_str());
                    mt_printf("ZNS_IE_ROUTERIP_ADDR : g_router_ip[%lx]\r\n", static_cast<unsigned long>(g_router_ip));
                    lan_changed = true;
                }
                break;
            case 0x3E:
                if (v.size() >= 4 && !g_bdhcp_mode && net_word(v) != g_netmask) {
                    g_netmask = net_word(v);
                    ConfigSetParam("IF0IPNETMASK", dotted(v).c_str());
                    mt_printf("ZNS_IE_NETMASK_ADDR : g_netmask[%lx]\r\n", static_cast<unsigned long>(g_netmask));
                    lan_changed = true;
                }
                break;
            case 0x03: {
                // Entries of five bytes: a byte, then the call id. A partial last entry is none.
                std::lock_guard l(g_link_state_lock);
                // At most nine entries are taken. Twelve bytes hold two, with call ids at bytes 1
                // to 4 and 6 to 9; the last two bytes are ignored.
                for (std::size_t i = 0; i < 9 && (i + 1) * 5 <= v.size(); ++i) std::memcpy(g_call_id[i], &v[i * 5 + 1], 4);
                break;
            }
            case 0x08:
                if (!v.empty()) g_NumOfPort = v[0];
                break;
            case 0x12:
                if (v.size() >= 2) apply_nation(bytes::get_be16(v, 0));
                break;
            case 0x23:
                if (v.size() >= 6) take_server_mac(p, v, false);
                break;
            case 0x24:
                if (v.size() >= 4) take_server_address(v);
                break;
            case 0x2B:
                if (v.size() >= 2) {
                    char t[8];
                    std::snprintf(t, sizeof t, "%02x%02x", v[0], v[1]);
                    ConfigSetParam("RESETCOUNT", t);
                    mt_printf("parse_callid_set : g_reset_cnt : %s\r\n", t);
                }
                break;
            case 0x58:
                if (v.size() >= 2) {
                    // Little-endian, unlike the other words here: bytes 64 00 give 100.
                    g_wVlanTag = bytes::get_le16(v, 0);
                    vlan_id = g_wVlanTag;
                    mt_printf("vlanid : %04x \r\n", g_wVlanTag.load());
                }
                break;
            case 0x59:
                if (!v.empty()) {
                    // 255 keeps the current value. Multiplying by 4 moves the six DSCP bits to the
                    // top of the TOS byte, so 46 becomes 184.
                    if (v[0] != 255) g_ucDSCP = v[0];
                    if (platform::set_default_ttl(128) < 0)
                        mt_printf("Error!!! DIFFSERV Setting : err = %d, DSCP = 0x%02x\n", -1, g_ucDSCP.load() * 4);
                    cslink::ptPktTxSetIPToSValue(g_ucDSCP * 4);
                    SetDiffServCodePointAll(v[0]);
                    mt_printf("DIFF_SERV_PRETAG >>> DSCP = %02x\n", g_ucDSCP.load());
                }
                break;
            case 0x5A:
                if (!v.empty()) {
                    g_oPriorityTag = v[0];
                    vlan_priority = v[0];
                }
                break;
            case 0x60:
                // Presence alone counts; g_callid_send is raised after the walk, and not at all if
                // a LAN change restarts the board.
                has_callid_element = true;
                break;
            default:
                break;
        }
    }
    if (lan_changed) {
        SetLocalNetwork(g_local_ip, g_netmask, g_router_ip);
        mt_printf("reboot: parse_callid_set\r\n");
        // Committed before the reset so that the board comes up with the new settings. Nothing
        // below runs in this case, so no status message is sent.
        ConfigCommit();
        sleep_ms(800);
        reset_gw("LAN settings changed by the call server");
    }
    if (has_callid_element) {
        std::lock_guard l(g_link_state_lock);
        g_callid_send = 1;
    }
    ConfigCommit();
    send_vstatus_msg();
    mt_printf("reset count -> %s\r\n", config_text("RESETCOUNT").c_str());
    // 0xFFFF stands for no VLAN tag: the tag is removed instead of set.
    if (g_wVlanTag == 0xFFFF) {
        resetvlantag(0);
    } else {
        setvlantag(0, vlan_priority, vlan_id);
    }
}

void end_of_recv_cmd() {
    g_bset_cadence = 1;
    g_wpelq_polling = 0;
}

void process_polling() {
    if (g_wpelq_polling) {
        // Cmd_Polling sets the counter to 1 at each server poll, so the link counts as lost on
        // call number kServerPollLoss without a new one. While the server polls, the board's own
        // counter is held at 0.
        if (++g_wpelq_polling > kServerPollLoss) keep_alive_lost("process_polling(1)\r\n");
        g_wEventPolling = 0;
        return;
    }
    if (!g_bremote_mode || !g_bset_cadence) return;
    ++g_wEventPolling;
    if (g_wEventPolling >= kOwnPollLoss) keep_alive_lost("process_polling(2)\r\n");
    // Own polls go out every kOwnPollEvery calls and end at kOwnPollLast; an answer puts the
    // counter back to 0 through Cmd_Polling.
    if (g_wEventPolling % kOwnPollEvery == 0 && g_wEventPolling <= kOwnPollLast) Polling_Event();
}

void Cmd_Polling(int channel, const std::uint8_t* payload, int length) {
    // 0xAA is the first byte of the board's own poll, so a message starting with it is the answer.
    // Anything else, even an empty message, is a poll by the server and gets an acknowledgement.
    if (payload && length >= 1 && payload[0] == 0xAA) {
        g_wEventPolling = 0;
        return;
    }
    polling_ack(channel);
    g_wpelq_polling = 1;
}

void Polling_Event() {
    static constexpr std::uint8_t kPoll[3] = {0xAA, 0x01, 0x01};
    send_event_to_pelx(0, kEvtPolling, 3, kPoll);
}

void polling_ack(int channel) { send_event_to_pelx(channel, kEvtPolling, 0, nullptr); }

void parse_pelx_info(int length, const std::uint8_t* payload) {
    const std::span<const std::uint8_t> p(payload, payload ? static_cast<std::size_t>(std::max(length, 0)) : 0);
    ElementWalk walk(p);
    Element e;
    while (walk.next(&e)) {
        const auto v = e.value;
        switch (e.tag) {
            case 0x23:
                if (v.size() >= 6) take_server_mac(p, v, true);
                break;
            case 0x24:
                if (v.size() >= 4) {
                    mt_printf("ipaddr[%lx], g_pelx_ipaddr[%lx]\r\n", static_cast<unsigned long>(net_word(v)),
                              static_cast<unsigned long>(g_pelx_ipaddr));
                    // A notice repeating the known address writes nothing.
                    if (net_word(v) != g_pelx_ipaddr) take_server_address(v);
                }
                break;
            case 0x25:
                if (v.size() >= 2) mt_printf("pelq_port[%d]\r\n", bytes::get_be16(v, 0));
                break;
            case 0x26:
                if (v.size() >= 4) {
                    g_pelq_netmask = net_word(v);
                    ConfigSetParam("PELQIPNETMASK", dotted(v).c_str());
                    mt_printf("pelq_netmask[%lx]\r\n", static_cast<unsigned long>(g_pelq_netmask));
                }
                break;
            case 0x27:
                if (v.size() >= 4) mt_printf("pelq_routerip[%lx]\r\n", static_cast<unsigned long>(net_word(v)));
                break;
            default:
                break;
        }
    }
}

void pelx_restart(int channel, const std::uint8_t* payload, int length) {
    const std::span<const std::uint8_t> p(payload, payload ? static_cast<std::size_t>(std::max(length, 0)) : 0);
    // restart_registration indexes g_call_id with the channel.
    if (channel < 0 || channel >= kChannels) return;
    Element e;
    // Element 49 limits the notice to boards whose last address byte lies in a range, both ends
    // included: with 0x10 to 0x20, a board ending in 0x25 ignores it. Without the element every
    // board goes on.
    if (find_element(p, 0x49, &e) && e.value.size() >= 2 && (g_macaddr[5] < e.value[0] || g_macaddr[5] > e.value[1]))
        return;
    if (find_element(p, 0x2D, &e) && e.value.size() >= 1 && e.value[0] == 2) {
        Element a;
        if (!find_element(p, 0x24, &a) || a.value.size() < 4) return;
        // Held outside the lock's block because parse_pelx_info may take g_link_state_lock itself
        // and would deadlock if called inside it.
        bool empty;
        {
            std::lock_guard l(g_link_state_lock);
            empty = str_pelq_ipaddr[0] == 0;
            if (!empty && dotted(a.value) != str_pelq_ipaddr) return;
        }
        if (empty) parse_pelx_info(length, payload);
        restart_registration(channel);
        mt_printf("pelx_restart(IP) - start registration\r\n");
        return;
    }
    Element mac, count;
    if (!find_element(p, 0x23, &mac) || mac.value.size() < 6) return;
    // A board that has no server address stored yet accepts the notice from any server.
    if (str_pelq_macaddr[0] && mac_hex(mac.value) != str_pelq_macaddr) return;
    if (!find_element(p, 0x2B, &count) || count.value.size() < 2) return;
    char stored[128] = {};
    if (ConfigGetParam("RESETCOUNT", stored, sizeof stored) != kConfigOk) return;
    char received[8];
    std::snprintf(received, sizeof received, "%02x%02x", count.value[0], count.value[1]);
    // The same count means the server has not restarted since, so a registered board stays as it
    // is. With both flags at 0 it registers again even on an equal count. Both texts are four
    // lower-case hex digits: bytes 00 1F give 001f.
    if ((g_bset_callid || g_bset_cadence) && std::strcmp(received, stored) == 0) return;
    mt_printf("pelx_restart(mac) - r[%s], c[%s]\r\n", received, stored);
    parse_pelx_info(length, payload);
    ConfigSetParam("RESETCOUNT", received);
    // A pulse on each side gives the commit a full watchdog period and leaves the steps after it a
    // fresh one.
    watchdog_pulse();
    ConfigCommit();
    watchdog_pulse();
    restart_registration(channel);
    mt_printf("pelx_restart(MAC) - start registration\r\n");
}

// Reads bytes 4 and 5, high byte first, so the buffer must hold at least six bytes; null gives 0.
int find_msg_num(const std::uint8_t* buffer) { return buffer ? bytes::get_be16(std::span(buffer, 6), 4) : 0; }
