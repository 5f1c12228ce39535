/*
 * Drives the GTL calls over a real socket and checks both directions: the exact buffers a write
 * puts on the wire, and the messages rebuilt from frames sent back. Most tests talk to a
 * byte-level peer, the last ones to the DSP emulator. Incoming messages reach on_read on the
 * adapter's receive thread, which copies them into g_rx under g_rx_lock; tests block in
 * wait_received and then read g_rx under the same lock. The order matters: the listener must exist
 * before GTL_Init, and GTL_Open follows it before any write is expected to succeed.
 */
#include "vapi/ethernet_adapter.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dsp/dsp_emulator.h"
#include "platform/mono_clock.h"
#include "platform/host_realtime.h"
#include "platform/temp_board_root.h"
#include "vapi/dsp_peer.h"
#include "vapi/status.h"
#include "vapi/transport.h"
#include "vapi/ut_log.h"

namespace {

using namespace std::chrono_literals;

// What the read callback was given, copied out (the message lives only for the call).
struct Received {
    std::uint32_t device = 0;
    std::uint16_t flags = 0, length = 0, channel = 0;
    std::vector<std::uint8_t> data;
    int policy = -1, priority = -1;  // of the thread the callback ran on
};

// Guards g_rx, which the receive thread appends to while the test thread waits and reads. The
// callback carries no user pointer, so the state is global and has to be cleared before each
// start.
std::mutex g_rx_lock;
std::condition_variable g_rx_cv;
std::vector<Received> g_rx;

// Runs on the receive thread. It copies data_length bytes from the fifo and asks for its own
// thread's scheduling, which the priority test reads later from the test thread. The priority
// stays at -1 if the query fails.
int on_read(std::uint32_t device, GtlMsg* m) {
    Received r{device, m->flags, m->length, m->channel_id, std::vector<std::uint8_t>(m->fifo, m->fifo + m->data_length)};
    sched_param p{};
    if (pthread_getschedparam(pthread_self(), &r.policy, &p) == 0) r.priority = p.sched_priority;
    std::lock_guard<std::mutex> hold(g_rx_lock);
    g_rx.push_back(std::move(r));
    g_rx_cv.notify_all();
    return 0;
}

// n counts all messages since g_rx was last cleared, not new ones, so a test that waits repeatedly
// passes a growing total. Returns false when the timeout ends first.
bool wait_received(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> hold(g_rx_lock);
    return g_rx_cv.wait_for(hold, timeout, [&] { return g_rx.size() >= n; });
}

// The transport started on a fresh board root, against a byte-level peer; device 0 open.
class Adapter : public ::testing::Test {
protected:
    void SetUp() override {
        {
            // Cleared before GTL_Init, because from then on the receive thread may append.
            std::lock_guard<std::mutex> hold(g_rx_lock);
            g_rx.clear();
        }
        UT_InitLog();
        ASSERT_TRUE(peer.ok());
        // Succeeds before the peer has accepted: the connection waits in the listen backlog, and
        // the accept below then shows that it was really made.
        ASSERT_EQ(GTL_Init(on_read), 0);
        ASSERT_TRUE(peer.accept());
        ASSERT_EQ(GTL_Open(0), 0);
    }
    void TearDown() override {
        // Runs before the fixture's members are destroyed, so the adapter stops while the peer
        // still holds its end open.
        GTL_Shutdown();
        UT_CloseLog();
    }
    // Declared before peer, so it is built first and destroyed last; the peer asks for the socket
    // path in its constructor and again in its destructor.
    testing_support::TempBoardRoot root;
    test::RawDspPeer peer;
};

// Pins how a command list maps to buffers. Each command starts at the next multiple of 4, so
// length 10 takes 12 bytes. The message's length, index, type, class become index, length, class,
// type, and a word count is inserted at byte 6, which moves the rest two bytes on.
TEST_F(Adapter, ListOfThreeCommandsGoldenBuffers) {
    // Commands of lengths 10, 12 and 8 back to back at offsets 0, 12 and 24, then the end.
    std::vector<std::uint8_t> d(36, 0);
    const std::uint8_t c1[] = {10, 0x21, 0x00, 0x02, 0x01, 0x80, 0x00, 0x00, 0x34, 0x12};
    const std::uint8_t c2[] = {12, 0x00, 0x00, 0x02, 0x05, 0x80, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0xDD};
    const std::uint8_t c3[] = {8, 0x00, 0x00, 0x06, 0x10, 0x00, 0x00, 0x00};
    std::copy(std::begin(c1), std::end(c1), d.begin());
    d[10] = 0x99;  // the rounding word of the first command travels as its third parameter
    d[11] = 0x88;
    std::copy(std::begin(c2), std::end(c2), d.begin() + 12);
    std::copy(std::begin(c3), std::end(c3), d.begin() + 24);
    GtlMsg m{3, 36, 7, 0, 36, d.data()};
    ASSERT_EQ(GTL_Write(0, &m), 0);
    const auto rec = peer.receive();
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->buffers.size(), 3u);
    // The count at byte 6 is the rounded length less the 6 header bytes, in words: 10 rounds to 12
    // and gives (12 - 6) / 2 = 3, while 8 gives 1. The length byte itself travels unrounded.
    const std::vector<std::uint8_t> want[] = {
        {0x21, 10, 0x02, 0x00, 0x01, 0x80, 3, 0, 0x00, 0x00, 0x34, 0x12, 0x99, 0x88},
        {0x00, 12, 0x02, 0x00, 0x05, 0x80, 3, 0, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0xDD},
        {0x00, 8, 0x06, 0x00, 0x10, 0x00, 1, 0, 0x00, 0x00},
    };
    for (int i = 0; i < 3; ++i) {
        const auto& b = rec->buffers[i];
        EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + want[i].size()), want[i]) << "buffer " << i;
        // The remainder of each fixed-size buffer must be zero, so no bytes of a neighbouring
        // command leak into it.
        EXPECT_TRUE(std::all_of(b.begin() + want[i].size(), b.end(), [](std::uint8_t x) { return x == 0; }));
    }
    std::uint8_t board_mac[6];
    ASSERT_EQ(platform::dsp_interface_mac("eth1", board_mac), 0);
    const std::vector<std::uint8_t> addr(rec->address.begin(), rec->address.end());
    // On the way out the device MAC stands at byte 8 and the board's at 14, the reverse of a
    // received frame. The message's flags 3 become kind 1 at byte 20, and channel 7 follows at 22.
    const std::vector<std::uint8_t> want_addr = {27, 0, 0x88, 0x9B, 1, 0, 0, 0, 0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E,
                                                 board_mac[0], board_mac[1], board_mac[2], board_mac[3], board_mac[4],
                                                 board_mac[5], 1, 0, 7, 0};
    EXPECT_EQ(addr, want_addr);
}

// With flags 2 the first 6 bytes are the header and the rest are words whose bytes are swapped: 11
// 22 33 44 goes out as 22 11 44 33, with count (10 - 6) / 2 = 2. Byte 1 is not carried: 0x77
// arrives as 0.
TEST_F(Adapter, SingleFormSwapsWordsAndMassAssignGoesToBroadcast) {
    std::vector<std::uint8_t> d = {0x05, 0x77, 0x04, 0x1B, 0x1B, 0x04, 0x11, 0x22, 0x33, 0x44};
    GtlMsg m{2, 10, 0, 0, 10, d.data()};
    ASSERT_EQ(GTL_Write(0, &m), 0);
    const auto rec = peer.receive();
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->buffers.size(), 1u);
    const std::vector<std::uint8_t> want = {0x05, 0x00, 0x04, 0x1B, 0x1B, 0x04, 2, 0, 0x22, 0x11, 0x44, 0x33};
    EXPECT_EQ(std::vector<std::uint8_t>(rec->buffers[0].begin(), rec->buffers[0].begin() + 12), want);
    // Bytes 8 to 13 are the destination, here the broadcast address instead of the device's own
    // MAC.
    EXPECT_EQ(std::vector<std::uint8_t>(rec->address.begin() + 8, rec->address.begin() + 14),
              std::vector<std::uint8_t>(6, 0xFF));
}

TEST_F(Adapter, MessagesThatCannotBeCarriedAreRefusedUnsent) {
    testing::internal::CaptureStdout();
    // Twelve 8-byte commands take 96 bytes, and the 4 zero bytes behind them end the list. Each
    // command is valid alone, so the number of commands is what gets this message refused.
    std::vector<std::uint8_t> twelve(12 * 8 + 4, 0);
    for (int i = 0; i < 12; ++i) twelve[i * 8] = 8;
    std::vector<std::uint8_t> short_len = {4, 0, 0, 2, 1, 0, 0, 0};
    std::vector<std::uint8_t> tiny = {1, 2};
    // Holds a pointer to the data, so the vectors above must outlive the table.
    struct Case { const char* name; std::uint16_t flags; std::vector<std::uint8_t>* data; };
    const Case cases[] = {{"twelve commands", 3, &twelve}, {"length byte below 6", 3, &short_len},
                          {"single form shorter than its header", 2, &tiny}};
    for (const auto& c : cases) {
        GtlMsg m{c.flags, static_cast<std::uint16_t>(c.data->size()), 0, 0,
                 static_cast<std::uint32_t>(c.data->size()), c.data->data()};
        EXPECT_EQ(GTL_Write(0, &m), vapi::kGtlAdapterFailed) << c.name;
    }
    GtlMsg null_data{3, 0, 0, 0, 0, nullptr};
    EXPECT_EQ(GTL_Write(0, &null_data), vapi::kGtlAdapterFailed);
    testing::internal::GetCapturedStdout();
    // A first command whose length byte claims more than the data: the missing bytes are 0.
    std::vector<std::uint8_t> claims = {20, 0, 0, 2, 1, 0, 0, 0, 0x55, 0x66};
    // The length byte says 20 but the fifo holds 10 bytes. The count follows the length byte, (20
    // - 6) / 2 = 7. Message byte 8 lands at buffer byte 10 and gives 0x55; message byte 10 is past
    // the data, so buffer byte 12 is 0.
    GtlMsg m{3, 12, 0, 0, 10, claims.data()};
    ASSERT_EQ(GTL_Write(0, &m), 0);
    // The socket keeps order, so a refused message that had been sent after all would be received
    // here first and fail the checks below.
    const auto rec = peer.receive();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->buffers[0][6], 7);
    EXPECT_EQ(rec->buffers[0][10], 0x55);
    EXPECT_EQ(rec->buffers[0][12], 0);
    EXPECT_FALSE(peer.receive(50ms));  // nothing else was sent
}

// Maps each frame kind to the flags and bytes the callback gets. Rebuilding drops the count word
// and pads to a multiple of 4, so a length byte of 10 gives 12 data bytes.
TEST_F(Adapter, ReceivedFrameKinds) {
    const auto resp = [](std::uint8_t idx, std::uint8_t len, std::uint8_t cls) {
        return test::command_buffer(idx, len, cls, 2, 0x0010, {0, 0, 5});
    };
    struct Case {
        const char* name;
        std::uint16_t kind;
        std::vector<std::vector<std::uint8_t>> buffers;
        bool delivered;
        std::uint16_t flags;
        std::vector<std::uint8_t> data;
    };
    // Three commands take 12 + 12 + 8 = 32 bytes and 4 zero bytes end the list, 36 in all; a lone
    // command gets no such ending. Kinds 1 and 2 put the header back into length, index, type,
    // class order, while kind 3 and the class 4 reply keep the buffer's order.
    const Case cases[] = {
        {"kind 1, one command", 1, {resp(9, 10, 6)}, true, 3, {10, 9, 2, 6, 0x10, 0, 0, 0, 0, 0, 5, 0}},
        {"kind 1, three commands end with 4 zero bytes", 1, {resp(9, 10, 6), resp(0, 12, 6), resp(0, 8, 2)}, true, 3,
         {10, 9, 2, 6, 0x10, 0, 0, 0, 0, 0, 5, 0, 12, 0, 2, 6, 0x10, 0, 0, 0, 0, 0, 5, 0,
          8, 0, 2, 2, 0x10, 0, 0, 0, 0, 0, 0, 0}},
        {"kind 1, boot ROM reply", 1, {test::command_buffer(0, 0, 4, 0x14, 0, {0x1234, 0x5678})}, true, 2,
         {0, 0, 4, 0x14, 0, 0, 0x34, 0x12, 0x78, 0x56}},
        {"kind 2", 2, {resp(1, 10, 6)}, true, 1, {10, 1, 2, 6, 0x10, 0, 0, 0, 0, 0, 5, 0}},
        {"kind 3", 3, {resp(1, 10, 6)}, true, 0, {1, 10, 6, 2, 0x10, 0, 0, 0, 0, 0, 5, 0}},
        {"kind 4", 4, {resp(1, 10, 6)}, false, 0, {}},
    };
    testing::internal::CaptureStdout();
    std::size_t expected = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(peer.send(test::frame_address(c.kind, 0x0102), c.buffers)) << c.name;
        // A marker frame behind each case shows the case was taken (or dropped) first.
        ASSERT_TRUE(peer.send(test::frame_address(1, 0xBEEF), {resp(0, 10, 2)}));
        // Running total for wait_received: a delivered case adds itself and its marker, a dropped
        // one the marker alone.
        expected += c.delivered ? 2 : 1;
        ASSERT_TRUE(wait_received(expected)) << c.name;
        std::lock_guard<std::mutex> hold(g_rx_lock);
        // For a dropped case the newest message must be the marker. For a delivered one the marker
        // is newest and the case sits just before it: after the first case expected is 2, and the
        // case is g_rx[0].
        if (!c.delivered) {
            EXPECT_EQ(g_rx[expected - 1].channel, 0xBEEF) << c.name;
            continue;
        }
        const Received& r = g_rx[expected - 2];
        EXPECT_EQ(r.device, 0u);
        EXPECT_EQ(r.channel, 0x0102);
        EXPECT_EQ(r.flags, c.flags) << c.name;
        EXPECT_EQ(r.length, c.data.size()) << c.name;
        EXPECT_EQ(r.data, c.data) << c.name;
    }
    // Kind 4 is dropped with this message on the console.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Invalid Message from MSP\r\n"), std::string::npos);
}

// Sends seven records on one connection, of which the four on channels 2, 3, 4 and 6 must come
// through. The last one is well formed, so its arrival shows that the bad ones were handled and
// did not end the receive thread or the connection.
TEST_F(Adapter, UnknownSourceAndMalformedFramesAreDropped) {
    testing::internal::CaptureStdout();
    const auto ok_buf = test::command_buffer(0, 10, 6, 2, 0x0010, {0, 0, 0});
    // Counts and lengths that would run past a buffer or the rebuilt message.
    std::vector<std::uint8_t> huge_params = test::command_buffer(0, 10, 6, 2, 0x0010, {});
    // Claims 65535 parameter words while the length byte says 10. The message is still delivered
    // with 12 bytes.
    bytes::put_le16(huge_params, 6, 0xFFFF);
    std::vector<std::uint8_t> boot_huge = test::command_buffer(0, 0, 4, 0, 0, {});
    // Class 4 with length byte 0 leaves the count as the measure of size, so 65535 has to be cut
    // to kCsmeMaxParams.
    bytes::put_le16(boot_huge, 6, 0xFFFF);
    // The largest length byte there is, and an odd one. Eleven of these claim 2805 bytes even
    // before rounding.
    const auto odd = test::command_buffer(0, 255, 2, 3, 0x9402, {});
    // A source MAC that no open device has: the frame is well formed but dropped, and the lookup
    // message is printed.
    ASSERT_TRUE(peer.send(test::frame_address(1, 1, {0, 1, 2, 3, 4, 5}), {ok_buf}));
    ASSERT_TRUE(peer.send(test::frame_address(1, 2), {huge_params}));
    ASSERT_TRUE(peer.send(test::frame_address(1, 3), {boot_huge, huge_params, odd}));
    ASSERT_TRUE(peer.send(test::frame_address(1, 4), {odd, odd, odd, odd, odd, odd, odd, odd, odd, odd, odd}));
    ASSERT_TRUE(peer.send_raw({1, 2, 3}));                                   // not a record
    ASSERT_TRUE(peer.send(test::frame_address(1, 5), {ok_buf}, 12));         // count says 12
    ASSERT_TRUE(peer.send(test::frame_address(1, 6), {ok_buf}));
    ASSERT_TRUE(wait_received(4));
    std::lock_guard<std::mutex> hold(g_rx_lock);
    // Exactly four: frames are handled in order, so after channel 6 nothing sent earlier can still
    // turn up.
    ASSERT_EQ(g_rx.size(), 4u);
    EXPECT_EQ(g_rx[0].channel, 2);
    EXPECT_EQ(g_rx[0].length, 12u);  // the length byte decides, not the parameter count
    EXPECT_EQ(g_rx[1].channel, 3);
    // Six header bytes, the capped words and 4 more bytes. The two commands behind the first add
    // nothing to the length.
    EXPECT_EQ(g_rx[1].length, 6u + 2 * vapi::kCsmeMaxParams + 4);
    EXPECT_EQ(g_rx[2].channel, 4);
    EXPECT_EQ(g_rx[3].channel, 6);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("TETH_RcvHandler : Unable to lookup device MAC \r\n"),
              std::string::npos);
}

// The fixture has already tied this MAC to device 0. Adding it again under id 7 reports success
// but leaves the entry alone, so the lookup still gives 0. Starting id at 99 shows that the lookup
// really wrote it.
TEST_F(Adapter, ASecondDeviceWithAKnownMacKeepsTheFirstId) {
    CsmeDevInfo info{};
    const std::uint8_t mac[6] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};
    std::memcpy(info.device_mac, mac, 6);
    EXPECT_EQ(add_eth_deviceId(&info, 7), 0);
    std::uint32_t id = 99;
    EXPECT_EQ(eth_deviceId_lookup(mac, &id), 0);
    EXPECT_EQ(id, 0u);
    const std::uint8_t other[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(eth_deviceId_lookup(other, &id), vapi::kTethUnknownMac);
}

// The feeders wait on the receive thread for every frame's answer: it takes their real-time
// priority whatever its creator runs at, and runs at its creator's where the host refuses that.
TEST_F(Adapter, TheReceiveThreadRunsAtTheFeedersRealTimePriority) {
    // Whether a real-time priority can be had depends on the host's limits, so the test asks first
    // and has an expectation for either answer.
    const bool granted = testing_support::realtime_granted();
    ASSERT_TRUE(peer.send(test::frame_address(1, 0x0102), {test::command_buffer(0, 10, 6, 2, 0x0010, {0, 0, 0})}));
    ASSERT_TRUE(wait_received(1));
    std::lock_guard<std::mutex> hold(g_rx_lock);
    if (granted) {
        EXPECT_EQ(g_rx[0].policy, SCHED_FIFO);
        EXPECT_EQ(g_rx[0].priority, vapi::kReceiveThreadPriority);
    } else {
        EXPECT_EQ(g_rx[0].policy, SCHED_OTHER);
    }
}

// First nothing listens, so GTL_Init fails and GTL_Open reports that there is no start. Then the
// same process starts against a peer, and the shutdown has to end a receive round that time alone
// would not end.
TEST(AdapterStart, NoEmulatorMeansNoSocketAndShutdownJoinsPromptly) {
    testing_support::TempBoardRoot root;
    UT_InitLog();
    testing::internal::CaptureStdout();
    EXPECT_EQ(GTL_Init(on_read), vapi::kTethStartFailed);
    EXPECT_EQ(GTL_Open(0), vapi::kGtlNotInit);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("TETH_Init : CSME Start failed\r\n"), std::string::npos);
    {
        test::RawDspPeer peer;
        // The clock stands still: the receive thread's round never ends by itself, so only
        // the shutdown's wake can end it.
        platform::use_manual_mono_clock(platform::mono_now_us());
        ASSERT_EQ(GTL_Init(on_read), 0);  // a failed start left nothing behind
        std::atomic<bool> returned{false};
        std::atomic<int> rc{1};
        // GTL_Shutdown runs on its own thread, so a shutdown that hangs becomes a failed
        // expectation instead of a stuck test. rc is stored before returned and starts at 1, so a
        // 0 can come only from the call.
        std::thread stopper([&] {
            rc = GTL_Shutdown();
            returned = true;
        });
        // Measured on steady_clock, which keeps running while the manual clock stands still.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!returned && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        EXPECT_TRUE(returned.load()) << "the shutdown waited for the end of a round";
        // After a failure, moving the manual clock on lets the round run out, so that the join
        // below can return.
        if (!returned) platform::advance_mono_clock_ms(3000);
        stopper.join();
        // The clock choice is process-wide, so it goes back to real time after the join and before
        // later tests.
        platform::use_real_mono_clock();
        EXPECT_EQ(rc.load(), 0);
    }
    UT_CloseLog();
}

// The library started against whatever listens, with device 0 open, nothing received yet.
void open_adapter() {
    {
        std::lock_guard<std::mutex> hold(g_rx_lock);
        g_rx.clear();
    }
    UT_InitLog();
    ASSERT_EQ(GTL_Init(on_read), 0);
    ASSERT_EQ(GTL_Open(0), 0);
}

// A channel creation for the device, as the library writes it.
struct CreateChannel {
    // Member initializers run before this body, so d already has its 12 bytes when m.fifo is
    // pointed at it. The index and channel type are written after the setup call, which fills in
    // the header.
    explicit CreateChannel(std::uint8_t index) {
        m.fifo = d.data();
        VCORE_SetupCmdMsg(&m, vapi::kSupervisoryChannel, vapi::kClassDevice, vapi::kTypeCommand, 0x0010, 12);
        d[1] = index;
        d[8] = 2;  // channel type
    }
    // Not copyable, because a copy's m.fifo would still point into the original's d.
    CreateChannel(const CreateChannel&) = delete;
    CreateChannel& operator=(const CreateChannel&) = delete;
    std::vector<std::uint8_t> d = std::vector<std::uint8_t>(12, 0);
    GtlMsg m{};
};

// Runs the whole round trip with the emulator: index 42 goes out with the command and has to come
// back in the answer, which arrives through on_read.
TEST(AdapterEmulator, CommandsReachTheEmulatorAndAnswersComeBackOnTheReceiveThread) {
    testing_support::TempBoardRoot root;
    sim::DspEmulator emu(platform::dsp_socket_path());
    std::string error;
    ASSERT_TRUE(emu.start(&error)) << error;
    open_adapter();
    CreateChannel create(42);
    GtlMsg& m = create.m;
    ASSERT_EQ(GTL_Write(0, &m), 0);
    ASSERT_TRUE(wait_received(1));
    {
        std::lock_guard<std::mutex> hold(g_rx_lock);
        const Received& r = g_rx[0];
        EXPECT_EQ(r.channel, vapi::kSupervisoryChannel);
        EXPECT_EQ(r.flags, 3);
        ASSERT_GE(r.data.size(), 12u);
        EXPECT_EQ(r.data[1], 42);   // index
        EXPECT_EQ(r.data[2], 2);    // type 2 answers type 0
        EXPECT_EQ(r.data[3], 6);    // class echoed
        EXPECT_EQ(r.data[8], 0);    // status
        EXPECT_EQ(r.data[10], 0);   // the first channel
    }
    const auto cmds = emu.commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].function_code, 0x0010);
    // The words start at command byte 6: the reserved word 0, the channel type 2 and the unused
    // word 0, which makes (12 - 6) / 2 = 3.
    EXPECT_EQ(cmds[0].words, (std::vector<std::uint16_t>{0, 2, 0}));
    // Closing the device leaves the hash entry; GTL refuses writes to it.
    ASSERT_EQ(GTL_Close(0), 0);
    EXPECT_EQ(GTL_Write(0, &m), vapi::kGtlNotOpen);
    EXPECT_EQ(GTL_Shutdown(), 0);
    UT_CloseLog();
    emu.stop();
}

// On the board the DSP sits on Ethernet: an emulator started again is reached again, by the
// receive thread with nothing to send and by the next write, without a restart of the library.
TEST(AdapterEmulator, AnEmulatorStartedAgainIsReachedAgain) {
    testing_support::TempBoardRoot root;
    // Held by pointer, so that it can be destroyed and a second one built on the same socket path
    // while the library keeps running.
    auto emu = std::make_unique<sim::DspEmulator>(platform::dsp_socket_path());
    std::string error;
    ASSERT_TRUE(emu->start(&error)) << error;
    open_adapter();
    CreateChannel create(1);
    GtlMsg& m = create.m;
    ASSERT_EQ(GTL_Write(0, &m), 0);
    ASSERT_TRUE(wait_received(1));

    emu.reset();
    // Away: the write fails at once, and the process goes on.
    EXPECT_EQ(GTL_Write(0, &m), vapi::kGtlAdapterFailed);

    emu = std::make_unique<sim::DspEmulator>(platform::dsp_socket_path());
    ASSERT_TRUE(emu->start(&error)) << error;
    // No write has been made since the new emulator started, so a connection seen here comes from
    // the receive thread.
    ASSERT_TRUE(emu->wait_for_board(5s)) << "the receive thread connects again";
    ASSERT_EQ(GTL_Write(0, &m), 0);
    // The total is 2 because the first emulator's answer is still in g_rx.
    ASSERT_TRUE(wait_received(2)) << "the answer of the new emulator comes back";
    EXPECT_EQ(emu->commands().size(), 1u);
    // One connection after both a reconnect and a write shows that the write used the receive
    // thread's connection instead of opening another.
    EXPECT_EQ(emu->connections(), 1u);
    EXPECT_EQ(GTL_Shutdown(), 0);
    UT_CloseLog();
}

}  // namespace
