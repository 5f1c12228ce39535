/*
 * Answers the Ethernet driver's private requests from in-process tables. A caller opens a request
 * descriptor, passes it to eth_private_request with a 32-byte interface request and a separate
 * data block, and closes it afterwards; a descriptor not opened here is refused with EBADF. The
 * dispatcher checks descriptor and interface name, then stores the value itself or hands over to a
 * handler. One mutex guards the shared tables, while the DSP windows come from board.conf and
 * touch none of them. Changes are journaled, and the closing functions return copies of what is
 * held.
 */
#include "platform/eth_driver.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/board_conf.h"
#include "platform/bytes.h"
#include "platform/journal.h"
#include "platform/sim_files.h"

namespace platform {
namespace {

constexpr std::size_t kThreadTableSize = 128;
constexpr std::size_t kNameMax = 255;

struct ThreadEntry {
    std::uint32_t pid;
    std::uint32_t tid;
    std::string name;
};

// Guards every table below. It is not recursive, so code holding it must not call a function that
// takes it again.
std::mutex g_eth_mutex;
std::set<int> g_sockets;
std::vector<ThreadEntry> g_threads;  // in registration order: entry n of the listing
std::string g_revision;
std::int32_t g_time_difference = 0;
std::map<std::string, std::uint32_t> g_vlan_tags;

// Reads text from data[at] up to a zero byte, end or the end of data, whichever comes first. A
// start past the block gives an empty string, which the journaling of refused short requests
// relies on.
std::string name_from(std::span<const std::uint8_t> data, std::size_t at, std::size_t end) {
    std::string s;
    for (std::size_t i = at; i < end && i < data.size() && data[i] != 0; ++i) s += static_cast<char>(data[i]);
    return s;
}

int fail(int e) {
    errno = e;
    return -1;
}

// Byte 16 of ifreq picks the command, and bytes 21-24 give the data length, most significant byte
// first. The mutex stays held through the whole command, so a lookup and the change that follows
// it are one step.
int thread_name_request(std::span<std::uint8_t, 32> ifreq, std::span<std::uint8_t> data) {
    const std::uint8_t command = ifreq[16];
    const std::uint32_t length = bytes::get_be32(ifreq, 21);
    // The length is the caller's word: never read or write past the block actually given.
    if (length > data.size()) return fail(EINVAL);
    std::lock_guard lock(g_eth_mutex);
    switch (command) {
        case 0: {  // set
            if (length < 8) return fail(EINVAL);
            std::uint32_t pid = bytes::get_host32(data, 0);
            std::uint32_t tid = bytes::get_host32(data, 4);
            std::string name = name_from(data, 8, data.size()).substr(0, kNameMax);
            // A known pid and tid pair is renamed in place, keeping its listing position. This
            // comes before the size check, so renaming still works when the table is full.
            for (auto& e : g_threads) {
                if (e.pid == pid && e.tid == tid) {
                    e.name = name;
                    return 0;
                }
            }
            if (g_threads.size() >= kThreadTableSize) return fail(ENOSPC);
            g_threads.push_back({pid, tid, name});
            return 0;
        }
        case 1: {  // delete; process id 0 means "by thread id alone"
            if (length < 8) return fail(EINVAL);
            std::uint32_t pid = bytes::get_host32(data, 0);
            std::uint32_t tid = bytes::get_host32(data, 4);
            for (auto it = g_threads.begin(); it != g_threads.end(); ++it) {
                if (it->tid == tid && (pid == 0 || it->pid == pid)) {
                    // Later entries move down by one, so the numbers command 2 uses for them
                    // change.
                    g_threads.erase(it);
                    return 0;
                }
            }
            return fail(ENOENT);
        }
        case 2: {  // get entry n, asked for as -(n + 1)
            // Eight bytes of ids plus at least the name's terminator.
            if (length < 9) return fail(EINVAL);
            auto id = static_cast<std::int32_t>(bytes::get_host32(data, 0));
            if (id >= 0) return fail(EINVAL);
            // An id of -1 gives entry 0 and -3 gives entry 2. The 64-bit step keeps the most
            // negative id from overflowing when negated.
            std::size_t n = static_cast<std::size_t>(-(static_cast<std::int64_t>(id) + 1));
            if (n >= g_threads.size()) return fail(ENOENT);
            const ThreadEntry& e = g_threads[n];
            std::size_t room = length - 8 - 1;  // the name area keeps its terminator
            // A long name is cut to fit: with length 12 the room is 3, so "timer" comes back as
            // "tim", its zero at byte 11, and the returned length is 11, which leaves the
            // terminator out.
            std::size_t count = std::min(room, e.name.size());
            bytes::put_host32(data, 0, e.pid);
            std::memcpy(data.data() + 8, e.name.data(), count);
            data[8 + count] = 0;
            bytes::put_be32(ifreq, 21, static_cast<std::uint32_t>(count + 8));
            return 0;
        }
        case 3:  // revision text
            g_revision = name_from(data, 0, length).substr(0, kNameMax);
            return 0;
        default:
            return fail(EINVAL);
    }
}

int vlan_request(unsigned long request, const std::string& iface, std::span<const std::uint8_t, 32> ifreq) {
    if (iface != "eth0" && iface != "wan0") return fail(ENODEV);
    // A reset stores 0, which eth_vlan_tag also reports for a port that was never set.
    const std::uint32_t word = request == kEthPrivSetVlan ? bytes::get_host32(ifreq, 16) : 0;
    {
        std::lock_guard lock(g_eth_mutex);
        g_vlan_tags[iface] = word;
    }
    journal(request == kEthPrivSetVlan ? "eth_vlan_set" : "eth_vlan_reset", {{"interface", iface}, {"tag", word}});
    return 0;
}

// Refusals and answers both reach the journal call at the end, so the checks set rc instead of
// returning early. A refused request is journaled with address and length 0.
int dsp_window_request(std::span<const std::uint8_t, 32> ifreq, std::span<std::uint8_t> data) {
    const std::uint8_t kind = ifreq[16];
    const std::uint32_t length = bytes::get_be32(ifreq, 21);
    int rc = 0;
    std::uint32_t address = 0, size = 0;
    if (kind != kDspWindowMemory && kind != kDspWindowSmi) {
        rc = fail(EINVAL);
    } else if (length < 8 || length > data.size()) {
        rc = fail(EINVAL);  // never write past the block actually given
    } else {
        const bool smi = kind == kDspWindowSmi;
        // long is 32 bits on the board: addresses up to 0x7FFFFFFF only.
        address = static_cast<std::uint32_t>(board_conf_int(smi ? "dsp_smi_window" : "dsp_memory_window",
                                                            smi ? kDspSmiWindowDefault : kDspMemoryWindowDefault,
                                                            0, 0x7FFFFFFF));
        size = static_cast<std::uint32_t>(
            board_conf_int(smi ? "dsp_smi_window_length" : "dsp_memory_window_length",
                           smi ? kDspSmiWindowLengthDefault : kDspMemoryWindowLengthDefault, 0, 0x7FFFFFFF));
        bytes::put_le32(data, 0, address);
        bytes::put_le32(data, 4, size);
    }
    // The caller must see the errno of the request, whatever journaling does to it.
    const int saved = errno;
    journal("eth_dsp_window", {{"kind", kind}, {"address", address}, {"length", size}, {"result", rc}});
    errno = saved;
    return rc;
}

}  // namespace

int eth_request_socket() {
    int fd = sim_descriptor_open();
    if (fd < 0) return -1;
    std::lock_guard lock(g_eth_mutex);
    g_sockets.insert(fd);
    return fd;
}

void eth_request_socket_close(int fd) {
    std::lock_guard lock(g_eth_mutex);
    // Only a descriptor still registered is closed, so a second close of the same one does
    // nothing.
    if (g_sockets.erase(fd) != 0) sim_descriptor_close(fd);
}

int eth_private_request(int fd, unsigned long request, std::span<std::uint8_t, 32> ifreq,
                        std::span<std::uint8_t> data) {
    {
        // The lock covers only this lookup, because the handlers below take the same mutex.
        std::lock_guard lock(g_eth_mutex);
        if (g_sockets.count(fd) == 0) return fail(EBADF);
    }
    const std::string iface = name_from(std::span<const std::uint8_t>(ifreq.data(), 16), 0, 16);
    // Dispatched before the eth0 check, since VLAN tags are also accepted for wan0.
    if (request == kEthPrivSetVlan || request == kEthPrivResetVlan) return vlan_request(request, iface, ifreq);
    if (iface != "eth0") return fail(ENODEV);
    if (request == kEthPrivThreadNames) {
        const int command = ifreq[16];
        int rc = thread_name_request(ifreq, data);
        int saved = errno;
        // Reading an entry (command 2) changes no table and is not journaled. The others are
        // journaled even when refused, so block size and length are bounded again here.
        if (command == 0 || command == 1 || command == 3) {
            std::uint32_t length = bytes::get_be32(ifreq, 21);
            journal("eth_thread_names",
                    {{"command", command},
                     {"pid", data.size() >= 8 && command != 3 ? static_cast<std::int64_t>(bytes::get_host32(data, 0)) : 0},
                     {"tid", data.size() >= 8 && command != 3 ? static_cast<std::int64_t>(bytes::get_host32(data, 4)) : 0},
                     {"text", command == 0   ? name_from(data, 8, data.size())
                              : command == 3 ? name_from(data, 0, std::min<std::size_t>(length, data.size()))
                                             : std::string()},
                     {"result", rc}});
        }
        errno = saved;
        return rc;
    }
    if (request == kEthPrivDspWindow) return dsp_window_request(ifreq, data);
    if (request == kEthPrivTimeDifference) {
        // Signed, most significant byte first: FF FF FF FE in bytes 16-19 is -2.
        auto value = static_cast<std::int32_t>(bytes::get_be32(ifreq, 16));
        {
            std::lock_guard lock(g_eth_mutex);
            g_time_difference = value;
        }
        journal("eth_time_difference", {{"value", value}});
        return 0;
    }
    return fail(EOPNOTSUPP);
}

std::vector<std::string> eth_thread_names() {
    std::lock_guard lock(g_eth_mutex);
    std::vector<std::string> out;
    for (const auto& e : g_threads) out.push_back(e.name);
    return out;
}

std::string eth_revision_text() {
    std::lock_guard lock(g_eth_mutex);
    return g_revision;
}

std::int32_t eth_time_difference() {
    std::lock_guard lock(g_eth_mutex);
    return g_time_difference;
}

std::uint32_t eth_vlan_tag(const std::string& iface) {
    std::lock_guard lock(g_eth_mutex);
    auto it = g_vlan_tags.find(iface);
    return it == g_vlan_tags.end() ? 0 : it->second;
}

}  // namespace platform
