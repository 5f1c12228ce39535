// The GTL message: the header every exchange with the DSP carries, and the FIFO command (or
// list of commands) it points to. Command bytes are little-endian, as the DSP sees them.
// The header holds a pointer and so is larger than on the board: it is never overlaid on
// command bytes, and stored command rows are never cast to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct GtlMsg {
    std::uint16_t flags;
    std::uint16_t length;      // bytes of command data, a multiple of 4
    std::uint16_t channel_id;  // 0xFFFF: the device, through its supervisory channel
    std::uint16_t reserved;
    std::uint32_t data_length;  // the same count; the adapter and the list walker use it
    std::uint8_t* fifo;         // the command bytes, owned by whoever built the message
};

namespace vapi {

inline constexpr std::uint16_t kFlagList = 0x0001;
inline constexpr std::uint16_t kFlagValid = 0x0002;
inline constexpr std::uint16_t kFlagsTimeout = 0xFFFF;     // synthetic, never leaves the library
inline constexpr std::uint16_t kFlagsTerminator = 0xFFEE;  // synthetic, never leaves the library
inline constexpr std::uint16_t kSupervisoryChannel = 0xFFFF;

inline constexpr std::size_t kCmdHeaderSize = 6;   // length, index, type, class, function code
inline constexpr std::size_t kCmdStatusOffset = 8;  // first word after the reserved word
inline constexpr std::size_t kListEndSize = 4;

// Command types (byte 2 in the list form).
inline constexpr std::uint8_t kTypeCommand = 0;
inline constexpr std::uint8_t kTypeCommandType4 = 1;
inline constexpr std::uint8_t kTypeResponse = 2;
inline constexpr std::uint8_t kTypeEvent = 3;
inline constexpr std::uint8_t kTypeResponse4 = 4;
inline constexpr std::uint8_t kTypeIndication = 5;
inline constexpr std::uint8_t kTypeReport = 0x75;
inline constexpr std::uint8_t kTypeDiagnostic = 0x74;
// Command classes (byte 3 in the list form).
inline constexpr std::uint8_t kClassChannel = 2;
inline constexpr std::uint8_t kClassDevice = 6;
inline constexpr std::uint8_t kClassSupervisor = 3;
inline constexpr std::uint8_t kClassBootRom = 4;
inline constexpr std::uint8_t kClassMassAssign = 0x1B;
inline constexpr std::uint8_t kClassDiagReport = 0xC1;
inline constexpr std::uint8_t kClassDiagCommand = 0xC2;

constexpr std::uint32_t round4(std::uint32_t n) { return (n + 3) & ~3u; }

// The bytes a message's data pointer and data length cover (empty for no data).
inline std::span<std::uint8_t> msg_bytes(const GtlMsg& m) {
    return m.fifo ? std::span<std::uint8_t>(m.fifo, m.data_length) : std::span<std::uint8_t>{};
}

// Class and type of a message's first command, by its form: list form class byte 3 and type
// byte 2, single form the other way round. 0 for a message shorter than 4 bytes.
std::uint8_t msg_class(const GtlMsg& m);
std::uint8_t msg_type(const GtlMsg& m);
std::uint16_t msg_function_code(const GtlMsg& m);  // bytes 4-5; 0 when shorter
// The 16-bit command word at a byte offset of the first command, or 0 past the data.
std::uint16_t msg_word(const GtlMsg& m, std::size_t offset);

}  // namespace vapi

// Writes both headers of a one-command message whose zeroed data area is already attached.
void VCORE_SetupCmdMsg(GtlMsg* msg, std::uint16_t channel_id, std::uint8_t cmd_class, std::uint8_t cmd_type,
                       std::uint16_t function_code, std::uint16_t length);
// Advances a private copy of a list's header to its next command; null at the end.
GtlMsg* VCORE_GetNextMsg(GtlMsg* copy);
