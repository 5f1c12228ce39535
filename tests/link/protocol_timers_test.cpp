/*
 * Runs the protocol timers on a hand-driven clock, so expiry times can be compared exactly and
 * nothing fires until a test calls ptTmrAppTimerProcess. A test registers timers, advances the
 * clock, runs a pass, then checks the callbacks collected in g_fired and the pending list from
 * timer_list_snapshot. Retransmission timers also depend on the packet store: p1 carries a tag
 * with the sequence number and p2 the packet's handle, and timers for one destination form a
 * group. The last test drives random operations and compares the list with a simple model after
 * every step.
 */
#include "link/protocol_timers.h"

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "link/link_clock.h"
#include "link/retransmit_store.h"
#include "link/typed_queue.h"
#include "link_queue_env.h"
#include "platform/bytes.h"

namespace {

using namespace cslink;

struct Fired {
    std::uint32_t id, p1, p2;
    LinkTime at;
};
std::vector<Fired> g_fired;
// The usual callback. It only notes the call and leaves the packet in the store, so a test that
// needs the packet gone uses another callback.
void record(std::uint32_t id, std::uint32_t p1, std::uint32_t p2) { g_fired.push_back({id, p1, p2, link_now()}); }

constexpr std::uint32_t kD = 0x0A010101, kE = 0x0A010102;

// A registered packet in the retransmission store, as the transmit path leaves it.
TxBufHandle stored_packet(std::uint32_t dest, std::uint16_t seq) {
    TxBufHandle h = ptPktTxRBufReserveSpace(4);
    auto p = tx_store().packet(h);
    bytes::put_be16(p, 4, 4);
    bytes::put_be16(p, 6, seq);
    TxBufFields f;
    f.retries_left = kTxRetries;
    f.step = kTxFirstStep;
    // Registering a timer takes no address, only the packet handle in p2, so this field is what
    // ties the timer to a destination group.
    f.dest_addr = dest;
    tx_store().set_fields(h, f);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(ptPktTxRBufRegisterWithReservedSpace(h), 0);
    return h;
}

class ProtocolTimersTest : public link_test::LinkQueueTest {
protected:
    // The manual clock is set before the timers start, so no expiry is ever computed from the real
    // one.
    void SetUp() override {
        link_test::LinkQueueTest::SetUp();
        use_manual_link_clock({5000, 0});
        ptPktTxInitRBuf();
        ASSERT_EQ(ptTmrInitialize(), 0);
        g_fired.clear();
    }
    // Timers end before the store is emptied, as pending ones may still hold packet handles. The
    // real clock is put back for whatever test runs next in this process.
    void TearDown() override {
        ptTmrTerminate();
        ptPktTxInitRBuf();
        use_monotonic_link_clock();
        link_test::LinkQueueTest::TearDown();
    }

    // Registers a first transmission with its packet. The status tells whether the timer leads its
    // destination's group (kTmrStatusFirst) or waits behind another (kTmrStatusGrouped).
    static std::uint32_t retx(std::uint32_t dest, std::uint16_t seq, int* status, TxBufHandle* h = nullptr,
                              std::uint32_t ms = 300) {
        TxBufHandle b = stored_packet(dest, seq);
        if (h) *h = b;
        return ptTmrRegisterDrct(ms, retx_tag(seq), b, -1, record, kTmrModeReTxFirst, status);
    }
    static std::vector<std::uint32_t> ids() {
        std::vector<std::uint32_t> out;
        for (const auto& t : timer_list_snapshot()) out.push_back(t.id);
        return out;
    }
    // A missing timer gives {-1, -1}, which no time on a clock started at 5000 seconds can equal.
    // Two missing timers would compare equal, though, so the tests check ids() first.
    static LinkTime expiry_of(std::uint32_t id) {
        for (const auto& t : timer_list_snapshot()) {
            if (t.id == id) return t.expiry;
        }
        return {-1, -1};
    }
};

TEST_F(ProtocolTimersTest, RegistrationRules) {
    int status = 9;
    EXPECT_EQ(ptTmrRegisterDrct(10, 0, 0, -1, record, 0, &status), 1u);  // the first id is 1
    EXPECT_EQ(status, kTmrStatusPlain);
    ptTmrKillAllDrct();
    const struct {
        const char* name;
        int queue;
        PtTmrCallback cb;
        int mode;
    } refused[] = {
        {"neither queue nor callback", -1, nullptr, 0},
        {"queue number 7 counts as none", 7, nullptr, 0},
        {"a queue the module holds no handle for", APP_SUB2, nullptr, 0},
        {"unknown mode", -1, record, 3},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // A refusal must show in both the returned id and the status, and must leave nothing in
        // the list.
        EXPECT_EQ(ptTmrRegisterDrct(10, 0, 0, c.queue, c.cb, c.mode, &status), kTmrFail);
        EXPECT_EQ(status, kTmrStatusRefused);
    }
    EXPECT_TRUE(timer_list_snapshot().empty());

    // Ids wrap from 0xFFFFFEFF to 0, so 0 is an ordinary id and callers have to compare with
    // kTmrFail to detect failure.
    set_last_timer_id_for_test(0xFFFFFEFF);
    EXPECT_EQ(ptTmrRegisterDrct(10, 0, 0, -1, record, 0, nullptr), 0u);  // after the highest id: 0
    EXPECT_EQ(ptTmrRegisterDrct(10, 0, 0, -1, record, 0, nullptr), 1u);

    ptTmrTerminate();
    EXPECT_EQ(ptTmrRegisterDrct(10, 0, 0, -1, record, 0, &status), kTmrFail);
    EXPECT_EQ(ptTmrKillDrct(1), -1);
}

TEST_F(ProtocolTimersTest, ExpiryOrderQueueMessageAndZeroMs) {
    ASSERT_GE(ptMsgQOpen(PROT_RX, kMsgQModeRecvNoWait, 1), 0);
    std::uint32_t late = ptTmrRegisterDrct(20, 1, 0, -1, record, 0, nullptr);
    std::uint32_t a = ptTmrRegisterDrct(10, 2, 0, -1, record, 0, nullptr);
    std::uint32_t b = ptTmrRegisterDrct(10, 3, 0, -1, record, 0, nullptr);
    // This one reports through a message instead of a callback, so it never appears in g_fired.
    std::uint32_t q = ptTmrRegisterDrct(10, 0x11, 0x22, PROT_RX, nullptr, 0, nullptr);
    std::uint32_t zero = ptTmrRegisterDrct(0, 4, 0, -1, record, 0, nullptr);

    ptTmrAppTimerProcess();  // a 0 ms timer expires in the next pass
    ASSERT_EQ(g_fired.size(), 1u);
    EXPECT_EQ(g_fired[0].id, zero);

    // Nothing may fire at 9 ms, while at exactly 10 ms the timers are due: an expiry equal to the
    // current time counts as reached.
    advance_link_clock_ms(9);
    ptTmrAppTimerProcess();
    EXPECT_EQ(g_fired.size(), 1u);
    advance_link_clock_ms(1);
    ptTmrAppTimerProcess();
    ASSERT_EQ(g_fired.size(), 3u);
    EXPECT_EQ(g_fired[1].id, a);  // equal expiry: registration order
    EXPECT_EQ(g_fired[2].id, b);
    EXPECT_EQ(ids(), std::vector<std::uint32_t>{late});

    std::array<std::uint8_t, kMsgQMaxMsgSize> buf{};
    int n = ptMsgQReceive(ptMsgQOpen(PROT_RX, kMsgQModeSend, 0), buf);
    ASSERT_EQ(n, 16);
    std::uint32_t sub = 0, p1 = 0, p2 = 0;
    ASSERT_EQ(ptMsgQReadParamType2(std::span(buf).first(16), &sub, &p1, &p2), 0);
    EXPECT_EQ(buf[0], kTmrSenderId);
    EXPECT_EQ(buf[1], GenEvt);
    EXPECT_EQ(sub, q);
    EXPECT_EQ(p1, 0x11u);
    EXPECT_EQ(p2, 0x22u);
}

std::uint32_t g_soon_id = 0;
// Adds a timer from inside a running pass, so the list changes while the pass is working on it.
void register_soon(std::uint32_t id, std::uint32_t p1, std::uint32_t p2) {
    record(id, p1, p2);
    g_soon_id = ptTmrRegisterDrct(4, 0, 0, -1, record, 0, nullptr);
}

// The pass returns microseconds. With timers at 25 and 10 ms it gives 10000, then 6500 after 3500
// us. At 10 ms the callback adds a 4 ms timer, which beats the 15 ms left on the other, hence
// 4000.
TEST_F(ProtocolTimersTest, PassGivesTheTimeToTheNextExpiry) {
    EXPECT_EQ(ptTmrAppTimerProcess(), kTmrNoneDue);
    ptTmrRegisterDrct(25, 1, 0, -1, record, 0, nullptr);
    ptTmrRegisterDrct(10, 2, 0, -1, register_soon, 0, nullptr);
    EXPECT_EQ(ptTmrAppTimerProcess(), 10000);
    advance_link_clock_us(3500);
    EXPECT_EQ(ptTmrAppTimerProcess(), 6500);
    advance_link_clock_us(6500);
    // The timer its callback registered counts, from the clock after the callback.
    EXPECT_EQ(ptTmrAppTimerProcess(), 4000);
    ASSERT_EQ(g_fired.size(), 1u);
    advance_link_clock_ms(20);  // both overdue
    EXPECT_EQ(ptTmrAppTimerProcess(), kTmrNoneDue);
    ASSERT_EQ(g_fired.size(), 3u);
    EXPECT_EQ(g_fired[1].id, g_soon_id);

    // A timer made due between passes (released by an ACK) runs in the next one.
    int st = 0;
    retx(kD, 1, &st);
    retx(kD, 2, &st);
    // 100 of the 300 ms have passed, so 200000 us remain. Acknowledging sequence 1 makes the timer
    // of sequence 2 due at once, and the next pass runs it without the clock moving.
    advance_link_clock_ms(100);
    EXPECT_EQ(ptTmrAppTimerProcess(), 200000);
    ASSERT_EQ(ptTmrKillReTxDrct(1, kD), 0);
    EXPECT_EQ(ptTmrAppTimerProcess(), kTmrNoneDue);  // the released one ran
    EXPECT_EQ(g_fired.size(), 4u);
}

int g_status_in_callback = -1;
// Gives its packet up, then a packet to the same address is registered while this callback
// still runs (as the transmit thread may).
void give_up_then_register(std::uint32_t id, std::uint32_t p1, std::uint32_t p2) {
    record(id, p1, p2);
    // The packet is removed before the new one is registered. The running timer then has no stored
    // packet, and the new timer has to lead its own group instead of waiting behind it.
    ptPktTxRBufRemoveNode(p2);
    ptTmrRegisterDrct(300, retx_tag(41), stored_packet(kD, 41), -1, record, kTmrModeReTxFirst, &g_status_in_callback);
}

TEST_F(ProtocolTimersTest, TimerWhosePacketIsGoneHoldsNothingBehindIt) {
    int st = 0;
    retx(kD, 1, &st);
    // Leaves the timer of sequence 1 in the list with its packet gone, so sequence 2 must not be
    // grouped behind it.
    ptPktTxInitRBuf();  // every stored packet dropped at once
    retx(kD, 2, &st);
    EXPECT_EQ(st, kTmrStatusFirst);
    retx(kD, 3, &st);
    EXPECT_EQ(st, kTmrStatusGrouped) << "behind the one whose packet is stored";
    ptTmrKillAllDrct();

    const TxBufHandle b = stored_packet(kD, 40);
    ptTmrRegisterDrct(300, retx_tag(40), b, -1, give_up_then_register, kTmrModeReTxFirst, &st);
    advance_link_clock_ms(300);
    ptTmrAppTimerProcess();
    EXPECT_EQ(g_status_in_callback, kTmrStatusFirst);
    EXPECT_EQ(ids().size(), 1u);
}

TEST_F(ProtocolTimersTest, SecondPacketToOneDestinationWaitsBehindTheFirst) {
    int s1 = 0, s2 = 0, s3 = 0;
    TxBufHandle b2 = kNoTxBuf;
    std::uint32_t t1 = retx(kD, 1, &s1);
    advance_link_clock_ms(50);
    // Alone, this timer would expire at 350 ms. Joining the group it takes the first one's 300 ms,
    // and it stands before t3, which keeps its own 350 ms.
    std::uint32_t t2 = retx(kD, 2, &s2, &b2);
    std::uint32_t t3 = retx(kE, 3, &s3);
    EXPECT_EQ(s1, kTmrStatusFirst);
    EXPECT_EQ(s2, kTmrStatusGrouped);
    EXPECT_EQ(s3, kTmrStatusFirst);
    EXPECT_EQ(ids(), (std::vector<std::uint32_t>{t1, t2, t3}));
    EXPECT_EQ(expiry_of(t2), expiry_of(t1));  // directly behind, same expiry
    TxBufFields f;
    ASSERT_TRUE(tx_store().get_fields(b2, &f));
    EXPECT_EQ(f.retries_left, 5);  // the timer makes its first transmission
}

TEST_F(ProtocolTimersTest, AckReleasesTheGroupMembersBehindIt) {
    {
        SCOPED_TRACE("acknowledged timer not at the head: both followers due, moved to the head");
        // The 100 ms timer sorts before the 300 ms group, which keeps the acknowledged timer away
        // from the head.
        std::uint32_t plain = ptTmrRegisterDrct(100, 0, 0, -1, record, 0, nullptr);
        int st = 0;
        TxBufHandle ba = kNoTxBuf;
        std::uint32_t a = retx(kD, 10, &st, &ba);
        std::uint32_t b = retx(kD, 11, &st);
        std::uint32_t c = retx(kD, 12, &st);
        ASSERT_EQ(ids(), (std::vector<std::uint32_t>{plain, a, b, c}));
        advance_link_clock_ms(20);
        EXPECT_EQ(ptTmrKillReTxDrct(10, kD), 0);
        EXPECT_EQ(ids(), (std::vector<std::uint32_t>{b, c, plain}));
        EXPECT_EQ(expiry_of(b), link_now());
        EXPECT_EQ(expiry_of(c), link_now());
        EXPECT_NE(tx_store().state(ba), TxBufState::kRegistered);  // its packet is removed
        // Empties the list so that the next block's first timer really is at the head.
        ptTmrKillAllDrct();
    }
    {
        SCOPED_TRACE("acknowledged timer at the head: only the next one becomes due");
        int st = 0;
        std::uint32_t a = retx(kD, 20, &st);
        std::uint32_t b = retx(kD, 21, &st);
        std::uint32_t c = retx(kD, 22, &st);
        const LinkTime c_expiry = expiry_of(c);
        advance_link_clock_ms(20);
        // The packet was stored for kD but the acknowledgement names kE, and it still matches by
        // sequence number alone.
        EXPECT_EQ(ptTmrKillReTxDrct(20, kE), 0);  // the source address is not compared
        EXPECT_EQ(ids(), (std::vector<std::uint32_t>{b, c}));
        EXPECT_EQ(expiry_of(b), link_now());
        EXPECT_EQ(expiry_of(c), c_expiry);
        (void)a;
    }
    EXPECT_EQ(ptTmrKillReTxDrct(999, kD), -1);
}

TEST_F(ProtocolTimersTest, NakMakesTheTimerDueWithoutBreakingTheOrder) {
    int st = 0;
    std::uint32_t x = retx(kD, 5, &st);
    std::uint32_t y = ptTmrRegisterDrct(100, 0, 0, -1, record, 0, nullptr);
    ASSERT_EQ(ids(), (std::vector<std::uint32_t>{y, x}));
    const LinkTime y_expiry = expiry_of(y);
    advance_link_clock_ms(200);  // y is overdue: no pass has run yet
    // Now is 200 ms, but y was due at 100 ms. Giving x the current time and putting it first would
    // break the ascending order, so x takes y's 100 ms.
    EXPECT_EQ(ptTmrPrioReTxDrct(5), 0);
    EXPECT_EQ(ids(), (std::vector<std::uint32_t>{x, y}));
    EXPECT_EQ(expiry_of(x), y_expiry);  // takes the earlier successor's expiry

    const auto before = timer_list_snapshot();
    EXPECT_EQ(ptTmrPrioReTxDrct(6), -1);  // no timer for it: nothing changes
    EXPECT_EQ(ids(), (std::vector<std::uint32_t>{x, y}));
    EXPECT_EQ(before.size(), timer_list_snapshot().size());
}

TxBufHandle g_regather_packet = kNoTxBuf;
int g_regather_status = -1;
// Acts like a retransmission: it copies the packet while the original is still stored, drops the
// original, and registers the copy under the same tag with the mode for repeated sending.
void regather(std::uint32_t, std::uint32_t p1, std::uint32_t p2) {
    TxBufHandle copy = ptPktTxRBufInsertNode(p2);
    ptPktTxRBufRemoveNode(p2);
    g_regather_packet = copy;
    ptTmrRegisterDrct(170, p1, copy, -1, record, kTmrModeReTxAgain, &g_regather_status);
}

TEST_F(ProtocolTimersTest, ReRegistrationGathersTheWaitingMembers) {
    int st = 0;
    TxBufHandle ba = stored_packet(kD, 30);
    std::uint32_t a = ptTmrRegisterDrct(300, retx_tag(30), ba, -1, regather, kTmrModeReTxFirst, &st);
    std::uint32_t b = retx(kD, 31, &st);
    ASSERT_EQ(st, kTmrStatusGrouped);
    advance_link_clock_ms(300);
    ptTmrAppTimerProcess();
    EXPECT_EQ(g_regather_status, kTmrStatusGathered);
    auto list = timer_list_snapshot();
    ASSERT_EQ(list.size(), 2u);
    // Registering again gives a new id, so the old one no longer refers to anything pending.
    EXPECT_NE(list[0].id, a);
    EXPECT_EQ(list[0].p2, g_regather_packet);
    EXPECT_EQ(list[1].id, b);  // chained behind the re-registered timer, same expiry
    EXPECT_EQ(list[1].expiry, list[0].expiry);
    // The waiting member shared the 300 ms expiry and was due in this same pass. Being gathered
    // moved it to the new expiry at 470 ms, so its callback must not have run.
    EXPECT_TRUE(g_fired.empty());
}

TEST_F(ProtocolTimersTest, SixtyFirstTimerComesFromTheHeapAndGoesBack) {
    for (int i = 0; i < kTmrPoolNodes; ++i) ptTmrRegisterDrct(10, 0, 0, -1, record, 0, nullptr);
    EXPECT_EQ(timer_pool_stats().pool_free, 0u);
    EXPECT_EQ(timer_pool_stats().heap_nodes, 0u);
    // The pool is used up, so this timer's node comes from the heap. Once all have expired, the
    // heap count must return to zero and the pool must be full again.
    ptTmrRegisterDrct(20, 0, 0, -1, record, 0, nullptr);
    EXPECT_EQ(timer_pool_stats().heap_nodes, 1u);
    advance_link_clock_ms(20);
    ptTmrAppTimerProcess();
    EXPECT_EQ(timer_pool_stats().heap_nodes, 0u);
    EXPECT_EQ(timer_pool_stats().pool_free, static_cast<std::size_t>(kTmrPoolNodes));
}

// Random operations against a reference model of the plain timers; invariants after each step.
struct Model {
    std::map<std::uint32_t, LinkTime> plain;  // id -> expiry
    // No expiry is kept here, because grouping, acknowledgements and NAKs all move it. Keyed by
    // sequence because that is how those calls name a timer.
    std::map<std::uint16_t, std::uint32_t> retx;  // sequence -> id
};
Model* g_model = nullptr;
void model_fired(std::uint32_t id, std::uint32_t p1, std::uint32_t p2) {
    record(id, p1, p2);
    // The upper half of p1 marks a retransmission timer and the lower half is its sequence number.
    // Plain timers are registered with p1 zero and skip this.
    if ((p1 >> 16) == 0xCAFE) {
        g_model->retx.erase(static_cast<std::uint16_t>(p1));
        ptPktTxRBufRemoveNode(p2);  // given up
    }
}

TEST_F(ProtocolTimersTest, RandomisedAgainstAModel) {
    // The seeds are fixed and std::mt19937 is fully specified, so a failing run can be repeated.
    // The trace names the seed.
    for (unsigned seed : {11u, 12u, 13u}) {
        SCOPED_TRACE(seed);
        // The model starts empty, so timers and packets left by the previous seed have to go
        // first.
        ptTmrKillAllDrct();
        ptPktTxInitRBuf();
        std::mt19937 rng(seed);
        Model model;
        g_model = &model;
        std::uint16_t next_seq = 1;
        std::size_t most_pending = 0;
        for (int step = 0; step < 3000; ++step) {
            // Values 0 and 1 add a plain timer, 2 and 3 a retransmission, 4 kills, 5 acknowledges,
            // 6 is a NAK and 7 runs a pass. When 4 to 6 find nothing to act on, they run a pass
            // too.
            const unsigned op = rng() % 8;
            g_fired.clear();
            if (op < 2) {
                const std::uint32_t ms = rng() % 3000;
                std::uint32_t id = ptTmrRegisterDrct(ms, 0, 0, -1, model_fired, 0, nullptr);
                ASSERT_NE(id, kTmrFail);
                LinkTime now = link_now();
                now.usec += ms % 1000 * 1000;
                // The carry must be added before the microseconds are reduced. From 5000 s and
                // 700000 us, 2500 ms gives 1200000 us, so 2 + 1 seconds are added and the expiry
                // is 5003 s and 200000 us.
                now.sec += ms / 1000 + now.usec / 1000000;
                now.usec %= 1000000;
                model.plain[id] = now;
            } else if (op < 4) {
                const std::uint16_t seq = next_seq++;
                // Only three destinations, so packets often share one and form groups.
                TxBufHandle b = stored_packet(0x0A010100 + rng() % 3, seq);
                int st = 0;
                std::uint32_t id = ptTmrRegisterDrct(300, retx_tag(seq), b, -1, model_fired, kTmrModeReTxFirst, &st);
                ASSERT_NE(id, kTmrFail);
                model.retx[seq] = id;
            } else if (op == 4 && !model.plain.empty()) {
                auto it = std::next(model.plain.begin(), static_cast<long>(rng() % model.plain.size()));
                ASSERT_EQ(ptTmrKillDrct(it->first), 0);
                model.plain.erase(it);
            } else if (op == 5 && !model.retx.empty()) {
                auto it = std::next(model.retx.begin(), static_cast<long>(rng() % model.retx.size()));
                ASSERT_EQ(ptTmrKillReTxDrct(it->first, 0), 0);
                model.retx.erase(it);
            } else if (op == 6 && !model.retx.empty()) {
                auto it = std::next(model.retx.begin(), static_cast<long>(rng() % model.retx.size()));
                // A NAK only brings the timer forward, so the model keeps it.
                ASSERT_EQ(ptTmrPrioReTxDrct(it->first), 0);
            } else {
                advance_link_clock_ms(rng() % 60);
                ptTmrAppTimerProcess();
                const LinkTime now = link_now();
                LinkTime last_plain{0, 0};
                // Expired plain timers leave the model here, while retransmissions were already
                // removed by the callback.
                for (const auto& f : g_fired) {
                    auto it = model.plain.find(f.id);
                    if (it == model.plain.end()) continue;  // a retransmission timer
                    ASSERT_LE(compare(it->second, now), 0) << "fired early";
                    ASSERT_LE(compare(last_plain, it->second), 0) << "fired out of order";
                    last_plain = it->second;
                    model.plain.erase(it);
                }
                // Callbacks in this test register nothing, so after a pass every plain timer still
                // pending must lie strictly in the future.
                for (const auto& [id, exp] : model.plain) ASSERT_GT(compare(exp, now), 0) << "due timer left";
            }

            // Checked after every operation, not just after passes: the same ids as the model,
            // none twice, expiries ascending, and a registered packet behind each retransmission
            // timer.
            const auto list = timer_list_snapshot();
            std::set<std::uint32_t> want;
            for (const auto& [id, exp] : model.plain) want.insert(id);
            for (const auto& [seq, id] : model.retx) want.insert(id);
            std::set<std::uint32_t> have;
            for (std::size_t i = 0; i < list.size(); ++i) {
                ASSERT_TRUE(have.insert(list[i].id).second) << "duplicate id";
                if (i > 0) {
                    ASSERT_LE(compare(list[i - 1].expiry, list[i].expiry), 0) << "list out of order";
                }
                auto it = model.plain.find(list[i].id);
                if (it != model.plain.end()) {
                    ASSERT_EQ(list[i].expiry, it->second);
                }
                if ((list[i].p1 >> 16) == 0xCAFE) {
                    ASSERT_EQ(tx_store().state(list[i].p2), TxBufState::kRegistered);
                }
            }
            ASSERT_EQ(have, want);
            most_pending = std::max(most_pending, list.size());
            const auto pool = timer_pool_stats();
            // Pending timers minus heap nodes are the pool nodes in use. Together with the free
            // ones they must make up the whole pool, otherwise a node was lost or returned twice.
            ASSERT_EQ(pool.pool_free + list.size() - pool.heap_nodes, static_cast<std::size_t>(kTmrPoolNodes));
        }
        g_model = nullptr;
        // Guards the test itself: without ever exceeding the pool, the accounting above would
        // never have covered heap nodes.
        EXPECT_GT(most_pending, static_cast<std::size_t>(kTmrPoolNodes));  // the heap took part
    }
}

}  // namespace
