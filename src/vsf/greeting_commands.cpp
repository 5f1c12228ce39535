/*
 * Answers the call server's and the web's requests to look up, rename and delete greetings and
 * messages, and brings the channel states into line with the call server's. Handlers take their
 * numbers from the command's bytes or elements, build board paths from them and probe the files
 * afresh, so no list of files has to be kept in step. The deletes by station read each message
 * header first, because the header names both the callee and the preamble to remove with it. They
 * end in after_delete, which measures memory again, while the bulk deletes put the memory-full LED
 * out directly. The channel functions work on vsf_chan, which the play and record code shares.
 */
#include "vsf/greeting_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>

#include "app/app_state.h"
#include "app/voice_channel.h"
#include "app/zolan_msg.h"
#include "platform/bytes.h"
#include "platform/root.h"
#include "sys/boot_env.h"
#include "sys/logger.h"
#include "sys/vm_file.h"
#include "vsf/channel_record.h"
#include "vsf/free_space.h"
#include "vsf/message_header.h"
#include "vsf/message_store.h"
#include "vsf/play_record.h"

namespace vsf {
namespace {

// The older single stores command 171 still cleans.
constexpr const char* kOlderStores[] = {"/mnt/nand1/msg", "/mnt/nand2"};
// Where preambles lie: the four user-message drives and the older store.
constexpr const char* kPreambleStores[] = {kUserDriveDirs[0], kUserDriveDirs[1], kUserDriveDirs[2], kUserDriveDirs[3],
                                           "/mnt/nand2"};
// Element tags looked up in command payloads: 25 by command 171, 21 and 22 by command 177, 2 by
// command 46.
constexpr std::uint8_t kElementKeptMessage = 25;
constexpr std::uint8_t kElementFirstStation = 21;
constexpr std::uint8_t kElementLastStation = 22;
constexpr std::uint8_t kElementJw = 2;

bool voice_mail_board() { return g_oboard_type == 1; }

// Opening is the test of existence, so a file that is there but cannot be opened for reading
// counts as absent. The descriptor must be closed at once: one pass over the greetings probes 300
// paths.
bool can_open(const char* path) {
    const int fd = VmFileOpen(path, O_RDONLY);
    if (fd < 0) return false;
    VmFileClose(fd);
    return true;
}

bool ends_with(const std::string& s, const char* tail) {
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Stops at a NUL or after max characters, so a field without a terminator can be passed;
// characters beyond max are not looked at. Empty text fails because n stays 0.
bool all_digits(const char* s, std::size_t max) {
    std::size_t n = 0;
    for (; n < max && s[n]; ++n)
        if (s[n] < '0' || s[n] > '9') return false;
    return n > 0;
}

// The first two value bytes of an element, big-endian; 0 when the element is missing or shorter.
int element_u16(std::span<const std::uint8_t> elements, std::uint8_t tag, bool* found = nullptr) {
    const std::uint8_t* e = search_ie(elements.data(), tag, static_cast<int>(elements.size()));
    // An element lies as tag, length, value. The length must be at least 2 before e[2] and e[3]
    // count as a number: the bytes 21, 2, 0, 201 give 0 * 256 + 201 = 201.
    const bool ok = e && e[0] < 128 && e[1] >= 2;
    if (found) *found = ok;
    return ok ? e[2] << 8 | e[3] : 0;
}

// Entry names of a board directory in reverse alphabetical order; none when it cannot be read.
std::vector<std::string> names_reversed(const char* board_dir) {
    std::vector<std::string> out;
    struct dirent** names = nullptr;
    const int n = ::scandir(platform::map_path(board_dir).c_str(), &names, nullptr, alphasort);
    if (n < 0) return out;
    // scandir allocates each entry and the array separately, so each name is copied and then
    // freed, and the array goes last.
    for (int i = n - 1; i >= 0; --i) {
        out.emplace_back(names[i]->d_name);
        std::free(names[i]);
    }
    std::free(names);
    return out;
}

bool is_directory(const std::string& board_path) {
    struct stat st{};
    return ::stat(platform::map_path(board_path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The callee station of a message header as a number; -1 when its text is not decimal.
long callee_number(const UsrMsgHeader& h) {
    if (!all_digits(h.callee_str, sizeof h.callee_str)) return -1;
    return std::strtol(h.callee_str, nullptr, 10);
}

void remove_preamble_of(const UsrMsgHeader& h) {
    if (std::strcmp(h.preamble, kNoPreamble) != 0 && is_preamble_store_path(h.preamble)) remove_file(h.preamble);
}

// Moves greetings base + 1 and base + 2 in all three sets; bases 20 and 70 turn 21 into 71 and 22
// into 72. An existing target is left alone, so a rename does not replace a greeting already
// stored under the new number, and a repeated command finds nothing more to do.
void rename_greetings(int from_base, int to_base, const char* banner) {
    for (int set = 1; set <= kGreetingSets; ++set) {
        for (int i = 1; i <= 2; ++i) {
            char from[kStorePath], to[kStorePath];
            greeting_path(from, set, from_base + i);
            greeting_path(to, set, to_base + i);
            if (can_open(to) || !can_open(from)) continue;
            mt_printf("%s", banner);
            mt_printf(" change name [%s] -> [%s]\r\n", from, to);
            VmFileRename(from, to);
        }
    }
}

void send_presence(int set) {
    const auto payload = greeting_presence(set);
    send_event_to_pelx(0, kEvtGreetingPresence, static_cast<std::uint16_t>(payload.size()), payload.data());
}

// A result of 1 means memory is still full after the delete, so the LED is put out only for other
// results.
void after_delete(int channel) {
    if (mem_full_check_after_delete(channel) != 1) turnoff_memfull_led();
}

}  // namespace

// Byte 0 is the set and the 16 words follow from byte 1. Greeting 100 falls in word 6, so words 7
// to 15 stay zero, but they are still sent to keep the payload at 33 bytes.
std::array<std::uint8_t, kGreetingPresenceSize> greeting_presence(int set) {
    std::array<std::uint8_t, kGreetingPresenceSize> payload{};
    payload[0] = static_cast<std::uint8_t>(set);
    std::uint16_t words[16] = {};
    for (int n = 1; n <= kGreetingsPerSet; ++n) {
        char path[kStorePath];
        greeting_path(path, set, n);
        // Greeting 21 is bit 5 of word 1 (21 / 16 = 1, remainder 5): the value 0x0020, which lands
        // big-endian in payload bytes 3 and 4.
        if (can_open(path)) words[n / 16] = static_cast<std::uint16_t>(words[n / 16] | 1u << (n % 16));
    }
    for (std::size_t i = 0; i < 16; ++i) bytes::put_be16(payload, 1 + 2 * i, words[i]);
    return payload;
}

bool is_preamble_store_path(const char* path) {
    for (const char* store : kPreambleStores) {
        const std::size_t n = std::strlen(store);
        // The slash test is needed because "/mnt/nand2" is also the beginning of "/mnt/nand21";
        // without it a path on one drive would match the other store.
        if (std::strncmp(path, store, n) != 0 || path[n] != '/') continue;
        const char* name = path + n + 1;
        // The first dot must begin exactly ".pre" and have only digits before it. So
        // "/mnt/nand21/17.pre" passes, while a name holding a further slash, a second dot or no
        // number fails.
        const char* dot = std::strchr(name, '.');
        return dot && dot > name && std::strcmp(dot, ".pre") == 0 &&
               all_digits(std::string(name, dot).c_str(), static_cast<std::size_t>(dot - name));
    }
    return false;
}

}  // namespace vsf

using namespace vsf;

void check_2277_compatibility(CommandBytes command) {
    if (payload_byte(command, 0) == 22 && payload_byte(command, 1) == 72)
        rename_greetings(20, 70, " \r\n === receive command from New PELX s/w\r\n");
}

void check_7172_and_rename_2122() { rename_greetings(70, 20, " \r\n === receive command from Old PELX s/w\r\n"); }

void check_system_greeting(int) {
    for (int set = 1; set <= kGreetingSets; ++set) send_presence(set);
}

void web_check_system_greeting(int set) { send_presence(set); }

void check_message_exist(int channel, CommandBytes command) {
    std::uint8_t type = 0, set = 0;
    const int number = get_msg_type_lang(command, &type, &set);
    char path[kStorePath];
    bool found = false;
    if (type == app::kTypePrompt) {
        prompt_path(path, set, number);
        found = can_open(path);
    } else if (type == app::kTypeGreeting) {
        greeting_path(path, set, number);
        found = can_open(path);
    } else if (type == app::kTypeUserMessage && voice_mail_board()) {
        for (int d : kUserDrives) {
            message_path(path, d, number);
            if ((found = can_open(path))) break;
        }
    }
    // The type goes back in the upper four bits, so type 2 with its file present answers 0x21 and
    // without it 0x20. An unhandled type, or a user message on a board without the four drives, is
    // answered as not found rather than left unanswered.
    const std::uint8_t answer = static_cast<std::uint8_t>(type << 4 | (found ? 1 : 0));
    send_event_to_pelx(channel, kEvtMessageExists, 1, &answer);
}

// With g_bset_cadence set, this returns before touching a file or the LED. Otherwise the LED goes
// out without a new measurement, on either kind of board.
void delete_all_usr_msg() {
    if (g_bset_cadence.load()) {
        setbootenv("format", "start");
        return;
    }
    if (voice_mail_board()) {
        // remove_all_messages joins directory and name as they are, so the slash has to be added
        // here.
        for (const char* d : kUserDriveDirs) remove_all_messages((std::string(d) + "/").c_str());
    }
    turnoff_memfull_led();
    mt_printf("all user messages : deleted\r\n");
}

// The search result is discarded, so the command changes no state and sends no reply.
void kolb_jw_specific(std::span<const std::uint8_t> payload, int length) {
    const int n = std::min(length, static_cast<int>(payload.size()));
    (void)search_ie(payload.data(), kElementJw, n);
}

void kolb_delete_vp_msg(int channel, CommandBytes command, int payload_length) {
    CommandBytes elements = command_payload(command);
    // The usable length is the smaller of the bytes held and the stated length, with a negative
    // length taken as 0.
    elements = elements.first(std::min<std::size_t>(elements.size(), static_cast<std::size_t>(std::max(payload_length, 0))));
    // The first element's first two value bytes, whatever its tag.
    const int station = elements.size() >= 4 && elements[0] < 128 && elements[1] >= 2 ? elements[2] << 8 | elements[3] : 0;
    const std::string station_text = std::to_string(station);
    bool has_kept = false;
    const int kept_number = element_u16(elements, kElementKeptMessage, &has_kept);
    // Element 25 with value 17 protects "17.usr". Without that element the name becomes
    // "65535.usr", which stands for no kept message.
    const std::string kept = std::to_string(has_kept ? kept_number : kNoKeptMessage) + ".usr";
    mt_printf("jy fname from pelxe: %s\r\n", kept.c_str());
    for (const char* dir : kOlderStores) {
        // The names are collected before the loop starts, so removing files does not disturb the
        // walk through the directory.
        for (const std::string& name : names_reversed(dir)) {
            if (!ends_with(name, ".usr")) continue;
            if (name == kept) {
                mt_printf("jy: %s, msg: %s\r\n", kept.c_str(), name.c_str());
                continue;
            }
            const std::string path = std::string(dir) + "/" + name;
            UsrMsgHeader h;
            if (!read_msg_header(path.c_str(), &h)) continue;
            // Stations are compared as text here, so 201 matches "201" but not "0201";
            // callee_delete_msg compares numbers instead. A message whose header cannot be read
            // stays.
            if (station_text != h.callee_str) continue;
            // The preamble goes first: if the work stops between the two removals, the message is
            // still there to name it.
            remove_preamble_of(h);
            remove_file(path.c_str());
        }
    }
    after_delete(channel);
}

void kolb_delete_all_sg(int channel) {
    for (int set = 1; set <= kGreetingSets; ++set) {
        for (int n = 1; n <= kGreetingsPerSet; ++n) {
            char path[kStorePath];
            greeting_path(path, set, n);
            if (!can_open(path)) continue;
            mt_printf("remove -> %s\r\n", path);
            VmFileRemove(path);
        }
    }
    // The LED goes out before the presence events. Those probe the files again, so a greeting that
    // could not be removed still shows in its set's bitmap.
    turnoff_memfull_led();
    check_system_greeting(channel);
}

void kolb_delete_all_usr(int, CommandBytes) { delete_all_usr_msg(); }

// A missing element reads as 0. If only the last station is missing and the first is above 0, the
// range is empty and no message is deleted.
void del_msg_of_station(int, CommandBytes command) {
    const CommandBytes elements = command_payload(command);
    callee_delete_msg(element_u16(elements, kElementFirstStation), element_u16(elements, kElementLastStation));
}

// Tries message numbers 1 to 2000 on the four drives instead of listing directories. An empty
// range skips the scan but still reaches after_delete; a board without the drives returns before
// either.
void callee_delete_msg(int first, int last) {
    if (!voice_mail_board()) return;
    for (int number = 1; number <= kStoreScanLast && first <= last; ++number) {
        char path[kStorePath];
        UsrMsgHeader h;
        bool found = false;
        for (int d : kUserDrives) {
            message_path(path, d, number);
            if (can_open(path)) {
                // The first drive that holds the number settles it, even if its header proves
                // unreadable. The break also leaves path naming that file for the removal below.
                found = read_msg_header(path, &h);
                break;
            }
        }
        if (!found) continue;
        // Stations compare as numbers: "0201" in a header is station 201.
        const long callee = callee_number(h);
        // A callee text that is not decimal gives -1. Command 177 takes first from 16 bits, so it
        // is at least 0 and such a message is kept.
        if (callee < first || callee > last) continue;
        if (tr1_Flag.load())
            mt_printf("callee %s, array[%d] = %ld\r\n", h.callee_str, static_cast<int>(callee - first), callee);
        if (std::strcmp(h.preamble, kNoPreamble) != 0) {
            if (tr1_Flag.load()) mt_printf("preamble[%d] = %s\r\n", static_cast<int>(callee - first), h.preamble);
            remove_preamble_of(h);
        }
        remove_file(path);
    }
    after_delete(0);
}

// The directory must end in a slash. Subdirectories stay, and the suffix test has no dot, so a
// file named just "sys" is kept as well.
void remove_all_messages(const char* directory) {
    for (const std::string& name : names_reversed(directory)) {
        if (name == "." || name == "..") continue;
        const std::string path = std::string(directory) + name;
        if (is_directory(path) || ends_with(name, "sys")) continue;
        VmFileRemove(path.c_str());
    }
}

// 0 covers both a missing file and a failed removal; callers cannot tell them apart.
int remove_file(const char* path) {
    if (!can_open(path)) return 0;
    return VmFileRemove(path) == 0 ? 1 : 0;
}

// The length test must come with the digit test, since all_digits would accept a longer text on
// its first 8 characters alone. The digits go into the name as typed: set 2 and "021" mean
// 2_021.sys, not 2_21.sys.
int web_delete_sg(int set, const char* number) {
    // The number comes from a web form: only digits make a greeting's name.
    if (number == nullptr || std::strlen(number) > 8 || !all_digits(number, 8)) return 0;
    char path[kStorePath];
    std::snprintf(path, sizeof path, "%s/%d_%s.sys", kGreetingDir, set, number);
    return remove_file(path);
}

// Payload byte i speaks for channel i. With channels 0 to 2 playing, idle and recording, the bytes
// 1, 2, 2 release channel 0 and answer 1, 1, 2: an idle channel reports 1, a busy one echoes the
// byte. The reply covers all channels, with 0 where no byte came, as for a null payload.
void process_channel_state(int payload_length, const std::uint8_t* payload) {
    std::uint8_t reply[app::kChannels] = {};
    const int n = payload ? std::min(payload_length, app::kChannels) : 0;
    for (int i = 0; i < n; ++i) {
        const std::uint8_t s = payload[i];
        const std::uint8_t state = vsf_chan[i].state.load();
        if (s == 1) {
            // The call server sees the channel free: free it here too.
            if (state == app::kStatePlay) vsf_remove_play_lock_state(i);
            else if (state == app::kStateRecord) vsf_remove_record_lock_state(i);
            reply[i] = 1;
        } else {
            reply[i] = state == app::kStateIdle ? 1 : s;
        }
    }
    send_event_to_pelx(0, kEvtChannelState, sizeof reply, reply);
}

// 0 means that all channels are idle and 1 that at least one is not.
int vsf_check_all_ch_idle() {
    for (const VsfChan& ch : vsf_chan)
        if (ch.state.load() != app::kStateIdle) return 1;
    return 0;
}

void vsf_display_channel_state() {
    // Channels print from 1 here, while the two setters below print the index from 0.
    for (int i = 0; i < app::kChannels; ++i) {
        switch (vsf_chan[i].state.load()) {
            case app::kStateIdle: mt_printf(" - channel[%d] state -> idle state\r\n\r\n", i + 1); break;
            case app::kStatePlay: mt_printf(" - channel[%d] state -> play state\r\n\r\n", i + 1); break;
            case app::kStateRecord: mt_printf(" - channel[%d] state -> record state\r\n\r\n", i + 1); break;
            default: break;
        }
    }
}

// Changes only the state and the LED; no file is opened and no play or recording starts. Other
// modes are ignored.
void vsf_set_channel_busy(int channel, int mode) {
    if (!app::valid_voice_channel(channel)) return;
    if (mode == app::kStatePlay) {
        vsf_chan[channel].state = app::kStatePlay;
        turnon_play_led();
        mt_printf(" - set channel[%d] to be [PLAY] state -\r\n\r\n", channel);
    } else if (mode == app::kStateRecord) {
        vsf_chan[channel].state = app::kStateRecord;
        turnon_record_led();
        mt_printf(" - set channel[%d] to be [RECORD] state -\r\n\r\n", channel);
    }
}

// The mode picks which LED goes out and is not compared with the channel's current state. It is
// checked first because the else branch would take any other value for a recording.
void vsf_set_channel_idle(int channel, int mode) {
    if (!app::valid_voice_channel(channel) || (mode != app::kStatePlay && mode != app::kStateRecord)) return;
    vsf_chan[channel].state = app::kStateIdle;
    if (mode == app::kStatePlay) turnoff_play_led();
    else turnoff_record_led();
    mt_printf(" - set channel[%d] to be [IDLE] state -\r\n\r\n", channel);
}
