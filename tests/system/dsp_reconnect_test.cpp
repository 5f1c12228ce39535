// The DSP emulator killed and started again while the board runs: on the board the DSP sits on
// Ethernet, with no connection to lose, so the board goes on without a restart and what it
// plays afterwards reaches the new emulator, for a call made before the outage and a new one.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "link/link_integrity.h"
#include "platform/root.h"
#include "system/board_fixture.h"
#include "system/call_server_peer.h"

namespace {

using namespace std::chrono_literals;
using system_test::BoardFixture;
using system_test::CallServerPeer;
using system_test::Event;
using system_test::kFirstCallId;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kCodeConnect = 66, kCodeDisconnect = 67, kCodePlay = 163, kCodePlayEnded = 164,
                       kCodeCannotPlay = 166;
// A greeting of number 72 in language 1 (the type, the set, the number, the language flags).
const Bytes kGreeting72 = {0, 0, 72, 0x81};

class DspReconnect : public BoardFixture {
protected:
    void SetUp() override {
        BoardFixture::SetUp();
        if (IsSkipped()) return;
        platform::set_root(root());
        cslink::reload_link_integrity();
        cs_ = std::make_unique<CallServerPeer>(peer_netns());
        ASSERT_TRUE(cs_->start());
        // A command of the board still in flight when the emulator dies is never answered:
        // a short response time keeps that from holding the board's main thread for long.
        std::ofstream(root() / "sim/board.conf", std::ios::app) << "dsp_response_timeout_ms = 2000\n";
        wav_dir_ = root().parent_path() / "played";
        std::filesystem::create_directories(wav_dir_);
    }
    void TearDown() override {
        if (cs_) cs_->stop();
        BoardFixture::TearDown();
    }
    static std::uint32_t call(int channel) { return kFirstCallId + static_cast<std::uint32_t>(channel); }
    static std::size_t count(const std::string& text, const std::string& needle) {
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }
    // Sends the command and waits until the emulator has printed one more command of this
    // function code: the voice enable (8000) closes a connect, the destroy (0011) a disconnect.
    void command_until(int channel, std::uint8_t code, const system_test::Child& dsp, const char* fcode) {
        const std::string needle = std::string("fcode ") + fcode;
        const std::size_t before = count(output_of(dsp), needle);
        cs_->command(call(channel), code);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (count(output_of(dsp), needle) == before && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        ASSERT_GT(count(output_of(dsp), needle), before) << output_of(board_) << output_of(dsp);
    }
    void connect(int channel, const system_test::Child& dsp) { command_until(channel, kCodeConnect, dsp, "8000"); }
    void disconnect(int channel, const system_test::Child& dsp) { command_until(channel, kCodeDisconnect, dsp, "0011"); }
    // Plays the greeting on the channel and waits for the board's report of its end.
    void play(int channel) {
        const auto sent = cs_->command(call(channel), kCodePlay, kGreeting72);
        const auto ended = cs_->wait_event(
            [&](const Event& e) { return e.code == kCodePlayEnded && e.call_id == call(channel); }, sent, 30s);
        ASSERT_TRUE(ended.has_value()) << output_of(board_);
        EXPECT_EQ(ended->payload, (Bytes{0, 0, 72}));
        EXPECT_FALSE(cs_->wait_event(
            [&](const Event& e) { return e.code == kCodeCannotPlay && e.call_id == call(channel); }, sent, 0ms));
    }
    // How many of the emulator's channel recordings hold the greeting's bytes, once that is
    // want (the files are written as the signal arrives) or at the deadline.
    std::size_t channels_that_played(system_test::Child& dsp, const Bytes& greeting, std::size_t want) {
        std::filesystem::remove_all(wav_dir_);
        std::filesystem::create_directories(wav_dir_);
        ::kill(-dsp.pid, SIGUSR1);
        std::size_t found = 0;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            found = 0;
            for (const auto& f : std::filesystem::directory_iterator(wav_dir_)) {
                std::ifstream in(f.path(), std::ios::binary);
                const Bytes b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
                if (std::search(b.begin(), b.end(), greeting.begin(), greeting.end()) != b.end()) ++found;
            }
            if (found >= want) break;
            std::this_thread::sleep_for(20ms);
        }
        return found;
    }

    std::unique_ptr<CallServerPeer> cs_;
    std::filesystem::path wav_dir_;
    system_test::Child board_;
};

TEST_F(DspReconnect, PlaysAfterTheEmulatorComesBackAreHeardByIt) {
    Bytes greeting(800);
    for (std::size_t i = 0; i < greeting.size(); ++i) greeting[i] = static_cast<std::uint8_t>(0x21 + i * 7);
    {
        std::ofstream out(root() / "mnt/nand1/stg/1_72.sys", std::ios::binary);
        out.write(reinterpret_cast<const char*>(greeting.data()), static_cast<std::streamsize>(greeting.size()));
    }
    const std::vector<std::string> args = {"--playout-wav-dir", wav_dir_.string()};
    auto first = start_dsp_emulator(10s, args);
    ASSERT_GT(first.pid, 0);
    const auto t0 = std::chrono::steady_clock::now();
    board_ = start_board();
    ASSERT_TRUE(cs_->wait_event([](const Event& e) { return e.code == system_test::kCodeRegistration; }, t0, 60s))
        << output_of(board_);
    connect(0, first);
    play(0);
    ASSERT_EQ(channels_that_played(first, greeting, 1), 1u);
    disconnect(0, first);
    // A call that is connected while the emulator goes away.
    connect(1, first);

    // The emulator dies as a process does, and a new one listens at the same path.
    ::kill(-first.pid, SIGKILL);
    ASSERT_TRUE(wait_exit(first).has_value());
    auto second = start_dsp_emulator(10s, args);
    ASSERT_GT(second.pid, 0);
    ASSERT_TRUE(wait_journal({"\"event\":\"dsp_reconnect\""}, 10s)) << output_of(board_);

    // The call from before the outage plays, and a new call connects on the new emulator and
    // plays: two DSP channels, both heard.
    play(1);
    connect(0, second);
    play(0);
    EXPECT_EQ(channels_that_played(second, greeting, 2), 2u) << output_of(second);
    EXPECT_EQ(journal_count({"\"event\":\"boot\""}), 1u) << "the board went on without a restart";
    stop(board_);
}

}  // namespace
