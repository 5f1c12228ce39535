// DSP bring-up.
#include "app/dsp_bringup.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <system_error>

#include "app/board_control.h"
#include "app/dsp_glue.h"
#include "app/library_requests.h"
#include "app/pass_through.h"
#include "app/rtp_relay.h"
#include "platform/board_conf.h"
#include "platform/bytes.h"
#include "platform/ip_filter.h"
#include "platform/journal.h"
#include "platform/shell.h"
#include "platform/torbmisc.h"
#include "sys/app_services.h"
#include "sys/logger.h"
#include "vapi/app_hooks.h"
#include "vapi/defaults.h"
#include "vapi/device_manager.h"
#include "vapi/status.h"
#include "vapi/ut_containers.h"
#include "vapi/ut_log.h"
#include "vapi/vapi.h"

// The highway descriptors are -1 while not open. tdm_Init_Highway_Control_Register opens them and
// reset_dsp_bringup closes them.
int fd_highway0_Start = -1;
int fd_highway0_End = -1;
int fd_highway1_Start = -1;
int fd_highway1_End = -1;
int fd_highway2_Start = -1;
int fd_highway2_End = -1;

// The address block given to library_set_device_ip. GlobalInit fills it, with the local address at
// offset 4.
std::array<std::uint8_t, app::kIpBlockSize> stIPAddrInfo1_g{};
const std::array<std::uint8_t, 2 * app::kTdmBlockSize> astTdmSetupParams_g = {
    // One bus of 32 time slots: the block the bring-up passes.
    0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
    0x00, 0x00, 0x20, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // 64 time slots, not used.
    0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00,
    0x00, 0x00, 0x40, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// The interface selected last. -1 matches no valid index, so the first selection after a reset is
// sent.
std::int32_t g_lastLanId = -1;

namespace {

constexpr std::uint16_t kNoVlanTag = 0xFFFF;
// Indexed by the interface number that callers pass: 0 gives 1, 2 gives 5 and 4 gives 0x11.
constexpr std::uint16_t kInterfaceCodes[app::kInterfaces] = {1, 2, 5, 0x10, 0x11, 0x12};
constexpr std::uint16_t kDestinationHost = 5;

// A pending status counts as success too, so a step that is still under way is not logged as
// failed.
bool ok(int status) { return status == 0 || status == vapi::kStatusPending; }

// A silent DSP makes each step wait the whole response time: the journal names every one.
int noted(int status, const char* step) {
    if (status == vapi::kStatusTimeout) platform::journal("dsp_bringup_timeout", {{"step", step}});
    return status;
}

int send_device_row(int row, const char* step) { return noted(Set_PassThru_Cmd_Device(row), step); }

struct HighwayRole {
    int* fd;
    platform::TorbRole role;
    const char* failure;
};

// The library's defaults hook: it changes the response time and leaves the other defaults as they
// are.
void configure_response_time(VapiConfig* config) { config->response_timeout = app::dsp_response_timeout_seconds(); }

}  // namespace

namespace app {

unsigned dsp_response_timeout_seconds() {
    const long ms = platform::board_conf_int("dsp_response_timeout_ms", kDefaultResponseTimeoutMs, 1, 3600L * 1000);
    // Rounds up to whole seconds: 1 ms gives 1, 1500 ms gives 2 and the default 30000 ms gives 30.
    // Rounding down would turn a value below 1000 into no time at all.
    return static_cast<unsigned>((ms + 999) / 1000);
}

void reset_dsp_bringup() {
    // Closes the highway descriptors only. fd_mute and fd_brdtype, which the bring-up also opens,
    // belong to board control and are closed by its own reset.
    for (int* fd : {&fd_highway0_Start, &fd_highway0_End, &fd_highway1_Start, &fd_highway1_End, &fd_highway2_Start,
                    &fd_highway2_End}) {
        if (*fd >= 0) platform::torbmisc_close(*fd);
        *fd = -1;
    }
    if (g_fdIpFilter >= 0) platform::ip_filter_close(g_fdIpFilter);
    g_fdIpFilter = -1;
    g_lastLanId = -1;
    stIPAddrInfo1_g = {};
}

}  // namespace app

void tdm_Init_Highway_Control_Register() {
    const HighwayRole roles[] = {
        {&fd_highway0_Start, platform::TorbRole::highway0_start, "[TALIX][TDM] Highway0 START control FD open fail"},
        {&fd_highway0_End, platform::TorbRole::highway0_end, "[TALIX][TDM] Highway0 END control FD open fail"},
        {&fd_highway1_Start, platform::TorbRole::highway1_start, "[TALIX][TDM] Highway1 START control FD open fail"},
        {&fd_highway1_End, platform::TorbRole::highway1_end, "[TALIX][TDM] Highway1 END control FD open fail"},
        {&fd_highway2_Start, platform::TorbRole::highway2_start, "[TALIX][TDM] Highway2 START control FD open fail"},
        {&fd_highway2_End, platform::TorbRole::highway2_end, "[TALIX][TDM] Highway2 END control FD open fail"},
        {&fd_mute, platform::TorbRole::mute, "[TALIX][TDM] fd_mute control FD open fail"},
    };
    for (const auto& r : roles) {
        // A role opened earlier (board control opens the mute role) is rebound, not leaked.
        if (*r.fd >= 0) platform::torbmisc_close(*r.fd);
        *r.fd = platform::torbmisc_open(false);
        // A role that fails to open is reported and the loop goes on, so one missing role does not
        // keep the others closed.
        if (*r.fd >= 0) platform::torbmisc_bind(*r.fd, static_cast<int>(r.role));
        else std::puts(r.failure);
    }
    if (fd_brdtype >= 0) platform::torbmisc_close(fd_brdtype);
    fd_brdtype = platform::torbmisc_open(true);
    if (fd_brdtype >= 0) {
        platform::torbmisc_bind(fd_brdtype, static_cast<int>(platform::TorbRole::pld_version));
        mt_printf("[DEBUG] fd_brdtype open SUCCESS\n\r");
    } else {
        mt_printf("[ERROR] fd_brdtype open failed\n\r");
    }
}

// Has to run before the tree is created: pstTree_g is only set to null here, and a tree made
// earlier would be lost. It also zeroes the request counter, so ids start at 1 again.
void GlobalInit() {
    stIPAddrInfo1_g = {};
    stIPAddrInfo1_g[0] = 1;
    stIPAddrInfo1_g[1] = 0;
    // Stores the address word as it lies in memory. Vapi_Init_Dev reads the same word back for its
    // trace line.
    bytes::put_host32(stIPAddrInfo1_g, 4, g_local_ip);
    stIPAddrInfo1_g[44] = 1;
    stIPAddrInfo1_g[45] = 2;
    pstTree_g = nullptr;
    uiReqId_g = 0;
    // Arms CleanUp again, which works once and then returns early until this flag is cleared.
    uiCleanUpFlag_g = 0;
    // No thread may hold or wait for the old mutex at this point, since it is destroyed here.
    delete mutex_g;
    mutex_g = nullptr;
    // The value reported when memory runs out, as bad_alloc carries no error code. A system_error
    // overwrites it with its own.
    int error = ENOMEM;
    try {
        mutex_g = new std::recursive_mutex;
    } catch (const std::system_error& e) {
        error = e.code().value();
    } catch (const std::bad_alloc&) {
    }
    // The start-up goes on without a mutex: tracking then runs unlocked and CleanUp returns
    // without doing anything.
    if (mutex_g == nullptr) app::report_mutex_init_failure(error);
}

namespace app {

void report_mutex_init_failure(int error) {
    // Two errors have a line of their own; others, such as ENOMEM, get just the general line.
    if (error == EINVAL) vapi::trace(vapi::kModApp, 7, "Invalid mutex.\n");
    else if (error == EBUSY) vapi::trace(vapi::kModApp, 7, "Busy mutex.\n");
    vapi::trace(vapi::kModApp, 7, "mutex initialization failed.\n");
}

}  // namespace app

// The address as stored, in network byte order. A caller that needs it as a number converts it
// first.
std::uint32_t RdPsysHostIpAddr() { return g_local_ip; }

int set_tsmode(int x) { return x; }

// Sends the same row once for each of the 32 time slots, with the slot number in word 2. A failed
// slot is logged and the next one is tried, and the result is the status of the last slot alone.
// With a silent DSP and the default 30 s response time the loop takes 32 x 30 = 960 s.
int Set_PassThru_TSMode(int row) {
    vapi::trace(vapi::kModApp, 1, "Set_PassThru_TimeSlot_Mode : type:%d **************\n", row);
    int last = 0;
    for (int slot = 0; slot < app::kTimeSlots; ++slot) {
        {
            // The lock covers the edit of the row and is released before the send, which may wait
            // for the whole response time.
            std::lock_guard<std::mutex> hold(g_pass_thru_lock);
            g_stPassThruCmds[row].set_word(2, static_cast<std::uint16_t>(slot));
        }
        last = noted(Set_PassThru_Cmd_Device(row), "time slot mode");
        if (ok(last)) vapi::trace(vapi::kModApp, 1, "Set_PassThru_TSMode SUCCESS\n");
        else vapi::trace(vapi::kModApp, 7, "Set_PassThru_TSMode Failed\n");
    }
    return last;
}

// Sends a selection only when the interface changes. Interface 2 has code 5 and sends the words 5,
// 1, 0; interface 4 sends 0x11, 0, 0. The 0 returned says that the number was accepted, not that
// the DSP answered.
int vapi_selectNIF(int nif) {
    if (nif == g_lastLanId) return 0;
    if (nif < 0 || nif >= app::kInterfaces) return -1;
    const std::uint16_t code = kInterfaceCodes[nif];
    g_lastLanId = nif;
    app::write_row_words(app::rows::kInterfaceSelect, {code, static_cast<std::uint16_t>(code == 5 ? 1 : 0), 0});
    send_device_row(app::rows::kInterfaceSelect, "interface select");
    return 0;
}

// The row itself names no interface, so the selection has to go out first. Destination 16 gives
// the words 16, 0, 0, while 5 sets the second word to 1.
int vapi_setDefaultDest(int nif, std::uint16_t dest) {
    vapi_selectNIF(nif);
    app::write_row_words(app::rows::kDefaultDest, {dest, static_cast<std::uint16_t>(dest == kDestinationHost), 0});
    send_device_row(app::rows::kDefaultDest, "default destination");
    return 0;
}

// As vapi_setDefaultDest, with the kind in front: kind 3 and destination 16 give 3, 16, 0, 0.
int vapi_setDefaultPktDest(int nif, std::uint16_t kind, std::uint16_t dest) {
    vapi_selectNIF(nif);
    app::write_row_words(app::rows::kDefaultPktDest,
                         {kind, dest, static_cast<std::uint16_t>(dest == kDestinationHost), 0});
    send_device_row(app::rows::kDefaultPktDest, "default packet destination");
    return 0;
}

namespace {
void udp_port_rule(std::uint16_t first, std::uint16_t last) {
    // The first port goes in word 6 and the last in word 8. The range 60000 to 64095 is sent as
    // 0xEA60 and 0xFA5F.
    app::write_row_words(app::rows::kPacketRule, {0x0901, 1, 2, 0, 0xFFFF, 0, first, 0, last, 1, 5, 1, 0});
    send_device_row(app::rows::kPacketRule, "port rule");
}
}  // namespace

int vapi_setupRtpPortRange(int nif, std::uint16_t first, std::uint16_t last) {
    vapi_selectNIF(nif);
    udp_port_rule(first, last);
    return 0;
}

int vapi_pktRuleConfigDestIpUdpPort(int nif, std::uint32_t ip, std::uint16_t first_port, std::uint16_t last_port) {
    vapi_selectNIF(nif);
    const auto hi = static_cast<std::uint16_t>(ip >> 16);
    const auto lo = static_cast<std::uint16_t>(ip);
    app::write_row_words(app::rows::kPacketRule, {0x0301, 1, 16, 0xFFFF, 0xFFFF, hi, lo, hi, lo, 2, 0x0900, 0, 0});
    send_device_row(app::rows::kPacketRule, "address rule");
    udp_port_rule(first_port, last_port);
    return 0;
}

void Vapi_Init_Dev() {
    GlobalInit();
    pstTree_g = UT_CreateAVLTree();
    if (pstTree_g == nullptr) vapi::trace(vapi::kModApp, 7, "TEST Pots2Pots : Cannot Create AVL Tree\n");
    platform::shell_ifconfig(platform::kDspInterface, "0.0.0.1", "255.255.255.255");

    // Must be set before VAPI_Init, or the library would start with its own response time.
    pfnUsrQueryVapiDefaultsEnumerate = configure_response_time;
    if (!ok(VAPI_Init())) {
        vapi::trace(vapi::kModApp, 7, "VAPI_Init Failed\n");
        // Close is 0 here because the library did not start. This call deletes the tree, so later
        // requests go untracked, and it raises the clean-up flag, so the CleanUp after a failed
        // device open does nothing more.
        CleanUp(nullptr, pstTree_g, 0);
    } else {
        vapi::trace(vapi::kModApp, 1, "VAPI_Init SUCCESS\n");
    }
    if (!ok(noted(VAPI_OpenDevice(g_uiDevID, nullptr), "open device"))) {
        vapi::trace(vapi::kModApp, 7, "VAPI_OpenDevice Failed\n");
        CleanUp(nullptr, pstTree_g, 1);
    } else {
        vapi::trace(vapi::kModApp, 1, "VAPI_OpenDevice SUCCESS\n");
    }

    send_device_row(app::rows::kFirstBringUp, "first command");

    g_fdIpFilter = platform::ip_filter_open();
    // The relays are set up only with an open filter; without it the bring-up carries on and
    // leaves them out.
    if (g_fdIpFilter < 0) mt_printf("VAINIT : dev(ipfilter) open fail!\r\n");
    else csp_initRelay(app::kChannels);

    g_wVlanTag = kNoVlanTag;

    const std::span<const std::uint8_t> tdm(astTdmSetupParams_g.data(), app::kTdmBlockSize);
    if (ok(noted(app::library_set_tdm_params(g_uiDevID, tdm), "TDM parameters")))
        vapi::trace(vapi::kModApp, 1, "VAPI_SetTdmParams SUCCESS\n");
    else
        vapi::trace(vapi::kModApp, 7, "VAPI_SetTdmParams Failed\n");

    send_device_row(app::rows::kBringUp0425, "bus command");
    Set_PassThru_TSMode(app::rows::kTimeSlotMode);

    if (ok(noted(app::library_set_eth_mac(g_uiDevID, aucSrcMacAddr1_g, aucDesMacAddr1_g), "Ethernet address")))
        vapi::trace(vapi::kModApp, 1, "Command Successful thru VAPI_SetEthmac  for Device\n");
    else
        vapi::trace(vapi::kModApp, 7, "Error in sending Commands thru VAPI_SetEthMac for Device\n");

    const std::uint32_t address_word = bytes::get_host32(stIPAddrInfo1_g, 4);
    vapi::trace(vapi::kModApp, 1, "VAPI_SetDeviceIPAddr ===== ip[%08x]\n", address_word);
    if (ok(noted(app::library_set_device_ip(g_uiDevID, stIPAddrInfo1_g), "device address")))
        vapi::trace(vapi::kModApp, 1, "Command Successful thru  VAPI_SetDeviceIPAddr for Device\n");
    else
        vapi::trace(vapi::kModApp, 7, "Error in sending Commands thru VAPI_SetDeviceIPAddr[%08x], %d;\n", address_word,
                    stIPAddrInfo1_g[0]);

    send_device_row(app::rows::kInterfaceSelectBringUp, "interface select");
    send_device_row(app::rows::kPacketRule, "port rule");
    // Rewrites the packet rule row that was just sent as stored, so the stored rule has to go out
    // before this call.
    vapi_setupRtpPortRange(0, 60000, 64095);
    std::array<std::uint8_t, 4> a{};
    // Turns the stored network-order address into the number that the rule splits: the bytes are
    // laid out as in memory and read back with the first one on top.
    bytes::put_host32(a, 0, RdPsysHostIpAddr());
    vapi_pktRuleConfigDestIpUdpPort(4, bytes::get_be32(a, 0), 8002, 8990);
    vapi_setDefaultDest(2, 16);
    // Interface 2 is still selected from the line before, so this call sends no second selection.
    vapi_setDefaultPktDest(2, 3, 16);
    // Leaves interface 0 selected, both for the last command and in g_lastLanId.
    vapi_selectNIF(0);
    send_device_row(app::rows::kLastBringUp, "last command");
}
