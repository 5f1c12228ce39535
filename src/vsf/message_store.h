// Where prompts, greetings, messages and preambles live (board paths), the message header as
// the channel record writes and rewrites it, the number texts, and the delete command 165.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vsf/command_fields.h"
#include "vsf/message_header.h"

namespace vsf {

inline constexpr char kPromptDir[] = "/mnt/nand1/msg";
inline constexpr char kGreetingDir[] = "/mnt/nand1/stg";
// The greeting store of older boards; a greeting export still takes what only it holds.
inline constexpr char kOldGreetingDir[] = "/mnt/nand2";
inline constexpr std::size_t kStorePath = 40;  // the records' path fields

inline constexpr std::uint8_t kEvtDeleted = 165;
inline constexpr std::uint8_t kEvtCannotPlay = 166;

// The board path of a set's prompt file ("<dir>/<set>/<file>") and greeting file
// ("<dir>/<set>_<file>"); file is a name with its extension ("3.ppt", "3.sys").
std::string prompt_file_path(int set, std::string_view file);
std::string greeting_file_path(int set, std::string_view file, std::string_view dir = kGreetingDir);
// The board paths ("%s/%d/%d.ppt", "%s/%d_%d.sys", "/mnt/nand%d/%d.usr", ".pre"), into out of
// kStorePath bytes.
void prompt_path(char* out, int set, int number);
void greeting_path(char* out, int set, int number);
void message_path(char* out, int drive, int number);
void preamble_path(char* out, int drive, int number);

// The header of the channel record's message fields.
UsrMsgHeader header_from_channel(int channel);

// Removes a file (board path) only when it can be opened; true when it was removed.
bool remove_existing_file(const char* path);

}  // namespace vsf

// Creates the channel's message file on the user-message drive with the most room and writes
// its header; 1 on success, 0 (no drive with room, file not created, short write) otherwise.
int write_usr_file_info(int channel);
// Writes the 132 header bytes of the channel to fd and closes it; 1 when all were written.
int write_data_to_inf(int fd, int channel);
// Writes the channel's preamble path into the header of its message (first of the drives).
void write_pream_file_name(int channel);
// Stores the command's elements 1, 2, 3, 11, 12 and 16 in the channel record.
void set_channel_record_info(int channel, vsf::CommandBytes command);
// Command 172: the elements into the record, then the stored message's header rewritten.
void kolb_change_msg_info(int channel, vsf::CommandBytes command);
// 1 when the header of message chg_num was rewritten, 0 when it was not found.
int write_changed_msg_info(int channel);
// Command 165: deletes a greeting or a message (with its preamble); event 165 or 166.
void delete_msg(int channel, vsf::CommandBytes command);
// Packed dial string (first digit in the top nibble) to text; at most 8 characters and a NUL.
void change_logical_to_string(std::uint32_t packed, char* text);
// Decimal text of a station number (at most 5 digits and a NUL); nothing above 65535.
void change_physical_to_string(std::uint32_t number, char* text);
