/*
 * Connects voice channels to the DSP, takes them down again and sends related device commands.
 * jw_connect_voice goes through Vapi_Create_Channel to CreatePOTSEndPointPort and then applies the
 * channel settings; jw_disconnect_voice and check_dsp_channels stop playing and recording before
 * they call Vapi_Destroy_Channel. All of them share g_uiConId, which must be back at -1 before a
 * channel can be connected again. The time-slot command counts assignments in g_maxTdmAssgin, so
 * the order in which slots arrive decides which board bytes are written.
 */
#include "app/voice_connect.h"

#include <fcntl.h>

#include <algorithm>
#include <mutex>

#include "app/app_state.h"
#include "app/board_control.h"
#include "app/dsp_bringup.h"
#include "app/dsp_glue.h"
#include "app/pass_through.h"
#include "app/playback_feeder.h"
#include "app/voice_channel.h"
#include "app/zolan_msg.h"
#include "platform/torbmisc.h"
#include "sys/logger.h"
#include "sys/vm_file.h"
#include "vapi/status.h"
#include "vapi/ut_log.h"
#include "vapi/vapi.h"

// Each entry needs its own -1 here. Entries left out of the list would start at 0, and 0 counts as
// a live connection because the tests are for an id of 0 or more.
std::atomic<std::int32_t> g_uiConId[app::kChannels] = {-1, -1, -1, -1, -1, -1, -1, -1};
std::uint8_t TimeSlot_pelq[33] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 0};
std::uint8_t g_ucFlag = 0;
std::uint32_t g_maxTdmAssgin = 0;

namespace {

bool ok(int status) { return status == 0 || status == vapi::kStatusPending; }
constexpr std::size_t kMulticastMacOffset = 12;  // command byte of the MAC in the multicast row

void write_board_byte(int fd, std::uint8_t v) {
    if (fd >= 0) platform::torbmisc_write(fd, std::span<const std::uint8_t>(&v, 1));
}


}  // namespace

namespace app {
void reset_voice_connect() {
    g_maxTdmAssgin = 0;
    g_ucFlag = 0;
    for (auto& id : g_uiConId) id = -1;
}
}  // namespace app

int CreatePOTSEndPointPort(int channel, std::uint32_t device_id, std::uint8_t flag, std::uint16_t type) {
    vapi::trace(vapi::kModApp, 1, "CreatePOTSEndPoint :ENTRY\n");
    RequestStruct request{};
    InitRequestStruct(&request, CheckResult_PEP, flag);
    AddResNode(nullptr, static_cast<std::uint32_t>(channel), 0, request.uiReqId, nullptr, nullptr, -1);
    vapi::trace(vapi::kModApp, 1, "Creating uiConId=%u on uiDevId=%u, TimeSlot_pelq[%d]\n",
                static_cast<unsigned>(channel), device_id, TimeSlot_pelq[channel]);
    vapi::trace(vapi::kModApp, 1, "**********ENABLE_REG_EVT_CBK\n");
    const int status = VAPI_CreateConnection(device_id, static_cast<std::uint32_t>(channel), type, TimeSlot_pelq[channel],
                                             g_TDMCodec, &request, 0);
    // Only an immediate success in mode 0 is reported by hand. A pending status is left alone,
    // since no result exists yet.
    if (status == 0 && flag == 0) CheckResult_PEP(static_cast<std::uint32_t>(channel), 0, status, nullptr, 0, request.uiReqId);
    if (ok(status)) {
        vapi::trace(vapi::kModApp, 1, "CreatePOTSEndPointPort :EXIT with SUCCESS\n");
        return channel;
    }
    vapi::trace(vapi::kModApp, 7, "CreatePOTSEndPoint : Unable to create connection\n");
    CleanUp(nullptr, nullptr, 0);
    vapi::trace(vapi::kModApp, 1, "CreatePOTSEndPoint :EXIT with FAILURE\n");
    return -1;
}

// Returns the status of the callback registration when the connection was made and -1 when it was
// not, so the value is not the connection id; that goes to g_uiConId.
int Vapi_Create_Channel(int channel) {
    const int id = CreatePOTSEndPointPort(channel, 0, g_ucFlag, app::kConnectionType);
    g_uiConId[channel] = id;
    int result = id;
    if (id >= 0) {
        vapi::trace(vapi::kModApp, 1, "Create Connection[%d]=%d\n", channel, id);
        vapi::trace(vapi::kModApp, 1, "VAPI_RegisterEventCallback >>> ###########\n");
        result = VAPI_RegisterEventCallback(static_cast<std::uint32_t>(id), 0, nullptr);
    } else {
        vapi::trace(vapi::kModApp, 7, "%%%%%%%%%%%%%%%%%%%%%%%%%%Unable to Create Connection\n");
    }
    vapi::trace(vapi::kModApp, 1, "Channels Created[%d]=%d $$$$$$$$$$$$$$$$$$$$$$$$$$\n", channel, id);
    if (g_udtrace[channel] == 0) return result;
    Set_PassThru_Cmd(channel, 7);
    Set_PassThru_Redirect(g_ud_dir);
    Set_PassThru_Cmd(channel, 0);
    Set_PassThru_Cmd(channel, 2);
    vapi::trace(vapi::kModApp, 1, "UD_TDM_REDIRECT_CSMENCAPS >>> \r\n");
    if (g_udSPU[channel] != 0) {
        Set_PassThru_Cmd(channel, 55);
        Set_PassThru_Cmd(channel, 57);
        vapi::trace(vapi::kModApp, 1, "UD_PACKET_REDIRECT_CSMENCAPS >>> \r\n");
        for (int row : {59, 60, 61}) {
            app::write_row_words(row, {1});
            Set_PassThru_Cmd(channel, row);
        }
        // The top bit goes on top of the configured value, and the mask 0x0F in
        // Vapi_Destroy_Channel takes it off again: 0x01 becomes 0x81 and then 0x01.
        g_udSPU[channel] = static_cast<std::uint8_t>(g_udSPU[channel] | 0x80);
    }
    Set_PassThru_Cmd(channel, 64);
    Set_PassThru_Cmd(channel, 62);
    Set_PassThru_Cmd(channel, 6);
    g_udsetch[channel] = 1;
    return result;
}

// Switches redirection off before the connection is disabled and destroyed. Callers check that
// g_uiConId is 0 or more first; a -1 would be cast to 4294967295 and passed on as an id.
int Vapi_Destroy_Channel(int channel) {
    // g_udsetch remembers that the create step switched redirection on, so it is also switched off
    // when g_udtrace was cleared while the channel was connected.
    if (g_udtrace[channel] != 0 || g_udsetch[channel] == 1) {
        g_udsetch[channel] = 0;
        Set_PassThru_Cmd(channel, 1);
        Set_PassThru_Cmd(channel, 3);
        vapi::trace(vapi::kModApp, 6, "UD_TDM_REDIRECT >>> DISABLE\r\n");
        if (g_udSPU[channel] != 0) {
            Set_PassThru_Cmd(channel, 56);
            Set_PassThru_Cmd(channel, 58);
            vapi::trace(vapi::kModApp, 6, "UD_PACKET_REDIRECT >>> DISABLE\r\n");
            for (int row : {59, 60, 61}) {
                app::write_row_words(row, {0});
                Set_PassThru_Cmd(channel, row);
            }
            g_udSPU[channel] = static_cast<std::uint8_t>(g_udSPU[channel] & 0x0F);
        }
        Set_PassThru_Cmd(channel, 65);
        Set_PassThru_Cmd(channel, 63);
    }
    const auto id = static_cast<std::uint32_t>(static_cast<std::int32_t>(g_uiConId[channel]));
    VAPI_DisableConnection(id, nullptr);
    const int status = VAPI_DestroyConnection(id, nullptr);
    if (!ok(status)) vapi::trace(vapi::kModApp, 1, "Unable to destroy connection\n");
    else vapi::trace(vapi::kModApp, 1, "############################ Port=%d, Connection %d Destroyed \n", channel,
                     static_cast<int>(id));
    // The id is dropped even when the destroy call failed, so the channel can be connected anew;
    // the failure shows only in the returned status and the trace.
    g_uiConId[channel] = -1;
    return status;
}

// A channel that already has a connection is left as it is, so a repeated connect neither
// overwrites the stored id nor sends the gain again.
void jw_connect_voice(int channel) {
    if (!app::valid_voice_channel(channel)) return;
    if (g_uiConId[channel] >= 0) {
        mt_printf("Process_ZOLAN_Msg : Vapi_Create_Channel(%d) aleady ??? \r\n", channel);
        return;
    }
    Vapi_Create_Channel(channel);
    if (tr_bt_Flag) mt_printf("qv Process_ZOLAN_Msg : Vapi_Create_Channel(%d)  \r\n", channel);
    vsf_chan[channel].frame_size = app::kConnectFrameSize;
    vsf_chan[channel].pack = app::kConnectPacketMs;
    Set_PassThru_TxGain(channel, app::kConnectGain, app::kConnectGain);
    if (g_nation == app::kNationAmerica) Set_PassThru_Cmd(channel, app::rows::kVoiceOptions);
    Set_PassThru_Cmd(channel, app::rows::kVoiceEnable);
}

// The feeder or recorder is stopped before its file is closed, and the connection goes last. A
// channel with no connection still has its play and recording stopped.
void jw_disconnect_voice(int channel) {
    if (!app::valid_voice_channel(channel)) return;
    const auto& h = app::voice_engine_hooks();
    // Each file is closed only by the part that was using it.
    if (app::stop_feeder(channel, true)) {
        mt_printf("\r\n tx_flag == TRUE \r\n");
        app::close_file(channel, app::FileClose::kSync);
        if (h.turnoff_play_led) h.turnoff_play_led();
    }
    if (app::leave_record(channel, true)) {
        mt_printf("\r\n rx_flag == TRUE \r\n");
        app::close_file(channel, app::FileClose::kSyncWithBlock);
        if (h.turnoff_record_led) h.turnoff_record_led();
    }
    // A feeder that ended its play by itself is joined before the record is reset.
    app::stop_feeder(channel, false);
    if (h.init_channel_flags) h.init_channel_flags(channel);
    if (g_uiConId[channel] >= 0) Vapi_Destroy_Channel(channel);
    g_uiConId[channel] = -1;
}

void cmd_dev_rtp_band(int, std::span<const std::uint8_t> command, int length) {
    if (command.size() < 3) return;
    const std::uint8_t* p = command.data() + 3;
    // With exactly three bytes n is 0 and search_ie reads nothing. A length larger than the data
    // is cut: 10 bytes give at most 7.
    const int n = std::min<int>(length, static_cast<int>(command.size()) - 3);
    for (std::uint8_t tag : {0x1A, 0x2C, 0x1B}) (void)search_ie(p, tag, n);
}

// Bytes that a short command does not hold read as 0, so a missing kind takes the default case and
// is accepted with no effect. Only kind 1 goes on to assign the slot.
int FXS_Cmd_Ptt_Attrubute_process(int channel, std::span<const std::uint8_t> command, int) {
    const std::uint8_t kind = command.size() > 3 ? command[3] : 0;
    const int slot = command.size() > 6 ? command[6] : 0;
    switch (kind) {
    case 2: jw_connect_voice(channel); return 1;
    case 3:
        if (tr_bt_Flag) mt_printf("[TDM] FXS > Release TimeSlot for VOICE, Port(%d), TS(%d)\r\n", channel, slot);
        jw_disconnect_voice(channel);
        return 1;
    case 1: break;
    default: return 1;
    }
    const int highway = slot / app::kHighwaySlots;
    // Slots run from 0 to 143, which keeps highway at 0, 1 or 2 and so inside starts below. Slot
    // 143 gives highway 2 and r 47; slot 144 would give highway 3.
    if (slot >= app::kMaxTdmSlot) {
        if (tr_bt_Flag) mt_printf("[TDM] FXS >> INVALID TDM Time Slot Number , TS(%d) \n", slot);
        return -1;
    }
    const int r = slot - app::kHighwaySlots * highway;
    int e = r;
    // Only the first assignment writes a start byte, to the highway its slot lies on. Slot 50 as
    // the first gives highway 1, writes 2 there and sets e to 0.
    if (g_maxTdmAssgin == 0) {
        const int starts[3] = {fd_highway0_Start, fd_highway1_Start, fd_highway2_Start};
        write_board_byte(starts[highway], static_cast<std::uint8_t>(r));
        if (highway != 0) e = 0;
    }
    ++g_maxTdmAssgin;
    const std::uint32_t ports = g_NumOfPort == 0 ? app::kChannels : g_NumOfPort;
    // Equality makes this happen once as the count climbs. The byte comes from the last expected
    // slot: with 8 ports and slot 7 arriving eighth, 7 goes to the highway 0 end.
    if (g_maxTdmAssgin == ports) {
        if (tr_bt_Flag) mt_printf("[REGISTER][APP] Timeslot END : Changed TS(%d), TS(%d)\r\n", e, slot);
        write_board_byte(fd_highway0_End, static_cast<std::uint8_t>(e));
    }
    if (tr_bt_Flag)
        mt_printf("[TDM] FXS > TDM TS Assing, Init Drive mode, TS(%d),Total Init(%d)(%d)\r\n", slot,
                  static_cast<int>(g_maxTdmAssgin), app::kChannels);
    return 1;
}

// The pause comes only after a tear-down, so a loop over channels does not wait for idle ones.
// Unlike jw_disconnect_voice, this closes the file whichever part was using it.
int check_dsp_channels(int channel) {
    if (!app::valid_voice_channel(channel) || g_uiConId[channel] < 0) return 0;
    if (tr_bt_Flag) mt_printf("check dsp channels for tx and destroy channel[%d]!!\r\n", channel);
    // Whatever the channel holds: a recording left first, then a play, then the file closed.
    app::leave_record(channel, true);
    app::stop_feeder(channel, true);
    app::close_file(channel, app::FileClose::kClose);
    Vapi_Destroy_Channel(channel);
    if (const auto f = app::voice_engine_hooks().init_channel_flags) f(channel);
    app::sleep_ms(app::kChannelCheckPauseMs);
    return 1;
}

void display_vsfchaninfo() {
    bool any = false;
    for (int ch = 0; ch < app::kChannels; ++ch) {
        const VsfChan& c = vsf_chan[ch];
        if (c.fd == -1) continue;
        any = true;
        mt_printf("Channel ==>  %d\n", ch);
        mt_printf("     ConId = %d\n", static_cast<int>(g_uiConId[ch]));
        mt_printf("     pack  : %d\n", c.pack);
        mt_printf("     mtype : %d\n", c.mtype);
        mt_printf("     ncode : %d\n", c.ncode);
        mt_printf("     num   : %d\n", c.num);
        mt_printf("     fname : %s\n", c.fname);
        mt_printf("     fd    : %d\n", c.fd.load());
        mt_printf("     flen  : %d\n", c.flen);
        mt_printf("     state : %d\n", c.state.load());
        mt_printf("\n");
    }
    if (!any) mt_printf("there is no active connection !!\n");
}

// Leaves a gap of two after every six slots and starts at 2: slots 0 to 5 give 2 to 7, and slot 6
// gives 6 + 2 + 2 = 10. The remainder wraps slot 192 from 258 to 2.
int Convert_MpTs_to_DspTs(int slot) { return (slot + 2 * (slot / 6) + 2) % 256; }

int vapi_select_mch(int x) { return x == 0 ? 2 : x == 1 ? 3 : 255; }

namespace {

// Sends a prepared device command and waits for the DSP's answer.
int send_device_copy(app::PassThruCmd& copy, RequestStruct* request) {
    GtlMsg msg{};
    msg.flags = copy.flags;
    msg.channel_id = copy.channel;
    msg.data_length = copy.byte_length;
    msg.fifo = copy.command.data();
    return VAPI_PassThru(g_uiDevID, vapi::kLevelDevice, &msg, request, nullptr, nullptr);
}

// The byte length that carries the whole command: its length byte rounded up to 4.
std::uint32_t carried_length(const app::PassThruCmd& r) {
    // A length byte of 18 gives (18 + 3) & ~3 = 20, while 16 stays 16. A row whose byte_length is
    // already larger keeps it.
    return std::max<std::uint32_t>(r.byte_length, (r.command_length() + 3u) & ~3u);
}

}  // namespace

int vapi_addMcIpAddr(int kind, std::uint32_t group) {
    const int nif = kind != 0 ? 1 : 0;  // interface codes 2 and 1
    app::PassThruCmd select, mac;
    {
        // Both rows are copied under one lock and edited as copies. The table keeps its stored
        // values, and the lock is free while the DSP is answering.
        std::lock_guard<std::mutex> hold(g_pass_thru_lock);
        select = g_stPassThruCmds[app::rows::kInterfaceSelect];
        mac = g_stPassThruCmds[app::rows::kMulticastMac];
    }
    select.set_word(2, nif == 1 ? 2 : 1);
    select.set_word(3, 0);
    select.set_word(4, 0);
    // The bring-up's interface cache must name what the DSP now has selected.
    g_lastLanId = nif;
    int status = send_device_copy(select, nullptr);
    if (!ok(status)) return status;
    // 01:00:5E and the group's low 23 bits: its high bit is not part of the group's MAC.
    const std::uint8_t group_mac[6] = {0x01, 0x00, 0x5E, static_cast<std::uint8_t>((group >> 16) & 0x7F),
                                       static_cast<std::uint8_t>(group >> 8), static_cast<std::uint8_t>(group)};
    // For group 0xEF810203 the byte 0x81 loses its high bit, so the last three MAC bytes are 01,
    // 02 and 03.
    for (std::size_t i = 0; i < 6; ++i) mac.command[kMulticastMacOffset + i] = group_mac[i];
    // The stored row's length cuts the MAC's last two bytes: send the whole command.
    mac.byte_length = carried_length(mac);
    return send_device_copy(mac, nullptr);
}

int vapi_sendPassThru(std::uint8_t cmd_class, std::uint8_t type, std::uint16_t function_code,
                      std::span<const std::uint16_t> words) {
    const std::size_t length = vapi::kCmdHeaderSize + 2 + 2 * words.size();
    // The length must fit the command buffer and also the single length byte in command[0].
    // Nothing is tracked yet, so this return needs no clean-up.
    if (length > app::kPassThruCommandBytes || length > 0xFF) return vapi::kStatusInvalidParam;
    app::PassThruCmd cmd;
    cmd.channel = app::kChannelDevice;
    cmd.command[0] = static_cast<std::uint8_t>(length);
    cmd.command[2] = type;
    cmd.command[3] = cmd_class;
    cmd.set_function_code(function_code);
    for (std::size_t i = 0; i < words.size(); ++i) cmd.set_word(static_cast<int>(i) + 2, words[i]);
    // Needs command[0] filled in already. Only the carried size is rounded up to 4; the length
    // byte keeps the exact count.
    cmd.byte_length = carried_length(cmd);

    RequestStruct request{};
    InitRequestStruct(&request, CheckResult_PEP, 0);
    AddResNode(nullptr, g_uiDevID, vapi::kLevelDevice, request.uiReqId, nullptr, nullptr, -1);
    const int status = send_device_copy(cmd, &request);
    if (status == 0) CheckResult_PEP(g_uiDevID, vapi::kLevelDevice, status, nullptr, 0, request.uiReqId);
    if (ok(status)) {
        vapi::trace(vapi::kModApp, 1, "vapi_sendPassThru Completed\n");
    } else {
        vapi::trace(vapi::kModApp, 1, "vapi_sendPassThru Failed\n");
        CleanUp(nullptr, nullptr, 1);
    }
    return status;
}
