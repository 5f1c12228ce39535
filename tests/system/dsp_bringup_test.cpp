// The board's DSP bring-up as the DSP emulator sees it: the device commands in their order
// with their words, the RTP relays the IP-filter driver was given, and the DSP's interface.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "system/board_fixture.h"

namespace system_test {
namespace {

struct Seen {
    unsigned index = 0;
    unsigned fcode = 0;
    std::vector<unsigned> words;  // from word 1 (the reserved word) on
};

// The emulator's lines for the supervisory channel, in order.
std::vector<Seen> device_commands(const std::string& log) {
    std::vector<Seen> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find("channel 65535:") == std::string::npos) continue;
        Seen s;
        unsigned cls = 0, type = 0, length = 0;
        const auto at = line.find("class ");
        if (std::sscanf(line.c_str() + at, "class %x type %x fcode %x index %u length %u", &cls, &type, &s.fcode,
                        &s.index, &length) != 5)
            continue;
        std::istringstream w(line.substr(line.find("words") + 5));
        for (std::string t; w >> t;) s.words.push_back(std::stoul(t, nullptr, 16));
        out.push_back(s);
    }
    return out;
}

// Words 2 on, as many as want holds (the emulator decodes the padding of a row too).
std::vector<unsigned> tail(const Seen& s, std::size_t n) {
    if (s.words.size() < n + 1) return s.words;
    return std::vector<unsigned>(s.words.begin() + 1, s.words.begin() + 1 + static_cast<std::ptrdiff_t>(n));
}

class DspBringUp : public BoardFixture {
protected:
    // The relays are journaled one by one after their ranges: the count once it reaches want,
    // or what it is at the deadline.
    std::size_t wait_relays(std::size_t want) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::size_t n = journal_count({"ip_filter_relay"});
        while (n < want && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            n = journal_count({"ip_filter_relay"});
        }
        return n;
    }
};

TEST_F(DspBringUp, DeviceCommandsArriveInTheGoldenOrder) {
    Child dsp = start_dsp_emulator();
    ASSERT_GT(dsp.pid, 0) << output_of(dsp);
    Child board = start_board();
    ASSERT_TRUE(wait_output(dsp, "fcode 9332", 60s)) << output_of(dsp) << output_of(board);
    const auto cmds = device_commands(output_of(dsp));
    ASSERT_EQ(cmds.size(), 52u) << output_of(dsp);

    std::vector<unsigned> want = {0x0025, 0x0417, 0x0405, 0x0407, 0x0425};
    want.insert(want.end(), 32, 0x0424);
    for (unsigned f : {0x0100, 0x0302, 0x0303, 0x0701, 0x0706, 0x0701, 0x0706, 0x0701, 0x0706, 0x0706, 0x0701,
                       0x0702, 0x0703, 0x0701, 0x9332})
        want.push_back(f);
    for (std::size_t i = 0; i < cmds.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cmds[i].fcode, want[i]);
        EXPECT_EQ(cmds[i].index, i + 1);
    }
    for (unsigned slot = 0; slot < 32; ++slot) EXPECT_EQ(tail(cmds[5 + slot], 2), (std::vector<unsigned>{slot, 1}));

    // The board's LAN address, as the relay ranges carry it.
    const auto range = wait_journal({"ip_filter_range", "\"first\":8002"});
    ASSERT_TRUE(range);
    const auto a = range->find("\"address\":\"") + 11;
    unsigned o[4] = {};
    ASSERT_EQ(std::sscanf(range->c_str() + a, "%u.%u.%u.%u", &o[0], &o[1], &o[2], &o[3]), 4);
    const unsigned hi = o[0] * 256 + o[1], lo = o[2] * 256 + o[3];

    using W = std::vector<unsigned>;
    const struct {
        std::size_t at;
        W words;
    } rows[] = {
        {40, {1, 0, 0}},
        {41, {0x901, 1, 2, 0, 0xFFFF, 0, 6000, 0, 40000, 1, 5, 1, 0}},
        {42, {1, 0, 0}},
        {43, {0x901, 1, 2, 0, 0xFFFF, 0, 60000, 0, 64095, 1, 5, 1, 0}},
        {44, {0x11, 0, 0}},
        {45, {0x301, 1, 16, 0xFFFF, 0xFFFF, hi, lo, hi, lo, 2, 0x900, 0, 0}},
        {46, {0x901, 1, 2, 0, 0xFFFF, 0, 8002, 0, 8990, 1, 5, 1, 0}},
        {47, {5, 1, 0}},
        {48, {16, 0, 0}},
        {49, {3, 16, 0, 0}},
        {50, {1, 0, 0}},
        {51, {1, 0x11F, 4, 0x1C, 0x14, 0x1C, 8, 0x1C, 0x18, 0x1C}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.at);
        EXPECT_EQ(tail(cmds[r.at], r.words.size()), r.words);
    }

    // Relays: both ranges, then 64 allocations, channel 7 on its own four ports each side.
    EXPECT_TRUE(wait_journal({"ip_filter_range", "\"address\":\"16.0.0.1\"", "\"first\":50000", "\"last\":50031"}, 1s));
    EXPECT_NE(range->find("\"last\":8033"), std::string::npos) << *range;
    EXPECT_EQ(wait_relays(64), 64u);
    for (int p = 50028; p <= 50031; ++p)
        EXPECT_EQ(journal_count({"ip_filter_relay", "16.0.0.1", "\"port\":" + std::to_string(p)}), 1u) << p;
    for (int p = 8030; p <= 8033; ++p) EXPECT_EQ(journal_count({"ip_filter_relay", "\"port\":" + std::to_string(p)}), 1u) << p;
    EXPECT_EQ(journal_count({"ip_filter_refused"}), 0u);
    // The DSP's interface is not on this machine: asked for, not applied, and no failure.
    EXPECT_EQ(journal_count({"shell_ifconfig", "\"iface\":\"eth1\"", "\"applied\":false", "\"result\":0"}), 1u);
    EXPECT_EQ(journal_count({"dsp_bringup_timeout"}), 0u);
    stop(board);
    stop(dsp);
}

TEST_F(DspBringUp, ADspThatStopsAnsweringCostsEachStepItsTimeOutAndStartUpGoesOn) {
    // One second a step: the library counts its response time in whole seconds.
    std::ofstream(root() / "sim/board.conf", std::ios::app) << "dsp_response_timeout_ms = 1000\n";
    auto cs = start_in_peer({std::string(VMBOARD_BINARY_DIR) + "/sim/callserver/callserver", "serve"});
    ASSERT_TRUE(wait_output(cs, "serving board", 5s)) << output_of(cs);
    // Silent from the last five device commands of the bring-up on.
    constexpr std::size_t kAnswered = 47;
    Child dsp = start_dsp_emulator(10s, {"--silent-after", std::to_string(kAnswered)});
    ASSERT_GT(dsp.pid, 0) << output_of(dsp);
    Child board = start_board();
    ASSERT_TRUE(wait_output(cs, "registered the board", 120s)) << output_of(board) << output_of(dsp);
    const auto cmds = device_commands(output_of(dsp));
    ASSERT_GT(cmds.size(), kAnswered) << output_of(dsp);
    // Every command taken after the silence began waited its time-out, and each is journaled.
    EXPECT_EQ(journal_count({"dsp_bringup_timeout"}), cmds.size() - kAnswered) << output_of(board);
    stop(board);
    stop(dsp);
    stop(cs);
}

TEST_F(DspBringUp, WithoutTheDspTheBringUpIsRefusedStepByStepAndStartUpGoesOn) {
    // No emulator: the device cannot be opened and every later step is refused at once.
    Child board = start_board();
    // The start-up goes on to the link once the bring-up is done.
    ASSERT_TRUE(wait_journal({"ip_filter_range"}, 30s)) << output_of(board);
    EXPECT_EQ(wait_relays(64), 64u);
    stop(board);
}

}  // namespace
}  // namespace system_test
