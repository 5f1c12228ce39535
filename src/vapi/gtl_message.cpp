/*
 * Reads fields out of a DSP command, and builds or walks commands in a message's data area. The
 * readers keep within the data length and answer 0 when the bytes are not there, so a real zero
 * and a missing field look alike.
 */
#include "vapi/gtl_message.h"

#include "platform/bytes.h"

namespace vapi {

std::uint8_t msg_class(const GtlMsg& m) {
    const auto b = msg_bytes(m);
    if (b.size() < 4) return 0;
    return (m.flags & kFlagList) ? b[3] : b[2];
}

std::uint8_t msg_type(const GtlMsg& m) {
    const auto b = msg_bytes(m);
    if (b.size() < 4) return 0;
    return (m.flags & kFlagList) ? b[2] : b[3];
}

std::uint16_t msg_function_code(const GtlMsg& m) { return msg_word(m, 4); }

std::uint16_t msg_word(const GtlMsg& m, std::size_t offset) {
    const auto b = msg_bytes(m);
    if (offset + 2 > b.size()) return 0;
    return bytes::get_le16(b, offset);
}

}  // namespace vapi

void VCORE_SetupCmdMsg(GtlMsg* msg, std::uint16_t channel_id, std::uint8_t cmd_class, std::uint8_t cmd_type,
                       std::uint16_t function_code, std::uint16_t length) {
    // The command's length byte keeps the exact count while both header lengths are rounded up: 10
    // gives a length byte of 10 and header lengths of 12.
    const std::uint8_t len8 = static_cast<std::uint8_t>(length);
    const std::uint16_t rounded = static_cast<std::uint16_t>(vapi::round4(len8));
    msg->flags = vapi::kFlagList | vapi::kFlagValid;
    msg->length = rounded;
    msg->data_length = rounded;
    msg->channel_id = channel_id;
    msg->reserved = 0;
    std::span<std::uint8_t> b(msg->fifo, vapi::kCmdHeaderSize);
    b[0] = len8;
    b[1] = 0;
    b[2] = cmd_type;
    b[3] = cmd_class;
    bytes::put_le16(b, 4, function_code);
}

GtlMsg* VCORE_GetNextMsg(GtlMsg* copy) {
    if (copy == nullptr || copy->fifo == nullptr || copy->data_length == 0) return nullptr;
    const std::uint8_t len = copy->fifo[0];
    if (len == 0) return nullptr;  // a zero length byte ends the list
    // Takes off this command and its padding: with 28 bytes left and a length of 10, 28 - 2 - 10
    // leaves 16 and the pointer moves 12.
    std::int64_t remaining = copy->data_length;
    if (len % 4 != 0) remaining -= 2;
    remaining -= len;
    // Under 5 bytes there is room for no more than the 4-byte list end, so the walk stops with the
    // pointer unmoved.
    if (remaining < 5 || remaining >= copy->length) {
        copy->data_length = remaining < 0 ? 0 : static_cast<std::uint32_t>(remaining);
        return nullptr;
    }
    copy->fifo += len + ((len % 4 != 0) ? 2 : 0);
    copy->data_length = static_cast<std::uint32_t>(remaining);
    return copy;
}
