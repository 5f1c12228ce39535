/*
 * Turns the board's queue keys into host keys by mixing each with a per-root base, and appends
 * every new host key to a file under the root. The base, its set flag and the set of keys already
 * written share one mutex. The purge works from the file rather than the set, so it also reaches
 * queues whose keys an earlier process recorded.
 */
#include "platform/ipc_keys.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "platform/root.h"

namespace platform {
namespace {

std::mutex g_keys_mutex;
bool g_base_set = false;
std::uint32_t g_base = 0;
std::set<std::uint32_t> g_recorded;

std::uint32_t fnv1a(const std::string& s) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// A bijective 32-bit mix, so distinct board keys of one root stay distinct.
std::uint32_t mix(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// Call with g_keys_mutex held. The base is settled at first use, so a later change of the variable
// or the root does not move the keys.
std::uint32_t base_locked() {
    if (!g_base_set) {
        const char* env = std::getenv("VMBOARD_IPC_BASE");
        if (env != nullptr && *env != '\0') {
            g_base = static_cast<std::uint32_t>(std::strtoul(env, nullptr, 0));
        } else {
            g_base = fnv1a(root().string());
        }
        g_base_set = true;
    }
    return g_base;
}

}  // namespace

void set_ipc_key_base(std::uint32_t base) {
    std::lock_guard lock(g_keys_mutex);
    g_base = base;
    g_base_set = true;
    g_recorded.clear();
}

key_t ipc_key(std::uint32_t board_key) {
    std::lock_guard lock(g_keys_mutex);
    std::uint32_t k = mix(board_key ^ mix(base_locked()));
    if (k == 0 || k == 0xFFFFFFFFu) k = 0x5A5A5A5Au ^ board_key;  // never IPC_PRIVATE
    // The insertion succeeds only for a key not seen before, so repeated calls write one line.
    if (has_root() && g_recorded.insert(k).second) {
        std::ofstream out(sim_path("ipc_keys"), std::ios::app);
        out << k << "\n";
    }
    return static_cast<key_t>(k);
}

int purge_board_queues() {
    std::set<std::uint32_t> keys;
    {
        std::ifstream in(sim_path("ipc_keys"));
        std::uint32_t k;
        while (in >> k) keys.insert(k);
    }
    int removed = 0;
    for (auto k : keys) {
        // Without IPC_CREAT this only looks up: a recorded key whose queue was never made is
        // skipped.
        int id = msgget(static_cast<key_t>(k), 0);
        if (id >= 0 && msgctl(id, IPC_RMID, nullptr) == 0) ++removed;
    }
    std::lock_guard lock(g_keys_mutex);
    std::ofstream(sim_path("ipc_keys"), std::ios::trunc);
    g_recorded.clear();
    return removed;
}

}  // namespace platform
