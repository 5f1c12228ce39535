// Fuzzes the configuration-file load: the input becomes /home/config1 under a scratch board
// root (with its CRC made right when the first byte asks, so the entry walk is reached), the
// store loads it, lists every setting, changes one and commits.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/root.h"
#include "sys/app_services.h"
#include "sys/config_store.h"

namespace {

struct RestartRequested {};
[[noreturn]] void throwing_restart(const char*) { throw RestartRequested{}; }
void no_sleep(unsigned) {}

std::string g_root;

void remove_root() { std::filesystem::remove_all(g_root); }

void setup_once() {
    if (!g_root.empty()) return;
    char tmpl[] = "/tmp/cfgfuzz.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    g_root = tmpl;
    std::atexit(remove_root);
    std::filesystem::create_directories(g_root + "/home");
    std::filesystem::create_directories(g_root + "/sim");
    platform::set_root(g_root);
    install_app_services({nullptr, nullptr, no_sleep, nullptr});
    sys::set_config_restart_hook(throwing_restart);
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& b) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

void exercise() {
    char buf[128];
    for (int n = 1; ConfigGetParamName(n, buf, sizeof buf) == 0; ++n) {
        char value[128];
        ConfigGetParam(buf, value, sizeof value);
        ConfigGetParam(buf, value, 3);
    }
    ConfigSetParam("A", "fuzz");
    ConfigSetParam("IF0IPADDRESS", "");
    ConfigCommit();
    ConfigGetParamName(1, buf, sizeof buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setup_once();
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    std::vector<std::uint8_t> file(data + 1, data + size);
    if (flags & 1) {
        file.resize(kConfigFileSize, 0xFF);
        const std::uint16_t crc = EccCrc16(0, file.data() + 2, file.size() - 2);
        file[0] = static_cast<std::uint8_t>(crc);
        file[1] = static_cast<std::uint8_t>(crc >> 8);
    }
    write_file(g_root + "/home/config1", file);
    std::filesystem::remove(g_root + "/home/config2");
    if (flags & 2) write_file(g_root + "/home/config2", std::vector<std::uint8_t>(kConfigFileSize, 0xFF));
    sys::config_store_forget();
    for (int round = 0; round < 2; ++round) {
        try {
            exercise();
            break;
        } catch (const RestartRequested&) {
            // The board restarts: the next round loads the repaired files.
        }
    }
    return 0;
}
