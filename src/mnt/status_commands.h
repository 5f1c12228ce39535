// The console's status, settings and trace commands ("ver", "nr", "ns", "iptable", "tr",
// "dbg", "gain", "lock", "clearpw", "null") with the small readers of their words, and the
// loop's own commands that call the application core ("help", "shelp", "reg", "mexit").
#pragma once

#include <cstddef>

#include <cstdint>

#include "sys/line/line_editor.h"

namespace mnt {

// Registers these commands in the command table.
void install_status_commands();

// ---- readers of the words, without side effects ----

// "gain": the 16-bit word of the first four characters, each read by deximalToHex; a
// non-hexadecimal character or a missing one counts as 65535 and so sets its own and every
// higher digit.
std::uint16_t gain_word(const char* text);

enum class TraceSwitch { kCommands, kMail, kUpload, kWeb, kMulticast };
struct TraceRequest {
    bool valid = false;
    TraceSwitch which = TraceSwitch::kCommands;
    bool on = false;
};
TraceRequest parse_trace(const ParArgs& rec);

// "ns": the selected key ("IF0IPADDRESS", "IF0IPGATEWAY", "IF0IPNETMASK") or null.
const char* ns_key(const char* selector);

// "dbg": the level 1 to 7, 6 for no word, 0 for any other word.
int dbg_level(const ParArgs& rec);

// 1 when inet_addr accepts the text, 0 when it gives all ones.
int uart_check_ipaddr(const char* text);

// ---- handlers ----
void uart_Print_Version(ParArgs* rec);
void kolb_show_prompt_ver();
void uart_NRDisplay(ParArgs* rec);
void uart_NSSetting(ParArgs* rec);
void mnt_iptable(ParArgs* rec);
void mnt_TraceSettingEx(ParArgs* rec);
void set_dbg_level(ParArgs* rec);
void mnt_GainControl(ParArgs* rec);
void mnt_lockuptest(ParArgs* rec);
void mnt_ClearWebPw(ParArgs* rec);
void uart_SetNullPackets(ParArgs* rec);

// Nothing in the board calls these.
int uart_check_vlanid(const char* text);
int uart_check_ptag(const char* text);
int mnt_GetAIpLength(const char* text);
void* mnt_malloc(std::size_t size);
void mnt_free(void* p);

}  // namespace mnt
