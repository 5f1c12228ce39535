#include "vapi/request_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/mono_clock.h"
#include "vapi/command_builders.h"
#include "vapi/device_requests.h"
#include "vapi/media_requests.h"
#include "vapi/ut_log.h"
#include "vapi/ut_timer.h"
#include "vapi/vapi_board.h"
#include "sys/log_capture.h"

namespace {

using namespace std::chrono_literals;
using test::Row;

std::atomic<int> g_callbacks{0};
std::atomic<int> g_last_status{1};
void count_callback(std::uint32_t, std::uint8_t, std::int32_t status, void*, std::uint32_t, std::uint32_t) {
    g_last_status = status;
    ++g_callbacks;
}

class Engine : public test::VapiBoard {};

// What a launch that completes at once gives the caller, in both modes: its status as the
// result, no callback, one release (the sanitizers see a second), and a channel that runs the
// next request.
TEST_F(Engine, RequestsThatCompleteDuringTheirLaunch) {
    vapi::ChannelRecord* ch = connect(7, 3);
    ASSERT_NE(ch, nullptr);
    enum Kind { kIndication, kBadTdm, kNotReading };
    struct Case {
        const char* name;
        Kind kind;
        int want;
    };
    const Case cases[] = {
        {"type-5 pass-through", kIndication, 0},
        {"bad TDM bus mode", kBadTdm, vapi::kStatusInvalidParam},
        {"emulator not reading", kNotReading, vapi::kGtlAdapterFailed},
    };
    for (const bool callback_mode : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (callback_mode ? ", callback" : ", blocking"));
            g_callbacks = 0;
            const RequestStruct block{42, count_callback};
            const RequestStruct* rb = callback_mode ? &block : nullptr;
            int got;
            if (c.kind == kBadTdm) {
                // The TDM select refuses a bus mode of 3 at launch, before anything is sent.
                vapi::TdmParams tdm{};
                tdm.bus_mode = 3;
                tdm.bus_count = 1;
                tdm.buses[0].frame = 32;
                got = VAPI_SetTDMParams(0, &tdm, rb);
            } else {
                if (c.kind == kNotReading) emu.set_reading(false);
                Row row(2, c.kind == kIndication ? 5 : 0, 0x8002, 10);
                got = VAPI_PassThru(7, vapi::kLevelConnection, &row.msg, rb, nullptr, nullptr);
                if (c.kind == kNotReading) emu.set_reading(true);
            }
            EXPECT_EQ(got, c.want);
            Row next(2, 0, 0x8001, 10);
            EXPECT_EQ(VAPI_PassThru(7, vapi::kLevelConnection, &next.msg, nullptr, nullptr, nullptr), 0);
            EXPECT_EQ(g_callbacks.load(), 0);
        }
    }
}

// The caller's own request id marks its wait in the traces, before and after.
TEST_F(Engine, ABlockingCallersWaitIsTracedWithItsRequestId) {
    connect(7, 3);
    test::LogCapture log;
    UT_SetDebugLevel(0, 1);
    const RequestStruct block{42, nullptr};
    Row row(2, 0, 0x8002, 10);
    const int rc = VAPI_PassThru(7, vapi::kLevelConnection, &row.msg, &block, nullptr, nullptr);
    UT_SetDebugLevel(0, vapi::kStartThreshold);
    ASSERT_EQ(rc, 0);
    const auto lines = log.take();
    const auto seen = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) != lines.end(); };
    EXPECT_TRUE(seen("VCORE_ProcessRequest: Before wait CompSem = 0x0 ReqID 42\r\n"));
    EXPECT_TRUE(seen("Request Completed on Chnl (Req Id = 42)\r\n"));
}

TEST_F(Engine, CallbackModeRequestReportsThroughItsCallbackOnce) {
    connect(7, 3);
    g_callbacks = 0;
    g_last_status = 1;
    Row row(2, 0, 0x8001, 10);
    const RequestStruct block{9, count_callback};
    EXPECT_EQ(VAPI_PassThru(7, vapi::kLevelConnection, &row.msg, &block, nullptr, nullptr), vapi::kStatusPending);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (g_callbacks.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(g_callbacks.load(), 1);
    EXPECT_EQ(g_last_status.load(), 0);
}

TEST_F(Engine, IndexWrapsFrom255To1AndEveryAnswerIsMatched) {
    connect(7, 3);
    for (int i = 0; i < 600; ++i) {
        Row row(2, 0, 0x9403, 10);
        ASSERT_EQ(VAPI_PassThru(7, vapi::kLevelConnection, &row.msg, nullptr, nullptr, nullptr), 0) << i;
    }
    const auto log = emu.commands();
    ASSERT_EQ(log.size(), 600u);
    const std::size_t first = log[0].index;  // the creation's option list took the ones before
    for (std::size_t i = 0; i < log.size(); ++i) ASSERT_EQ(log[i].index, 1 + (first - 1 + i) % 255) << i;
}

TEST_F(Engine, DspFailureStatusAndStaleAnswers) {
    connect(7, 3);
    sim::DspBehaviour fail;
    fail.status = 3;
    emu.set_behaviour(0x8005, fail);
    Row failing(2, 0, 0x8005, 12);
    EXPECT_EQ(VAPI_PassThru(7, vapi::kLevelConnection, &failing.msg, nullptr, nullptr, nullptr), -3);
    // An answer with index 0 is accepted as the current one.
    sim::DspBehaviour zero;
    zero.index = sim::DspBehaviour::Index::kZero;
    emu.set_behaviour(0x8006, zero);
    Row z(2, 0, 0x8006, 10);
    EXPECT_EQ(VAPI_PassThru(7, vapi::kLevelConnection, &z.msg, nullptr, nullptr, nullptr), 0);
    // A repeated answer is dropped: the next request gets its own.
    sim::DspBehaviour twice;
    twice.duplicate = true;
    emu.set_behaviour(0x8007, twice);
    Row d(2, 0, 0x8007, 10);
    EXPECT_EQ(VAPI_PassThru(7, vapi::kLevelConnection, &d.msg, nullptr, nullptr, nullptr), 0);
    Row after(2, 0, 0x8001, 10);
    EXPECT_EQ(VAPI_PassThru(7, vapi::kLevelConnection, &after.msg, nullptr, nullptr, nullptr), 0);
}

TEST_F(Engine, ProcessRequestWithoutARequestOnAnIdleChannel) {
    EXPECT_EQ(VCORE_ProcessRequest(supervisory(), nullptr), vapi::kStatusInvalidParam);
    EXPECT_EQ(VCORE_ProcessRequest(nullptr, nullptr), vapi::kStatusInvalidParam);
}

TEST_F(Engine, ADestroyingConnectionRefusesRequests) {
    connect(7, 3);
    g_callbacks = 0;
    sim::DspBehaviour slow;
    slow.delay = 300ms;
    emu.set_behaviour(sim::kDestroyChannel, slow);
    const RequestStruct block{5, count_callback};
    ASSERT_EQ(VAPI_DestroyConnection(7, &block), vapi::kStatusPending);
    Row row(2, 0, 0x8001, 10);
    EXPECT_EQ(VAPI_PassThru(7, vapi::kLevelConnection, &row.msg, nullptr, nullptr, nullptr), vapi::kStatusBeingDestroyed);
    EXPECT_EQ(VAPI_DestroyConnection(7, nullptr), vapi::kStatusBeingDestroyed);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (g_callbacks.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(g_callbacks.load(), 1);
    EXPECT_EQ(g_last_status.load(), 0);
    EXPECT_EQ(DMGR_GetConnection(7), nullptr);
}

TEST_F(Engine, EightChannelsAtOnceEachServedInOrder) {
    for (std::uint32_t c = 0; c < 8; ++c) ASSERT_NE(connect(c + 1, static_cast<std::uint16_t>(c)), nullptr);
    std::vector<std::thread> pool;
    std::atomic<int> failures{0};
    for (std::uint32_t c = 0; c < 8; ++c) {
        pool.emplace_back([&, c] {
            for (int i = 0; i < 50; ++i) {
                Row row(2, 0, 0x9403, 10);
                if (VAPI_PassThru(c + 1, vapi::kLevelConnection, &row.msg, nullptr, nullptr, nullptr) != 0) ++failures;
            }
        });
    }
    for (auto& t : pool) t.join();
    EXPECT_EQ(failures.load(), 0);
}

class EngineTimeout : public test::VapiBoard {
protected:
    EngineTimeout() : VapiBoard(2) {}
};

TEST_F(EngineTimeout, UnansweredRequestTimesOutAndTheLateAnswerIsDropped) {
    vapi::ChannelRecord* ch = connect(7, 3);
    ASSERT_NE(ch, nullptr);
    // The board's monotonic clock stands still from a whole second on, so the 2 s time-out
    // falls exactly 2 s after the request; the test steps it.
    platform::use_manual_mono_clock((platform::mono_now_us() / 1'000'000 + 1) * 1'000'000);
    struct ClockBack {
        ~ClockBack() { platform::use_real_mono_clock(); }
    } clock_back;
    // The DSP answers 0x8005 only once the test opens the gate, after the time-out: late.
    const auto gate = test::hold_answers(emu, 0x8005);
    testing::internal::CaptureStdout();
    const std::size_t sent_before = emu.commands().size();
    std::atomic<bool> returned{false};
    std::atomic<int> rc{1};
    std::thread caller([&] {
        Row row(2, 0, 0x8005, 12);
        rc = VAPI_PassThru(7, vapi::kLevelConnection, &row.msg, nullptr, nullptr, nullptr);
        returned = true;
    });
    EXPECT_TRUE(emu.wait_for_commands(sent_before + 1, 5s));
    platform::advance_mono_clock_ms(1999);
    EXPECT_EQ(vapi::timer_check(), 0);  // not yet due
    EXPECT_FALSE(returned.load());
    platform::advance_mono_clock_ms(1);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!returned && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    // The late answer arrives and is dropped: it completes nothing.
    const std::uint32_t received = test::received_count();
    gate->release();
    caller.join();
    EXPECT_EQ(rc.load(), vapi::kStatusTimeout);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (test::received_count() == received && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_GT(test::received_count(), received);
    // The next request is answered while the clock stands still, and carries the stepped index.
    Row next(2, 0, 0x8001, 10);
    EXPECT_EQ(VAPI_PassThru(7, vapi::kLevelConnection, &next.msg, nullptr, nullptr, nullptr), 0);
    for (int i = 0; i < 3; ++i) {
        Row more(2, 0, 0x8002, 10);
        EXPECT_EQ(VAPI_PassThru(7, vapi::kLevelConnection, &more.msg, nullptr, nullptr, nullptr), 0);
    }
    // No time-out is left armed behind the answered requests.
    EXPECT_FALSE(UT_TimerPending(ch->response_timer));
    emu.set_command_sink(nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    std::size_t lines = 0;
    for (auto at = out.find("TIMEOUT:"); at != std::string::npos; at = out.find("TIMEOUT:", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u);
    const auto log = emu.commands();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[1].index, log[0].index + 1);
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// A blocking call made inside a callback on the receive thread: the thread that must take
// its answer is the one that waits. The watchdog fails the run rather than let it hang.
std::atomic<int> g_inner_status{1};
std::atomic<bool> g_inner_done{false};
std::atomic<std::uint32_t> g_inner_connection{0};

void call_blocking_inside() {
    g_inner_status = VAPI_EchoCancellorReset(g_inner_connection.load(), nullptr);
    g_inner_done = true;
}
void on_event_call_blocking(int, void*) {
    if (!g_inner_done.load()) call_blocking_inside();
}
void on_complete_call_blocking(std::uint32_t, std::uint8_t, std::int32_t, void*, std::uint32_t, std::uint32_t id) {
    if (id == 1) call_blocking_inside();
}

void expect_done_within_watchdog() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!g_inner_done.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (!g_inner_done.load()) {
        ADD_FAILURE() << "a blocking call on the receive thread did not complete within 5 s";
        std::fflush(nullptr);
        std::abort();  // the receive thread is stuck: nothing could end the run cleanly
    }
}

class ReceiveThreadCalls : public test::VapiBoard {
protected:
    void SetUp() override {
        VapiBoard::SetUp();
        g_inner_status = 1;
        g_inner_done = false;
    }
};

TEST_F(ReceiveThreadCalls, ABlockingCallFromAnEventCallbackCompletes) {
    ASSERT_NE(connect(7, 3), nullptr);
    g_inner_connection = 7;
    ASSERT_EQ(VAPI_RegisterEventCallback(7, vapi::kLevelConnection, on_event_call_blocking), 0);
    ASSERT_TRUE(emu.send_event(3, 0x800D, {0x20}));
    expect_done_within_watchdog();
    EXPECT_EQ(g_inner_status.load(), 0);
    EXPECT_EQ(test::codes(emu.commands()), (std::vector<std::uint16_t>{0x8006}));
}

TEST_F(ReceiveThreadCalls, ABlockingCallFromACompletionCallbackCompletesBehindTheQueuedOnes) {
    ASSERT_NE(connect(7, 3), nullptr);
    g_inner_connection = 7;
    // The first completes while the second waits for the launch its completion will give it;
    // the blocking call inside the first's callback queues behind the second.
    const RequestStruct first{1, on_complete_call_blocking};
    const RequestStruct second{2, test::on_complete};
    test::g_callbacks = 0;
    // The DSP answers late enough that the second is queued behind the first before the
    // first completes, however slow this thread is made to run.
    sim::DspBehaviour late;
    late.delay = 300ms;
    emu.set_behaviour(0x8000, late);
    ASSERT_EQ(VAPI_SetRtpSsrcHeader(7, 0x1234, &first), vapi::kStatusPending);
    ASSERT_EQ(VAPI_SetRtpSsrcHeader(7, 0x5678, &second), vapi::kStatusPending);
    expect_done_within_watchdog();
    EXPECT_EQ(g_inner_status.load(), 0);
    ASSERT_TRUE(test::wait_callbacks(1));
    EXPECT_EQ(test::g_last_status.load(), 0);
    EXPECT_EQ(test::codes(emu.commands()), (std::vector<std::uint16_t>{0x8000, 0x8000, 0x8006}));
}

TEST_F(ReceiveThreadCalls, ABlockingCallOnAnotherChannelFromACompletionCallbackCompletes) {
    ASSERT_NE(connect(7, 3), nullptr);
    ASSERT_NE(connect(8, 4), nullptr);
    g_inner_connection = 8;
    const RequestStruct first{1, on_complete_call_blocking};
    ASSERT_EQ(VAPI_SetRtpSsrcHeader(7, 0x1234, &first), vapi::kStatusPending);
    expect_done_within_watchdog();
    EXPECT_EQ(g_inner_status.load(), 0);
}

}  // namespace
