/*
 * Reads commands through command_payload alone, so its one bounds check protects the other readers
 * too.
 */
#include "vsf/command_fields.h"

#include <algorithm>

#include "app/voice_channel.h"

namespace vsf {

CommandBytes command_payload(CommandBytes command) {
    if (command.size() < 3) return {};
    const std::size_t declared = static_cast<std::size_t>((command[1] << 8) | command[2]);
    // The smaller length wins. Six bytes that declare a payload of 8 give min(8, 6 - 3) = 3 bytes;
    // bytes beyond the declared length are dropped. The size test above keeps the subtraction from
    // wrapping.
    return command.subspan(3, std::min(declared, command.size() - 3));
}

std::uint8_t payload_byte(CommandBytes command, std::size_t at) {
    const CommandBytes p = command_payload(command);
    return at < p.size() ? p[at] : 0;
}

CommandBytes command_elements(CommandBytes command) {
    const CommandBytes p = command_payload(command);
    return p.size() > 3 ? p.subspan(3) : CommandBytes{};
}

}  // namespace vsf

int get_msg_type_lang(vsf::CommandBytes command, std::uint8_t* type, std::uint8_t* set) {
    const std::uint8_t t = vsf::payload_byte(command, 0);
    const int number = (vsf::payload_byte(command, 1) << 8) | vsf::payload_byte(command, 2);
    if (type) *type = t;
    if (set) *set = t == app::kTypeUserMessage ? 0 : vsf::payload_byte(command, 3);
    return number;
}
