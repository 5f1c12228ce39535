/*
 * Carries out the console commands that show versions and network settings, change addresses,
 * switch traces and adjust gains. Small readers turn the words into values or refuse them, and the
 * handlers then print, set shared flags of the running application, or write configuration keys.
 * Where a setting is to be kept, ConfigSetParam is followed by ConfigCommit; the other changes
 * touch only running state. The handlers reach the console through install_status_commands, which
 * enters each one in the command table under its word.
 */
#include "mnt/status_commands.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/app_state.h"
#include "app/board_control.h"
#include "app/extensions.h"
#include "app/main_loop.h"
#include "app/network_identity.h"
#include "app/pass_through.h"
#include "app/voice_connect.h"
#include "app/registration.h"
#include "mnt/command_loop.h"
#include "mnt/console_hooks.h"
#include "mnt/maint_task.h"
#include "platform/journal.h"
#include "sys/boot_env.h"
#include "sys/config_store.h"
#include "sys/data_socket.h"
#include "sys/logger.h"
#include "sys/text_numbers.h"
#include "vsf/prompt_command.h"
#include "vapi/ut_log.h"
#include "web/http_server.h"
#include "web/web_trace.h"

namespace mnt {
namespace {

constexpr const char kWrongAddress[] = "<-- wrong address input !! \r\n";
// How far into the kernel's version text the first blank is looked for, and how much is skipped
// when there is none.
constexpr int kKernelBlankSearch = 20;
constexpr int kKernelVersionText = 63;
constexpr int kAnswerPollMs = 5;

bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// A configured address as inet_addr reads it; 0 for a missing key (the board expects start-up
// to have written them).
std::uint32_t configured_address(const char* key) {
    char text[32] = {};
    if (ConfigGetParam(key, text, sizeof text) != 0) return 0;
    return inet_addr(text);
}

// Prints the stored text as it stands, without parsing it, so a malformed setting shows up
// unchanged.
void print_address_line(const char* label, const char* key) {
    char text[64] = {};
    if (ConfigGetParam(key, text, sizeof text) == 0) {
        mt_printf(" %s: %s\r\n", label, text);
    } else {
        mt_printf(" %s: N/A\r\n", label);
    }
}

void print_live_line(const char* label, std::uint32_t address) {
    if (address == 0) {
        mt_printf(" %s: N/A\r\n", label);
        return;
    }
    const std::uint32_t h = ntohl(address);
    mt_printf(" %s: %u.%u.%u.%u\r\n", label, h >> 24, (h >> 16) & 0xFF, (h >> 8) & 0xFF, h & 0xFF);
}

void set_trace(std::atomic<std::uint8_t>& flag, bool on) { flag = on ? 1 : 0; }

// These wrappers give the application's functions the signature the command table needs; the typed
// words are ignored.
void help(ParArgs*) { uart_HelpFunc(); }
void shelp(ParArgs*) { uart_SHelpFunc(); }
void reg(ParArgs*) { send_zolan_regmsg(1, 0); }
void mexit(ParArgs*) {
    mt_printf("\r\n exit main application\r\n");
    exit_mainapp();
}

}  // namespace

// All four digits have to be typed: "003c" gives 0x003C, but "3c" gives 0xFFFF, because the two
// missing digits fill every bit from their own place upwards.
std::uint16_t gain_word(const char* text) {
    unsigned word = 0;
    bool ended = false;
    for (int i = 0; i < 4; ++i) {
        // Once the end is met, ended stays true, so no character behind the terminator is read. A
        // null text takes the same path and gives 0xFFFF.
        ended = ended || text == nullptr || text[i] == 0;
        const unsigned d = ended ? 65535u : deximalToHex(text[i]);
        word |= d << (12 - 4 * i);
    }
    // The cast drops what a 65535 shifted above bit 15.
    return static_cast<std::uint16_t>(word);
}

// "on" or "off" as the first word switches the command trace; the named traces need it as the
// second word. With any other combination valid stays false.
TraceRequest parse_trace(const ParArgs& rec) {
    TraceRequest t;
    const char* w1 = rec.argv[1];
    const char* w2 = rec.argv[2];
    if (is(w1, "on") || is(w1, "off")) {
        t.valid = true;
        t.which = TraceSwitch::kCommands;
        t.on = is(w1, "on");
        return t;
    }
    struct Word {
        const char* word;
        TraceSwitch which;
    };
    static constexpr Word kWords[] = {{"ums", TraceSwitch::kMail},
                                      {"backup", TraceSwitch::kUpload},
                                      {"http", TraceSwitch::kWeb},
                                      {"mt", TraceSwitch::kMulticast}};
    // The words in the table differ, so at most one row matches and the loop needs no break.
    for (const auto& w : kWords) {
        if (is(w1, w.word) && (is(w2, "on") || is(w2, "off"))) {
            t.valid = true;
            t.which = w.which;
            t.on = is(w2, "on");
        }
    }
    return t;
}

const char* ns_key(const char* selector) {
    if (is(selector, "hi")) return "IF0IPADDRESS";
    if (is(selector, "hg")) return "IF0IPGATEWAY";
    if (is(selector, "hm")) return "IF0IPNETMASK";
    return nullptr;
}

// Exactly one digit is accepted, so "12" is refused by the test of its second character. 0 can
// stand for a refusal because it is not among the accepted levels.
int dbg_level(const ParArgs& rec) {
    if (rec.argc < 2) return 6;
    const char* w = rec.argv[1];
    if (w[0] >= '1' && w[0] <= '7' && w[1] == 0) return w[0] - '0';
    return 0;
}

int uart_check_ipaddr(const char* text) { return inet_addr(text) == INADDR_NONE ? 0 : 1; }

void uart_Print_Version(ParArgs*) {
    char name[] = "board_version";
    char value[kBootEnvText] = {};
    if (getbootenv(name, value, -1) == 0) {
        mt_printf("\r\n\r\n ArmBoot version : %s\r\n", value);
    } else {
        mt_printf("\r\n\r\n ArmBoot version : N/A\r\n");
    }
    {
        // The lock covers only the print of the shared DSP text and is released at the end of this
        // block. The precision in the format stops at the array's size, so the text needs no
        // terminator.
        std::lock_guard hold(g_dsp_codes_lock);
        mt_printf(" MSP version : %.*s\r\n", static_cast<int>(sizeof g_ascMSPCode), g_ascMSPCode);
    }
    utsname u{};
    if (::uname(&u) == 0) {
        const char* v = u.version;
        // The part up to the first blank is dropped: "#1 Mon Jan 5" prints as "Mon Jan 5". strnlen
        // keeps the search inside the string when it is shorter than 20 characters.
        const void* blank = std::memchr(v, ' ', strnlen(v, kKernelBlankSearch));
        // Without a blank, up to 20 characters are skipped, but no more than the text has, so the
        // pointer never passes the terminator.
        const char* after = blank ? static_cast<const char*>(blank) + 1
                                  : v + std::min<std::size_t>(strnlen(v, sizeof u.version), kKernelBlankSearch);
        mt_printf(" Kernel version : %s, %.*s\r\n\r\n", u.release, kKernelVersionText, after);
    } else {
        mt_printf(" Kernel version : N/A\r\n\r\n");
    }
    kolb_show_prompt_ver();
    mt_printf(" Current Application version : %s, last updated time & date - %s, %s\r\n", g_ascVersion,
              g_ascLastUpdateTime, g_ascLastUpdateDate);
    mt_printf(" PLD version : 0x%2x\r\n", g_PLD_version.load());
    mt_printf("\r\n\r\n");
}

// The reader is an optional hook; without it the texts keep the values PromptVersions starts with.
// A set with an empty text prints as "NO PROMPT", and the last line is followed by a blank one.
void kolb_show_prompt_ver() {
    app::PromptVersions v;
    if (app::extensions().read_prompt_versions) app::extensions().read_prompt_versions(&v);
    static constexpr const char* kOrdinals[3] = {"1st", "2nd", "3rd"};
    for (int set = 0; set < 3; ++set) {
        const char* t = v.text[set][0] ? v.text[set] : "NO PROMPT";
        mt_printf(" %s Prompt Version : %.*s\r\n%s", kOrdinals[set], static_cast<int>(sizeof v.text[set]), t,
                  set == 2 ? "\r\n" : "");
    }
}

// In fixed mode the addresses come from the configuration, in DHCP mode from the running
// application's globals. Any mode other than "FIXED" counts as DHCP. If the mode key can't be
// read, no mode line is printed and the stored addresses are shown.
void uart_NRDisplay(ParArgs*) {
    mt_printf("\r\n\r\n");
    char mode[32] = {};
    bool live = false;
    if (ConfigGetParam("IF0DHCP", mode, sizeof mode) == 0) {
        if (is(mode, "FIXED")) {
            mt_printf(" IP Mode              : Fixed Mode\r\n");
        } else {
            mt_printf(" IP Mode              : DHCP Mode\r\n");
            live = true;
        }
    }
    if (live) {
        print_live_line("IP Address           ", g_local_ip);
        print_live_line("Gateway IP Address   ", g_router_ip);
        print_live_line("Subnet Mask          ", g_netmask);
    } else {
        print_address_line("IP Address           ", "IF0IPADDRESS");
        print_address_line("Gateway IP Address   ", "IF0IPGATEWAY");
        print_address_line("Subnet Mask          ", "IF0IPNETMASK");
    }
    char mac[64] = {};
    if (ConfigGetParam("IF0MAC", mac, sizeof mac) == 0) {
        mt_printf(" mac address          : %s\r\n", mac);
    } else {
        mt_printf(" mac address has not been set.\r\n");
    }
}

// Changes one of the three addresses, both in the configuration and in the running network. Both
// the selector and the address are checked before anything is written.
void uart_NSSetting(ParArgs* rec) {
    mt_printf("\r\n");
    if (rec->argc < 3) {
        mt_printf("%s", kWrongAddress);
        return;
    }
    // SetLocalNetwork takes all three addresses at once, so the two that don't change are read
    // from the configuration. One that is missing there is passed as 0.
    std::uint32_t address = configured_address("IF0IPADDRESS");
    std::uint32_t gateway = configured_address("IF0IPGATEWAY");
    std::uint32_t netmask = configured_address("IF0IPNETMASK");
    const char* key = ns_key(rec->argv[1]);
    if (key == nullptr) {
        mt_printf("<-- wrong input !! \r\n");
        return;
    }
    const char* text = rec->argv[2];
    if (!uart_check_ipaddr(text)) {
        mt_printf("%s", kWrongAddress);
        return;
    }
    ConfigSetParam(key, text);
    const std::uint32_t value = inet_addr(text);
    if (is(rec->argv[1], "hi")) {
        address = value;
        mt_printf("IP address was changed to %s \r\n", text);
    } else if (is(rec->argv[1], "hg")) {
        gateway = value;
        mt_printf("Gateway address was changed to %s \r\n", text);
    } else {
        netmask = value;
        mt_printf("Netmask address was changed to %s \r\n", text);
    }
    SetLocalNetwork(address, netmask, gateway);
    ConfigCommit();
}

void mnt_iptable(ParArgs* rec) {
    const char* w = rec->argv[1];
    if (!is(w, "a") && !is(w, "b")) {
        mt_printf("<-- wrong parameter !! \r\n");
        return;
    }
    const std::uint8_t table = is(w, "a") ? 0 : 1;
    // Choosing the table already in use ends here, so the server address isn't set again and the
    // configuration isn't written.
    if (g_IPtable == table) {
        mt_printf("GW IP table not changed \r\n");
        return;
    }
    mt_printf(table == 0 ? "GW IP table changed : B --> A \r\n" : "GW IP table changed : A --> B \r\n");
    g_IPtable = table;
    const char* cmd = table == 0 ? "/sbin/ifconfig wan0 10.1.1.1 netmask 255.255.255.0 broadcast 10.1.1.255 up"
                                 : "/sbin/ifconfig wan0 172.31.1.1 netmask 255.255.255.0 broadcast 172.31.1.255 up";
    // The command line is only shown and journaled; this handler doesn't run it.
    std::printf("command : %s\n", cmd);
    std::fflush(stdout);
    // Not applied: it would give the board the call server's own address. The plan's own
    // address is taken at the next start.
    platform::journal("shell_command_not_applied", {{"command", cmd}});
    // The server address that belongs to the table is given to the running application and also
    // stored, so the two agree.
    const char* server = table == 0 ? app::kServerTableA : app::kServerTableB;
    app::set_call_server_address(server);
    ConfigSetParam("PELQIPADDRESS", server);
    ConfigCommit();
}

void mnt_TraceSettingEx(ParArgs* rec) {
    const TraceRequest t = parse_trace(*rec);
    if (!t.valid) {
        mt_printf("%s", kWrongAddress);
        return;
    }
    switch (t.which) {
        case TraceSwitch::kCommands:
            // This is the one switch kept in the configuration, under BTENABLE. The other cases
            // change only the running flag.
            set_trace(tr_bt_Flag, t.on);
            ConfigSetParam("BTENABLE", t.on ? "YES" : "NO");
            ConfigCommit();
            mt_printf(t.on ? "\r\n cmd/evt trace enabled\r\n" : "\r\n cmd/evt trace disabled\r\n");
            break;
        case TraceSwitch::kMail:
            set_trace(tr1_Flag, t.on);
            mt_printf(t.on ? "\r\n ums trace enabled\r\n" : "\r\n ums trace disabled\r\n");
            break;
        case TraceSwitch::kUpload:
            // The flag is reached through a pointer in the board hooks, which must be set before
            // this command is used, as it is dereferenced without a test.
            set_trace(*console_board_hooks().upload_trace, t.on);
            mt_printf(t.on ? "\r\n backup message trace enabled\r\n" : "\r\n backup message trace disabled\r\n");
            break;
        case TraceSwitch::kWeb:
            tr3_Flag = t.on ? 1 : 0;
            mt_printf(t.on ? "\r\n http trace enabled\r\n" : "\r\n http trace disabled\r\n");
            break;
        case TraceSwitch::kMulticast:
            set_trace(g_MultiCmd, t.on);
            mt_printf(t.on ? "\r\n mt trace enabled -\r\n" : "\r\n mt trace disabled -\r\n");
            break;
    }
}

void set_dbg_level(ParArgs* rec) {
    const int level = dbg_level(*rec);
    // A refused word ends the command without a message and leaves the level alone.
    if (level == 0) return;
    // No word and "dbg 6" set the same level 6; only the printed text differs.
    if (rec->argc < 2) {
        UT_SetDebugLevel(0, 6);
        mt_printf("\r\n vapi log blocked\r\n");
        return;
    }
    // The names are indexed by the level itself, so the empty first entry holds the place of level
    // 0, which never gets here.
    static constexpr const char* kNames[8] = {"", "INFO", "DEBUG", "PACKET", "WARN", "ALWYS", "USERDBG", "NODBG"};
    mt_printf("\r\n set dbg level to [%s]\r\n", kNames[level]);
    UT_SetDebugLevel(0, level);
    mt_printf("\r\n");
}

void mnt_GainControl(ParArgs* rec) {
    if (rec->argc < 2) {
        mt_printf("\r\n Test Gain Command \n\r");
        mt_printf("usage : gain tx|rx value \n\r");
        mt_printf("   Ex : gain tx ff74 \n\r");
        mt_printf("        gain rx 003c\n\r");
        return;
    }
    mt_printf("\n");
    // The first word picks the gain: "tx" sets the transmit side, any other word the receive side.
    // The word is stored as a signed 16-bit value, so "ff74" becomes -140 and "003c" becomes 60.
    const std::uint16_t word = gain_word(rec->argv[2]);
    (is(rec->argv[1], "tx") ? g_usTxGain : g_usRxGain) = static_cast<std::int16_t>(word);
    // Without the casts to unsigned 16 bits a negative gain would be sign-extended and print as
    // ffffff74 instead of ff74.
    mt_printf("tx : %04x, rx : %04x \r\n", static_cast<std::uint16_t>(g_usTxGain.load()),
              static_cast<std::uint16_t>(g_usRxGain.load()));
}

// Passes two fixed messages straight to the application's message functions and then starts a
// prompt, all with 0 as first argument. process_ppt_msg gets no length, so kPrompt must hold at
// least as many bytes as that function reads.
void mnt_lockuptest(ParArgs*) {
    static constexpr std::uint8_t kConnect[7] = {0x61, 0x00, 0x04, 0x02, 0x02, 0x00, 0x00};
    static constexpr std::uint8_t kPrompt[8] = {0xA0, 0x00, 0x05, 0x00, 0x0A, 0x00, 0x00, 0x01};
    FXS_Cmd_Ptt_Attrubute_process(0, kConnect, sizeof kConnect);
    process_ppt_msg(0, kPrompt);
    write_prompt_start(0, 1);
}

void mnt_ClearWebPw(ParArgs*) {
    mt_printf("Are you sure to clear Web Password? (y/n) : ");
    unsigned char c = 0;
    // A result of -1 means no key yet: the loop sleeps 5 ms and asks again, with no time limit, so
    // the console stays here until an answer comes. Any other non-zero result cancels.
    int r = 0;
    while ((r = mt_getchar(&c)) == -1) vm_DataSleep(kAnswerPollMs);
    if (r != 0) {
        mt_printf("Operation is cancelled\n\r");
        return;
    }
    mt_printf("%c\n\r", c);
    if (c == 'y' || c == 'Y') {
        // The running flag is cleared directly, so the change doesn't wait for the stored value to
        // be read again.
        g_bAuthenticationOn = 0;
        ConfigSetParam("$PWVAL", "");
        ConfigCommit();
        mt_printf("Web password cleared successfully\n\r");
    } else {
        mt_printf("Operation is cancelled\n\r");
    }
}

// A number whose low 16 bits are zero is ignored without a message. What gets stored is the word
// as typed, not the number read from it.
void uart_SetNullPackets(ParArgs* rec) {
    if (rec->argc < 2) return;
    if ((char2num(rec->argv[1]) & 0xFFFF) == 0) return;
    ConfigSetParam("NULLPACKET", rec->argv[1]);
    ConfigCommit();
}

namespace {
// 1 for "del" in any case; 2 when the text, each character read as its distance from "0"
// without a check, is below limit; else 0.
int check_tag_value(const char* text, unsigned limit) {
    if (std::strlen(text) == 3 && strcasecmp(text, "del") == 0) return 1;
    unsigned v = 0;
    // "41" is read as 4, then 4 * 10 + 1 = 41, which is below 4095 but not below 8. An empty text
    // gives 0 and so returns 2.
    for (const char* p = text; *p; ++p) v = v * 10 + static_cast<unsigned>(*p - '0');
    return v < limit ? 2 : 0;
}
}  // namespace

// The limit itself is excluded: numbers 0 to 4094 pass here, 0 to 7 in the next function.
int uart_check_vlanid(const char* text) { return check_tag_value(text, 4095); }
int uart_check_ptag(const char* text) { return check_tag_value(text, 8); }

// Length of the leading address field, capped at three characters: "10.1" gives 2, "192.168" gives
// 3, "1234" also 3, and an empty text 0. The text must not be null.
int mnt_GetAIpLength(const char* text) {
    int n = 0;
    while (n < 3 && text[n] != 0 && text[n] != '.' && text[n] != ' ') ++n;
    return n;
}

// Returns null when memory runs out, as malloc does; the caller owns the block and gives it back
// through mnt_free.
void* mnt_malloc(std::size_t size) { return std::malloc(size); }
void mnt_free(void* p) { std::free(p); }

void install_status_commands() {
    struct Row {
        const char* word;
        ConsoleHandler handler;
    };
    static constexpr Row kRows[] = {
        {"ver", uart_Print_Version}, {"ns", uart_NSSetting},      {"nr", uart_NRDisplay},
        {"tr", mnt_TraceSettingEx},  {"dbg", set_dbg_level},      {"null", uart_SetNullPackets},
        {"help", help},              {"shelp", shelp},            {"clearpw", mnt_ClearWebPw},
        {"reg", reg},                {"mexit", mexit},            {"lock", mnt_lockuptest},
        {"gain", mnt_GainControl},   {"iptable", mnt_iptable},
    };
    for (const auto& r : kRows) install_console_command(r.word, r.handler);
}

}  // namespace mnt
