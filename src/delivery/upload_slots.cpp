/*
 * Turns an upload order into a filled slot and answers it with an event. The order's elements are
 * read from the payload, a slot is chosen by server address, and the station's message files are
 * listed into it; only a list with at least one file starts the slot. The slot's control state is
 * the hand-over point: it is stored with release after the other fields and read with acquire
 * before them. The reset functions bring a slot back to idle.
 */
#include "delivery/upload_slots.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/voice_channel.h"
#include "app/zolan_msg.h"
#include "delivery/mail_slots.h"
#include "platform/bytes.h"
#include "platform/root.h"
#include "sys/logger.h"
#include "sys/vm_file.h"
#include "vsf/channel_record.h"
#include "vsf/free_space.h"
#include "vsf/message_header.h"
#include "vsf/message_store.h"

std::atomic<std::uint8_t> tr2_Flag{0};

namespace delivery {

FtpCliSock gsFTPCliSock[kUploadSlots];

namespace {

// An element is a tag byte, a length byte and the value: 1, 2, 0x12, 0x34 gives tag 1 the two
// bytes 0x12, 0x34. The result points into the payload and is not a copy.
bool element(std::span<const std::uint8_t> elements, std::uint8_t tag, std::span<const std::uint8_t>* value) {
    const std::uint8_t* e = search_ie(elements.data(), tag, static_cast<int>(elements.size()));
    if (e == nullptr) return false;
    *value = std::span<const std::uint8_t>(e + 2, e[1]);
    return true;
}

// A missing or too short element reads as 0, the same as a real 0.
std::uint16_t be16_of(std::span<const std::uint8_t> elements, std::uint8_t tag) {
    std::span<const std::uint8_t> v;
    return element(elements, tag, &v) && v.size() >= 2 ? bytes::get_be16(v, 0) : 0;
}

// The names of a drive directory's entries that end in ".usr", sorted by their bytes.
std::vector<std::string> usr_names(const char* drive) {
    std::vector<std::string> names;
    DIR* d = ::opendir(platform::map_path(drive).c_str());
    // A directory that cannot be opened counts as one without messages.
    if (d == nullptr) return names;
    while (const dirent* e = ::readdir(d)) {
        const std::size_t n = std::strlen(e->d_name);
        if (n > 4 && std::strcmp(e->d_name + n - 4, ".usr") == 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

}  // namespace delivery

using namespace delivery;

// The whole table is searched for the server before a free slot is chosen; otherwise a free slot 0
// would hide a busy slot 2 with the same address. An idle slot's leftover address does not count.
// The slot found is not reserved: it stays idle until the caller stores a new state.
int FindEmptyPlace(std::uint32_t server_addr) {
    for (int i = 0; i < kUploadSlots; ++i) {
        if (gsFTPCliSock[i].cstate.load(std::memory_order_acquire) != FTPCLI_C_IDLE &&
            gsFTPCliSock[i].server_addr == server_addr) {
            mt_printf(" **** Server Duplicated ****\r\n");
            return -1;
        }
    }
    for (int i = 0; i < kUploadSlots; ++i) {
        if (gsFTPCliSock[i].cstate.load(std::memory_order_acquire) == FTPCLI_C_IDLE) {
            mt_printf("EmptyPlace[%d]\r\n", i);
            return i;
        }
    }
    return -1;
}

int kolb_get_usr_file_list(int slot, const char* station) {
    FtpCliSock& s = gsFTPCliSock[slot];
    int count = 0;
    if (g_oboard_type != 1) return 0;
    for (int drive : vsf::kUserDrives) {
        const char* dir = vsf::drive_directory(drive);
        const auto names = usr_names(dir);
        // Backwards through the byte order: "9.usr" comes before "10.usr". The count runs on
        // across the drives, so kUploadListMax limits the whole list, not each drive.
        for (auto it = names.rbegin(); it != names.rend() && count < kUploadListMax; ++it) {
            // A list entry holds the number text of at most 9 characters.
            if (it->size() - 4 >= static_cast<std::size_t>(kUploadNameSize)) continue;
            char path[64];
            std::snprintf(path, sizeof path, "%s/%s", dir, it->c_str());
            if (vsf::file_in_use(path)) {
                mt_printf("notice!!! %s is now being recorded\n", path);
                continue;
            }
            vsf::UsrMsgHeader h;
            if (!vsf::read_msg_header(path, &h)) continue;
            if (std::strncmp(h.callee_str, station, sizeof h.callee_str) != 0 || h.flag != 0) continue;
            // Stored without its extension: "123.usr" has 7 characters, so the first 3 are kept.
            std::snprintf(s.file_list[count], kUploadNameSize, "%.*s", static_cast<int>(it->size() - 4), it->c_str());
            ++count;
        }
    }
    return count;
}

// An empty list makes the caller refuse every order whose kind is not kUploadUserMessages.
int kolb_get_sp_file_list(int, int) { return 0; }

// Overwrites the descriptors without closing them, so it must run before a slot holds anything
// open. They become -1 because 0 is a valid descriptor.
void Initialize_SpBackup_FtpCli() {
    for (int i = 0; i < kUploadSlots; ++i) {
        FtpCliSock& s = gsFTPCliSock[i];
        s.kind = s.sub_kind = s.connect_tries = 0;
        s.file_count = s.file_index = 0;
        s.header_sent = s.preamble_active = 0;
        s.server_addr = 0;
        s.port = 0;
        s.control_socket = s.data_socket = s.fd = -1;
        s.dstate = FTPCLI_D_IDLE;
        s.step = -1;
        s.step_time = 0;
        s.reply.clear();
        s.cstate.store(FTPCLI_C_IDLE, std::memory_order_release);
    }
}

// Closes what the slot holds and forgets the order, but keeps the server's address and port. The
// index is not checked here.
void Clear_SpBackup_FtpCli(int slot) {
    FtpCliSock& s = gsFTPCliSock[slot];
    if (s.control_socket >= 0) ::close(s.control_socket);
    if (s.data_socket >= 0) ::close(s.data_socket);
    if (s.fd >= 0) VmFileClose(s.fd);
    s.control_socket = s.data_socket = s.fd = -1;
    s.header_sent = s.preamble_active = 0;
    s.file_index = s.file_count = 0;
    s.kind = s.sub_kind = s.connect_tries = 0;
    s.step = -1;
    s.dstate = FTPCLI_D_IDLE;
    s.step_time = 0;
    s.reply.clear();
    // Idle comes last: from here on the slot may be chosen for a new order, so its old descriptors
    // must already be gone.
    s.cstate.store(FTPCLI_C_IDLE, std::memory_order_release);
}

void SpBackup_Init_FtpCli(int slot) {
    if (slot < 0 || slot >= kUploadSlots) return;
    // The data socket and the file go too: a reset slot holds nothing open.
    Clear_SpBackup_FtpCli(slot);
    gsFTPCliSock[slot].server_addr = 0;
    gsFTPCliSock[slot].port = 0;
}

// An index out of range reads as idle.
int upload_slot_state(int slot) {
    if (slot < 0 || slot >= kUploadSlots) return 0;
    return static_cast<int>(gsFTPCliSock[slot].cstate.load(std::memory_order_acquire));
}

void kolb_send_msg_to_vp(const app::Command& c) {
    // The length the command states is cut to the bytes really there, as first() must not be asked
    // for more.
    const std::span<const std::uint8_t> p = c.payload.first(std::min<std::size_t>(c.length, c.payload.size()));
    std::span<const std::uint8_t> v;
    std::uint8_t kind = 0, sub_kind = 0;
    if (element(p, 6, &v) && v.size() >= 2) kind = v[0], sub_kind = v[1];
    const std::uint16_t station = be16_of(p, 1);
    std::uint32_t server = 0;
    if (element(p, 4, &v) && v.size() >= 4) server = bytes::get_be32(v, 0);
    const std::uint16_t port = be16_of(p, 5);
    const std::uint16_t request = be16_of(p, 15);

    // Refusal is the default: a server already in use, no free slot and an empty list all end with
    // it.
    std::uint8_t result = kUploadRefused;
    const int slot = FindEmptyPlace(server);
    if (slot >= 0) {
        FtpCliSock& s = gsFTPCliSock[slot];
        char text[8] = {};
        change_physical_to_string(station, text);
        const int count = kind == kUploadUserMessages ? kolb_get_usr_file_list(slot, text) : kolb_get_sp_file_list(slot, sub_kind);
        if (count > 0) {
            s.port = port;
            s.kind = kind;
            s.sub_kind = sub_kind;
            s.file_index = 0;
            s.file_count = count;
            s.server_addr = server;
            s.server_control = sockaddr_in{};
            s.server_control.sin_family = AF_INET;
            s.server_control.sin_port = htons(port);
            s.server_control.sin_addr.s_addr = htonl(server);
            // Publishes the fields and the file list written before it; stored earlier, the slot
            // could be taken up with the previous order's port or count.
            s.cstate.store(FTPCLI_C_CONNECT, std::memory_order_release);
            result = kUploadAccepted;
        }
    }
    // Five elements in 4 + 4 + 8 + 4 + 3 = 23 bytes: the kinds, the station, the MAC address, the
    // order's request number returned unchanged, and the result. A refused order gets the same
    // layout.
    std::uint8_t ev[23] = {6, 2, kind, sub_kind, 1, 2, 0, 0, 14, 6};
    bytes::put_be16(ev, 6, station);
    std::memcpy(ev + 10, g_macaddr, 6);
    ev[16] = 15;
    ev[17] = 2;
    bytes::put_be16(ev, 18, request);
    ev[20] = 7;
    ev[21] = 1;
    ev[22] = result;
    send_mail_event(c.channel, kEvtUploadOrder, ev);
}
