// The application core's voice paths against the in-process DSP: voice connect and
// disconnect, the time-slot attributes, the playback feeder's frames, the record writer's
// blocks, the library hooks and the record thread. The voice-mail engine is a fake here.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "platform/torbmisc.h"
#include "sys/g711.h"
#include "sys/vm_file.h"
#include "vapi/gtl_message.h"
#include "voice_fixture.h"

namespace {

using namespace voice_test;

// The engine as the feeder and the record thread see it: records calls, ends plays.
struct FakeEngine {
    // Atomic because the feeder and record threads count here while the test thread polls.
    static inline std::atomic<int> ended[8];
    static inline std::atomic<int> stopped_records[8];
    static inline std::atomic<int> resets[8];
    // Plenty by default, so no recording stops for space unless a test lowers it.
    static inline std::atomic<std::uint64_t> free_kb{1000000};
    static void end_play(int ch) {
        // Taking the flag and clearing it is one step, so of several callers just one ends the
        // play. When a stop has already cleared it, nothing is counted, which is why stopped plays
        // show ended at 0.
        if (vsf_chan[ch].tx_flag.exchange(0) == 0) return;
        ++ended[ch];
        // The descriptor is swapped out before closing, so no one else can close the same number
        // again.
        const int fd = vsf_chan[ch].fd.exchange(-1);
        if (fd >= 0) VmFileClose(fd);
    }
    static void install() {
        // The counters are static and outlive a test, so each set-up has to clear them.
        for (int i = 0; i < 8; ++i) ended[i] = stopped_records[i] = resets[i] = 0;
        free_kb = 1000000;
        app::VoiceEngineHooks h;
        h.kolb_end_play = end_play;
        h.init_channel_flags = [](int ch) { ++resets[ch]; };
        // Clearing rx_flag ends the recording, so frames that come afterwards are dropped and
        // cannot mark another stop.
        h.rx_stop_record = [](int ch) {
            ++stopped_records[ch];
            vsf_chan[ch].rx_flag = 0;
        };
        h.drv_free_memory_size = [](int) { return free_kb.load(); };
        app::install_voice_engine_hooks(h);
    }
};

class VoicePath : public VoiceTest {
protected:
    void SetUp() override {
        VoiceTest::SetUp();
        FakeEngine::install();
        // The channel records are global and keep what the previous test left. Descriptors can
        // simply be set to -1, as the base tear-down has closed them.
        for (auto& c : vsf_chan) {
            c.tx_flag = c.rx_flag = c.state = c.created = 0;
            c.fd = -1;
            c.frame_size = 0;
            c.buf_len = c.buf_pos = 0;
            c.pream_flag = c.moh_flag = c.multi_lang = 0;
            c.link_cnt = c.link_idx = 0;
            c.mtype = 0;
        }
        for (auto& f : gHostSpeechFrame) f.frag_pending = 0;
    }

    void connect(int ch) {
        jw_connect_voice(ch);
        ASSERT_EQ(g_uiConId[ch], ch);
        // Drops the commands of the connect itself, so tests count only what follows.
        emu.clear_commands();
    }
    // Starts a play of a board file on a connected channel as the play set-up does.
    void start_play(int ch, const std::string& path, std::uint8_t mtype) {
        VsfChan& c = vsf_chan[ch];
        c.mtype = mtype;
        c.fd = VmFileOpen(path.c_str(), O_RDONLY);
        ASSERT_GE(c.fd, 0);
        // The first buffer is read here, before the feeder runs; the feeder takes it from buf_pos
        // and goes on from the file.
        c.buf_len = VmFileRead(c.fd, static_cast<int>(app::kChanBufSize), c.buf);
        c.buf_pos = 0;
        c.state = app::kStatePlay;
        // Starts the feeder, so the buffer, the state and the descriptor must all be set by now.
        ASSERT_EQ(set_channel_playback(ch), 0);
    }
    void wait_end(int ch) {
        // The end is counted by the feeder while its thread is still running, hence the second
        // wait before the reaping tick. A test that plays twice on a channel must zero the counter
        // first, or this returns at once.
        ASSERT_TRUE(wait_for([&] { return FakeEngine::ended[ch] > 0; }));
        ASSERT_TRUE(wait_for([&] { return app::feeder_finished(ch); }));
        check_fcdTxRx_reset();
        EXPECT_EQ(vsf_chan[ch].created, 0);  // reaped within one tick
    }
};

TEST_F(VoicePath, ConnectSetsFrameParametersAndASecondConnectSendsNothing) {
    jw_connect_voice(2);
    EXPECT_EQ(g_uiConId[2], 2);
    EXPECT_EQ(vsf_chan[2].frame_size, 160);
    EXPECT_EQ(vsf_chan[2].pack, 20);
    const auto cmds = emu.commands();
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[cmds.size() - 2].function_code, 0x8005);  // gain, then voice enable
    EXPECT_EQ(cmds.back().function_code, 0x8000);
    emu.clear_commands();
    // A value the connect would never set by itself: had the second connect gone through, it would
    // be 160 again.
    vsf_chan[2].frame_size = 80;
    jw_connect_voice(2);
    EXPECT_TRUE(logged("Vapi_Create_Channel(2) aleady ???"));
    EXPECT_TRUE(emu.commands().empty());
    EXPECT_EQ(vsf_chan[2].frame_size, 80);
}

TEST_F(VoicePath, DisconnectWritesTheCollectedRecordBytesAndSendsNoEvent) {
    connect(4);
    // Existing content of 132 bytes. The write has to land behind it, so the file must grow to 232
    // bytes with the start untouched.
    put_file("/mnt/nand21/3.usr", Bytes(132, 0));
    VsfChan& c = vsf_chan[4];
    c.fd = VmFileOpen("/mnt/nand21/3.usr", O_RDWR);
    VmFileSeek(c.fd, 132, SEEK_SET);
    const Bytes collected = pattern(100);
    std::memcpy(c.buf, collected.data(), collected.size());
    // 100 bytes are far from a full block of 2,048, so only the disconnect can bring them to the
    // file.
    c.buf_pos = 100;
    c.rx_flag = 1;
    // Takes away what was sent so far, so the last check sees the disconnect alone.
    sent();
    jw_disconnect_voice(4);
    Bytes want(132, 0);
    want.insert(want.end(), collected.begin(), collected.end());
    EXPECT_EQ(file("/mnt/nand21/3.usr"), want);
    EXPECT_EQ(c.fd, -1);
    EXPECT_EQ(c.rx_flag, 0);
    EXPECT_EQ(g_uiConId[4], app::kNoConnection);
    EXPECT_EQ(FakeEngine::resets[4], 1);
    EXPECT_EQ(sent_fc(0x0011).size(), 1u);  // the DSP channel destroyed
    EXPECT_TRUE(sent().empty());
}

TEST_F(VoicePath, DisconnectDuringAPlayStopsTheFeederFirst) {
    connect(1);
    vsf_chan[1].moh_flag = 1;  // never ends by itself
    put_file("/mnt/nand1/stg/1_5.sys", pattern(400));
    start_play(1, "/mnt/nand1/stg/1_5.sys", 0);
    ASSERT_TRUE(wait_for([&] { return speech().size() >= 3; }));
    jw_disconnect_voice(1);
    EXPECT_EQ(vsf_chan[1].created, 0);
    EXPECT_EQ(vsf_chan[1].fd, -1);
    // The disconnect stops the feeder itself; the engine's end of play must not be counted for it.
    EXPECT_EQ(FakeEngine::ended[1], 0);
    EXPECT_EQ(g_uiConId[1], app::kNoConnection);
}

TEST_F(VoicePath, UserDataTraceRowsFollowTheConnectionUpAndDown) {
    g_udtrace[3] = 1;
    g_udSPU[3] = 1;
    // The trace rows by function code and their on/off word.
    auto trace_rows = [&] {
        // A filter on function codes, since the connect sends its own commands between and around
        // these rows.
        const std::set<std::uint16_t> trace = {0x0001, 0x0E01, 0x0E00, 0x0803, 0x0802, 0x1010, 0x1011, 0x1012, 0x1013, 0x00FB};
        std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
        // 0xFFFF marks a command too short to have the word, so it can match neither on nor off.
        for (const auto& c : emu.commands())
            if (trace.count(c.function_code)) out.emplace_back(c.function_code, c.words.size() > 1 ? c.words[1] : 0xFFFF);
        return out;
    };
    jw_connect_voice(3);
    using Rows = std::vector<std::pair<std::uint16_t, std::uint16_t>>;
    const Rows up = trace_rows();
    ASSERT_EQ(up.size(), 10u);
    EXPECT_EQ(up[0].first, 0x0001);  // the redirect (direction 1)
    // Nine switches follow the redirect, all on. The way down sends the same nine in the same
    // order with 0, and no redirect.
    EXPECT_EQ(Rows(up.begin() + 1, up.end()), (Rows{{0x0E01, 1}, {0x0E00, 1}, {0x0803, 1}, {0x0802, 1}, {0x1010, 1},
                                                    {0x1011, 1}, {0x1012, 1}, {0x1013, 1}, {0x00FB, 1}}));
    EXPECT_EQ(g_udsetch[3], 1);
    // Bit 7 is added while the trace is up and taken away again on disconnect: 0x01, 0x81, 0x01.
    EXPECT_EQ(g_udSPU[3], 0x81);
    emu.clear_commands();
    jw_disconnect_voice(3);
    EXPECT_EQ(trace_rows(), (Rows{{0x0E01, 0}, {0x0E00, 0}, {0x0803, 0}, {0x0802, 0}, {0x1010, 0}, {0x1011, 0},
                                  {0x1012, 0}, {0x1013, 0}, {0x00FB, 0}}));
    // The switches address a channel of the DSP, so they have to go out before it is destroyed.
    EXPECT_EQ(emu.commands().back().function_code, 0x0011);  // the library's destroy comes last
    EXPECT_EQ(g_udsetch[3], 0);
    EXPECT_EQ(g_udSPU[3], 1);
}

TEST_F(VoicePath, ChannelCheckOfAnUnconnectedChannelDoesNothing) {
    EXPECT_EQ(check_dsp_channels(3), 0);
    EXPECT_TRUE(emu.commands().empty());
    connect(3);
    // The return value is 1 when the check found a connection and took it down, 0 when there was
    // none.
    EXPECT_EQ(check_dsp_channels(3), 1);
    EXPECT_EQ(g_uiConId[3], app::kNoConnection);
}

TEST_F(VoicePath, TimeSlotAssignmentsProgramTheFirstStartAndTheLastEnd) {
    tdm_Init_Highway_Control_Register();
    g_NumOfPort = 0;  // 8 ports
    // Only the kind at byte 3 and the slot at byte 6 vary; the other bytes stay the same for every
    // call.
    auto attribute = [](int kind, int slot) {
        const Bytes cmd = {97, 0, 4, static_cast<std::uint8_t>(kind), 0, 0, static_cast<std::uint8_t>(slot)};
        return FXS_Cmd_Ptt_Attrubute_process(0, cmd, 4);
    };
    // A highway has 48 slots, so three of them end at 143 and 144 is the first slot refused. It
    // must not be counted either.
    EXPECT_EQ(attribute(1, 144), -1);
    EXPECT_EQ(g_maxTdmAssgin, 0u);
    EXPECT_EQ(attribute(1, 50), 1);
    // Slot 50 is 50 - 48 = 2 within highway 1, written at once because it is the first assignment.
    EXPECT_EQ(platform::torbmisc_last_written(platform::TorbRole::highway1_start), 2);
    EXPECT_EQ(attribute(7, 0), 1);  // another kind changes nothing
    // Six more make seven, one short of the eight ports; the end is programmed when the count is
    // full.
    for (int slot = 51; slot < 57; ++slot) EXPECT_EQ(attribute(1, slot), 1);
    EXPECT_EQ(g_maxTdmAssgin, 7u);
    EXPECT_EQ(attribute(1, 100), 1);  // the eighth: highway 2, slot 4 within it
    // 100 - 2 * 48 = 4.
    EXPECT_EQ(platform::torbmisc_last_written(platform::TorbRole::highway0_end), 4);
}

// The feeder's sleeps, held at a gate the test opens.
struct GatedSleeper {
    // Guards open and calls, which the feeder and the test both touch.
    static inline std::mutex mu;
    static inline std::condition_variable cv;
    static inline bool open = false;
    static inline int calls = 0;
    static void sleep(unsigned ms) {
        std::unique_lock<std::mutex> hold(mu);
        // Counted and announced before the wait, so the test can tell that the feeder has arrived
        // and is being held.
        ++calls;
        app_test::g_slept_ms += ms;
        cv.notify_all();
        // The predicate makes the wait proof against stray wake-ups and lets later sleeps straight
        // through once the gate is open.
        cv.wait(hold, [] { return open; });
    }
};

TEST_F(VoicePath, FirstFrameFollowsThePreRollAndAStopWithinItSendsNothing) {
    connect(0);
    put_file("/mnt/nand1/stg/1_9.sys", pattern(400));
    std::atomic<unsigned long> slept_at_first_frame{0};
    // Notes the sleep total when the first speech frame arrives. Zero means not yet seen, which
    // works because the pre-roll makes the real value non-zero.
    emu.set_command_sink([&](const sim::DspCommand& c) {
        if (c.function_code == 0x9403 && slept_at_first_frame == 0) slept_at_first_frame = app_test::g_slept_ms.load();
    });
    app_test::g_slept_ms = 0;
    start_play(0, "/mnt/nand1/stg/1_9.sys", app::kTypeGreeting);
    wait_end(0);
    // The stepped sleeper adds up the requested times, so the pre-roll is measured exactly and not
    // by the clock.
    EXPECT_EQ(slept_at_first_frame, 150u);

    // A stop while the feeder waits in its first pre-roll step.
    {
        std::lock_guard<std::mutex> hold(GatedSleeper::mu);
        GatedSleeper::open = false;
        GatedSleeper::calls = 0;
    }
    // Must be in place before the play starts, or the first step would pass the gate by.
    app::set_sleeper(GatedSleeper::sleep);
    emu.clear_commands();
    FakeEngine::ended[0] = 0;
    start_play(0, "/mnt/nand1/stg/1_9.sys", app::kTypeGreeting);
    {
        std::unique_lock<std::mutex> hold(GatedSleeper::mu);
        // Only when a sleep has been counted is the feeder surely inside the pre-roll; clearing
        // the flag earlier would test a different stop.
        ASSERT_TRUE(GatedSleeper::cv.wait_for(hold, 10s, [] { return GatedSleeper::calls > 0; }));
    }
    vsf_chan[0].tx_flag = 0;
    {
        std::lock_guard<std::mutex> hold(GatedSleeper::mu);
        GatedSleeper::open = true;
    }
    GatedSleeper::cv.notify_all();
    // Comes after the gate is opened, since a held feeder could not finish. The usual sleeper
    // returns only once the feeder is gone.
    mm_fcdTX_reset(0);
    app::set_sleeper(app_test::stepped_sleep);
    // One step was slept and no more: the feeder looks at tx_flag after each step, not just at the
    // end of the pre-roll.
    EXPECT_EQ(GatedSleeper::calls, 1);
    EXPECT_TRUE(speech().empty());
    EXPECT_EQ(FakeEngine::ended[0], 0);
}

TEST_F(VoicePath, AThousandByteFileIsSixFramesAndAPaddedSeventh) {
    connect(0);
    const Bytes audio = pattern(1000);
    put_file("/mnt/nand1/stg/1_9.sys", audio);
    NULL_DATA = 0xD5;
    start_play(0, "/mnt/nand1/stg/1_9.sys", app::kTypeGreeting);
    wait_end(0);
    const auto s = speech();
    ASSERT_EQ(s.size(), 7u);
    for (std::size_t i = 0; i < s.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s[i].function_code, 0x9403);
        // 20 bytes of header and 160 of speech, also for the last frame, which is filled up to
        // full size.
        EXPECT_EQ(s[i].length, 180);
        EXPECT_EQ(s[i].size(), 160);
        // The running total counts the bytes before this frame: 0 for the first, 960 for the
        // seventh.
        EXPECT_EQ(s[i].total(), 160u * i);
    }
    Bytes want = audio;
    // 1,000 bytes are six frames of 160 and 40 over, so the seventh ends in 120 bytes of silence.
    want.resize(7 * 160, 0xD5);
    EXPECT_EQ(played(), want);
    EXPECT_EQ(FakeEngine::ended[0], 1);
}

TEST_F(VoicePath, PromptsAreConvertedToMuLawButNotTheirSilenceFill) {
    struct Case {
        const char* name;
        std::uint8_t mtype;
        std::uint16_t nation;
        std::uint8_t silence;
        bool converted;
    };
    // Conversion needs both a prompt and a mu-law nation; each of the last two cases lacks one of
    // them.
    const Case kCases[] = {
        {"prompt, mu-law nation", app::kTypePrompt, 0x1FFF, 0xFF, true},
        {"prompt, A-law nation", app::kTypePrompt, 0x0052, 0xD5, false},
        {"greeting, mu-law nation", app::kTypeGreeting, 0x1FFF, 0xFF, false},
    };
    const Bytes audio = pattern(200, 3);
    put_file("/mnt/nand1/msg/1/4.ppt", audio);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The channel is used again in each round, and wait_end would otherwise see the end of the
        // round before.
        FakeEngine::ended[5] = 0;
        g_nation = c.nation;
        NULL_DATA = c.silence;
        connect(5);
        start_play(5, "/mnt/nand1/msg/1/4.ppt", c.mtype);
        wait_end(5);
        Bytes want = audio;
        if (c.converted)
            for (auto& b : want) b = static_cast<std::uint8_t>(ConvertAtoUlaw(b));
        // The silence is added after the conversion, because NULL_DATA is already in the nation's
        // coding. 200 bytes fill one frame and 40 bytes of the second.
        want.resize(2 * 160, c.silence);
        EXPECT_EQ(played(), want);
        // A channel still connected would make the next round's connect return early.
        jw_disconnect_voice(5);
    }
}

TEST_F(VoicePath, FramesAbove232BytesGoAsDataAndRest) {
    connect(6);
    // Set after the connect, which puts it to 160.
    vsf_chan[6].frame_size = 240;
    const Bytes audio = pattern(480);
    put_file("/mnt/nand1/stg/2_9.sys", audio);
    start_play(6, "/mnt/nand1/stg/2_9.sys", app::kTypeGreeting);
    wait_end(6);
    const auto s = speech();
    // Each 240-byte frame is split in 232 and 8, so 480 bytes give two pairs.
    ASSERT_EQ(s.size(), 4u);
    for (int i = 0; i < 2; ++i) {
        const auto& data = s[2 * i];
        const auto& rest = s[2 * i + 1];
        EXPECT_EQ(data.function_code, 0x9402);
        // 20 bytes of header and 232 of speech make 252, which still fits the one-byte length. The
        // size word gives the whole frame, 240, not the part carried here.
        EXPECT_EQ(data.length, 252);
        EXPECT_EQ(data.size(), 240);
        EXPECT_EQ(Bytes(data.from6.begin() + 14, data.from6.begin() + 14 + 232),
                  Bytes(audio.begin() + 240 * i, audio.begin() + 240 * i + 232));
        EXPECT_EQ(rest.function_code, 0x9403);
        // Eight bytes of header and the last eight of the frame. The speech starts at byte 8,
        // which is index 2 counted from byte 6.
        EXPECT_EQ(rest.length, 16);
        EXPECT_EQ(Bytes(rest.from6.begin() + 2, rest.from6.begin() + 10),
                  Bytes(audio.begin() + 240 * i + 232, audio.begin() + 240 * (i + 1)));
    }
}

TEST_F(VoicePath, MemoryAlarmEndsEveryPlayingChannelOnceAndNoRecording) {
    for (int ch : {0, 3, 7}) {
        connect(ch);
        // Keeps the plays going, so that only the alarm can end them.
        vsf_chan[ch].moh_flag = 1;
        put_file("/mnt/nand1/stg/1_1.sys", pattern(320));
        start_play(ch, "/mnt/nand1/stg/1_1.sys", app::kTypeGreeting);
    }
    vsf_chan[2].rx_flag = 1;  // records: not affected
    ASSERT_TRUE(wait_for([&] { return speech().size() >= 9; }));
    ASSERT_TRUE(emu.send_memory_alarm(0));
    for (int ch : {0, 3, 7}) ASSERT_TRUE(wait_for([&] { return app::feeder_finished(ch); })) << ch;
    for (int ch : {0, 3, 7}) EXPECT_EQ(FakeEngine::ended[ch], 1) << ch;
    EXPECT_EQ(vsf_chan[2].rx_flag, 1);
    // The recording must not even be marked for ending, besides still running.
    EXPECT_EQ(vsf_chan[2].end_requested, 0);
    check_fcdTxRx_reset();
    for (int ch : {0, 3, 7}) EXPECT_EQ(vsf_chan[ch].created, 0);
}

// A received speech frame of n bytes as the library hands it on.
struct RxFrame {
    Bytes bytes;
    GtlMsg msg{};
    // With declared given, the size word can differ from the speech actually carried; -1 keeps
    // them equal.
    RxFrame(const Bytes& speech, int declared = -1) {
        bytes.assign(20, 0);
        bytes[0] = static_cast<std::uint8_t>(20 + speech.size());
        bytes[2] = 3;
        bytes[3] = 2;
        bytes::put_le16(bytes, 4, 0x9403);
        bytes::put_le16(bytes, 18, static_cast<std::uint16_t>(declared >= 0 ? declared : static_cast<int>(speech.size())));
        bytes.insert(bytes.end(), speech.begin(), speech.end());
        msg.flags = vapi::kFlagValid;
        msg.data_length = static_cast<std::uint32_t>(bytes.size());
        msg.length = static_cast<std::uint16_t>(bytes.size());
        // Points into this object's own bytes, so it is set after the last insert, which may move
        // them, and the frame has to live as long as the message is in use.
        msg.fifo = bytes.data();
    }
};

class RecordWriter : public VoicePath {
protected:
    void SetUp() override {
        VoicePath::SetUp();
        connect(2);
        put_file("/mnt/nand22/1.usr", {});
        vsf_chan[2].fd = VmFileOpen("/mnt/nand22/1.usr", O_RDWR);
        vsf_chan[2].drive = 22;
        vsf_chan[2].buf_pos = 0;
        vsf_chan[2].rx_flag = 1;
    }
    // The connection can differ from channel 2, where the recording runs, to show that a frame
    // goes by its connection.
    void feed(const Bytes& speech, std::uint32_t con = 2, int declared = -1) {
        RxFrame f(speech, declared);
        app_mm_fcdRxHandle(con, &f.msg);
    }
};

TEST_F(RecordWriter, ThirteenFramesCompleteTheFirstBlock) {
    Bytes all;
    for (int i = 0; i < 13; ++i) {
        const Bytes s = pattern(160, static_cast<std::uint8_t>(i));
        all.insert(all.end(), s.begin(), s.end());
        feed(s);
        // Twelve frames are 1,920 bytes, less than a block, so nothing may reach the file yet.
        if (i < 12) {
            EXPECT_TRUE(file("/mnt/nand22/1.usr").empty()) << i;
        }
    }
    EXPECT_EQ(file("/mnt/nand22/1.usr"), Bytes(all.begin(), all.begin() + 2048));
    // 13 * 160 = 2,080; the block takes 2,048 and the other 32 move to the start of the buffer.
    EXPECT_EQ(vsf_chan[2].buf_pos, 32);
    EXPECT_EQ(Bytes(vsf_chan[2].buf, vsf_chan[2].buf + 32), Bytes(all.begin() + 2048, all.end()));
    EXPECT_EQ(vsf_chan[2].ind_word, 0x9403);
}

TEST_F(RecordWriter, AFrameThatCompletesABlockExactlyLeavesNothingOver) {
    // 16 * 128 = 2,048, so the last frame ends right on the block's edge.
    for (int i = 0; i < 16; ++i) feed(pattern(128));
    EXPECT_EQ(file("/mnt/nand22/1.usr").size(), 2048u);
    EXPECT_EQ(vsf_chan[2].buf_pos, 0);
}

TEST_F(RecordWriter, FramesThatMustNotBeWritten) {
    struct Case {
        const char* name;
        std::uint64_t free_kb;
        std::uint32_t con;
        std::uint8_t rx_flag;
        int declared;
        int want_pos;
        bool want_stop;
    };
    // The limit itself counts as full: 2,048 KB stops, 2,049 KB records. In the last case the
    // 4,000 is cut to the 160 bytes that came.
    const Case kCases[] = {
        {"drive at 2,048 KB: dropped, stop marked", 2048, 2, 1, -1, 0, true},
        {"drive at 2,049 KB: written", 2049, 2, 1, -1, 160, false},
        {"another connection", 1000000, 5, 1, -1, 0, false},
        {"recording stopped", 1000000, 2, 0, -1, 0, false},
        {"size word beyond the bytes carried", 1000000, 2, 1, 4000, 160, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A stop mark and collected bytes stay in the record, so each case starts from cleared
        // ones.
        vsf_chan[2].buf_pos = 0;
        vsf_chan[2].stop = 0;
        vsf_chan[2].rx_flag = c.rx_flag;
        FakeEngine::free_kb = c.free_kb;
        feed(pattern(160), c.con, c.declared);
        EXPECT_EQ(vsf_chan[2].buf_pos, c.want_pos);
        EXPECT_EQ(vsf_chan[2].stop, c.want_stop ? 1 : 0);
    }
}

TEST_F(RecordWriter, RecordThreadStopsAChannelWhoseDriveFilled) {
    ASSERT_EQ(RecordThreadStart(), 0);
    FakeEngine::free_kb = 100;
    // The thread clears every stop mark when it starts: mark again until it has run.
    ASSERT_TRUE(wait_for([&] {
        // Repeating is harmless: once the record thread has stopped the channel, rx_flag is 0 and
        // further frames are dropped.
        feed(pattern(160));
        return FakeEngine::stopped_records[2] == 1;
    }));
    app::record_thread_stop();
    // Read again after the thread has ended, so a second stop for the same full drive would show.
    EXPECT_EQ(FakeEngine::stopped_records[2], 1);
}

TEST_F(RecordWriter, FailedSpeechAnswersCostTheReceiveThreadAPause) {
    app_test::g_slept_ms = 0;
    app_mm_fcdHandleAck(2, 1);
    EXPECT_EQ(app_test::g_slept_ms, 0u);
    // The second argument is the outcome: 0 is a failure and costs 100 ms, anything the test
    // passes as success costs none.
    app_mm_fcdHandleAck(2, 0);
    EXPECT_EQ(app_test::g_slept_ms, 100u);
    EXPECT_TRUE(logged("mm_fcdHandleAck: Fail \r\n"));
}

TEST_F(RecordWriter, RecordModeSendsVoiceEnableFlowControlAndRecordWords) {
    g_nation = 0x1FFF;
    mm_set_channel_record(2);
    const auto cmds = emu.commands();
    // The exact count matters as well as the order: voice is enabled first and the record command
    // comes last.
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[0].function_code, 0x8000);
    EXPECT_EQ(cmds[1].function_code, 0x9404);
    EXPECT_EQ(cmds[1].words.at(1), 0);
    EXPECT_EQ(cmds[2].function_code, 0x9400);
    EXPECT_EQ(cmds[2].words.at(1), 0x401);
    EXPECT_EQ(cmds[2].words.at(2), 0x401);
}

}  // namespace
