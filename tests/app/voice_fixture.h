// A board with its DSP for the voice paths' unit tests: the application core's test board
// (private queues, captured log, stepped sleeper) with the voice-processor library brought up
// against the in-process DSP emulator, channel records reset, and the speech frames the board
// sent read back from the emulator's command log.
#pragma once

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "app/dsp_bringup.h"
#include "app/dsp_glue.h"
#include "app/pass_through.h"
#include "app/playback_feeder.h"
#include "app/record_writer.h"
#include "app/rtp_relay.h"
#include "app/voice_channel.h"
#include "app/voice_connect.h"
#include "app_fixture.h"
#include "dsp/dsp_emulator.h"
#include "platform/bytes.h"
#include "platform/dsp_socket.h"
#include "platform/ip_filter.h"
#include "vapi/app_hooks.h"
#include "vapi/vapi.h"

namespace voice_test {

using app_test::Bytes;
using namespace std::chrono_literals;

// One speech command as the DSP took it: function, length byte and the bytes from byte 6.
struct SpeechCommand {
    std::uint16_t function_code = 0;
    std::uint8_t length = 0;
    Bytes from6;
    // The frame header and samples of a frame command.
    std::uint32_t total() const { return bytes::get_le32(from6, 6); }
    std::uint16_t size() const { return bytes::get_le16(from6, 12); }
    Bytes samples() const {
        const std::size_t n = std::min<std::size_t>(size(), from6.size() > 14 ? from6.size() - 14 : 0);
        return Bytes(from6.begin() + 14, from6.begin() + 14 + static_cast<std::ptrdiff_t>(n));
    }
};

inline Bytes bytes_of(const std::vector<std::uint16_t>& words) {
    Bytes b;
    for (std::uint16_t w : words) {
        b.push_back(static_cast<std::uint8_t>(w));
        b.push_back(static_cast<std::uint8_t>(w >> 8));
    }
    return b;
}

class VoiceTest : public app_test::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        std::string error;
        ASSERT_TRUE(emu.start(&error)) << error;
        app::reset_pass_thru_tables();
        app::reset_dsp_glue();
        app::reset_dsp_bringup();
        app::reset_voice_connect();
        platform::ip_filter_reset();
        g_oboard_type = 1;
        Vapi_Init_Dev();
        ASSERT_TRUE(bVapiInitialized_g);
        VapiAppHooks hooks{};
        hooks.mm_fcdRxHandle = app_mm_fcdRxHandle;
        hooks.mm_fcdHandleAck = app_mm_fcdHandleAck;
        hooks.mm_fcdMemFull = app_mm_fcdMemFull;
        install_vapi_app_hooks(hooks);
        emu.clear_commands();
        logs_.take();
    }
    void TearDown() override {
        for (int ch = 0; ch < app::kChannels; ++ch) {
            vsf_chan[ch].tx_flag = 0;
            mm_fcdTX_reset(ch);
            const int fd = vsf_chan[ch].fd.exchange(-1);
            if (fd >= 0) ::close(fd);
        }
        app::record_thread_stop();
        install_vapi_app_hooks(VapiAppHooks{});
        app::install_voice_engine_hooks({});
        if (bVapiInitialized_g) VAPI_Close();
        app::release_relays();
        app::reset_dsp_bringup();
        app::reset_dsp_glue();
        app::reset_pass_thru_tables();
        app::reset_voice_connect();
        emu.stop();
        AppTest::TearDown();
    }

    // The speech commands sent since the last clear, in order.
    std::vector<SpeechCommand> speech() const {
        std::vector<SpeechCommand> out;
        for (const auto& c : emu.commands())
            if (c.function_code == 0x9402 || c.function_code == 0x9403)
                out.push_back({c.function_code, c.length, bytes_of(c.words)});
        return out;
    }
    // The samples of every frame command, joined.
    Bytes played() const {
        Bytes out;
        for (const auto& s : speech()) {
            if (s.length < 20) continue;
            const Bytes b = s.samples();
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    }
    std::vector<sim::DspCommand> sent_fc(std::uint16_t fc) const {
        std::vector<sim::DspCommand> out;
        for (const auto& c : emu.commands())
            if (c.function_code == fc) out.push_back(c);
        return out;
    }

    // Waits until cond holds, at most the deadline.
    template <typename F>
    bool wait_for(F cond, std::chrono::milliseconds deadline = 10s) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    sim::DspEmulator emu{platform::dsp_socket_path()};
};

inline Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

}  // namespace voice_test
