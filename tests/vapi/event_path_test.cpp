/*
 * Checks how events from the DSP become typed records, which callback gets them, and which frames
 * go to hooks or counters instead. Most tests have the board fixture's emulator send an event.
 * on_event then stores the raw record in g_seen under g_seen_lock, and the test waits for it and
 * reads it back through as<T>. Callbacks must be registered before the event is sent, since
 * nothing is kept for later. The final test needs no board and feeds speech segments straight to
 * the assembler.
 */
#include "vapi/event_path.h"

#include <gtest/gtest.h>

#include <cstring>

#include "vapi/vapi_board.h"

namespace {

using namespace std::chrono_literals;

// One callback invocation. who tells which registration was called, and raw holds the record's
// bytes until a test knows from code which type to read them as.
struct Seen {
    int code;
    int who;  // 0 connection, 1 device, 2 global callback
    vapi::UndefinedEvent raw;  // the largest record: every record fits
};
std::mutex g_seen_lock;
std::condition_variable g_seen_cv;
std::vector<Seen> g_seen;

// The callback signature has no room for a level, so the template argument supplies it:
// on_event<0>, <1> and <2> are distinct functions to register. The record is copied out because
// the test reads it after the callback has returned.
template <int Who>
void on_event(int code, void* record) {
    Seen s{code, Who, {}};
    std::memcpy(&s.raw, record, sizeof s.raw);
    std::lock_guard<std::mutex> hold(g_seen_lock);
    g_seen.push_back(s);
    g_seen_cv.notify_all();
}

// n is the total since g_seen was cleared, not the number of new events.
bool wait_seen(std::size_t n) {
    std::unique_lock<std::mutex> hold(g_seen_lock);
    return g_seen_cv.wait_for(hold, 5s, [&] { return g_seen.size() >= n; });
}

// The caller must pick the type that belongs to s.code, since nothing here checks it. Copying the
// bytes avoids reading raw through a pointer of another type.
template <class T>
T as(const Seen& s) {
    T t;
    std::memcpy(&t, &s.raw, sizeof t);
    return t;
}

class Events : public test::VapiBoard {
protected:
    void SetUp() override {
        test::VapiBoard::SetUp();
        std::lock_guard<std::mutex> hold(g_seen_lock);
        g_seen.clear();
    }
    // Sends one event and returns what the callbacks saw of it.
    Seen one(std::uint16_t channel, std::uint16_t fc, const std::vector<std::uint16_t>& params, std::uint8_t cls = 2) {
        // The size is taken before sending, so the event cannot slip in uncounted, and
        // g_seen[before] is the one this call caused. This holds while nothing else sends events
        // at the same time.
        std::size_t before;
        {
            std::lock_guard<std::mutex> hold(g_seen_lock);
            before = g_seen.size();
        }
        // EXPECT is used because ASSERT needs a function returning void. After a timeout the
        // result has code -1, which fails the caller's check.
        EXPECT_TRUE(emu.send_event(channel, fc, params, cls));
        EXPECT_TRUE(wait_seen(before + 1));
        std::lock_guard<std::mutex> hold(g_seen_lock);
        return g_seen.size() > before ? g_seen[before] : Seen{-1, -1, {}};
    }
};

TEST_F(Events, DecodeOneRowPerEventCode) {
    // Ties connection 7 to channel 3. Events arrive by channel and are reported by connection id,
    // so the two numbers differ to keep a mix-up visible.
    connect(7, 3);
    ASSERT_EQ(VAPI_RegisterEventCallback(0, vapi::kLevelConference, on_event<2>), 0);
    // Parameters from command byte 8: w8, w10, w12, ...
    {
        // Two words make a 32-bit value with the low half first: 0x1111 and 0x2222 give
        // 0x22221111.
        const Seen s = one(0xFFFF, 0x9305, {0x1111, 0x2222}, 6);
        EXPECT_EQ(s.code, eVAPI_DEVICE_VALUE_EVENT);
        EXPECT_EQ(as<vapi::DeviceValueEvent>(s).device_id, 0u);
        EXPECT_EQ(as<vapi::DeviceValueEvent>(s).value, 0x22221111u);
    }
    {
        // The words are at bytes 8, 10, 12 and 14. value joins w10 and w12, with w10 as the low
        // half, and w14 stays separate.
        const auto e = as<vapi::ToneDetectEvent>(one(3, 0x800D, {0x20, 0x1111, 0x2222, 0x3333}));
        EXPECT_EQ(e.conn, 7u);
        EXPECT_EQ(e.tone, 0x20);
        EXPECT_EQ(e.w14, 0x3333);
        EXPECT_EQ(e.value, 0x22221111u);
    }
    {
        const Seen s = one(3, 0x8010, {0x0042});
        EXPECT_EQ(s.code, eVAPI_CODE_8010_EVENT);
        EXPECT_EQ(as<vapi::ConnWordEvent>(s).word, 0x42);
    }
    {
        // A lone word fills the low half and the high half is 0; 0xFFFF must not be sign-extended.
        const Seen s = one(3, 0x800F, {0xFFFF});
        EXPECT_EQ(s.code, eVAPI_CODE_800F_EVENT);
        EXPECT_EQ(as<vapi::ConnValueEvent>(s).value, 0xFFFFu);
    }
    {
        const Seen s = one(3, 0x8027, {0x0001, 0x0002});
        EXPECT_EQ(s.code, eVAPI_CODE_8027_EVENT);
        EXPECT_EQ(as<vapi::ConnValueEvent>(s).value, 0x00020001u);
    }
    {
        const Seen s = one(3, 0x801F, {});
        EXPECT_EQ(s.code, eVAPI_CODE_801F_EVENT);
        EXPECT_EQ(as<vapi::ConnEvent>(s).conn, 7u);
    }
    {
        // Code 7 takes the first word of each pair as the high half.
        const Seen s = one(3, 0x8020, {0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006});
        EXPECT_EQ(s.code, eVAPI_CODE_8020_EVENT);
        const auto e = as<vapi::Code8020Event>(s);
        // value1 joins w8 and w10, value2 joins w16 and w18, and w12 and w14 stand alone between
        // them.
        EXPECT_EQ(e.value1, 0x00010002u);
        EXPECT_EQ(e.w12, 3);
        EXPECT_EQ(e.value2, 0x00050006u);
        EXPECT_EQ(e.w14, 4);
    }
    {
        const Seen s = one(3, 0x803D, {0x0009});
        EXPECT_EQ(s.code, eVAPI_TONE_GEN_END_EVENT);
        EXPECT_EQ(as<vapi::ConnWordEvent>(s).word, 9);
    }
    // For 0x8017 the first parameter selects the event: 0x44 is low, 0x47 is high, and 0x42 below
    // falls through to the undefined event.
    EXPECT_EQ(one(3, 0x8017, {0x44}).code, eVAPI_8017_LOW_EVENT);
    EXPECT_EQ(one(3, 0x8017, {0x47}).code, eVAPI_8017_HIGH_EVENT);
    {
        const Seen s = one(3, 0x8017, {0x42, 0x1234});
        EXPECT_EQ(s.code, eVAPI_UNDEFINED_EVENT);
        const auto e = as<vapi::UndefinedEvent>(s);
        EXPECT_EQ(e.level, 0);
        EXPECT_EQ(e.id, 7u);
        EXPECT_EQ(e.function_code, 0x8017);
        EXPECT_EQ(e.type, 3);
        EXPECT_EQ(e.cmd_class, 2);
        ASSERT_EQ(e.count, 3);  // from byte 6: the reserved word, then the two parameters
        EXPECT_EQ(e.params[1], 0x42);
        EXPECT_EQ(e.params[2], 0x1234);
    }
    {
        // Words travel low byte first, so 0x4241 puts 0x41 in byte 10 and 0x42 in byte 11.
        const Seen s = one(3, 0x80AD, {0x0005, 0x4241});
        EXPECT_EQ(s.code, eVAPI_CALLER_ID_EVENT);
        EXPECT_EQ(as<vapi::CallerIdEvent>(s).w8, 5);
        EXPECT_EQ(as<vapi::CallerIdEvent>(s).b11, 0x42);
    }
    {
        const Seen s = one(3, 0x805C, {0x2403, 0x0007});
        EXPECT_EQ(s.code, eVAPI_REMOTE_DETECT_EVENT);
        const auto e = as<vapi::RemoteDetectEvent>(s);
        EXPECT_EQ(e.b8, 0x03);
        EXPECT_EQ(e.b9, 0x24);
        EXPECT_EQ(e.w10, 7);
    }
    {
        // Function code 0: word 12 names the channel; 0xFFFE the device itself.
        const Seen dev = one(0, 0x0000, {0x0011, 0x0022, 0xFFFE, 0x0033, 0, 0, 0, 0, 0x0001, 0x0002}, 6);
        EXPECT_EQ(dev.code, eVAPI_DEVICE_CHANNEL_EVENT);
        auto e = as<vapi::DeviceChannelEvent>(dev);
        EXPECT_EQ(e.level, 1);
        EXPECT_EQ(e.id, 0u);
        EXPECT_EQ(e.w8, 0x11);
        EXPECT_EQ(e.b10, 0x22);
        EXPECT_EQ(e.w14, 0x33);
        // Words 9 and 10 of the list lie at bytes 24 and 26 and join low half first.
        EXPECT_EQ(e.value, 0x00020001u);
        // With a channel number in word 12 the level is 0 and the id is that number itself, 3, not
        // the connection id 7.
        e = as<vapi::DeviceChannelEvent>(one(0, 0x0000, {0, 0, 3}));
        EXPECT_EQ(e.level, 0);
        EXPECT_EQ(e.id, 3u);
    }
    {
        const Seen s = one(3, 0x7777, {1, 2});
        EXPECT_EQ(s.code, eVAPI_UNDEFINED_EVENT);
        EXPECT_EQ(as<vapi::UndefinedEvent>(s).count, (12 - 6) / 2);  // the message's length, rounded
    }
    {
        // A message longer than the record holds is cut to 128 words.
        std::vector<std::uint8_t> big(400, 0x5A);
        // The count comes from the message length: (400 - 6) / 2 = 197 words, cut to 128. The
        // length byte 254 would give only 124 and never reach the limit.
        big[0] = 254, big[1] = 0, big[2] = 3, big[3] = 2, big[4] = 0x77, big[5] = 0x77;
        GtlMsg m{};
        m.flags = 3;
        m.fifo = big.data();
        m.length = 400;
        m.data_length = 400;
        m.channel_id = 3;
        // Called directly on the test thread, so the callback has run by the time it returns and
        // no wait is needed.
        VCORE_ProcessEvent(0, &m);
        std::lock_guard<std::mutex> hold(g_seen_lock);
        ASSERT_FALSE(g_seen.empty());
        EXPECT_EQ(as<vapi::UndefinedEvent>(g_seen.back()).count, vapi::kMaxEventParams);
    }
}

// Registers from the widest level to the narrowest, so each step shows the new callback taking
// over from the one before.
TEST_F(Events, OneCallbackConnectionThenDeviceThenGlobal) {
    connect(7, 3);
    ASSERT_EQ(VAPI_RegisterEventCallback(0, vapi::kLevelConference, on_event<2>), 0);
    EXPECT_EQ(one(3, 0x8010, {1}).who, 2);
    ASSERT_EQ(VAPI_RegisterEventCallback(0, vapi::kLevelDevice, on_event<1>), 0);
    EXPECT_EQ(one(3, 0x8010, {1}).who, 1);
    ASSERT_EQ(VAPI_RegisterEventCallback(7, vapi::kLevelConnection, on_event<0>), 0);
    EXPECT_EQ(one(3, 0x8010, {1}).who, 0);
    std::lock_guard<std::mutex> hold(g_seen_lock);
    // Three events and three calls: the wider callbacks stay registered but do not also run.
    EXPECT_EQ(g_seen.size(), 3u);
}

TEST_F(Events, HooksForSpeechLinkAlarmAndErrorFrames) {
    connect(7, 3);
    ASSERT_EQ(VAPI_RegisterEventCallback(0, vapi::kLevelConference, on_event<2>), 0);
    std::vector<std::uint8_t> frame(80);
    // Bytes 1 to 80 differ from each other and from zero padding, so a shifted or shortened
    // payload shows.
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i + 1);
    ASSERT_TRUE(emu.send_speech(3, frame));
    ASSERT_TRUE(emu.send_link_status(true));
    ASSERT_TRUE(emu.send_link_status(false));
    ASSERT_TRUE(emu.send_memory_alarm(3));
    ASSERT_TRUE(hooks.wait([](auto& h) { return !h.speech.empty() && h.links.size() == 2 && h.mem_full == 1; }));
    // Taken before the error frames go out, to show afterwards that they did not raise it.
    const std::uint32_t before = test::received_count();
    ASSERT_TRUE(emu.send_error_frame(2, 3));
    ASSERT_TRUE(emu.send_error_frame(3, 3));
    {
        std::lock_guard<std::mutex> hold(hooks.mu);
        EXPECT_EQ(hooks.speech[0].first, 7u);
        const auto& cmd = hooks.speech[0].second;
        ASSERT_GE(cmd.size(), 20u + frame.size());
        EXPECT_EQ(cmd[18] | (cmd[19] << 8), 80);  // payload length, then the payload from byte 20
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), cmd.begin() + 20));
        EXPECT_EQ(hooks.links, (std::vector<int>{1, 0}));
    }
    // Error frames are counted, not received; nothing here reached a callback.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::uint32_t errors = 0;
    // Polls because no callback or hook announces an error frame. The counter is read while
    // holding vapi_stat's semaphore, and the deadline keeps a lost frame from hanging the test.
    while (errors < 2 && std::chrono::steady_clock::now() < deadline) {
        UT_SemWait(vapi_stat.sem, kUtWaitForever);
        errors = vapi_stat.error_frames;
        UT_SemPost(vapi_stat.sem);
    }
    EXPECT_EQ(errors, 2u);
    EXPECT_EQ(test::received_count(), before);
    std::lock_guard<std::mutex> hold(g_seen_lock);
    EXPECT_TRUE(g_seen.empty());
}

TEST_F(Events, StrayEndOfGenerationOnlyReported) {
    connect(7, 3);
    ASSERT_EQ(VAPI_RegisterEventCallback(0, vapi::kLevelConference, on_event<2>), 0);
    // A pass-through in flight: the stray 0x803D must not complete it.
    sim::DspBehaviour slow;
    // Holds back the answer to 0x8001 long enough for the stray event to overtake it.
    slow.delay = 300ms;
    emu.set_behaviour(0x8001, slow);
    // The pass-through blocks until it is answered, so it needs a thread of its own while the test
    // sends the event.
    std::thread caller([&] {
        test::Row row(2, 0, 0x8001, 10);
        EXPECT_EQ(VAPI_PassThru(7, vapi::kLevelConnection, &row.msg, nullptr, nullptr, nullptr), 0);
    });
    // The emulator has the command at this point, so the event falls while the caller is still
    // waiting for its answer.
    ASSERT_TRUE(emu.wait_for_commands(1, 5s));
    EXPECT_EQ(one(3, 0x803D, {1}).code, eVAPI_TONE_GEN_END_EVENT);
    caller.join();
}

TEST(SpeechFrame, ThreeSegmentsJoinHeaderAndPayload) {
    // Segment commands: SYNCDAT with the 12-byte segment header (frame header at 12-19,
    // payload length 10 at 18-19), a SYNCDAT continuation, a SYNCEOF.
    std::vector<std::uint8_t> s1(24, 0), s2(12, 0), s3(10, 0);
    s1[0] = 24, s1[4] = 0x02, s1[5] = 0x94, s1[18] = 10;
    for (int i = 0; i < 4; ++i) s1[20 + i] = static_cast<std::uint8_t>(1 + i);
    s2[0] = 12, s2[4] = 0x02, s2[5] = 0x94;
    for (int i = 0; i < 4; ++i) s2[8 + i] = static_cast<std::uint8_t>(5 + i);
    s3[0] = 10, s3[4] = 0x03, s3[5] = 0x94, s3[8] = 9, s3[9] = 10;
    // Starts without a buffer. The assembler provides one on the way, and the test releases it at
    // the end.
    SpeechFrameAssembly a{0, 0, 1, nullptr, 0};
    auto msg = [](std::vector<std::uint8_t>& b) {
        GtlMsg m{};
        m.flags = 3;
        m.fifo = b.data();
        m.data_length = static_cast<std::uint32_t>(b.size());
        return m;
    };
    GtlMsg m1 = msg(s1), m2 = msg(s2), m3 = msg(s3);
    // -1 means the segment was taken and the frame is not complete; 0 comes with the closing
    // segment.
    EXPECT_EQ(VCORE_HandleFrame(&m1, &a), -1);
    EXPECT_EQ(VCORE_HandleFrame(&m2, &a), -1);
    EXPECT_EQ(VCORE_HandleFrame(&m3, &a), 0);
    // The first segment gives 24 - 12 = 12 bytes, an 8-byte header and 4 of payload. The others
    // carry payload from byte 8 and add 4 and 2: 12 + 4 + 2 = 18.
    ASSERT_EQ(a.filled, 18u);
    // Segment byte 18, the payload length, lands at 18 - 12 = 6.
    EXPECT_EQ(a.buffer[6], 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(a.buffer[8 + i], 1 + i) << i;
    // The assembly is ready to take a first segment again once the frame is complete.
    EXPECT_EQ(a.first_segment, 1);
    // A segment that would run past the frame is refused whole.
    a.filled = 0;
    std::vector<std::uint8_t> big(250, 0);
    big[0] = 250, big[4] = 0x02, big[5] = 0x94;
    GtlMsg mb = msg(big);
    EXPECT_EQ(VCORE_HandleFrame(&mb, &a), vapi::kStatusInvalidParam);
    EXPECT_EQ(a.filled, 0u);
    std::free(a.buffer);
}

}  // namespace
