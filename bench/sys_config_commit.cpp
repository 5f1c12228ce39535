// Commit of a full configuration store (8 KB written, synced and reloaded) under a scratch
// board root, beside a reference commit done the plain way: the CRC a byte at a time from the
// 256-entry table, both files checked through one 256-byte block buffer, and the chosen file
// read again from offset 0 in ever longer reads until its entry list ends.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/root.h"
#include "sys/config_store.h"

namespace {

constexpr std::size_t kBlock = 256;

class ScratchRoot {
public:
    ScratchRoot() {
        char tmpl[] = "/tmp/cfgbench.XXXXXX";
        if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
        std::filesystem::create_directories(dir_ + "/home");
        platform::set_root(dir_);
    }
    ~ScratchRoot() { std::filesystem::remove_all(dir_); }
    bool ok() const { return !dir_.empty(); }
    std::string file(int which) const { return dir_ + "/home/config" + std::to_string(which); }

private:
    std::string dir_;
};

// 75 entries of 108 bytes and one of 83: the end header at 8187, nothing more fits.
void fill_store() {
    sys::config_store_forget();
    const std::string v(99, 'v');
    for (int i = 0; i < 75; ++i) {
        char name[4];
        std::snprintf(name, sizeof name, "K%02d", i);
        ConfigSetParam(name, v.c_str());
    }
    ConfigSetParam("Z", std::string(76, 'z').c_str());
}

void commit_full_store(benchmark::State& state) {
    ScratchRoot root;
    if (!root.ok()) return state.SkipWithError("mkdtemp");
    fill_store();
    int flip = 0;
    for (auto _ : state) {
        // One changed value per round, so every commit writes.
        ConfigSetParam("K00", std::string(99, flip++ & 1 ? 'a' : 'b').c_str());
        benchmark::DoNotOptimize(ConfigCommit());
    }
    sys::config_store_forget();
}

// ---- the reference
constexpr std::array<std::uint16_t, 256> kTable = [] {
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t crc = static_cast<std::uint16_t>(i);
        for (int b = 0; b < 8; ++b) crc = static_cast<std::uint16_t>(crc & 1 ? (crc >> 1) ^ 0x8408 : crc >> 1);
        t[i] = crc;
    }
    return t;
}();

std::uint16_t crc_bytewise(std::uint16_t crc, const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) crc = static_cast<std::uint16_t>((crc >> 8) ^ kTable[(crc ^ p[i]) & 0xFF]);
    return crc;
}

bool read_at(int fd, std::uint8_t* p, std::size_t n, off_t at) { return ::pread(fd, p, n, at) == static_cast<ssize_t>(n); }

struct Checked {
    bool valid = false;
    std::uint16_t generation = 0;
};

Checked check_by_blocks(int fd) {
    std::array<std::uint8_t, kBlock> block;
    std::uint16_t stored = 0, crc = 0;
    Checked c;
    for (std::size_t off = 0; off < kConfigFileSize; off += kBlock) {
        if (!read_at(fd, block.data(), kBlock, static_cast<off_t>(off))) return c;
        if (off == 0) {
            stored = static_cast<std::uint16_t>(block[0] | block[1] << 8);
            c.generation = static_cast<std::uint16_t>(block[2] | block[3] << 8);
            crc = crc_bytewise(0, block.data() + 2, kBlock - 2);
        } else {
            crc = crc_bytewise(crc, block.data(), kBlock);
        }
    }
    c.valid = crc == stored;
    return c;
}

std::vector<std::uint8_t> read_growing(int fd) {
    std::vector<std::uint8_t> image(kBlock);
    read_at(fd, image.data(), image.size(), 0);
    for (std::size_t p = 4;;) {
        if (p + 4 > image.size()) {
            if (image.size() == kConfigFileSize) break;
            image.assign(image.size() + kBlock, 0xFF);
            read_at(fd, image.data(), image.size(), 0);
            continue;
        }
        if (image[p] == 0) break;
        p += 4 + image[p] + image[p + 1];
    }
    return image;
}

void reference_commit(benchmark::State& state) {
    ScratchRoot root;
    if (!root.ok()) return state.SkipWithError("mkdtemp");
    fill_store();
    ConfigCommit();
    int fd1 = ::open(root.file(1).c_str(), O_RDONLY);
    std::vector<std::uint8_t> image = read_growing(fd1);
    ::close(fd1);
    int target = 2;
    std::uint16_t gen = 5;
    for (auto _ : state) {
        image[200] ^= 1;  // one changed value per round
        std::vector<std::uint8_t> file(kConfigFileSize, 0xFF);
        std::copy(image.begin(), image.end(), file.begin());
        ++gen;
        file[2] = static_cast<std::uint8_t>(gen);
        file[3] = static_cast<std::uint8_t>(gen >> 8);
        const std::uint16_t crc = crc_bytewise(0, file.data() + 2, file.size() - 2);
        file[0] = static_cast<std::uint8_t>(crc);
        file[1] = static_cast<std::uint8_t>(crc >> 8);
        int fd = ::open(root.file(target).c_str(), O_WRONLY | O_CREAT, 0600);
        benchmark::DoNotOptimize(::write(fd, file.data(), file.size()));
        ::fsync(fd);
        ::close(fd);
        // The reload: both files checked, the newer one read again until its list ends.
        int fds[3] = {-1, ::open(root.file(1).c_str(), O_RDONLY), ::open(root.file(2).c_str(), O_RDONLY)};
        const Checked c1 = check_by_blocks(fds[1]), c2 = check_by_blocks(fds[2]);
        const int chosen = c2.valid && (!c1.valid || c2.generation > c1.generation) ? 2 : 1;
        image = read_growing(fds[chosen]);
        ::close(fds[1]);
        ::close(fds[2]);
        target = chosen == 1 ? 2 : 1;
    }
    benchmark::DoNotOptimize(image.data());
    sys::config_store_forget();
}

BENCHMARK(commit_full_store)->Unit(benchmark::kMicrosecond);
BENCHMARK(reference_commit)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
