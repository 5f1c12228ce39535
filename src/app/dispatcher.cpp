/*
 * Turns a received command message into one handler call, by a fixed table indexed with the
 * command code. Core entries go through small adapters that unpack a Command into the arguments of
 * the application's own functions; installable entries go to whatever was stored in g_installed at
 * run time through install_command_handler. process_kolb_cmdevt first drops what it cannot hand
 * on, checking header size, a running download, code range, entry kind, payload length and a
 * present handler, in that order. Only after these checks does it touch the watchdog, run the
 * handler and set the prompt bit.
 */
#include "app/dispatcher.h"

#include <array>
#include <atomic>

#include "app/app_state.h"
#include "app/board_control.h"
#include "app/extensions.h"
#include "app/registration.h"
#include "app/system_commands.h"
#include "app/zolan_msg.h"
#include "sys/logger.h"

namespace app {
namespace {

using CoreHandler = void (*)(const Command&);

// The core pointer is set just for entries of kind core. An installable entry keeps it null and
// finds its handler in g_installed under the same code.
struct Entry {
    EntryKind kind = EntryKind::none;
    const char* name = nullptr;
    CoreHandler core = nullptr;
    bool watchdog_around = false;
    bool prompt_bit_after = false;
    std::uint16_t min_payload = 0;
};

const std::uint8_t* data(const Command& c) { return c.payload.data(); }

void h_status(const Command&) { send_vstatus_msg(); }
void h_restart(const Command& c) { cmd_restart(c.channel, data(c), c.length); }
// Reads payload[1] without a check of its own: the minimum of 2 bytes in the table entry for code
// 4 makes the index valid.
void h_led_flash(const Command& c) { process_led_flash(c.payload[1]); }
void h_attributes(const Command& c) { set_board_attributes(data(c), c.length); }
void h_upgrade(const Command& c) { config_upgrade(data(c), c.length, 0); }
void h_pelx_info(const Command& c) { parse_pelx_info(c.length, data(c)); }
void h_polling(const Command& c) { Cmd_Polling(c.channel, data(c), c.length); }
void h_pelx_restart(const Command& c) { pelx_restart(c.channel, data(c), c.length); }
void h_callid_ack(const Command& c) { callid_set_ack(c.channel, c.slot, data(c), c.length); }

constexpr Entry core(const char* name, CoreHandler h, std::uint16_t min = 0) {
    return Entry{EntryKind::core, name, h, false, false, min};
}
constexpr Entry upper(const char* name, bool watchdog = false, bool prompt = false, std::uint16_t min = 0) {
    return Entry{EntryKind::installable, name, nullptr, watchdog, prompt, min};
}

// Codes without a line here, such as 3, keep the kind none and are dropped without a log line.
constexpr std::array<Entry, kCommandCodes> make_table() {
    std::array<Entry, kCommandCodes> t{};
    t[0] = core("send_vstatus_msg", h_status);
    t[1] = core("cmd_restart", h_restart);
    t[2] = upper("process_channel_state");
    t[4] = core("process_led_flash", h_led_flash, 2);
    t[7] = core("set_board_attributes", h_attributes);
    t[8] = core("config_upgrade", h_upgrade);
    t[10] = core("parse_pelx_info", h_pelx_info);
    t[29] = core("Cmd_Polling", h_polling);
    t[30] = core("pelx_restart", h_pelx_restart);
    t[31] = core("callid_set_ack", h_callid_ack);
    // Code 33: the upper folders' checks (compatibility, greetings, memory), then the end of
    // configuration of this folder.
    t[33] = upper("end of configuration");
    t[34] = upper("check_message_exist");
    t[36] = upper("delete_all_usr_msg");
    t[39] = upper("check_current_memory");
    t[46] = upper("kolb_jw_specific");
    t[48] = upper("kolb_usb_backup", true);
    t[66] = upper("jw_connect_voice");
    t[67] = upper("jw_disconnect_voice");
    t[73] = upper("cmd_dev_rtp_band");
    t[97] = upper("FXS_Cmd_Ptt_Attrubute_process", false, false, 4);
    t[160] = upper("process_ppt_msg", false, true);
    t[161] = upper("record_start");
    t[162] = upper("record_stop");
    t[163] = upper("play_start", false, true);
    t[164] = upper("play_stop");
    t[165] = upper("delete_msg");
    t[167] = upper("moh_play_start", false, true);
    t[168] = upper("preamble_record_start");
    t[169] = upper("preamble_record_stop");
    t[170] = upper("kolb_send_msg_to_vp", true);
    t[171] = upper("kolb_delete_vp_msg");
    t[172] = upper("kolb_change_msg_info");
    t[173] = upper("kolb_ums_send_msg");
    t[174] = upper("kolb_ums_change_sender_addr");
    t[175] = upper("kolb_delete_all_sg", true);
    t[176] = upper("kolb_delete_all_usr", true);
    t[177] = upper("del_msg_of_station", true);
    return t;
}

constexpr std::array<Entry, kCommandCodes> kTable = make_table();
// Atomic, so a handler can be stored while another thread dispatches. A null slot means nothing is
// installed.
std::array<std::atomic<CommandHandler>, kCommandCodes> g_installed{};

}  // namespace

EntryInfo command_entry(int code) {
    if (code < 0 || code >= kCommandCodes) return {};
    const Entry& e = kTable[static_cast<std::size_t>(code)];
    return EntryInfo{e.kind, e.name, e.watchdog_around, e.prompt_bit_after, e.min_payload};
}

// Refuses codes out of range, unused codes and core codes, so a core handler cannot be replaced.
// Storing null takes a handler out again.
bool install_command_handler(int code, CommandHandler handler) {
    if (code < 0 || code >= kCommandCodes || kTable[static_cast<std::size_t>(code)].kind != EntryKind::installable)
        return false;
    g_installed[static_cast<std::size_t>(code)] = handler;
    return true;
}

}  // namespace app

using namespace app;

void process_kolb_cmdevt(int channel, std::span<const std::uint8_t> message, std::uint16_t length) {
    if (message.size() < kZolanHeader) return;
    Command c;
    c.channel = channel;
    c.command = message.subspan(6);
    // The payload is the smaller of the stated length and the bytes really there: a length of 10
    // with 4 bytes behind the header gives 4. The size check at the top keeps the subtraction from
    // wrapping below zero.
    c.payload = message.subspan(kZolanHeader, std::min<std::size_t>(length, message.size() - kZolanHeader));
    c.length = static_cast<std::uint16_t>(c.payload.size());
    c.slot = message[4];
    const int code = message[6];

    // During a download just the polling command is answered, straight and without the table.
    if (g_bDownloading == 1) {
        if (code == 29) Cmd_Polling(channel, c.payload.data(), c.length);
        return;
    }
    if (code >= kCommandCodes) return;
    const Entry& e = kTable[static_cast<std::size_t>(code)];
    if (e.kind == EntryKind::none) return;
    // A handler reads fixed offsets of the payload: too short a payload is not handed on.
    if (c.length < e.min_payload) return;
    CommandHandler installed = nullptr;
    if (e.kind == EntryKind::installable) {
        installed = g_installed[static_cast<std::size_t>(code)].load();
        // Code 33 goes on without an installed handler, because end_of_recv_cmd below has to run
        // for it in either case.
        if (!installed && code != 33) {
            mt_printf("command %d (%s): no handler on this board, ignored\r\n", code, e.name);
            return;
        }
    }
    if (e.watchdog_around) app_watchdog_disable();
    if (e.kind == EntryKind::core) e.core(c);
    else if (installed) installed(c);
    // Runs after the installed handler, so its checks are done before the configuration is closed.
    if (code == 33) end_of_recv_cmd();
    if (e.watchdog_around) app_watchdog_enable();
    // The bit is set once the handler has returned, on the channel the message came for.
    if (e.prompt_bit_after) write_prompt_start(channel, 1);
}
