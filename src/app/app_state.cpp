/*
 * Defines the shared state with its start values, and the few functions that handle several of
 * these values together. The link state has two sides: set_call_server_address() writes the
 * server's address under g_link_state_lock, and link_snapshot() copies it out with the call id and
 * slots for one send. reset_app_state() repeats the start values by hand, so a changed start value
 * has to be changed there too.
 */
#include "app/app_state.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "app/extensions.h"
#include "link/link_stack.h"

std::atomic<std::uint8_t> g_main{1};
std::atomic<std::uint8_t> g_watchdog{0};
std::atomic<int> g_main_msgq_id[7] = {-1, -1, -1, -1, -1, -1, -1};
std::uint8_t g_main_msgq_recvbuf[cslink::kMsgQMaxMsgSize] = {};
std::mutex g_dsp_codes_lock;
char g_ascSPUCode[32] = {};
char g_ascMSPCode[32] = {};
char g_ascT38Code[32] = {};
std::mutex g_sysupstring_lock;
char sysupstring[50] = {};

std::atomic<std::uint8_t> tr_bt_Flag{0};
std::atomic<std::uint8_t> tr1_Flag{0};

std::mutex g_link_state_lock;
std::uint8_t g_call_id[9][4] = {};
std::uint8_t g_oslot = 0;
std::uint16_t g_wslot = 0;
std::uint32_t g_callid_send = 0;
char str_pelq_ipaddr[20] = {};

std::atomic<std::uint8_t> g_bset_callid{0};
std::atomic<std::uint8_t> g_bset_cadence{0};
std::int32_t retry_interval = 10;
std::uint32_t retry_cnt = 0;
std::uint8_t g_reset_cause = 0;
std::uint8_t g_bunicast = 1;
std::uint8_t g_bremote_mode = 1;
std::uint16_t g_wpelq_polling = 0;
std::uint16_t g_wEventPolling = 0;

std::uint32_t g_pelx_ipaddr = 0;
char str_pelq_macaddr[20] = {};
std::uint8_t g_oPELQMacAddr[7] = {};
std::uint32_t g_pelq_netmask = 0;

std::mutex g_mail_sender_lock;
char g_sndemail[65] = {};
char g_domain_name[32] = {};

std::atomic<std::uint16_t> g_nation{0x1FFF};
std::atomic<std::uint8_t> NULL_DATA{0xD5};
std::uint8_t g_TDMCodec = 0;
std::uint8_t g_NumOfPort = 0;

std::uint8_t req_led_flash = 0;
std::uint8_t led_once_flag = 0;
std::uint8_t g_ucRtpDSCPParam = 0;
std::uint8_t g_blRtpDiffServEnabled = 0;
std::uint8_t g_CabinetCheck = 0;

std::uint8_t g_macaddr[6] = {};
std::atomic<std::uint8_t> g_IPtable{0};
std::uint8_t g_bdhcp_mode = 0;
// -1 means not open; _InitDev() closes a handle of 0 or more before it opens a new one.
int devBootEnv = -1;

std::atomic<std::uint8_t> g_oboard_type{0};
std::atomic<std::uint8_t> g_PLD_version{0};
std::atomic<std::uint32_t> g_LinkStatus{1};

namespace app {
namespace {
// Installed by the board's main before any thread starts; read-only after.
Extensions g_extensions;
}

void install_extensions(const Extensions& x) { g_extensions = x; }
const Extensions& extensions() { return g_extensions; }

// One hold of the lock makes the copy consistent: call id, slots and server address belong to the
// same moment. A channel outside 0 to 8, such as -1 or 9, gets entry 0 instead of reading past the
// table.
LinkSnapshot link_snapshot(int channel) {
    LinkSnapshot s{};
    std::lock_guard l(g_link_state_lock);
    std::memcpy(s.call_id, g_call_id[channel >= 0 && channel < 9 ? channel : 0], 4);
    s.slot = g_oslot;
    s.wslot = g_wslot;
    s.callid_send = g_callid_send != 0;
    std::memcpy(s.server, str_pelq_ipaddr, sizeof s.server);
    s.server[sizeof s.server - 1] = 0;
    return s;
}

// The text is stored as given, cut to 19 characters, but a null or unreadable address makes
// g_pelx_ipaddr 0. The link is then not told, and this call leaves its accepted address as it was.
// The link gets the address in host order, while g_pelx_ipaddr keeps network order.
void set_call_server_address(const char* dotted) {
    in_addr a{};
    if (!dotted || ::inet_pton(AF_INET, dotted, &a) != 1) a.s_addr = 0;
    {
        std::lock_guard l(g_link_state_lock);
        std::snprintf(str_pelq_ipaddr, sizeof str_pelq_ipaddr, "%s", dotted ? dotted : "");
        g_pelx_ipaddr = a.s_addr;
    }
    // The receive path accepts commands from this address only.
    if (a.s_addr != 0) cslink::ptKTSProtSetPELXAddr(ntohl(a.s_addr), 0xFFFFFF00u);
}

// Takes the locks one after another and never two together, so it imposes no lock order. The board
// type, PLD version and link status are reset by reset_board_control().
void reset_app_state() {
    g_main = 1;
    g_watchdog = 0;
    g_bDownloading = 0;
    for (auto& h : g_main_msgq_id) h = -1;
    std::memset(g_main_msgq_recvbuf, 0, sizeof g_main_msgq_recvbuf);
    {
        std::lock_guard hold(g_sysupstring_lock);
        sysupstring[0] = 0;
    }
    tr_bt_Flag = 0;
    tr1_Flag = 0;
    {
        std::lock_guard l(g_link_state_lock);
        std::memset(g_call_id, 0, sizeof g_call_id);
        g_oslot = 0;
        g_wslot = 0;
        g_callid_send = 0;
        str_pelq_ipaddr[0] = 0;
        g_pelx_ipaddr = 0;
    }
    g_bset_callid = 0;
    g_bset_cadence = 0;
    retry_interval = 10;
    retry_cnt = 0;
    g_reset_cause = 0;
    g_bunicast = 1;
    g_bremote_mode = 1;
    g_wpelq_polling = 0;
    g_wEventPolling = 0;
    str_pelq_macaddr[0] = 0;
    {
        std::lock_guard l(g_link_state_lock);
        std::memset(g_oPELQMacAddr, 0, sizeof g_oPELQMacAddr);
    }
    g_pelq_netmask = 0;
    {
        std::lock_guard l(g_mail_sender_lock);
        g_sndemail[0] = 0;
        g_domain_name[0] = 0;
    }
    // The same number as kNationAmerica; the definition above, this line and the constant have to
    // change together.
    g_nation = 0x1FFF;
    NULL_DATA = 0xD5;
    g_TDMCodec = 0;
    g_wVlanTag = 0xFFFF;
    g_oPriorityTag = 0;
    g_ucDSCP = 0;
    g_NumOfPort = 0;
    req_led_flash = 0;
    led_once_flag = 0;
    g_ucRtpDSCPParam = 0;
    g_blRtpDiffServEnabled = 0;
    g_CabinetCheck = 0;
    std::memset(g_macaddr, 0, sizeof g_macaddr);
    g_IPtable = 0;
    g_bdhcp_mode = 0;
    devBootEnv = -1;
}

}  // namespace app
