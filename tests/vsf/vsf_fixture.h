// A board for the voice-mail engine's unit tests: the application core's test board (fresh
// root, private queues, captured log, stepped sleeper), the voice-mail board type, every
// channel record reset, and free space per drive stated in sim/board.conf.
#pragma once

#include <fstream>
#include <map>
#include <string>

#include "app/app_fixture.h"
#include "app/voice_channel.h"
#include "vsf/channel_record.h"

namespace vsf_test {

using app_test::Bytes;

class VsfTest : public app_test::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        {
            std::ifstream in(root_.dir() / "sim" / "board.conf");
            conf_base_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        g_oboard_type = 1;
        for (int ch = 0; ch < app::kVoiceChannels; ++ch) init_channel(ch);
        // Plenty of room everywhere unless a test says otherwise.
        for (const char* d : {"/mnt/nand1/stg", "/mnt/nand21", "/mnt/nand22", "/mnt/nand31", "/mnt/nand32"})
            free_kb_[d] = 1000000;
        write_conf();
    }
    void TearDown() override {
        for (int ch = 0; ch < app::kVoiceChannels; ++ch) init_channel(ch);
        AppTest::TearDown();
    }

    void set_free_kb(const std::string& dir, std::uint64_t kb) {
        free_kb_[dir] = kb;
        write_conf();
    }
    void write_conf() {
        std::ofstream out(root_.dir() / "sim" / "board.conf", std::ios::trunc);
        out << conf_base_;
        for (const auto& [dir, kb] : free_kb_) out << "\nfree_kb:" << dir << " = " << kb;
        out << "\n";
    }

    // A board file (board path) with these bytes.
    void put_file(const std::string& board_path, const Bytes& content) {
        const auto host = root_.dir() / board_path.substr(1);
        std::filesystem::create_directories(host.parent_path());
        std::ofstream out(host, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    bool exists(const std::string& board_path) { return std::filesystem::exists(root_.dir() / board_path.substr(1)); }
    Bytes file(const std::string& board_path) {
        std::ifstream in(root_.dir() / board_path.substr(1), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Events sent since the last call: code and payload.
    std::vector<std::pair<int, Bytes>> events() {
        std::vector<std::pair<int, Bytes>> out;
        for (const auto& m : sent())
            if (m.size() >= 9) out.emplace_back(m[6], Bytes(m.begin() + 9, m.end()));
        return out;
    }

    std::string conf_base_;
    std::map<std::string, std::uint64_t> free_kb_;
};

// A command from its code byte: code, payload length, payload.
inline Bytes command(std::uint8_t code, const Bytes& payload) {
    Bytes c = {code, static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
    c.insert(c.end(), payload.begin(), payload.end());
    return c;
}

inline Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

}  // namespace vsf_test
