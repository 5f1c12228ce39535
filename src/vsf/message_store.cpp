/*
 * Builds the board paths of prompts, greetings, messages and preambles, and carries message
 * details between the channel record and the header in a message file. A command's elements go
 * into vsf_chan[channel]; header_from_channel and encode_msg_header turn that record into bytes,
 * which are written to the file. A message number doesn't tell its drive, so later changes and
 * deletions try the drives of kUserDrives in turn. The public calls that take a channel check it
 * before they index the shared record, and the helpers rely on that check.
 */
#include "vsf/message_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/app_state.h"
#include "app/voice_channel.h"
#include "app/zolan_msg.h"
#include "platform/bytes.h"
#include "sys/vm_file.h"
#include "vsf/channel_record.h"
#include "vsf/free_space.h"

namespace vsf {

// Set 2 and "3.ppt" give "/mnt/nand1/msg/2/3.ppt". Greetings have no directory per set, so there
// the set goes into the name: "/mnt/nand1/stg/2_3.sys".
std::string prompt_file_path(int set, std::string_view file) {
    return std::string(kPromptDir) + "/" + std::to_string(set) + "/" + std::string(file);
}
std::string greeting_file_path(int set, std::string_view file, std::string_view dir) {
    return std::string(dir) + "/" + std::to_string(set) + "_" + std::string(file);
}

// The limit of kStorePath bytes includes the NUL; out must have that much room, and a longer path
// would be cut silently.
void prompt_path(char* out, int set, int number) {
    std::snprintf(out, kStorePath, "%s", prompt_file_path(set, std::to_string(number) + ".ppt").c_str());
}
void greeting_path(char* out, int set, int number) {
    std::snprintf(out, kStorePath, "%s", greeting_file_path(set, std::to_string(number) + ".sys").c_str());
}
void message_path(char* out, int drive, int number) { std::snprintf(out, kStorePath, "/mnt/nand%d/%d.usr", drive, number); }
void preamble_path(char* out, int drive, int number) { std::snprintf(out, kStorePath, "/mnt/nand%d/%d.pre", drive, number); }

// ch indexes vsf_chan unchecked, so callers validate it first. A field added to the header needs
// its own copy here, because h isn't filled in any other way.
UsrMsgHeader header_from_channel(int ch) {
    const VsfChan& c = vsf_chan[ch];
    UsrMsgHeader h;
    std::memcpy(h.callee_str, c.callee_str, kStationTextField);
    h.callee = c.callee;
    std::memcpy(h.caller_str, c.caller_str, kStationTextField);
    h.caller = c.caller;
    std::memcpy(h.cli_info, c.cli_info, kCliInfoField);
    std::memcpy(h.preamble, c.preamble, kPreambleField);
    std::memcpy(h.reserved, c.reserved, sizeof h.reserved);
    h.day = c.day;
    h.month = c.month;
    h.year = c.year;
    h.week = c.week;
    h.hour = c.hour;
    h.min = c.min;
    h.sec = c.sec;
    h.flag = c.flag;
    return h;
}

// The descriptor is closed before the removal. A file that can't be opened counts as not removed,
// which lets delete_msg try drive after drive until one call returns true.
bool remove_existing_file(const char* path) {
    const int fd = VmFileOpen(path, O_RDONLY);
    if (fd < 0) return false;
    VmFileClose(fd);
    return VmFileRemove(path) == 0;
}

namespace {

bool voice_mail_board() { return g_oboard_type == 1; }

// Opens the first of the message's files on the four drives read-write; its path into fname.
int open_message_rw(int ch, int number) {
    // The order of kUserDrives decides which file is taken if a number exists on two drives. The
    // channel's file name changes only after a successful open, so a failed search leaves it
    // alone.
    for (int d : kUserDrives) {
        char path[kStorePath];
        message_path(path, d, number);
        const int fd = VmFileOpen(path, O_RDWR);
        if (fd >= 0) {
            set_file_name(ch, path);
            return fd;
        }
    }
    return -1;
}

// A failed seek must stop the write, or the bytes would land at the old file position.
bool write_at(int fd, long offset, const std::uint8_t* bytes, int n) {
    return VmFileSeek(fd, offset, SEEK_SET) == offset && VmFileWrite(fd, n, bytes) == n;
}

}  // namespace
}  // namespace vsf

using namespace vsf;

int write_usr_file_info(int channel) {
    if (!app::valid_voice_channel(channel)) return 0;
    const int drive = find_highestfreenand();
    if (drive == 0) return 0;
    VsfChan& c = vsf_chan[channel];
    char path[kStorePath];
    message_path(path, drive, c.num);
    set_file_name(channel, path);
    const int fd = VmFileOpen(path, O_RDWR | O_CREAT);
    if (fd < 0) return 0;
    // Recorded after the open, so a file that couldn't be created doesn't change the channel's
    // drive.
    c.drive = static_cast<std::uint8_t>(drive);
    return write_data_to_inf(fd, channel);
}

// Takes over fd: a valid descriptor is closed on each way out, so the caller must not use or close
// it again. The header goes to the current position, which is the start of a freshly opened file.
int write_data_to_inf(int fd, int channel) {
    if (fd < 0) return 0;
    if (!app::valid_voice_channel(channel)) {
        VmFileClose(fd);
        return 0;
    }
    const auto bytes = encode_msg_header(header_from_channel(channel));
    if (VmFileWrite(fd, static_cast<int>(bytes.size()), bytes.data()) != static_cast<int>(bytes.size())) {
        ::fsync(fd);
        VmFileClose(fd);
        return 0;
    }
    VmFileClose(fd);
    return 1;
}

void write_pream_file_name(int channel) {
    if (!app::valid_voice_channel(channel) || !voice_mail_board()) return;
    VsfChan& c = vsf_chan[channel];
    const int fd = open_message_rw(channel, c.num);
    if (fd < 0) return;
    std::uint8_t field[sizeof c.preamble];
    std::memcpy(field, c.preamble, sizeof field);
    write_at(fd, kHeaderPreambleOffset, field, sizeof field);
    ::fsync(fd);
    VmFileClose(fd);
}

void set_channel_record_info(int channel, CommandBytes command) {
    if (!app::valid_voice_channel(channel)) return;
    VsfChan& c = vsf_chan[channel];
    const CommandBytes ie = command_elements(command);
    const int n = static_cast<int>(ie.size());
    // An element's value, when it has at least need bytes.
    auto value = [&](std::uint8_t tag, std::size_t need) -> CommandBytes {
        // The result points at the element's tag, followed by its length and then the value. An
        // empty span means missing or too short, and the record's fields then keep their earlier
        // values.
        const std::uint8_t* p = search_ie(ie.data(), tag, n);
        if (p == nullptr || p[1] < need) return {};
        return CommandBytes(p + 2, p[1]);
    };
    // Six bytes hold a 16-bit station number and a 32-bit value: 00 64 00 00 00 07 sets callee_str
    // to "100" and callee to 7.
    if (auto v = value(1, 6); !v.empty()) {
        change_physical_to_string(bytes::get_be16(v, 0), c.callee_str);
        c.callee = bytes::get_be32(v, 2);
    }
    if (auto v = value(2, 6); !v.empty()) {
        change_physical_to_string(bytes::get_be16(v, 0), c.caller_str);
        c.caller = bytes::get_be32(v, 2);
    }
    // This text has no minimum length, so it is read without value. Clearing the field first and
    // stopping one byte short keeps it NUL-terminated, with no tail of an earlier text.
    if (const std::uint8_t* p = search_ie(ie.data(), 3, n)) {
        std::memset(c.cli_info, 0, sizeof c.cli_info);
        for (std::size_t i = 0; i < p[1] && i < sizeof c.cli_info - 1 && p[2 + i] != 0; ++i)
            c.cli_info[i] = static_cast<char>(p[2 + i]);
    }
    if (auto v = value(11, 4); !v.empty()) {
        c.day = v[0];
        c.month = v[1];
        c.year = v[2];
        c.week = v[3];
    }
    if (auto v = value(12, 3); !v.empty()) {
        c.hour = v[0];
        c.min = v[1];
        c.sec = v[2];
    }
    if (auto v = value(16, 1); !v.empty()) c.flag = v[0];
}

void kolb_change_msg_info(int channel, CommandBytes command) {
    if (!app::valid_voice_channel(channel)) return;
    // Bytes 01 2C select message 300. The number and the elements must be in the record before the
    // rewrite, which finds the file by chg_num and encodes the header from the record.
    vsf_chan[channel].chg_num = static_cast<std::uint16_t>((payload_byte(command, 1) << 8) | payload_byte(command, 2));
    set_channel_record_info(channel, command);
    write_changed_msg_info(channel);
}

int write_changed_msg_info(int channel) {
    if (!app::valid_voice_channel(channel) || !voice_mail_board()) return 0;
    const int fd = open_message_rw(channel, vsf_chan[channel].chg_num);
    if (fd < 0) return 0;
    const auto b = encode_msg_header(header_from_channel(channel));
    // The two writes step around the preamble field, so the file keeps its own preamble path
    // whatever the channel record holds.
    write_at(fd, 0, b.data(), static_cast<int>(kHeaderPreambleOffset));
    write_at(fd, kHeaderDateOffset, b.data() + kHeaderDateOffset, 7);
    ::fsync(fd);
    VmFileClose(fd);
    return 1;
}

void delete_msg(int channel, CommandBytes command) {
    if (!app::valid_voice_channel(channel)) return;
    std::uint8_t type = 0, set = 0;
    const int number = get_msg_type_lang(command, &type, &set);
    bool deleted = false;
    char path[kStorePath];
    if (type == app::kTypeGreeting) {
        greeting_path(path, set, number);
        deleted = remove_existing_file(path);
    } else if (voice_mail_board()) {
        for (int d : kUserDrives) {
            // A missing preamble doesn't matter: the message file alone decides which of the two
            // events is sent.
            preamble_path(path, d, number);
            if (remove_existing_file(path)) break;
        }
        for (int d : kUserDrives) {
            message_path(path, d, number);
            if (remove_existing_file(path)) {
                deleted = true;
                break;
            }
        }
    }
    init_channel_flags(channel);
    const std::uint8_t payload[3] = {type, static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number)};
    if (deleted) {
        send_event_to_pelx(channel, kEvtDeleted, sizeof payload, payload);
        // A result of 1 leaves the memory LED as it is.
        if (mem_full_check_after_delete(channel) != 1) memory_led_control(0);
    } else {
        send_event_to_pelx(channel, kEvtCannotPlay, sizeof payload, payload);
    }
}

void change_logical_to_string(std::uint32_t packed, char* text) {
    if (text == nullptr) return;
    std::size_t n = 0;
    for (int shift = 28; shift >= 0; shift -= 4) {
        // 0x12A00000 gives "120": 10 codes the digit 0, since a zero nibble is no character.
        // Nibbles 0 and 13 to 15 are skipped wherever they stand and don't end the text.
        const unsigned d = (packed >> shift) & 0xF;
        if (d >= 1 && d <= 9) text[n++] = static_cast<char>('0' + d);
        else if (d == 10) text[n++] = '0';
        else if (d == 11) text[n++] = '*';
        else if (d == 12) text[n++] = '#';
    }
    text[n] = '\0';
}

void change_physical_to_string(std::uint32_t number, char* text) {
    if (text == nullptr || number > 65535) return;
    // Six bytes just hold "65535" and its NUL, which is why larger numbers return early and leave
    // text untouched.
    std::snprintf(text, 6, "%u", number);
}
