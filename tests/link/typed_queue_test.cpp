/*
 * Checks how typed messages are built, sent, received and taken apart over named queues. Both
 * sides open a queue by its id, and sends fail until a receiver has opened it, so the tests that
 * exchange messages open the receiving side first. A message is a 4-byte header, which holds the
 * parameter length, followed by the parameters. Getters return views into the received bytes and
 * readers copy them out; both must refuse lengths that don't fit. The last test puts several
 * sending threads on one handle.
 */
#include "link/typed_queue.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/message_queue.h"
#include "link/packet_codec.h"
#include "link_queue_env.h"
#include "platform/bytes.h"

namespace {

using namespace cslink;

class TypedQueueTest : public link_test::LinkQueueTest {};

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }

TEST_F(TypedQueueTest, SendIsRefusedUntilTheReceiverHasOpened) {
    int tx = ptMsgQOpen(APP_MAIN, kMsgQModeSend, 0);
    ASSERT_EQ(tx, (APP_MAIN << 16) | kMsgQModeSend);
    // Cleared so that an EINVAL left by an earlier call can't satisfy the check below.
    errno = 0;
    EXPECT_EQ(ptMsgQSendType2Msg(tx, PROT_RX, GenEvt, 1, 2, 3), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ptMsgQCheckRcvMsgQOpened(APP_MAIN), 0);

    int rx = ptMsgQOpen(APP_MAIN, kMsgQModeRecvNoWait, 0);
    ASSERT_GE(rx, 0);
    EXPECT_EQ(ptMsgQCheckRcvMsgQOpened(APP_MAIN), 1);
    EXPECT_EQ(ptMsgQSendType2Msg(tx, PROT_RX, GenEvt, 1, 2, 3), 0);

    std::array<std::uint8_t, kMsgQMaxMsgSize> buf{};
    // 4 header bytes and three 4-byte parameters. The buffer is larger, so the reader is given
    // only the bytes received.
    ASSERT_EQ(ptMsgQReceive(rx, buf), 16);
    std::uint32_t sub = 0, p1 = 0, p2 = 0;
    ASSERT_EQ(ptMsgQReadParamType2(std::span(buf).first(16), &sub, &p1, &p2), 0);
    EXPECT_EQ(sub, 1u);
    EXPECT_EQ(p1, 2u);
    EXPECT_EQ(p2, 3u);
    EXPECT_EQ(buf[0], PROT_RX);
    EXPECT_EQ(buf[1], GenEvt);
    EXPECT_EQ(ptMsgQReceive(rx, buf), -1);  // empty: at once

    // APP_SUB1 is opened for sending only at start-up: every send fails.
    int sub1 = ptMsgQOpen(APP_SUB1, kMsgQModeSend, 0);
    ASSERT_GE(sub1, 0);
    EXPECT_EQ(ptMsgQSendType2Msg(sub1, PROT_RX, GenEvt, 1, 2, 3), -1);
}

TEST_F(TypedQueueTest, OpenRules) {
    EXPECT_EQ(ptMsgQOpen(APP_SUB3, kMsgQModeSend, 0), -1);  // the emulation has no such name
    EXPECT_EQ(ptMsgQOpen(7, kMsgQModeSend, 0), -1);
    EXPECT_EQ(ptMsgQOpen(PROT_RX, 4, 0), -1);

    int s1 = ptMsgQOpen(PROT_RX, kMsgQModeSend, 0);
    EXPECT_EQ(ptMsgQOpen(PROT_RX, kMsgQModeSend, 0), s1);  // senders share the handle
    ASSERT_GE(ptMsgQOpen(PROT_RX, kMsgQModeRecvNoWait, 1), 0);
    EXPECT_EQ(ptMsgQOpen(PROT_RX, kMsgQModeRecvNoWait, 1), -1);  // one receiver per mode
    EXPECT_EQ(ptMsgQClose(s1), -1);  // the emulation's close always fails; the slot stays open
    EXPECT_EQ(ptMsgQOpen(PROT_RX, kMsgQModeSend, 0), s1);

    // The first open sets depth x 1,024 bytes, a later open in another mode 32,768.
    int id = ::msgget(mq_host_key(get_msg_index("/msg/protrx")), 0);
    msqid_ds ds{};
    ASSERT_EQ(::msgctl(id, IPC_STAT, &ds), 0);
    // Linux lets only a privileged process raise msg_qbytes above the system limit, so the
    // expected value goes through granted_capacity.
    EXPECT_EQ(ds.msg_qbytes, link_test::granted_capacity(32768));
    ptMsgQOpen(APP_SUB1, kMsgQModeSend, 0);
    id = ::msgget(mq_host_key(get_msg_index("/msg/appsub1")), 0);
    ASSERT_EQ(::msgctl(id, IPC_STAT, &ds), 0);
    // Opened once only, so the first-open size still stands: 40 x 1,024 = 40,960.
    EXPECT_EQ(ds.msg_qbytes, link_test::granted_capacity(40u * 1024));
}

TEST_F(TypedQueueTest, LengthLimits) {
    ASSERT_GE(ptMsgQOpen(PROT_TX, kMsgQModeRecv, 1), 0);
    int tx = ptMsgQOpen(PROT_TX, kMsgQModeSend, 0);

    // 1,024 bytes whole: parameter length 1,020.
    auto data = filled(kMsgQMaxParamLen, 0x5A);
    EXPECT_EQ(ptMsgQSendType0Msg(tx, 0, GenCmd, data), 0);
    std::array<std::uint8_t, kMsgQMaxMsgSize> buf{};
    // Reads back through the send handle. The later calls on the empty queue count on -1 instead
    // of a wait.
    ASSERT_EQ(ptMsgQReceive(tx, buf), 1024);
    EXPECT_EQ(bytes::get_be16(buf, 2), 1020);
    EXPECT_EQ(buf[1023], 0x5A);

    std::array<std::uint8_t, kMsgQMaxMsgSize> msg{};
    EXPECT_EQ(ptMsgQWriteHeaderParamLen(msg, 1020), 0);
    // 1,020 parameter bytes and the 4-byte header fill the 1,024-byte maximum, so 1,021 is the
    // first length refused.
    EXPECT_EQ(ptMsgQWriteHeaderParamLen(msg, 1021), -1);
    EXPECT_EQ(ptMsgQWriteHeaderAll(msg, 7, GenCmd, 12), -1);
    EXPECT_EQ(ptMsgQSendType2Msg(tx, 7, GenCmd, 0, 0, 0), -1);  // sender id 7
    auto d1 = filled(500, 1), d2 = filled(509, 2);               // 12 + 1,009 = 1,021
    EXPECT_EQ(ptMsgQSendType3Msg(tx, 0, MPPPEvt, 1, d1, d2), -1);
    EXPECT_EQ(ptMsgQReceive(tx, buf), -1);  // nothing was sent

    // A message whose header claims more than its buffer holds is not sent.
    std::array<std::uint8_t, 8> small{};
    // The header promises 4 + 12 = 16 bytes but the span has 8; a send that went by the header
    // would read past the array.
    ptMsgQWriteHeaderAll(small, 0, GenCmd, 12);
    EXPECT_EQ(ptMsgQSend(tx, small), -1);
    EXPECT_EQ(ptMsgQSendPrio(tx, buf, 33), -1);
    // Priority 32 passes this layer and is refused, with its text, by the emulation.
    ptMsgQWriteHeaderAll(buf, 0, GenCmd, 12);
    int rc = 0;
    std::string out = link_test::captured_stdout([&] { rc = ptMsgQSendPrio(tx, buf, 32); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, "Error1 : mq_send(" + std::to_string(get_msg_id("/msg/prottx")) + ")\n");
    EXPECT_EQ(ptMsgQReceive(tx, buf), -1);
}

TEST_F(TypedQueueTest, TypeThreeLayout) {
    std::array<std::uint8_t, kMsgQMaxMsgSize> msg{};
    const std::uint8_t addr[] = {2, 4, 1, 2, 3, 4, 7, 2, 0x14, 0xD4};
    const std::uint8_t payload[] = {9, 8, 7};
    const struct {
        const char* name;
        std::span<const std::uint8_t> d1, d2;
        std::size_t off2;
    } cases[] = {
        {"both blocks empty", {}, {}, 16},
        {"empty data 1 puts data 2 at 16", {}, payload, 16},
        {"both blocks", addr, payload, 26},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int len = ptMsgQWriteParamType3(msg, 14, c.d1, c.d2);
        // 12 fixed bytes plus both blocks: the 10-byte address and the 3-byte payload give 25, and
        // data 2 then starts at 16 + 10 = 26.
        ASSERT_EQ(len, static_cast<int>(12 + c.d1.size() + c.d2.size()));
        ptMsgQWriteHeaderAll(msg, PROT_RX, GenEvt, static_cast<std::uint16_t>(len));
        auto received = std::span<const std::uint8_t>(msg).first(4 + static_cast<std::size_t>(len));
        std::uint32_t sub = 0;
        // Both start as non-empty views, so a null pointer afterwards proves that the getter reset
        // them for an empty block.
        MsgView v1{msg.data(), 1}, v2{msg.data(), 1};
        ASSERT_EQ(ptMsgQGetParamType3(received, &sub, &v1, &v2), 0);
        EXPECT_EQ(sub, 14u);
        EXPECT_EQ(v1.size(), c.d1.size());
        EXPECT_EQ(v2.size(), c.d2.size());
        if (c.d1.empty()) {
            EXPECT_EQ(v1.data(), nullptr);
        }
        if (c.d2.empty()) {
            EXPECT_EQ(v2.data(), nullptr);
        } else {
            // The view points into msg itself, so it holds only as long as that buffer does.
            EXPECT_EQ(v2.data(), msg.data() + c.off2);
            EXPECT_TRUE(std::equal(v2.begin(), v2.end(), c.d2.begin()));
        }
    }
}

// Call-server payloads travel through these layouts: every declared length is checked.
TEST_F(TypedQueueTest, GettersAndReadersRefuseLengthsPastTheReceivedBytes) {
    // Declared lengths and real size are separate arguments, so a message can contradict itself.
    // len1 goes to offset 10 and len2 to 14 + len1, each only if it fits: with len1 40 in 19
    // bytes, len2 is left out because 16 + 40 is past the end.
    auto build3 = [](std::uint16_t plen, std::uint16_t len1, std::uint16_t len2, std::size_t total) {
        std::vector<std::uint8_t> m(total, 0);
        ptMsgQWriteHeaderAll(m, PROT_RX, MPPPCmd, plen);
        if (total >= 12) put_host16(m, 10, len1);
        if (total >= 16u + len1) put_host16(m, 14u + len1, len2);
        return m;
    };
    // The well-formed message has 16 + 3 + 5 = 24 bytes. Raising len2 to 6 would need 25, and
    // cutting the buffer to 23 breaks the header's length, so these cases miss by a single byte.
    const struct {
        const char* name;
        std::vector<std::uint8_t> msg;
        int want;
    } cases[] = {
        {"well formed", build3(12 + 3 + 5, 3, 5, 4 + 20), 0},
        {"len1 runs past the end", build3(12 + 3, 40, 0, 4 + 15), -1},
        {"len1 leaves no room for len2", build3(13, 2, 0, 4 + 13), -1},
        {"len2 runs past the end", build3(12 + 3 + 5, 3, 6, 4 + 20), -1},
        {"parameter length past the received bytes", build3(12 + 3 + 5, 3, 5, 4 + 19), -1},
        {"shorter than the fixed part", build3(8, 0, 0, 12), -1},
        {"null message", {}, -1},
    };
    // Getter and reader must agree on the same bytes. The 64-byte buffers hold every block of the
    // valid case, so a refusal comes from the message and not from lack of room.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MsgView d1, d2;
        EXPECT_EQ(ptMsgQGetParamType3(c.msg, nullptr, &d1, &d2), c.want);
        std::array<std::uint8_t, 64> b1{}, b2{};
        EXPECT_EQ(ptMsgQReadParamType3(c.msg, nullptr, b1, nullptr, b2, nullptr), c.want);
    }

    // A block larger than the reader's buffer is refused, not copied.
    auto ok = build3(12 + 3 + 5, 3, 5, 4 + 20);
    std::array<std::uint8_t, 4> tiny{};
    std::array<std::uint8_t, 64> roomy{};
    // Block 1 fits into roomy, so the refusal comes from block 2, with 5 bytes for the 4 of tiny.
    EXPECT_EQ(ptMsgQReadParamType3(ok, nullptr, roomy, nullptr, tiny, nullptr), -1);

    // Type 4: the length at offset 14 must fit too.
    std::vector<std::uint8_t> m4(4 + 12 + 2, 0);
    ptMsgQWriteHeaderAll(m4, 0, GenCmd, 14);
    // The message has 18 bytes and its data starts at 16, which leaves 2. Length 3 is refused even
    // when no output is asked for.
    put_host16(m4, 14, 3);
    EXPECT_EQ(ptMsgQGetParamType4(m4, nullptr, nullptr, nullptr), -1);
    put_host16(m4, 14, 2);
    MsgView d;
    EXPECT_EQ(ptMsgQGetParamType4(m4, nullptr, nullptr, &d), 0);
    EXPECT_EQ(d.size(), 2u);
}

TEST_F(TypedQueueTest, MulticastEventCarriesTheGroupAddress) {
    ASSERT_GE(ptMsgQOpen(PROT_TX, kMsgQModeRecv, 1), 0);
    int tx = ptMsgQOpen(PROT_TX, kMsgQModeSend, 0);
    const std::uint8_t zolan[] = {0, 0, 0, 1, 2, 2, 40, 0, 0};
    ASSERT_EQ(ptMsgQSendMPPPEvtMC(tx, 0, zolan), 0);
    std::array<std::uint8_t, kMsgQMaxMsgSize> buf{};
    int n = ptMsgQReceive(tx, buf);
    // 35 bytes in all. Stopping here also protects the cast below, where -1 from a failed receive
    // would become a huge span length.
    ASSERT_EQ(n, 4 + 12 + 10 + 9);
    std::uint32_t sub = 0;
    MsgView addr, data;
    ASSERT_EQ(ptMsgQGetParamType3(std::span(buf).first(static_cast<std::size_t>(n)), &sub, &addr, &data), 0);
    EXPECT_EQ(buf[1], MPPPEvt);
    EXPECT_EQ(sub, 3u);
    ASSERT_EQ(addr.size(), kPtAddrInfoSize);
    EXPECT_EQ(bytes::get_host32(addr, 2), kLinkMulticastGroup);
    EXPECT_EQ(get_host16(addr, 8), kLinkMulticastPort);
    EXPECT_EQ(data.size(), sizeof zolan);
}

// Several senders share one send handle while one thread receives: every message arrives
// once, and each sender's messages keep their order.
TEST_F(TypedQueueTest, ConcurrentSendersAndOneReceiver) {
    const int rx = ptMsgQOpen(PROT_TX, kMsgQModeRecv, 1);
    const int tx = ptMsgQOpen(PROT_TX, kMsgQModeSend, 0);
    ASSERT_GE(rx, 0);
    constexpr int kSenders = 4, kEach = 500;
    // One time limit covers senders and receiver, so a lost message ends in a wrong count and not
    // in a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([=] {
            // The number advances only after a successful send, so a full queue (EAGAIN) repeats
            // the same one and leaves no gap. Another error or the deadline ends the thread.
            for (std::uint32_t i = 0; i < kEach;) {
                if (ptMsgQSendType2Msg(tx, static_cast<std::uint8_t>(s), GenEvt, i, static_cast<std::uint32_t>(s), 0) == 0) {
                    ++i;
                } else if (errno != EAGAIN || std::chrono::steady_clock::now() > deadline) {
                    return;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    // The number expected next from each sender. A loss, repeat or swap within one sender shows as
    // a mismatch, while senders may interleave freely.
    std::vector<std::uint32_t> next(kSenders, 0);
    int received = 0;
    std::array<std::uint8_t, kMsgQMaxMsgSize> buf{};
    while (received < kSenders * kEach && std::chrono::steady_clock::now() < deadline) {
        int n = ptMsgQReceive(rx, buf);
        if (n < 0) {
            std::this_thread::yield();
            continue;
        }
        // sender comes out of the message, so its range is checked before it indexes next.
        std::uint32_t sub = 0, sender = 0;
        // No ASSERT here: the senders must still be joined.
        if (ptMsgQReadParamType2(std::span(buf).first(static_cast<std::size_t>(n)), &sub, &sender, nullptr) != 0 ||
            sender >= static_cast<std::uint32_t>(kSenders) || sub != next[sender]) {
            ADD_FAILURE() << "message out of order or malformed: sender " << sender << " sub " << sub;
            break;
        }
        ++next[sender];
        ++received;
    }
    // After an early break nobody empties the queue, but the senders give up at the deadline, so
    // the join still ends.
    for (auto& t : senders) t.join();
    EXPECT_EQ(received, kSenders * kEach);
}

}  // namespace
