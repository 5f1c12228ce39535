// Boot-environment variable records: names and values without terminators, indexes of any
// value, names and values that try to add lines to the backing file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/bootenv.h"
#include "platform/bytes.h"
#include "platform/provision.h"
#include "platform/root.h"

namespace {
int g_fd = -1;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string dir = "/tmp/vmboard-fuzz-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    platform::set_root(dir);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(platform::root(), ec);
    });
    std::string error;
    if (!platform::provision_root(&error)) std::abort();
    g_fd = platform::bootenv_open();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::vector<std::uint8_t> rec(516, 0);
    std::memcpy(rec.data(), data + 1, std::min<std::size_t>(size - 1, rec.size()));
    const unsigned long request = (data[0] & 1) ? 7 : 6;
    platform::bootenv_request(g_fd, request, rec);
    // Every variable still reads back whole after whatever was written.
    for (int i = 0; i < 64; ++i) {
        std::vector<std::uint8_t> get(516, 0);
        bytes::put_host32(get, 0, static_cast<std::uint32_t>(i));
        if (platform::bootenv_request(g_fd, 6, get) != 0) break;
        if (std::memchr(get.data() + 4, 0, 256) == nullptr || std::memchr(get.data() + 260, 0, 256) == nullptr) std::abort();
    }
    return 0;
}
