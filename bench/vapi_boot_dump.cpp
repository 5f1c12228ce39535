// Booting a 1 MiB firmware image through the boot ROM of the in-process DSP emulator (one
// acknowledged chunk of 1,360 bytes at a time) and dumping 16 MiB of its memory (reads of
// 1,400 bytes), beside a plain reference: as many 1,508-byte records echoed over a
// SOCK_SEQPACKET pair, one at a time.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench/dsp_bench_root.h"
#include "dsp/dsp_emulator.h"
#include "platform/bytes.h"
#include "platform/dsp_socket.h"
#include "vapi/aif_image.h"
#include "vapi/boot_requests.h"
#include "vapi/transport.h"
#include "vapi/vapi.h"

namespace {

using Clock = std::chrono::steady_clock;
// One device index serves the VAPI calls in main and the row the hook changes, so both have to
// move together if it changes.
constexpr std::uint32_t kDevice = 1;
constexpr std::size_t kImageCode = 1 << 20;
constexpr std::size_t kDumpBytes = 16 << 20;

// The count test keeps the write inside the table: with one row or none, index 1 does not exist
// and nothing is changed.
void device_on_dsp_interface(CsmeUserDevice* rows, unsigned count) {
    if (count > kDevice) rows[kDevice].interface_name = platform::kDspInterfaceName;
}

// The vector starts zeroed, so the header holds nothing but the read-only size. The code bytes
// follow i * 13 modulo 256, which runs through all 256 byte values before repeating.
std::vector<std::uint8_t> image() {
    std::vector<std::uint8_t> img(vapi::kAifHeaderSize + kImageCode);
    bytes::put_le32(img, vapi::kAifReadOnlySize, static_cast<std::uint32_t>(kImageCode));
    for (std::size_t i = vapi::kAifHeaderSize; i < img.size(); ++i) img[i] = static_cast<std::uint8_t>(i * 13);
    return img;
}

// Returns the seconds spent on the round trips, or 0 when the socket pair cannot be made. The echo
// thread gets its descriptor and count by value and ends after the same number of records.
double echo_seconds(std::size_t round_trips) {
    int p[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, p) != 0) return 0;
    std::thread echo([fd = p[1], round_trips] {
        std::vector<std::uint8_t> b(platform::kDspRecordHeader + platform::kDspBufferSize);
        for (std::size_t i = 0; i < round_trips; ++i) {
            const ssize_t n = recv(fd, b.data(), b.size(), 0);
            if (n <= 0) return;
            send(fd, b.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL);
        }
    });
    std::vector<std::uint8_t> b(platform::kDspRecordHeader + platform::kDspBufferSize, 1);
    // Taken after the thread and the buffer exist, so their setup stays out of the figure.
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < round_trips; ++i) {
        send(p[0], b.data(), b.size(), MSG_NOSIGNAL);
        recv(p[0], b.data(), b.size(), 0);
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // Joined before the closes, so the echo thread is never left using a closed descriptor.
    echo.join();
    close(p[0]);
    close(p[1]);
    return s;
}

}  // namespace

int main() {
    const std::filesystem::path dir = bench::scratch_board_root();
    if (dir.empty()) return 1;
    sim::DspEmulator emu(platform::dsp_socket_path());
    if (!bench::start_emulator(emu)) return 1;
    emu.set_keep_log(false);
    // The hook goes in before VAPI_Init and comes out after VAPI_Close, so it is in place for the
    // whole life of the library.
    vapi::set_device_table_hook(device_on_dsp_interface);
    if (VAPI_Init() != 0 || VAPI_OpenDevice(kDevice, nullptr) != 0 || VAPI_AssignBootMAC(kDevice, nullptr) != 0) return 1;

    const std::vector<std::uint8_t> img = image();
    // Rounds up, counting the code without its header: 1,048,576 bytes make 771 full chunks and
    // one of 16 bytes, 772 in all.
    const std::size_t chunks = (kImageCode + 1359) / 1360;
    auto t0 = Clock::now();
    const int booted = VAPI_BootDevice(kDevice, img.data(), static_cast<std::uint32_t>(img.size()), nullptr);
    const double boot_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (booted != 0) {
        std::fprintf(stderr, "boot failed: %d\n", booted);
        return 1;
    }

    // Allocated and zeroed before the clock restarts, so the dump time does not include filling 16
    // MiB.
    std::vector<std::uint8_t> out(kDumpBytes);
    std::uint32_t got = 0;
    std::uint8_t last = 0;
    t0 = Clock::now();
    const int dumped = VAPI_GetCoreDump(kDevice, 0, out.data(), static_cast<std::uint32_t>(out.size()), &got, 0, &last);
    const double dump_s = std::chrono::duration<double>(Clock::now() - t0).count();
    // A zero return alone is not enough: the byte count must be the full 16,777,216 and the last
    // flag must be 1, or a short dump would give a flattering rate.
    if (dumped != 0 || got != kDumpBytes || last != 1) {
        std::fprintf(stderr, "dump failed: %d (%u bytes)\n", dumped, got);
        return 1;
    }
    // Rounds up as for the chunks: at 1,400 bytes a read, 11,983 full reads and one of 1,016 make
    // 11,984.
    const std::size_t reads = (kDumpBytes + vapi::kDumpChunkCsme - 1) / vapi::kDumpChunkCsme;
    const double boot_ref = echo_seconds(chunks + 6);
    const double dump_ref = echo_seconds(reads + 5);

    std::printf("%-40s %10s %12s %12s\n", "", "seconds", "round trips", "per second");
    std::printf("%-40s %10.3f %12zu %12.0f\n", "boot 1 MiB image (chunks of 1,360)", boot_s, chunks, chunks / boot_s);
    // Divides by the same raised count the echo ran, 772 + 6 = 778, so the rate is still per round
    // trip.
    std::printf("%-40s %10.3f %12zu %12.0f\n", "reference: seqpacket echo", boot_ref, chunks + 6,
                (chunks + 6) / boot_ref);
    std::printf("%-40s %10.3f %12zu %12.0f  (%.1f MB/s)\n", "dump 16 MiB (reads of 1,400)", dump_s, reads,
                reads / dump_s, kDumpBytes / dump_s / 1e6);
    std::printf("%-40s %10.3f %12zu %12.0f\n", "reference: seqpacket echo", dump_ref, reads + 5, (reads + 5) / dump_ref);
    VAPI_Close();
    vapi::set_device_table_hook(nullptr);
    emu.stop();
    std::filesystem::remove_all(dir);
    return 0;
}
