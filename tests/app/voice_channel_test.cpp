// The voice channel's transitions at their edges: a stop that meets a record write in flight,
// a file closed twice, a play stopped and reset while its feeder runs, and a feeder's own end
// racing a stop.
#include <fcntl.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "sys/vm_file.h"
#include "voice_fixture.h"

using namespace voice_test;

namespace {

constexpr std::size_t kSpeech = 160;

// A received frame as the DSP sends it: length byte, indication word at 4, speech size at 18,
// the speech from byte 20.
Bytes received_frame(const Bytes& speech) {
    Bytes b(app::kSpeechAt, 0);
    b[0] = static_cast<std::uint8_t>(app::kSpeechAt + speech.size());
    bytes::put_le16(b, 4, app::kIndicationEof);
    bytes::put_le16(b, 18, static_cast<std::uint16_t>(speech.size()));
    b.insert(b.end(), speech.begin(), speech.end());
    return b;
}

Bytes nth_speech(std::size_t i) { return pattern(kSpeech, static_cast<std::uint8_t>(i)); }

class VoiceChannel : public VoiceTest {
protected:
    void SetUp() override {
        VoiceTest::SetUp();
        app::VoiceEngineHooks h;
        h.drv_free_memory_size = [](int) -> std::uint64_t { return 1000000; };
        app::install_voice_engine_hooks(h);
        for (int ch = 0; ch < app::kChannels; ++ch) app::reset_channel_fully(ch);
    }
    void connect(int ch) {
        jw_connect_voice(ch);
        ASSERT_EQ(g_uiConId[ch], ch);
        vsf_chan[ch].moh_flag = 1;  // a play that never ends by itself
        emu.clear_commands();
    }
    // The channel's mode commands: voice over packet / play mode and idle.
    std::size_t mode_commands() const {
        const std::uint16_t play_mode = g_stPassThruCmds[app::rows::kPlayMode].function_code();
        const std::uint16_t idle = g_stPassThruCmds[app::rows::kIdle].function_code();
        return sent_fc(play_mode).size() + sent_fc(idle).size();
    }
};

TEST_F(VoiceChannel, StopDuringRecordWritesKeepsWholeFramesAndTakesNothingAfter) {
    connect(3);
    put_file("/mnt/nand22/5.usr", {});
    VsfChan& c = vsf_chan[3];
    c.fd = VmFileOpen("/mnt/nand22/5.usr", O_RDWR);
    ASSERT_GE(c.fd, 0);
    c.drive = 22;
    app::begin_record(3, app::kTypeUserMessage);
    ASSERT_EQ(c.rx_flag, 1);
    emu.clear_commands();

    // The receive thread goes on appending while the main thread stops the recording.
    constexpr std::size_t kFrames = 400;
    std::atomic<std::size_t> appended{0};
    std::thread writer([&] {
        for (std::size_t i = 0; i < kFrames; ++i) {
            app::append_received_frame(3, received_frame(nth_speech(i)));
            appended = i + 1;
        }
    });
    ASSERT_TRUE(wait_for([&] { return appended >= 20; }));  // past the first block
    EXPECT_TRUE(app::end_record(3, app::FileClose::kSyncWithBlock));
    writer.join();

    // Whatever was taken is a run of whole frames from the first, block and rest alike.
    const Bytes kept = file("/mnt/nand22/5.usr");
    ASSERT_EQ(kept.size() % kSpeech, 0u);
    ASSERT_GE(kept.size(), 20 * kSpeech);
    Bytes want;
    for (std::size_t i = 0; i < kept.size() / kSpeech; ++i) {
        const Bytes s = nth_speech(i);
        want.insert(want.end(), s.begin(), s.end());
    }
    EXPECT_EQ(kept, want);
    EXPECT_EQ(c.fd, -1);
    EXPECT_EQ(c.rx_flag, 0);
    EXPECT_EQ(mode_commands(), 2u);  // voice over packet, idle

    // A late frame changes nothing, and a second stop neither sends nor writes.
    app::append_received_frame(3, received_frame(nth_speech(0)));
    emu.clear_commands();
    EXPECT_FALSE(app::end_record(3, app::FileClose::kSyncWithBlock));
    EXPECT_EQ(mode_commands(), 0u);
    EXPECT_EQ(file("/mnt/nand22/5.usr"), kept);
}

TEST_F(VoiceChannel, ClosingTwiceLeavesAFileOpenedSinceAlone) {
    put_file("/mnt/nand21/1.usr", {});
    put_file("/mnt/nand21/2.usr", {});
    const app::FileClose kHows[] = {app::FileClose::kClose, app::FileClose::kSync, app::FileClose::kSyncWithBlock};
    for (const auto how : kHows) {
        SCOPED_TRACE(static_cast<int>(how));
        vsf_chan[1].fd = VmFileOpen("/mnt/nand21/1.usr", O_RDWR);
        ASSERT_GE(vsf_chan[1].fd, 0);
        app::close_file(1, how);
        EXPECT_EQ(vsf_chan[1].fd, -1);
        // The number the closed file had is free again: a second close must not take it.
        const int other = VmFileOpen("/mnt/nand21/2.usr", O_RDWR);
        ASSERT_GE(other, 0);
        app::close_file(1, how);
        const Bytes b = pattern(10);
        EXPECT_EQ(VmFileWrite(other, static_cast<int>(b.size()), b.data()), 10);
        VmFileClose(other);
    }
    EXPECT_EQ(file("/mnt/nand21/1.usr"), Bytes{});
    EXPECT_EQ(file("/mnt/nand21/2.usr"), pattern(10));
}

TEST_F(VoiceChannel, ForcedReleaseOfARunningPlayJoinsTheFeederBeforeTheReset) {
    connect(5);
    put_file("/mnt/nand1/stg/1_9.sys", pattern(4000));
    VsfChan& c = vsf_chan[5];
    c.num = 9;
    c.fd = VmFileOpen("/mnt/nand1/stg/1_9.sys", O_RDONLY);
    ASSERT_EQ(app::begin_play(5), 0);
    EXPECT_EQ(c.state, app::kStatePlay);
    ASSERT_TRUE(wait_for([&] { return !speech().empty(); }));

    // The release the call server's channel state asks for: no mode commands.
    EXPECT_TRUE(app::end_play(5, false));
    EXPECT_EQ(c.created, 0);  // joined
    EXPECT_EQ(c.fd, -1);
    const std::size_t sent_at_stop = emu.commands().size();
    app::reset_channel(5);
    EXPECT_EQ(c.state, app::kStateIdle);
    EXPECT_EQ(c.num, 0);
    EXPECT_EQ(app::running_play_number(5), 0);
    EXPECT_EQ(emu.commands().size(), sent_at_stop);
    EXPECT_EQ(mode_commands(), 1u);  // only the play mode that started the play

    // Nothing left to stop: the play's end comes no second time.
    EXPECT_FALSE(app::end_play(5, true));
    EXPECT_FALSE(app::end_own_play(5).ended);
    EXPECT_EQ(mode_commands(), 1u);
}

TEST_F(VoiceChannel, AFeedersOwnEndAndAStopEndThePlayOnce) {
    connect(6);
    VsfChan& c = vsf_chan[6];
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        c.mtype = app::kTypePrompt;
        c.num = 12;
        c.tx_flag = 1;
        emu.clear_commands();
        std::atomic<bool> own{false};
        std::thread feeder([&] { own = app::end_own_play(6).ended; });
        const bool stopped = app::stop_feeder(6, true);
        feeder.join();
        EXPECT_NE(own.load(), stopped);
        EXPECT_EQ(mode_commands(), 2u);
        EXPECT_EQ(c.tx_flag, 0);
    }
}

TEST_F(VoiceChannel, TheFeedersOwnEndReportsThePlayAndResetsTheRecord) {
    connect(7);
    put_file("/mnt/nand1/stg/2_4.sys", pattern(100));
    VsfChan& c = vsf_chan[7];
    c.mtype = app::kTypeGreeting;
    c.num = 4;
    c.fd = VmFileOpen("/mnt/nand1/stg/2_4.sys", O_RDONLY);
    c.tx_flag = 1;
    const app::EndedPlay e = app::end_own_play(7);
    EXPECT_TRUE(e.ended);
    EXPECT_EQ(e.type, app::kTypeGreeting);
    EXPECT_EQ(e.number, 4);
    EXPECT_EQ(c.fd, -1);
    EXPECT_EQ(c.num, 0);
    EXPECT_STREQ(c.preamble, app::kNoPreamble);
    EXPECT_EQ(mode_commands(), 2u);
}

}  // namespace
