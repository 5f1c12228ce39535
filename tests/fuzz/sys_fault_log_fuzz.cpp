// Fuzzes the fault-log reader: the input, split at its first NUL byte, becomes /fault_log.txt
// and /etc/_app.map under a scratch board root; every read mode runs over it, then a trim.
// Each copy is checked to stay inside its buffer and be terminated.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/root.h"
#include "sys/fault_log.h"

namespace {

std::string g_root;

void remove_root() { std::filesystem::remove_all(g_root); }

void setup_once() {
    if (!g_root.empty()) return;
    char tmpl[] = "/tmp/faultfuzz.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    g_root = tmpl;
    std::atexit(remove_root);
    std::filesystem::create_directories(g_root + "/etc");
    platform::set_root(g_root);
}

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

// A read into a buffer of `size` bytes with guard bytes after it.
void checked_read(int which, int count, int keep_dump, std::size_t size) {
    std::vector<char> buf(size + 16, '\x5A');
    const int n = getfaultlog(which, count, buf.data(), keep_dump, size);
    for (std::size_t i = size; i < buf.size(); ++i) {
        if (buf[i] != '\x5A') std::abort();
    }
    if (n >= 0 && size > 0) {
        if (static_cast<std::size_t>(n) >= size) std::abort();
        if (buf[static_cast<std::size_t>(n)] != '\0') std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setup_once();
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
    const std::size_t log_size = nul != nullptr ? static_cast<std::size_t>(nul - data) : size;
    write_file(g_root + "/fault_log.txt", data, log_size);
    if (nul != nullptr) {
        write_file(g_root + "/etc/_app.map", nul + 1, size - log_size - 1);
    } else {
        std::filesystem::remove(g_root + "/etc/_app.map");
    }

    const int records = getfaultlog(-1, 0, nullptr, 0, 0);
    const int largest = getfaultlog(-2, 0, nullptr, 0, 0);
    if (largest < 0) std::abort();
    for (int r = 0; r < records && r < 8; ++r) {
        checked_read(r, 1, 1, static_cast<std::size_t>(largest));
        checked_read(r, 2, 0, 17);
        checked_read(-4, r, 0, 9);
        char address[9] = {};
        if (getfaultlog(-4, r, address, 0, sizeof address) == 8) {
            char line[64];
            getsymbol(address, line, sizeof line);
            getsymbol(address, line, 1);
        }
    }
    checked_read(records, 1, 1, 32);
    checked_read(0, 1, 1, 1);
    getsymbol("", nullptr, 0);
    resizefaultlog(1 + static_cast<int>(size % 3));
    return 0;
}
