// Boards for the voice-mail engine's unit tests: the application core's test board (fresh
// root, private queues, captured log, stepped sleeper) or the same with its DSP (the
// in-process emulator and the voice paths with the engine installed), the voice-mail board
// type, every channel record reset, and free space per drive stated in sim/board.conf.
#pragma once

#include <cstdint>
#include <string>

#include "app/app_fixture.h"
#include "app/voice_channel.h"
#include "app/voice_fixture.h"
#include "vsf/channel_record.h"
#include "vsf/voice_engine.h"

namespace vsf_test {

using app_test::Bytes;
using voice_test::pattern;

template <typename Base>
class VsfBoard : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        g_oboard_type = 1;
        vsf::reset_channel_records();
        vsf::install_voice_engine();
        // Plenty of room everywhere unless a test says otherwise.
        for (const char* d : {"/mnt/nand1/stg", "/mnt/nand21", "/mnt/nand22", "/mnt/nand31", "/mnt/nand32"})
            set_free_kb(d, 1000000);
    }
    void TearDown() override {
        Base::TearDown();
        vsf::reset_channel_records();
    }

    void set_free_kb(const std::string& dir, std::uint64_t kb) { this->root_.set_free_kb(dir, static_cast<long long>(kb)); }

    // Events sent since the last call: code and payload.
    std::vector<std::pair<int, Bytes>> events() {
        std::vector<std::pair<int, Bytes>> out;
        for (const auto& m : this->sent())
            if (m.size() >= 9) out.emplace_back(m[6], Bytes(m.begin() + 9, m.end()));
        return out;
    }
};

using VsfTest = VsfBoard<app_test::AppTest>;
using VsfVoiceTest = VsfBoard<voice_test::VoiceTest>;

// A command from its code byte: code, payload length, payload.
inline Bytes command(std::uint8_t code, const Bytes& payload) {
    Bytes c = {code, static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
    c.insert(c.end(), payload.begin(), payload.end());
    return c;
}

using Event = std::pair<int, Bytes>;

}  // namespace vsf_test
