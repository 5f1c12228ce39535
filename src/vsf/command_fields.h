// Reading the play and record commands of the call server. A command is given from its code
// byte on: code, payload length (big-endian), payload. Bytes a short command lacks read as 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vsf {

using CommandBytes = std::span<const std::uint8_t>;

// The payload, cut to its declared length and to the bytes present.
CommandBytes command_payload(CommandBytes command);
// Payload byte at, 0 past its end.
std::uint8_t payload_byte(CommandBytes command, std::size_t at);
// The information elements of a command: the payload from byte 3.
CommandBytes command_elements(CommandBytes command);

}  // namespace vsf

// Type (payload byte 0), number (bytes 1-2, big-endian) and set or language (byte 3; 0 for a
// user message, whose byte 3 starts its elements). Returns the number.
int get_msg_type_lang(vsf::CommandBytes command, std::uint8_t* type, std::uint8_t* set);
