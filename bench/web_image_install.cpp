// Installing a 16 MiB container (one application image, stored or gzip) under a scratch board
// root, beside the plain reference of copying the same 16 MiB file and syncing it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/root.h"
#include "web/image_container.h"

namespace {

constexpr std::size_t kImage = 16 << 20;

// Owns a fresh board root for one benchmark run: the constructor creates it and points the
// platform layer at it, the destructor deletes the tree. It must outlive all work on paths below
// that root.
struct Scratch {
    std::string root;
    Scratch() {
        char tmpl[] = "/tmp/installbench.XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) std::abort();
        root = tmpl;
        for (const char* d : {"/home/http", "/etc", "/sim"}) std::filesystem::create_directories(root + d);
        platform::set_root(root);
    }
    ~Scratch() { std::filesystem::remove_all(root); }
};

// Compressible but not trivial: words of a small vocabulary.
std::string image_bytes() {
    // The fixed seed gives the same bytes on every run, so gzip size and timings stay comparable.
    std::mt19937 rng(7);
    std::string s;
    s.reserve(kImage);
    const char* words[] = {"voice ", "mail ", "board ", "prompt ", "greeting ", "\x01\x02\x03\x04", "channel "};
    while (s.size() < kImage) s += words[rng() % 7];
    // The last word may run past the end, so the excess is cut to get exactly kImage bytes.
    s.resize(kImage);
    return s;
}

// Builds from the inside out: the entry header and the stored data form the payload, and the file
// header comes last because it holds the payload's length and CRC.
std::string container_of(const std::string& data, bool gzip) {
    std::string stored = data;
    if (gzip) {
        z_stream zs{};
        // Adding 16 to the window bits selects a gzip wrapper instead of the zlib one.
        deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        // A buffer of deflateBound() bytes lets the single Z_FINISH call complete; the unused tail
        // is cut off afterwards.
        stored.assign(deflateBound(&zs, data.size()), '\0');
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        zs.avail_in = static_cast<uInt>(data.size());
        zs.next_out = reinterpret_cast<Bytef*>(stored.data());
        zs.avail_out = static_cast<uInt>(stored.size());
        deflate(&zs, Z_FINISH);
        stored.resize(zs.total_out);
        deflateEnd(&zs);
    }
    web::MergedEntryHeader e;
    std::memcpy(e.tag.data(), web::kEntryTag, 4);
    e.type = web::kEntryAppImage;
    e.compression = gzip ? web::kCompressionGzip : 0;
    // This is the size before compression, while stored_length is the size after it. For a stored
    // entry both are 16,777,216.
    bytes::put_be32(e.name, web::kEntryNameOverlay, static_cast<std::uint32_t>(data.size()));
    e.stored_length = static_cast<std::uint32_t>(stored.size());
    const auto eh = web::encode_entry_header(e);
    std::string payload(eh.begin(), eh.end());
    payload += stored;
    web::MergedFileHeader h;
    h.count = 1;
    h.payload_length = static_cast<std::uint32_t>(payload.size());
    h.payload_crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size())));
    const auto hb = web::encode_merged_header(h);
    return std::string(hb.begin(), hb.end()) + payload;
}

void install(benchmark::State& state) {
    Scratch s;
    const bool gzip = state.range(0) != 0;
    const std::string container = container_of(image_bytes(), gzip);
    for (auto _ : state) {
        state.PauseTiming();
        // The temporary stream closes at the end of the statement, so the container is written out
        // before timing resumes.
        std::ofstream(s.root + "/home/img.rom", std::ios::binary) << container;
        web::forget_active_working_rom_dir();
        state.ResumeTiming();
        // The paths leave out the scratch prefix, because they are meant relative to the root that
        // Scratch set.
        if (DeMergeFile("/home/http", "/home/img.rom", 1) != 1) state.SkipWithError("install failed");
    }
    // Counts uncompressed bytes for both variants, so their rates compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImage));
    state.SetLabel(gzip ? "gzip entry" : "stored entry");
}

// Reference: the same 16 MiB copied file to file in 16 KiB blocks and synced.
void plain_copy(benchmark::State& state) {
    Scratch s;
    const std::string src = s.root + "/home/src.bin";
    const std::string dst = s.root + "/home/dst.bin";
    std::ofstream(src, std::ios::binary) << image_bytes();
    std::vector<char> buf(16384);
    for (auto _ : state) {
        const int in = ::open(src.c_str(), O_RDONLY);
        const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Ends at end of file or on a read error; a partial write counts as a failure. The fsync
        // below lies inside the timed loop, so its cost is part of the result.
        for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;) {
            if (::write(out, buf.data(), static_cast<std::size_t>(n)) != n) state.SkipWithError("write");
        }
        ::fsync(out);
        ::close(out);
        ::close(in);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImage));
    state.SetLabel("reference: cp + fsync");
}

BENCHMARK(install)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(plain_copy)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
