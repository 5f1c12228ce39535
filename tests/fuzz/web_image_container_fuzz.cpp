// Fuzzes the image installer: the input becomes a container under a scratch board root (its
// length and CRC made right when the first byte asks, so the entry walk is reached) and is
// installed. Flash goes to an in-memory stand-in; packs, gzip entries, slots, nodes and
// scripts go through the real code.
#include <stdlib.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/root.h"
#include "web/image_container.h"
#include "web/packs.h"

namespace {

std::string g_root;
std::vector<std::uint8_t> g_flash(0x400000, 0xFF);

int sector_env() { return 0x3F8000; }
int sector_size(std::uint32_t a) { return a >= g_flash.size() ? -2 : (a >= 0x3F0000 ? 0x2000 : 0x10000); }
int flash_read(std::uint32_t a, std::uint32_t n, void* b) {
    if (a > g_flash.size() || n > g_flash.size() - a) return -2;
    std::memcpy(b, g_flash.data() + a, n);
    return static_cast<int>(n);
}
int flash_write(std::uint32_t a, std::uint32_t n, const void* b) {
    if (a > g_flash.size() || n > g_flash.size() - a) return -2;
    std::memcpy(g_flash.data() + a, b, n);
    return static_cast<int>(n);
}
int set_env(const char*, const char*) { return 0; }

void remove_root() { std::filesystem::remove_all(g_root); }

void setup_once() {
    if (!g_root.empty()) return;
    char tmpl[] = "/tmp/imgfuzz.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    g_root = tmpl;
    std::atexit(remove_root);
    platform::set_root(g_root);
    web::install_flash_calls({sector_env, sector_size, flash_read, flash_write, set_env});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setup_once();
    if (size == 0) return 0;
    for (const char* d : {"/home/http", "/etc", "/sim"}) std::filesystem::create_directories(g_root + d);
    std::vector<std::uint8_t> file(data + 1, data + size);
    if ((data[0] & 1) != 0 && file.size() >= web::kMergedHeaderSize) {
        const std::span<std::uint8_t> b(file);
        bytes::put_be32(b, 24, static_cast<std::uint32_t>(file.size() - web::kMergedHeaderSize));
        bytes::put_be32(b, 28, static_cast<std::uint32_t>(crc32(0, file.data() + 32, static_cast<uInt>(file.size() - 32))));
    }
    std::FILE* f = std::fopen((g_root + "/home/img.rom").c_str(), "wb");
    if (f == nullptr) std::abort();
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    if ((data[0] & 2) != 0) {
        // The same bytes as a web pack.
        _HttpCommonHtmlProcess("/home/img.rom");
    }
    web::forget_active_working_rom_dir();
    DeMergeFile("/home/http", "/home/img.rom", 1);
    std::filesystem::remove_all(g_root + "/home");
    std::filesystem::remove_all(g_root + "/etc");
    std::filesystem::remove(g_root + "/execute.tar");
    std::filesystem::remove(g_root + "/sim/journal.jsonl");
    return 0;
}
