// The call server's store-maintenance commands and the channel-state query: greeting presence
// (command 33 and the web and console views), the greeting renumbering command 33 asks for,
// the existence query of one prompt, greeting or message (34), the bulk deletes (36, 171, 175,
// 176, 177), command 46 (accepted, ignored) and the channel-state command 2. All run on the
// main thread as dispatcher handlers, except the web's and the console's calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vsf/command_fields.h"

namespace vsf {

inline constexpr int kGreetingSets = 3;
inline constexpr int kGreetingsPerSet = 100;
inline constexpr std::size_t kGreetingPresenceSize = 33;  // set byte, 16 big-endian words
inline constexpr std::uint8_t kEvtChannelState = 2;
inline constexpr std::uint8_t kEvtGreetingPresence = 33;
inline constexpr std::uint8_t kEvtMessageExists = 34;
inline constexpr int kStoreScanLast = 2000;  // message numbers 1..2000 of the delete by callee
inline constexpr std::uint16_t kNoKeptMessage = 65535;

// The presence bitmap of a set's greetings 1..100: greeting n is bit (n mod 16) of word n / 16.
std::array<std::uint8_t, kGreetingPresenceSize> greeting_presence(int set);
// True for a preamble path a message header may name: a preamble store followed by
// "/<decimal number>.pre". A header naming anything else does not get that file removed.
bool is_preamble_store_path(const char* path);

}  // namespace vsf

// Command 33, first step: payload 22, 72 renames greetings 21, 22 to 71, 72 where those are
// missing.
void check_2277_compatibility(vsf::CommandBytes command);
// The reverse renumbering 71, 72 -> 21, 22; nothing in the board calls it.
void check_7172_and_rename_2122();
// Event 33 for sets 1, 2 and 3, on channel 0 whatever the channel.
void check_system_greeting(int channel);
// Event 33 for one set (web server, console).
void web_check_system_greeting(int set);
// Command 34: event 34 with the type shifted left by four, bit 0 set when the file exists.
void check_message_exist(int channel, vsf::CommandBytes command);
// Commands 36 and 176: every message and preamble of the four drives, unless the call
// server's configuration has finished, which only sets the boot variable format to start.
void delete_all_usr_msg();
// Command 46: nothing.
void kolb_jw_specific(std::span<const std::uint8_t> payload, int length);
// Command 171: a station's messages in the older stores /mnt/nand1/msg and /mnt/nand2.
void kolb_delete_vp_msg(int channel, vsf::CommandBytes command, int payload_length);
// Command 175: every greeting of sets 1..3, then event 33 for each set.
void kolb_delete_all_sg(int channel);
// Command 176: as command 36.
void kolb_delete_all_usr(int channel, vsf::CommandBytes command);
// Command 177: the messages of the callee stations from element 21 to element 22.
void del_msg_of_station(int channel, vsf::CommandBytes command);
// The delete pass of command 177 over stations first..last (none when last < first).
void callee_delete_msg(int first, int last);
// Removes every file of a board directory ("/mnt/nand21/") whose name does not end in "sys".
void remove_all_messages(const char* directory);
// 1 when the file existed and was removed, 0 otherwise.
int remove_file(const char* path);
// Removes greeting /mnt/nand1/stg/<set>_<number>.sys (the web's greeting deletion); the
// result of remove_file, 0 for a number text that is not decimal digits.
int web_delete_sg(int set, const char* number);
// Command 2: forces the channels idle that the call server sees free; event 2.
void process_channel_state(int payload_length, const std::uint8_t* payload);

// Channel-state aids nothing in the board calls.
int vsf_check_all_ch_idle();
void vsf_display_channel_state();
void vsf_set_channel_busy(int channel, int mode);
void vsf_set_channel_idle(int channel, int mode);
