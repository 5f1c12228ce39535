/*
 * Carries out the call server's orders that act on the board itself and builds the status and
 * version messages sent back. An order arrives as a string of tag, length and value elements; the
 * handlers pick the tags they know, write settings as text into the config store, commit them, and
 * only then restart the board or start a download. The DiffServ part has two halves that meet in
 * the store: one writes class names and bit texts, the other reads the RTP ones back into globals.
 */
#include "app/system_commands.h"

#include <arpa/inet.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/app_state.h"
#include "app/board_control.h"
#include "app/extensions.h"
#include "app/network_identity.h"
#include "app/registration.h"
#include "app/voice_channel.h"
#include "app/voice_connect.h"
#include "app/zolan_msg.h"
#include "platform/board_clock.h"
#include "platform/bytes.h"
#include "platform/journal.h"
#include "platform/net_config.h"
#include "sys/app_services.h"
#include "sys/config_store.h"
#include "sys/logger.h"

char FTP_ROM_FILENAME[8] = {};

namespace app {
namespace {

// status_payload sends the characters at 0, 2, 3 and 4 and drops the dot, so this goes out as 1,
// 0, F, d. A new version must keep the five-character shape.
constexpr const char kVersionText[] = "1.0Fd";
// Must stay 11 characters long, since status_payload copies and announces exactly that many.
constexpr const char kRevisionDate[] = "03 MAR 2011";
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kWeekdays[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

std::string dotted(std::span<const std::uint8_t> v) {
    char t[16] = {};
    std::snprintf(t, sizeof t, "%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
    return t;
}

std::uint32_t config_address(const char* key, const char* fallback) {
    char buf[128] = {};
    in_addr a{};
    if (ConfigGetParam(key, buf, sizeof buf) != kConfigOk || ::inet_pton(AF_INET, buf, &a) != 1 || a.s_addr == 0)
        ::inet_pton(AF_INET, fallback, &a);
    return a.s_addr;
}

std::string six_bits(int d) {
    std::string s(6, '0');
    for (int i = 0; i < 6; ++i) s[static_cast<std::size_t>(i)] = (d >> (5 - i)) & 1 ? '1' : '0';
    return s;
}

// Six binary digits, most significant first, as bits 7 to 2 of the byte; -1 for a bad text.
int bits_to_tos(const char* key) {
    char buf[128] = {};
    if (ConfigGetParam(key, buf, sizeof buf) != kConfigOk || std::strlen(buf) != 6) return -1;
    int v = 0;
    for (int i = 0; i < 6; ++i) {
        if (buf[i] != '0' && buf[i] != '1') return -1;
        v = v << 1 | (buf[i] - '0');
    }
    // The shift leaves the two low bits 0: the text 001010 is 10 and comes back as 40. Good
    // results run from 0 to 252, so -1 stays distinct.
    return v << 2;
}

void set_ttl_logged(int tos) {
    if (platform::set_default_ttl(128) < 0)
        mt_printf("Error!!! DIFFSERV Setting : err = %d, DSCP = 0x%02x\r\n", -1, tos);
}

void start_download(void (*thread)(), const char* what) {
    if (thread) thread();
    else mt_printf("config_upgrade : no %s download on this board, nothing started\r\n", what);
}

}  // namespace

std::vector<std::uint8_t> prompt_versions_element() {
    PromptVersions v;
    if (extensions().read_prompt_versions) extensions().read_prompt_versions(&v);
    std::vector<std::uint8_t> b(kPromptVersionsPayload);
    b[0] = 0x0F;
    b[1] = 24;
    for (int set = 0; set < 3; ++set) {
        const std::size_t at = 2 + static_cast<std::size_t>(set) * 8;
        const char* t = v.text[set];
        const std::size_t n = strnlen(t, sizeof v.text[set]);
        // Characters 2 to 5 of the text are left out. A position past its end gives a 0 byte: a
        // seven-character text sends characters 0, 1 and 6, then three zeros.
        static constexpr int kChars[6] = {0, 1, 6, 7, 8, 9};
        for (int i = 0; i < 6; ++i)
            b[at + static_cast<std::size_t>(i)] = static_cast<std::size_t>(kChars[i]) < n ? t[kChars[i]] : 0;
        bytes::put_be16(b, at + 6, v.ncode[set]);
    }
    return b;
}

// The elements have fixed sizes that add up to kStatusPayload: 3 + 8 + 6 + 7 + 6 + 13 + 3 + 26 =
// 72 bytes. Adding one means changing that constant too.
std::vector<std::uint8_t> status_payload() {
    std::vector<std::uint8_t> b;
    auto put = [&b](std::initializer_list<std::uint8_t> v) { b.insert(b.end(), v); };
    put({0x06, 0x01, static_cast<std::uint8_t>(g_oboard_type == 0 ? 1 : 6)});
    put({0x01, 0x06});
    b.insert(b.end(), g_o2ndMacAddress, g_o2ndMacAddress + 6);
    put({0x02, 0x04});
    std::uint8_t ip[4];
    bytes::put_be32(ip, 0, ntohl(g_local_ip));
    b.insert(b.end(), ip, ip + 4);
    put({0x07, 0x02, 0x15, 0xD4, 0x08, 0x01, 0x08});
    put({0x0C, 0x04, static_cast<std::uint8_t>(kVersionText[0]), static_cast<std::uint8_t>(kVersionText[2]),
         static_cast<std::uint8_t>(kVersionText[3]), static_cast<std::uint8_t>(kVersionText[4])});
    put({0x37, 11});
    b.insert(b.end(), kRevisionDate, kRevisionDate + 11);
    put({0x43, 0x01, 0x08});
    const auto v = prompt_versions_element();
    b.insert(b.end(), v.begin(), v.end());
    return b;
}

// An empty name passes, so an order without a name element is not refused here. Two dots in a row
// fail wherever they stand: a.b passes, a..b does not.
bool upgrade_file_name_ok(const std::string& name) {
    if (name.size() > kConfigMaxText) return false;
    if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) return false;
    // Unsigned, because as a signed char a byte such as 0xE9 would be negative and fail the test
    // against 0x20.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

}  // namespace app

using namespace app;

// More than a report: after sending, it destroys the voice channel of each open connection, so it
// cannot serve as a plain query during a call.
void send_vstatus_msg() {
    const auto p = status_payload();
    send_event_to_pelx(0, kEvtStatus, static_cast<std::uint16_t>(p.size()), p.data());
    for (int ch = 0; ch < kChannels; ++ch) {
        if (g_uiConId[ch] != kNoConnection) Vapi_Destroy_Channel(ch);
    }
}

void send_prompt_version_event() {
    const auto p = prompt_versions_element();
    send_event_to_pelx(0, kEvtPromptVersions, static_cast<std::uint16_t>(p.size()), p.data());
}

// Stores the order's addresses and options, prepares the network settings for the next start and
// resets the board, without returning. A null payload or a negative length becomes an empty span:
// the walk finds nothing and the board still restarts.
void cmd_restart(int, const std::uint8_t* payload, int length) {
    const std::span<const std::uint8_t> p(payload, payload ? static_cast<std::size_t>(std::max(length, 0)) : 0);
    // Stays 0, meaning fixed addresses, when the order has no sub-element 0x1D; a board running on
    // DHCP then changes to fixed mode below.
    int new_dhcp = 0;
    ElementWalk walk(p);
    Element e;
    while (walk.next(&e)) {
        const auto v = e.value;
        if ((e.tag == 0x02 || e.tag == 0x38 || e.tag == 0x3E) && v.size() >= 4) {
            const std::string text = dotted(v);
            if (e.tag == 0x02) {
                ConfigSetParam("IF0IPADDRESS", text.c_str());
                mt_printf("IP Address was changed to %s \r\n", text.c_str());
            } else if (e.tag == 0x38) {
                ConfigSetParam("IF0IPGATEWAY", text.c_str());
                mt_printf("Gateway Address was changed to %s \r\n", text.c_str());
            } else {
                ConfigSetParam("IF0IPNETMASK", text.c_str());
                mt_printf("Netmask Address was changed to %s \r\n", text.c_str());
            }
            continue;
        }
        if (e.tag != 0x7F) continue;
        ElementWalk sub(v);
        Element s;
        while (sub.next(&s)) {
            // Passing over empty values here is what allows the reads of value[0] in the branches
            // below.
            if (s.tag == 0x01 || s.tag == 0x06 || s.tag == 0x08 || s.value.empty()) continue;
            if (s.tag == 0x1D) {
                new_dhcp = s.value[0];
                mt_printf("DHCP Mode : %d \r\n", new_dhcp);
            } else if (s.tag == 0x4E) {
                mt_printf("IP_TABLE cmd : %d \r\n", s.value[0]);
                const std::uint8_t table = s.value[0] == 0 ? 0 : 1;
                if (table == g_IPtable) {
                    mt_printf("GW IP table not changed.\r\n");
                    continue;
                }
                mt_printf(table == 0 ? "GW IP table changed : B --> A \r\n" : "GW IP table changed : A --> B \r\n");
                g_IPtable = table;
                const char* cmd = table == 0
                                      ? "/sbin/ifconfig wan0 10.1.1.1 netmask 255.255.255.0 broadcast 10.1.1.255 up"
                                      : "/sbin/ifconfig wan0 172.31.1.1 netmask 255.255.255.0 broadcast 172.31.1.255 up";
                std::printf("command : %s\n", cmd);
                // Not applied: it would give the board the call server's own address. The board
                // restarts right after and takes its address of the new plan at the next start.
                platform::journal("shell_command_not_applied", {{"command", cmd}});
                const char* server = table == 0 ? kServerTableA : kServerTableB;
                set_call_server_address(server);
                ConfigSetParam("PELQIPADDRESS", server);
                ConfigCommit();
            } else {
                mt_printf("Sub IE : %d \r\n", s.tag);
            }
        }
    }
    ConfigSetParam("RESETCAUSE", "11");
    ConfigCommit();
    in_addr fixed_server{};
    ::inet_pton(AF_INET, kFixedServerAddress, &fixed_server);
    const int dhcp = new_dhcp ? 1 : 0;
    if (dhcp == g_bdhcp_mode) {
        // Addresses the command lacks come from the store, which the command has just updated.
        SetLocalNetwork(config_address("IF0IPADDRESS", kFallbackAddress), config_address("IF0IPNETMASK", kFallbackNetmask),
                        config_address("IF0IPGATEWAY", kFallbackGateway));
        if (!dhcp) SetLocalServerIP(fixed_server.s_addr);
    } else if (dhcp) {
        ConfigSetParam("IF0DHCP", "DHCP");
        // Zeros are handed over here, but the address keys in the store keep their texts, so a
        // later change to fixed mode finds them again.
        SetLocalNetwork(0, 0, 0);
        SetLocalServerIP(0);
    } else {
        ConfigSetParam("IF0DHCP", "FIXED");
        SetLocalNetwork(config_address("IF0IPADDRESS", kFallbackAddress), config_address("IF0IPNETMASK", kFallbackNetmask),
                        config_address("IF0IPGATEWAY", kFallbackGateway));
        SetLocalServerIP(fixed_server.s_addr);
    }
    ConfigCommit();
    if (g_bset_cadence && check_all_msp_ch_state()) {
        for (int ch = 0; ch < kChannels; ++ch) check_dsp_channels(ch);
        mt_printf("cmd_restart - RESET IP 2\r\n");
    }
    reset_gw("restart command");
}

// A flash is granted only while all channels are idle; one busy channel withdraws a request
// already made, whatever flag says. led_once_flag is set with the grant and not cleared here.
void process_led_flash(std::uint8_t flag) {
    bool active = false;
    for (int ch = 0; ch < kChannels; ++ch) active = active || vsf_chan[ch].state != kStateIdle;
    if (active) {
        req_led_flash = 0;
    } else if (flag) {
        led_once_flag = 1;
        req_led_flash = 1;
    } else {
        req_led_flash = 0;
    }
}

void setSystemTime(const std::uint8_t* t) {
    std::tm tm{};
    tm.tm_mday = t[0];
    tm.tm_mon = t[1] - 1;
    // tm_year counts from 1900, and years below 90 belong to the 2000s: 11 becomes 111 for 2011,
    // while 95 stays 95 for 1995.
    tm.tm_year = t[2] < 90 ? 100 + t[2] : t[2];
    tm.tm_hour = t[4];
    tm.tm_min = t[5];
    tm.tm_sec = t[6];
    tm.tm_isdst = 0;
    const std::time_t when = std::mktime(&tm);
    timeval tv{when, 0};
    platform::board_settimeofday(&tv);
    char text[64] = {};
    ctime_r(&when, text);
    mt_printf("current time is %s\r\n", text);
}

// Keeps the first date received: once sysupstring holds text, later calls leave it alone. The
// caller must have checked month 1 to 12 and weekday 0 (Monday) to 6, since both index tables. The
// bytes 3, 3, 11, 3, 9, 5, 0 give 09:05:00, Mar 3(Thu) 2011.
void set_systemUptime(const std::uint8_t* t) {
    std::lock_guard hold(g_sysupstring_lock);
    if (sysupstring[0]) return;
    char year[8];
    std::snprintf(year, sizeof year, t[2] < 90 ? "20%02d" : "19%02d", t[2] % 100);
    std::snprintf(sysupstring, sizeof sysupstring, "%02d:%02d:%02d, %s %d(%s) %s", t[4], t[5], t[6], kMonths[t[1] - 1],
                  t[0], kWeekdays[t[3]], year);
}

// Each element is optional and handled by itself, so a missing or malformed one does not hold up
// the others. search_ie answers a pointer to the tag, with the length at p[1] and the value from p
// + 2.
void set_board_attributes(const std::uint8_t* payload, int length) {
    if (!payload || length <= 0) return;
    if (const std::uint8_t* p = search_ie(payload, 0x12, length); p && p[1] >= 2) apply_nation(bytes::get_be16(std::span(p + 2, 2), 0));
    // The date indexes the month and weekday name tables: only a well-formed one is taken.
    if (const std::uint8_t* p = search_ie(payload, 0x1D, length);
        p && p[1] == 7 && p[3] >= 1 && p[3] <= 12 && p[5] <= 6) {
        setSystemTime(p + 2);
        set_systemUptime(p + 2);
    }
    if (const std::uint8_t* p = search_ie(payload, 0x7F, length)) {
        ElementWalk sub(std::span(p + 2, p[1]));
        Element s;
        while (sub.next(&s)) {
            if (s.tag == 0x06 && !s.value.empty()) {
                g_CabinetCheck = s.value[0];
                mt_printf("check cabinet : %d \r\n", g_CabinetCheck);
            } else if (s.tag == 0x08 && s.value.size() >= 2) {
                mt_printf("cabinet # : %d \r\n", bytes::get_be16(s.value, 0));
            }
        }
    }
}

// Turns a download order into stored settings, marks the upgrade and then starts the matching
// download hook. The file name is checked before the order's other settings are stored. A non-zero
// commit saves the parameters ahead of the UPGRADE mark; with 0 they are committed together with
// it.
void config_upgrade(const std::uint8_t* payload, int length, int commit) {
    const std::span<const std::uint8_t> p(payload, payload ? static_cast<std::size_t>(std::max(length, 0)) : 0);
    mt_printf("config_upgrade_disable1\r\n");
    app_watchdog_disable();
    Element e;
    std::string name;
    if (find_element(p, 0x02, &e)) name.assign(e.value.begin(), e.value.end());
    // A name padded with zero bytes is cut at the first one; otherwise the padding would count as
    // control characters and the name would be refused.
    if (const auto z = name.find('\0'); z != std::string::npos) name.resize(z);
    if (!upgrade_file_name_ok(name)) {
        // It becomes a path and an FTP argument: a name that could leave the staging
        // directory or split a command is refused with the whole order.
        mt_printf("config_upgrade : file name refused\r\n");
        ConfigSetParam("UPGR_FILENAME", "");
        ConfigCommit();
        return;
    }
    ConfigSetParam("UPGR_SERV", find_element(p, 0x01, &e) && e.value.size() >= 4 ? dotted(e.value).c_str() : "");
    ConfigSetParam("UPGR_FILENAME", name.c_str());
    int method = -1;
    if (find_element(p, 0x04, &e) && !e.value.empty()) method = e.value[0];
    ConfigSetParam("UPGR_METHOD", method == 1 || method < 0 ? "TFTP" : "FTP");
    // The value 1 means FIXED for TFTP and PASV for FTP, any other value clears the mode, and
    // without the element the stored mode stays.
    if ((method == 1 || method == 2) && find_element(p, 0x03, &e) && !e.value.empty()) {
        const bool on = e.value[0] == 1;
        ConfigSetParam("UPGR_MODE", method == 1 ? (on ? "FIXED" : "") : (on ? "PASV" : ""));
    }
    int option = 0;
    if (find_element(p, 0x06, &e) && !e.value.empty()) option = e.value[0];
    ConfigSetParam("UPGR_PROMPT", std::to_string(option).c_str());
    if (find_element(p, 0x07, &e) && !e.value.empty()) ConfigSetParam("UPGR_PTNUM", std::to_string(e.value[0]).c_str());
    if (commit) ConfigCommit();
    ConfigSetParam("UPGRADE", "YES");
    ConfigSetParam("RESETCOUNT", "0000");
    ConfigCommit();
    mt_printf("config_upgrade_disable2\r\n");
    app_watchdog_disable();
    const Extensions& x = extensions();
    // Over FTP, option 0, also taken when the order has no element 0x06, loads the application and
    // 1 the prompts. Options 2 to 6 start no download here and log nothing.
    if (method == 2) {
        if (option == 0) {
            // Written before the start, because the hook takes no argument that could name the
            // image.
            std::snprintf(FTP_ROM_FILENAME, sizeof FTP_ROM_FILENAME, "73Q");
            start_download(x.ftp_app_download, "FTP application");
        } else if (option == 1) {
            std::snprintf(FTP_ROM_FILENAME, sizeof FTP_ROM_FILENAME, "48J");
            start_download(x.ftp_prompt_download, "FTP prompt");
        } else if (option > 6) {
            mt_printf("Upgrade Option Fail \r\n");
        }
    } else {
        start_download(x.tftp_download, "TFTP");
    }
}

// Reads the RTP settings that SetDiffServCodePointAll stores. The class gives a whole TOS byte,
// and the code point is a quarter of it: PHB_EF is 184, so g_ucDSCP becomes 46.
void _InitializeDiffServParam() {
    g_ucDSCP = 0;
    char buf[128] = {};
    bool on = ConfigGetParam("DIFFSERV_RTP", buf, sizeof buf) == kConfigOk && std::strcmp(buf, "ENABLED") == 0;
    int tos = 0;
    if (on && ConfigGetParam("PHBCLASS_RTP", buf, sizeof buf) == kConfigOk) {
        if (std::strcmp(buf, "PHB_DE") == 0) tos = 0;
        else if (std::strcmp(buf, "PHB_EF") == 0) tos = 184;
        else if (std::strcmp(buf, "PHB_AF") == 0) tos = bits_to_tos("PHBAF_RTP");
        else if (std::strcmp(buf, "PHB_UD") == 0) tos = bits_to_tos("DSCPUD_RTP");
        else tos = -1;
        // An unknown class or a bad bit text turns marking off, so a negative value never reaches
        // the casts below.
        if (tos < 0) on = false;
    }
    g_blRtpDiffServEnabled = on ? 1 : 0;
    if (on) {
        g_ucRtpDSCPParam = static_cast<std::uint8_t>(tos);
        g_ucDSCP = static_cast<std::uint8_t>(tos / 4);
        set_ttl_logged(tos);
    } else {
        g_ucDSCP = 4;
        set_ttl_logged(16);
        g_ucRtpDSCPParam = 16;
    }
}

// Writes each setting under an IF0 key and an RTP key and changes only the store; the globals
// follow when _InitializeDiffServParam runs. 255 means off and leaves the stored class and bits in
// place.
void SetDiffServCodePointAll(std::uint8_t v) {
    if (v == 255) {
        ConfigSetParam("IF0DIFFSERV", "DISABLED");
        ConfigSetParam("DIFFSERV_RTP", "DISABLED");
        ConfigCommit();
        return;
    }
    ConfigSetParam("IF0DIFFSERV", "ENABLED");
    ConfigSetParam("DIFFSERV_RTP", "ENABLED");
    const int d = v & 0x3F;
    const char* cls;
    switch (d) {
        case 0: cls = "PHB_DE"; break;
        // The assured forwarding code points: 8 times the class (1 to 4) plus 2 times the drop
        // level (1 to 3), so class 3 with level 2 is 28.
        case 10: case 12: case 14: case 18: case 20: case 22:
        case 26: case 28: case 30: case 34: case 36: case 38:
            cls = "PHB_AF";
            ConfigSetParam("IF0PHBAF", six_bits(d).c_str());
            ConfigSetParam("PHBAF_RTP", six_bits(d).c_str());
            break;
        case 46: cls = "PHB_EF"; break;
        default:
            // Other values keep their own bits: 8 is stored as 001000 and read back as TOS 32.
            cls = "PHB_UD";
            ConfigSetParam("IF0DSCPUD", six_bits(d).c_str());
            ConfigSetParam("DSCPUD_RTP", six_bits(d).c_str());
            break;
    }
    ConfigSetParam("IF0PHBCLASS", cls);
    ConfigSetParam("PHBCLASS_RTP", cls);
    ConfigCommit();
}

// Answers 1 when the message was handed on, 0 when the switch set by set_board_attributes is off
// or the input is unusable. The limit of 250 lets length + 2 fit the outer length byte; three data
// bytes go out as 7F 05 07 03 and the data.
int Send_CabinetCheck_Msg(int length, const std::uint8_t* data) {
    if (!g_CabinetCheck || length < 0 || length > 250 || (length > 0 && !data)) return 0;
    std::vector<std::uint8_t> b = {0x7F, static_cast<std::uint8_t>(length + 2), 0x07, static_cast<std::uint8_t>(length)};
    if (length > 0) b.insert(b.end(), data, data + length);
    send_event_to_pelx(0, kEvtPromptVersions, static_cast<std::uint16_t>(b.size()), b.data());
    return 1;
}
