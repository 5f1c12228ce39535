// A board for the application core's unit tests: a fresh provisioned root, a private System V
// key space with APP_MAIN and PROT_TX open (the test reads PROT_TX as the transmit thread
// would), the logger's line 0 captured, a stepped sleeper (pauses are counted, never slept)
// and a board restart that throws instead of ending the process.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/board_control.h"
#include "app/extensions.h"
#include "app/main_loop.h"
#include "app/network_identity.h"
#include "link/message_queue.h"
#include "link/typed_queue.h"
#include "platform/bytes.h"
#include "platform/ipc_keys.h"
#include "platform/temp_board_root.h"
#include "sys/app_services.h"
#include "sys/config_store.h"
#include "sys/log_capture.h"

namespace app_test {

using Bytes = std::vector<std::uint8_t>;

struct Restarted : std::runtime_error {
    explicit Restarted(const char* cause) : std::runtime_error(cause) {}
};

inline std::atomic<unsigned long> g_slept_ms{0};
inline void stepped_sleep(unsigned ms) { g_slept_ms += ms; }
inline void throwing_restart(const char* cause) { throw Restarted(cause); }

inline std::uint32_t unique_ipc_base() {
    static std::atomic<std::uint32_t> counter{0};
    return (static_cast<std::uint32_t>(::getpid()) << 10) ^ (0x5A000000u + counter.fetch_add(1));
}

// A call-server command as the receive path queues it on APP_MAIN.
inline Bytes zolan(const Bytes& call_id, std::uint8_t code, const Bytes& payload, int declared = -1) {
    Bytes m(call_id.begin(), call_id.end());
    m.push_back(0);
    m.push_back(2);
    m.push_back(code);
    const auto len = static_cast<std::uint16_t>(declared >= 0 ? declared : static_cast<int>(payload.size()));
    m.push_back(static_cast<std::uint8_t>(len >> 8));
    m.push_back(static_cast<std::uint8_t>(len));
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

inline const Bytes kBoardCall = {0xAA, 0xBB, 0xCC, 0xDD};

class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::set_ipc_key_base(unique_ipc_base());
        cslink::remove_link_queues();
        cslink::ptMsgQInitialize();
        sys::config_store_forget();
        app::reset_app_state();
        app::reset_board_control();
        app::install_extensions({});
        app::set_sleeper(stepped_sleep);
        app::set_restart_hook(throwing_restart);
        g_slept_ms = 0;
        AppServices s{};
        s.watchdog_disable = app::app_watchdog_disable;
        s.watchdog_enable = app::app_watchdog_enable;
        s.msleep = app::app_msleep;
        s.GetPelx_MacSearch = app::app_mac_search;
        install_app_services(s);
        vm_timer_ticks = 0;
        app_main_in_ = cslink::ptMsgQOpen(cslink::APP_MAIN, cslink::kMsgQModeRecvNoWait, 0);
        app_main_out_ = cslink::ptMsgQOpen(cslink::APP_MAIN, cslink::kMsgQModeSendNoWait, 0);
        tx_in_ = cslink::ptMsgQOpen(cslink::PROT_TX, cslink::kMsgQModeRecvNoWait, 0);
        g_main_msgq_id[cslink::APP_MAIN] = app_main_in_;
        g_main_msgq_id[cslink::PROT_TX] = cslink::ptMsgQOpen(cslink::PROT_TX, cslink::kMsgQModeSend, 0);
        logs_.take();
    }
    void TearDown() override {
        install_app_services(AppServices{});
        app::set_restart_hook(nullptr);
        app::set_sleeper(nullptr);
        app::install_extensions({});
        app::reset_board_control();
        if (devBootEnv >= 0) devBootEnv = -1;
        sys::config_store_forget();
        cslink::ptMsgQTerminate();
        cslink::remove_link_queues();
    }

    // Start-up's network identity and configuration as the board does it.
    void init_identity() {
        _InitGpio();
        _InitDev();
        ASSERT_EQ(_InitVal(), 0);
    }

    // The ZolanMsg of every message queued for the call server since the last call.
    std::vector<Bytes> sent() {
        std::vector<Bytes> out;
        std::uint8_t buf[cslink::kMsgQMaxMsgSize];
        for (;;) {
            const int n = cslink::ptMsgQReceive(tx_in_, buf);
            if (n <= 0) break;
            std::uint32_t sub = 0;
            cslink::MsgView d1, d2;
            if (cslink::ptMsgQGetParamType3(cslink::MsgView(buf, static_cast<std::size_t>(n)), &sub, &d1, &d2) != 0) continue;
            out.emplace_back(d2.begin(), d2.end());
        }
        return out;
    }
    // Only those with the code.
    std::vector<Bytes> sent_code(std::uint8_t code) {
        std::vector<Bytes> out;
        for (auto& m : sent())
            if (m.size() >= 9 && m[6] == code) out.push_back(m);
        return out;
    }

    void inject(const Bytes& msg, std::uint8_t code = cslink::MPPPCmd) {
        std::uint8_t info[10] = {};
        ASSERT_GE(cslink::ptMsgQSendType3Msg(app_main_out_, 5, code, 2, info, msg), 0);
    }

    // n passes of the main loop.
    void ticks(int n) {
        for (int i = 0; i < n; ++i) app::main_loop_pass();
    }

    std::string config(const char* key) {
        char buf[128] = {};
        return ConfigGetParam(key, buf, sizeof buf) == kConfigOk ? std::string(buf) : std::string("<absent>");
    }

    // A board file (board path) with these bytes, and a board file's bytes.
    void put_file(const std::string& board_path, const Bytes& content) {
        const auto host = root_.dir() / board_path.substr(1);
        std::filesystem::create_directories(host.parent_path());
        std::ofstream out(host, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    Bytes file(const std::string& board_path) {
        std::ifstream in(root_.dir() / board_path.substr(1), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool exists(const std::string& board_path) { return std::filesystem::exists(root_.dir() / board_path.substr(1)); }

    bool logged(const std::string& text) {
        for (const auto& l : logs_.take()) log_history_.push_back(l);
        for (const auto& l : log_history_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    testing_support::TempBoardRoot root_;
    test::LogCapture logs_;
    std::vector<std::string> log_history_;
    int app_main_in_ = -1, app_main_out_ = -1, tx_in_ = -1;
};

}  // namespace app_test
