// The library started for real against the in-process DSP emulator on a fresh board root:
// VAPI_Init, device 0 open, and voice connections created on the DSP channels a test names.
// Records what the application hooks were given.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dsp/dsp_emulator.h"
#include "platform/dsp_socket.h"
#include "platform/temp_board_root.h"
#include "vapi/app_hooks.h"
#include "vapi/defaults.h"
#include "vapi/device_manager.h"
#include "vapi/request_engine.h"
#include "vapi/status.h"
#include "vapi/ut_os.h"
#include "vapi/vapi.h"

namespace test {

using namespace std::chrono_literals;

// What the hooks saw, for the test to wait on.
struct HookLog {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::uint32_t, int>> acks;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> speech;  // command bytes
    std::vector<int> links;
    int mem_full = 0;

    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> hold(mu);
        return cv.wait_for(hold, timeout, [&] { return pred(*this); });
    }
};

inline HookLog* g_hooks = nullptr;

inline int hook_rx(std::uint32_t conn, GtlMsg* m) {
    std::lock_guard<std::mutex> hold(g_hooks->mu);
    g_hooks->speech.emplace_back(conn, std::vector<std::uint8_t>(m->fifo, m->fifo + m->data_length));
    g_hooks->cv.notify_all();
    return 0;
}
inline void hook_ack(std::uint32_t conn, int ok) {
    std::lock_guard<std::mutex> hold(g_hooks->mu);
    g_hooks->acks.emplace_back(conn, ok);
    g_hooks->cv.notify_all();
}
inline void hook_mem_full() {
    std::lock_guard<std::mutex> hold(g_hooks->mu);
    ++g_hooks->mem_full;
    g_hooks->cv.notify_all();
}
inline void hook_link(int up) {
    std::lock_guard<std::mutex> hold(g_hooks->mu);
    g_hooks->links.push_back(up);
    g_hooks->cv.notify_all();
}

inline std::uint32_t received_count() {
    UT_SemWait(vapi_stat.sem, kUtWaitForever);
    const std::uint32_t n = vapi_stat.received;
    UT_SemPost(vapi_stat.sem);
    return n;
}

// Bytes written as hex pairs separated by blanks: "0C 04 00".
inline std::vector<std::uint8_t> hex(const char* text) {
    std::vector<std::uint8_t> out;
    std::istringstream in(text);
    std::string b;
    while (in >> b) out.push_back(static_cast<std::uint8_t>(std::stoul(b, nullptr, 16)));
    return out;
}

// The function codes of a command log, in order.
inline std::vector<std::uint16_t> codes(const std::vector<sim::DspCommand>& log) {
    std::vector<std::uint16_t> out;
    for (const auto& c : log) out.push_back(c.function_code);
    return out;
}

// Callback-mode completions, counted for a test to wait on.
inline std::atomic<int> g_callbacks{0};
inline std::atomic<int> g_last_status{1};
inline void on_complete(std::uint32_t, std::uint8_t, std::int32_t status, void*, std::uint32_t, std::uint32_t) {
    g_last_status = status;
    ++g_callbacks;
}
inline bool wait_callbacks(int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_callbacks.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return g_callbacks.load() >= n;
}

// Holds the emulator's answers until the test opens the gate (at most 10 s): the emulator
// takes no further command while it waits. The sink's copy keeps the gate alive.
struct AnswerGate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void release() {
        {
            std::lock_guard<std::mutex> hold(mu);
            open = true;
        }
        cv.notify_all();
    }
};
// Installs the gate before the answer to every command (function code 0) or to the one given.
inline std::shared_ptr<AnswerGate> hold_answers(sim::DspEmulator& emu, std::uint16_t function_code = 0) {
    auto gate = std::make_shared<AnswerGate>();
    emu.set_command_sink([gate, function_code](const sim::DspCommand& c) {
        if (function_code != 0 && c.function_code != function_code) return;
        std::unique_lock<std::mutex> hold(gate->mu);
        gate->cv.wait_for(hold, std::chrono::seconds(10), [&] { return gate->open; });
    });
    return gate;
}

inline std::uint32_t g_response_seconds = 30;
inline void shorten_response_time(VapiConfig* c) { c->response_timeout = g_response_seconds; }

class VapiBoard : public ::testing::Test {
protected:
    explicit VapiBoard(std::uint32_t response_seconds = 30) { g_response_seconds = response_seconds; }

    void SetUp() override {
        g_hooks = &hooks;
        install_vapi_app_hooks({hook_rx, hook_ack, hook_mem_full, hook_link});
        std::string error;
        ASSERT_TRUE(emu.start(&error)) << error;
        pfnUsrQueryVapiDefaultsEnumerate = shorten_response_time;
        ASSERT_EQ(VAPI_Init(), 0);
        ASSERT_EQ(VAPI_OpenDevice(0, nullptr), 0);
        ASSERT_TRUE(emu.wait_for_board(5s));
    }
    void TearDown() override {
        if (bVapiInitialized_g) VAPI_Close();
        pfnUsrQueryVapiDefaultsEnumerate = nullptr;
        emu.stop();
        install_vapi_app_hooks({});
        g_hooks = nullptr;
    }

    vapi::DeviceRecord* device() { return DMGR_GetDevice(0); }
    vapi::ChannelRecord* supervisory() { return &device()->supervisory; }

    // A VoIP connection created on the DSP channel the emulator is told to make, A-law, on
    // the time slot of the same number; the emulator's log starts empty after it.
    vapi::ChannelRecord* connect(std::uint32_t connection_id, std::uint16_t dsp_channel) {
        emu.state_next_channel(dsp_channel);
        const int rc = VAPI_CreateConnection(0, connection_id, vapi::kChannelTypeVoip, dsp_channel, 0, nullptr, 0);
        EXPECT_EQ(rc, 0) << "creating connection " << connection_id;
        emu.clear_commands();
        return rc == 0 ? DMGR_GetConnection(connection_id) : nullptr;
    }

    testing_support::TempBoardRoot root;
    sim::DspEmulator emu{platform::dsp_socket_path()};
    HookLog hooks;
};

// A prepared pass-through row: command bytes with the length byte, type, class and function
// code, padded to a multiple of 4.
struct Row {
    std::vector<std::uint8_t> data;
    GtlMsg msg{};
    Row(std::uint8_t cls, std::uint8_t type, std::uint16_t fc, std::uint8_t length) : data((length + 3u) & ~3u, 0) {
        data[0] = length;
        data[2] = type;
        data[3] = cls;
        data[4] = static_cast<std::uint8_t>(fc);
        data[5] = static_cast<std::uint8_t>(fc >> 8);
        msg.flags = 3;
        msg.fifo = data.data();
        msg.data_length = static_cast<std::uint32_t>(data.size());
        msg.length = static_cast<std::uint16_t>(data.size());
    }
};

}  // namespace test
