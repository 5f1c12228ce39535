// The 132-byte header at the start of every mailbox message file (UsrMsgHeader), encoded and
// decoded field by field, integers little-endian. Audio follows from byte 132.
//
//   0-5    callee_str   callee physical number, decimal text
//   6-9    callee       callee logical number (packed dial string), u32 LE
//   10-15  caller_str   caller physical number
//   16-19  caller       caller logical number, u32 LE
//   20-43  cli_info     caller's CLI or name, at most 23 characters
//   44-83  preamble     board path of the preamble file, or "empty"
//   84-123 reserved     0xFF
//   124..131 day, month, year (two digits), week, hour, min, sec, flag
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vsf {

inline constexpr std::size_t kMsgHeaderSize = 132;
inline constexpr std::size_t kHeaderPreambleOffset = 44;
inline constexpr std::size_t kHeaderDateOffset = 124;
// The text fields' sizes in the header.
inline constexpr std::size_t kStationTextField = 6;
inline constexpr std::size_t kCliInfoField = 24;
inline constexpr std::size_t kPreambleField = 40;

struct UsrMsgHeader {
    // Text fields: one byte more than the field, so that a text filling its field decodes
    // whole and still ends in a NUL; encoding writes the field's bytes only.
    char callee_str[kStationTextField + 1] = {};
    std::uint32_t callee = 0;
    char caller_str[kStationTextField + 1] = {};
    std::uint32_t caller = 0;
    char cli_info[kCliInfoField + 1] = {};
    char preamble[kPreambleField + 1] = {};
    std::uint8_t reserved[40] = {};
    std::uint8_t day = 0, month = 0, year = 0, week = 0;
    std::uint8_t hour = 0, min = 0, sec = 0;
    std::uint8_t flag = 0;
};

// The header's 132 bytes; text fields are written as they lie in the record, all the field's bytes.
std::array<std::uint8_t, kMsgHeaderSize> encode_msg_header(const UsrMsgHeader& h);
// Decodes the first 132 bytes; false (and *out untouched) when fewer are given.
bool decode_msg_header(std::span<const std::uint8_t> bytes, UsrMsgHeader* out);
// Reads the header of a message file given by its board path; false when the file is missing
// or shorter than 132 bytes (a missing message to every reader).
bool read_msg_header(const char* board_path, UsrMsgHeader* out);

}  // namespace vsf
