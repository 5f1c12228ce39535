// What the download tests share: WAV files, packs and containers built byte by byte from their
// layouts, a board root with the voice store, fake board hooks that record restarts and event
// sends, and a download clock that skips pauses (or steps through every wait).
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/system_commands.h"
#include "app/zolan_msg.h"
#include "platform/bytes.h"
#include "platform/mono_clock.h"
#include "platform/temp_board_root.h"
#include "sys/app_services.h"
#include "sys/config_store.h"
#include "sys/log_capture.h"
#include "sys/wav_header.h"
#include "web/download_manager.h"
#include "web/ftp_download.h"
#include "web/http_server.h"
#include "web/image_container.h"
#include "web/merge_file_io.h"
#include "web/voice_import.h"
#include "web/call_server_queue.h"
#include "web/web_hooks.h"

namespace dltest {

// A WAV file as the board writes them: mu-law for format 7, else A-law.
inline std::string wav(std::uint16_t format, const std::string& audio) {
    std::uint8_t h[58];
    make_voice_wav_header(h, static_cast<std::uint32_t>(audio.size()), format == 7 ? 0x1FFF : 0);
    return std::string(reinterpret_cast<char*>(h), sizeof h) + audio;
}

struct PackFile {
    std::string name, data;
};
inline std::string pack(const std::vector<PackFile>& files, int count = -1) {
    std::string out(2, '\0');
    bytes::put_be16(std::span(reinterpret_cast<std::uint8_t*>(out.data()), 2), 0,
                    static_cast<std::uint16_t>(count < 0 ? files.size() : static_cast<std::size_t>(count)));
    for (const auto& f : files) {
        std::uint8_t head[6];
        bytes::put_be16(std::span(head), 0, static_cast<std::uint16_t>(f.name.size() + 4));
        bytes::put_be32(std::span(head), 2, static_cast<std::uint32_t>(f.data.size()));
        out.append(reinterpret_cast<char*>(head), 6);
        out += f.name + f.data;
    }
    return out;
}

// A container of one system-file entry (installed as /etc/<name>).
inline std::string container(const std::string& name, const std::string& data) {
    web::MergedEntryHeader e;
    std::memcpy(e.tag.data(), web::kEntryTag, 4);
    e.type = web::kEntrySystemFile;
    std::memcpy(e.name.data(), name.data(), name.size());
    e.stored_length = static_cast<std::uint32_t>(data.size());
    const auto eh = web::encode_entry_header(e);
    const std::string payload = std::string(eh.begin(), eh.end()) + data;
    web::MergedFileHeader h;
    std::memcpy(h.magic.data(), web::kMergedMagic, 8);
    h.count = 1;
    h.payload_length = static_cast<std::uint32_t>(payload.size());
    h.payload_crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size())));
    const auto hh = web::encode_merged_header(h);
    return std::string(hh.begin(), hh.end()) + payload;
}

inline std::string pattern(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed)) & 0xFF);
    return s;
}

// The restarts the downloads asked for, recorded instead of done (the board's restart ends
// the process).
struct Recorded {
    std::mutex lock;
    std::vector<std::string> restarts;  // guarded by lock
};
inline Recorded& recorded() {
    static Recorded r;
    return r;
}
inline void record_restarts() {
    {
        std::lock_guard g(recorded().lock);
        recorded().restarts.clear();
    }
    set_web_restart_stand_in([](const char* cause) {
        std::lock_guard g(recorded().lock);
        recorded().restarts.emplace_back(cause);
    });
}
inline std::vector<std::string> restarts() {
    std::lock_guard g(recorded().lock);
    return recorded().restarts;
}

// The download clock of the threads: it moves only by the waits of the download code, a
// pause at once and a socket wait that saw nothing by its length once it has really waited
// it. Minutes of retry pauses pass at once while time-outs keep at least real time, and no
// time the threads spend between their waits shortens a pause.
inline std::atomic<std::int64_t> g_skipping_us{1'000'000};
inline std::atomic<std::int64_t> g_paused_us{0};
inline std::int64_t skipping_now() { return g_skipping_us.load(); }
inline int skipping_poll(pollfd* fds, nfds_t n, int ms) {
    const int rc = n == 0 ? 0 : ::poll(fds, n, ms);
    if (rc == 0) {
        g_skipping_us += static_cast<std::int64_t>(ms) * 1000;
        if (n == 0) g_paused_us += static_cast<std::int64_t>(ms) * 1000;
    }
    return rc;
}
// Every wait steps the clock by its length (taking at most 1 ms of real time): 30 s of
// silence pass in a few seconds.
inline std::atomic<std::int64_t> g_virtual_us{1'000'000};
inline std::int64_t stepped_now() { return g_virtual_us.load(); }
inline int stepped_poll(pollfd* fds, nfds_t n, int ms) {
    const int rc = n == 0 ? 0 : ::poll(fds, n, std::min(ms, 1));
    if (rc == 0) {
        g_virtual_us += static_cast<std::int64_t>(ms) * 1000;
        if (n == 0) g_paused_us += static_cast<std::int64_t>(ms) * 1000;
    }
    return rc;
}

// Waits (at most 2 min) until the download thread has ended.
inline bool wait_download_thread() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (web::download_thread_running() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return !web::download_thread_running();
}
// The FTP client towards a server on loopback, from loopback ports of any number.
inline void ftp_to_loopback(std::uint16_t port) {
    web::FtpEndpoints ep;
    ep.server = "127.0.0.1";
    ep.server_port = port;
    ep.local = "127.0.0.1";
    ep.control_port = 0;
    ep.data_port = 0;
    web::set_ftp_endpoints(ep);
}

// Starts a thread body as the download-thread owner does and waits for its end.
inline bool run_download(void (*body)()) { return web::start_download_thread(body, "test") && wait_download_thread(); }

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        sys::config_store_forget();
        record_restarts();
        g_nation = app::kNationAmerica;
        web::install_download_clock({skipping_now, skipping_poll});
        g_paused_us = 0;
        g_bDownloading = 0;
        web::abandon_download();
        FTP_ROM_FILENAME[0] = '\0';
        g_iContentLength = 0;
        for (const char* d : {"mnt/nand1/msg/1", "mnt/nand1/msg/2", "mnt/nand1/msg/3", "mnt/nand1/stg"})
            std::filesystem::create_directories(root_.dir() / d);
    }
    void TearDown() override {
        web::stop_download_threads();
        web::abandon_download();
        web::install_download_clock({});
        web::set_ftp_endpoints({});
        set_web_restart_stand_in(nullptr);
        g_nation = app::kNationAmerica;
        g_bDownloading = 0;
        FTP_ROM_FILENAME[0] = '\0';
        sys::config_store_forget();
    }
    // The codes of the events queued for the call server since the last call.
    std::vector<int> events() { return call_server_.codes(); }

    std::filesystem::path host(const std::string& board) const { return root_.dir() / board.substr(1); }
    bool exists(const std::string& board) const { return std::filesystem::exists(host(board)); }
    std::string content(const std::string& board) const { return root_.read_file(board.substr(1)); }
    void put(const std::string& board, const std::string& data) const { root_.write_file(board.substr(1), data); }
    std::string config(const char* key) const {
        char buf[128];
        return ConfigGetParam(key, buf, sizeof buf) == kConfigOk ? buf : "<absent>";
    }
    bool logged(const std::string& fragment) {
        for (const auto& t : log_.take()) seen_ += t;
        return seen_.find(fragment) != std::string::npos;
    }

    // An upload as the web server hands it on: 1024-byte pieces, the rest as the last.
    int upload(int kind, int number, const std::string& name, const std::string& data, bool empty_last = false) {
        EXPECT_TRUE(download_token_take());
        int result = 0;
        std::size_t at = 0;
        int flags = kPieceFirstFlag;
        while (data.size() - at > (empty_last ? 0u : 1024u) && at < data.size()) {
            const std::size_t n = std::min<std::size_t>(1024, data.size() - at);
            _UploadCallback(kind, number, name.c_str(), flags, reinterpret_cast<const std::uint8_t*>(data.data() + at),
                            static_cast<int>(n));
            flags = 0;
            at += n;
        }
        result = _UploadCallback(kind, number, name.c_str(), flags | kPieceLastFlag,
                                 reinterpret_cast<const std::uint8_t*>(data.data() + at), static_cast<int>(data.size() - at));
        download_token_give_back();
        return result;
    }
    static constexpr int kPieceFirstFlag = 1;
    static constexpr int kPieceLastFlag = 2;

    testing_support::TempBoardRoot root_;
    test::LogCapture log_;
    std::string seen_;
    webtest::CallServerQueue call_server_;
};

}  // namespace dltest
