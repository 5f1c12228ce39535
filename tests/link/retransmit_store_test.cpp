/*
 * Checks a store of packets kept for retransmission, whose buffers live in a fixed ring and
 * overflow to the heap. A buffer goes from reserve through fill_packet to register_reserved and
 * ends with remove or cancel; until it is registered it is in no list. The helpers create buffers
 * of known size and content, so the fixed scenarios can state exact fill and drain offsets. The
 * last test runs random operations against a simple model and checks the same rules after each
 * step.
 */
#include "link/retransmit_store.h"

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bytes.h"

namespace {

using namespace cslink;
using Bytes = std::vector<std::uint8_t>;

// Writes a link header (payload length, sequence) and a payload pattern into a reserved buffer.
Bytes fill_packet(RetransmitStore& s, TxBufHandle h, std::size_t payload_len, std::uint16_t seq, std::uint8_t seed) {
    auto p = s.packet(h);
    EXPECT_GE(p.size(), 14 + payload_len);
    Bytes content(14 + payload_len);
    content[0] = 0x12;
    content[2] = 0x22;
    // Big-endian: payload 30 puts 00 1E at offset 4, and sequence 0xBEEF puts BE EF at offset 6,
    // which is the key the store reports once the buffer is registered.
    bytes::put_be16(content, 4, static_cast<std::uint16_t>(payload_len));
    bytes::put_be16(content, 6, seq);
    // 31 is odd, so the pattern repeats only after 256 bytes and a shifted or overwritten packet
    // shows. With seed 7 the first payload byte is 7 + 14 * 31 = 441, stored as 185.
    for (std::size_t i = 14; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(seed + i * 31);
    std::copy(content.begin(), content.end(), p.begin());
    TxBufFields f;
    f.retries_left = 4;
    f.step = 150;
    f.dest_addr = 0x0A010101;
    f.dest_port = 5588;
    f.packet_length = static_cast<std::uint16_t>(content.size());
    EXPECT_TRUE(s.set_fields(h, f));
    return content;
}

// Takes a buffer all the way to registered. A refused reservation comes back as kNoTxBuf before
// anything is written, which callers use to detect a full store.
TxBufHandle add(RetransmitStore& s, std::size_t payload_len, std::uint16_t seq = 1) {
    TxBufHandle h = s.reserve(static_cast<int>(payload_len));
    if (h == kNoTxBuf) return h;
    fill_packet(s, h, payload_len, seq, 7);
    EXPECT_EQ(s.register_reserved(h), 0);
    return h;
}

// A buffer takes 52 bytes plus the payload, rounded up to a multiple of 4: payload 1 gives 53, so
// 56, the same as payload 4. Outside 0 to 1,024 the result is kNoTxBuf, whose size reads as 0.
TEST(RetransmitStore, SizeLimits) {
    RetransmitStore s;
    const struct {
        int payload;
        std::uint16_t size;  // 0: refused
    } cases[] = {{0, 52}, {1, 56}, {4, 56}, {1024, 1076}, {1025, 0}, {-1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        TxBufHandle h = s.reserve(c.payload);
        EXPECT_EQ(s.size(h), c.size);
        EXPECT_EQ(h == kNoTxBuf, c.size == 0);
        if (h != kNoTxBuf) {
            EXPECT_EQ(s.state(h), TxBufState::kReserved);
            EXPECT_EQ(s.sequence_key(h), kTxSeqKeyFree);
        }
    }
}

// 18 x 1,076 + one buffer of `last` bytes brings the fill pointer to 19,368 + last.
void fill_to(RetransmitStore& s, std::size_t last_size, std::vector<TxBufHandle>* out) {
    for (int i = 0; i < 18; ++i) out->push_back(add(s, 1024, static_cast<std::uint16_t>(i)));
    // Turns a buffer size back into a payload length. This is exact only for multiples of 4: 1,056
    // gives payload 1,004.
    out->push_back(add(s, last_size - 52, 99));
}

// The ring has 20,480 bytes, and a buffer goes to the tail only if some bytes stay free behind it.
// So 56 bytes left take a 52-byte buffer, while exactly 52 make it wrap, and the fill pointer
// stays below the ring size.
TEST(RetransmitStore, TailRuleAtTheRingEnd) {
    {
        SCOPED_TRACE("buffer size + 4 bytes left: placed at the fill pointer");
        RetransmitStore s;
        std::vector<TxBufHandle> hs;
        fill_to(s, 1056, &hs);
        ASSERT_EQ(s.stats().fill, 20424u);
        TxBufHandle h = add(s, 0);
        EXPECT_EQ(s.ring_offset(h), 20424);
        EXPECT_EQ(s.stats().fill, 20476u);
    }
    {
        SCOPED_TRACE("exactly the buffer size left: wraps to the ring start");
        RetransmitStore s;
        std::vector<TxBufHandle> hs;
        fill_to(s, 1060, &hs);
        ASSERT_EQ(s.stats().fill, 20428u);
        ASSERT_EQ(s.remove(hs[0]), 0);  // room at the start
        EXPECT_EQ(s.stats().drain, 1076u);
        TxBufHandle h = add(s, 0);
        EXPECT_EQ(s.ring_offset(h), 0);
        EXPECT_EQ(s.stats().fill, 52u);
        // Once every buffer behind it is gone, the drain pointer skips the zeroed tail gap.
        for (std::size_t i = 1; i < hs.size(); ++i) ASSERT_EQ(s.remove(hs[i]), 0);
        // The last removal brings the drain to 20,428, then over the 52 unused tail bytes to
        // offset 0, where h is still registered and holds it.
        EXPECT_EQ(s.stats().drain, 0u);
        ASSERT_EQ(s.remove(h), 0);
        EXPECT_EQ(s.stats().drain, s.stats().fill);
    }
    {
        SCOPED_TRACE("empty ring, tail too short: both pointers restart at the ring start");
        RetransmitStore s;
        std::vector<TxBufHandle> hs;
        fill_to(s, 1060, &hs);
        for (auto h : hs) ASSERT_EQ(s.remove(h), 0);
        ASSERT_EQ(s.stats().drain, 20428u);
        ASSERT_EQ(s.stats().fill, 20428u);
        // 152 bytes don't fit into the 52 left. Moving fill alone would give drain 20,428 and fill
        // 152, which reads as a wrapped ring in use, so the drain has to restart too.
        TxBufHandle h = add(s, 100);
        EXPECT_EQ(s.ring_offset(h), 0);
        EXPECT_EQ(s.stats().drain, 0u);
        EXPECT_EQ(s.stats().fill, 152u);
    }
}

// Each buffer takes 152 bytes, so A, B and C start at 0, 152 and 304. Space is reclaimed in ring
// order, and here the drain goes no further than the end of the buffer just removed, even though B
// is already free.
TEST(RetransmitStore, OutOfOrderRemovalKeepsItsSpaceUntilTheDrainReachesIt) {
    RetransmitStore s;
    TxBufHandle a = add(s, 100, 1), b = add(s, 100, 2), c = add(s, 100, 3);
    ASSERT_EQ(s.remove(b), 0);
    EXPECT_EQ(s.stats().drain, 0u);  // still at A
    ASSERT_EQ(s.remove(a), 0);
    EXPECT_EQ(s.stats().drain, 152u);  // past A, stops at the freed B
    ASSERT_EQ(s.remove(c), 0);
    EXPECT_EQ(s.stats().drain, 456u);  // past B and C
    EXPECT_EQ(s.stats().fill, 456u);
    EXPECT_EQ(s.remove(c), -1);  // already free: left alone
}

// A drain that went by the sequence key would take the reserved buffer for a free one and hand out
// memory its owner is still writing. It has to go by the state and wait at offset 152 until
// cancel.
TEST(RetransmitStore, DrainNeverPassesABufferStillBeingBuilt) {
    RetransmitStore s;
    TxBufHandle a = add(s, 100, 1);
    TxBufHandle building = s.reserve(100);  // reserved: sequence key 0xFFFF, like a free one
    TxBufHandle c = add(s, 100, 3);
    ASSERT_EQ(s.remove(a), 0);
    ASSERT_EQ(s.remove(c), 0);
    EXPECT_EQ(s.stats().drain, static_cast<std::uint32_t>(s.ring_offset(building)));
    EXPECT_EQ(s.state(building), TxBufState::kReserved);
    s.cancel(building);
    EXPECT_EQ(s.stats().drain, static_cast<std::uint32_t>(s.ring_offset(c)));  // past it, stops
}

TEST(RetransmitStore, FullRingFallsBackToTheHeap) {
    RetransmitStore s;
    std::vector<TxBufHandle> ring;
    // 19 buffers of 1,076 bytes take 20,444 bytes, and the 36 left can't hold another. The loop
    // condition itself adds the 20th, which is not pushed and is therefore fetched from heap_list
    // below.
    for (TxBufHandle h; (h = add(s, 1024)) != kNoTxBuf && s.ring_offset(h) >= 0;) ring.push_back(h);
    ASSERT_EQ(ring.size(), 19u);
    EXPECT_EQ(s.stats().heap_buffers, 1u);  // the 20th
    TxBufHandle heap = s.heap_list().at(0);
    EXPECT_EQ(s.ring_offset(heap), -1);
    EXPECT_EQ(s.remove(heap), 0);
    EXPECT_EQ(s.stats().heap_buffers, 0u);
    EXPECT_EQ(s.state(heap), TxBufState::kStale);

    RetransmitStore none(0);
    for (int i = 0; i < 19; ++i) ASSERT_NE(add(none, 1024), kNoTxBuf);
    EXPECT_EQ(none.reserve(1024), kNoTxBuf);  // ring full, no heap
}

// A retransmission is a second buffer with the same bytes, key and fields; the original stays
// until the caller removes it. Lists run in registration order, so the copy of A comes after B.
TEST(RetransmitStore, CopyGoesToTheNewestEndWithTheSamePacket) {
    RetransmitStore s;
    TxBufHandle a = s.reserve(30);
    Bytes content = fill_packet(s, a, 30, 0xBEEF, 3);
    ASSERT_EQ(s.register_reserved(a), 0);
    EXPECT_EQ(s.sequence_key(a), 0xBEEF);
    TxBufHandle b = add(s, 10, 2);
    TxBufHandle copy = s.insert_copy(a);
    ASSERT_NE(copy, kNoTxBuf);
    EXPECT_EQ(s.ring_list(), (std::vector<TxBufHandle>{a, b, copy}));
    EXPECT_EQ(s.sequence_key(copy), 0xBEEF);
    auto p = s.packet(copy);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), p.begin()));
    TxBufFields f;
    ASSERT_TRUE(s.get_fields(copy, &f));
    EXPECT_EQ(f.step, 150);
    EXPECT_EQ(f.dest_addr, 0x0A010101u);
    ASSERT_EQ(s.remove(a), 0);
    EXPECT_EQ(s.ring_list(), (std::vector<TxBufHandle>{b, copy}));
}

// A damaged list is dropped, not mended. In the ring this includes the buffer being registered, so
// the call fails; on the heap only the listed buffers go, and the one being registered starts the
// new list.
TEST(RetransmitStore, SelfRepairLeavesOnlyStaleHandlesBehind) {
    {
        SCOPED_TRACE("ring list without a newest end");
        RetransmitStore s;
        TxBufHandle a = add(s, 20, 1), b = add(s, 20, 2);
        TxBufHandle next = s.reserve(20);
        s.corrupt_newest_for_test(false);
        EXPECT_EQ(s.register_reserved(next), -1);
        EXPECT_EQ(s.stats().ring_repairs, 1u);
        for (auto h : {a, b, next}) {
            EXPECT_EQ(s.state(h), TxBufState::kStale);
            EXPECT_EQ(s.remove(h), -1);
            EXPECT_EQ(s.insert_copy(h), kNoTxBuf);
        }
        // Space is handed out again; the old handles never reach it.
        TxBufHandle fresh = add(s, 20, 3);
        // A also began at offset 0, so a handle has to carry more than a position for A to stay
        // stale here.
        EXPECT_EQ(s.ring_offset(fresh), 0);
        EXPECT_EQ(s.state(a), TxBufState::kStale);
    }
    {
        SCOPED_TRACE("heap list without a newest end: the buffer at hand stays");
        RetransmitStore s;
        std::vector<TxBufHandle> ring;
        for (int i = 0; i < 19; ++i) ring.push_back(add(s, 1024));
        TxBufHandle h1 = add(s, 1024, 50);
        // Still being built: in no list, written without the store lock, so a repair keeps it.
        TxBufHandle building = s.reserve(1024);
        const Bytes built = fill_packet(s, building, 1024, 52, 3);
        TxBufHandle h2 = s.reserve(1024);
        fill_packet(s, h2, 1024, 51, 1);
        s.corrupt_newest_for_test(true);
        EXPECT_EQ(s.register_reserved(h2), 0);
        EXPECT_EQ(s.stats().heap_repairs, 1u);
        EXPECT_EQ(s.state(h1), TxBufState::kStale);
        EXPECT_EQ(s.heap_list(), (std::vector<TxBufHandle>{h2}));
        ASSERT_EQ(s.state(building), TxBufState::kReserved);
        EXPECT_TRUE(std::equal(built.begin(), built.end(), s.packet(building).begin()));
        // h2 and the reserved buffer; h1 went with the repair. Reserved heap buffers count
        // although no list holds them.
        EXPECT_EQ(s.stats().heap_buffers, 2u);
        EXPECT_EQ(s.register_reserved(building), 0);
        EXPECT_EQ(s.heap_list(), (std::vector<TxBufHandle>{h2, building}));
        EXPECT_EQ(s.state(ring[0]), TxBufState::kRegistered);  // the ring is untouched
    }
}

// Random operations against a reference model; invariants after every step.
TEST(RetransmitStore, RandomisedAgainstAModel) {
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        // The argument limits the heap: with 0 the store refuses once the ring is full. With 24
        // the run must still reach both heap use and refusals.
        RetransmitStore s(24);
        struct Live {
            Bytes content;
            bool registered;
        };
        std::map<TxBufHandle, Live> live;
        std::vector<TxBufHandle> ring_order, heap_order;  // registration order per area
        // Asks the store for the area, so the handle must still be live. Removals therefore read
        // the offset first and hand the answer to forget.
        auto order_of = [&](TxBufHandle h) -> std::vector<TxBufHandle>& {
            return s.ring_offset(h) >= 0 ? ring_order : heap_order;
        };
        // Returns kNoTxBuf when nothing matches; the callers' if conditions rely on that value
        // testing as false.
        auto pick = [&](bool registered) -> TxBufHandle {
            std::vector<TxBufHandle> c;
            for (auto& [h, l] : live) {
                if (l.registered == registered) c.push_back(h);
            }
            return c.empty() ? kNoTxBuf : c[rng() % c.size()];
        };
        auto forget = [&](TxBufHandle h, bool in_ring) {
            auto& o = in_ring ? ring_order : heap_order;
            o.erase(std::remove(o.begin(), o.end(), h), o.end());
            live.erase(h);
        };
        int wrapped_steps = 0, refused = 0, heap_steps = 0;
        for (int step = 0; step < 6000; ++step) {
            // Four draws in ten reserve and three release (one cancel, two removals), so the store
            // tends to fill up.
            const unsigned op = rng() % 10;
            if (op < 4) {
                // A quarter of the payloads have 900 to 1,024 bytes, the rest 0 to 299. None
                // exceeds the limit, so a refusal means there was no room.
                std::size_t len = (rng() % 4 == 0) ? 900 + rng() % 125 : rng() % 300;
                TxBufHandle h = s.reserve(static_cast<int>(len));
                refused += h == kNoTxBuf;
                if (h != kNoTxBuf) {
                    ASSERT_EQ(live.count(h), 0u);
                    live[h] = {fill_packet(s, h, len, static_cast<std::uint16_t>(rng()), static_cast<std::uint8_t>(rng())), false};
                }
            } else if (op == 4) {
                if (TxBufHandle h = pick(false)) {
                    s.cancel(h);
                    live.erase(h);
                }
            } else if (op < 7) {
                if (TxBufHandle h = pick(false)) {
                    // Register before any later copy can land behind it in the model's order.
                    ASSERT_EQ(s.register_reserved(h), 0);
                    live[h].registered = true;
                    order_of(h).push_back(h);
                }
            } else if (op == 7) {
                if (TxBufHandle h = pick(true)) {  // one retransmission: copy, then drop the old one
                    TxBufHandle copy = s.insert_copy(h);
                    // Without room for a copy the original is still removed and the packet leaves
                    // the model. A copy may land in the other area than its original, so its own
                    // offset picks the list.
                    if (copy != kNoTxBuf) {
                        live[copy] = {live[h].content, true};
                        order_of(copy).push_back(copy);
                    }
                    const bool in_ring = s.ring_offset(h) >= 0;
                    ASSERT_EQ(s.remove(h), 0);
                    forget(h, in_ring);
                }
            } else {
                if (TxBufHandle h = pick(true)) {
                    const bool in_ring = s.ring_offset(h) >= 0;
                    ASSERT_EQ(s.remove(h), 0);
                    forget(h, in_ring);
                    const TxBufState after = s.state(h);
                    ASSERT_TRUE(after == TxBufState::kFree || after == TxBufState::kStale);
                }
            }

            // Invariants.
            auto st = s.stats();
            ASSERT_EQ(st.drain % 4, 0u);
            ASSERT_EQ(st.fill % 4, 0u);
            ASSERT_LT(st.drain, kTxRingSize);
            ASSERT_LT(st.fill, kTxRingSize);
            ASSERT_EQ(s.ring_list(), ring_order);
            ASSERT_EQ(s.heap_list(), heap_order);
            std::size_t heap_live = 0;
            std::vector<std::pair<long, long>> spans;
            for (auto& [h, l] : live) {
                ASSERT_EQ(s.state(h), l.registered ? TxBufState::kRegistered : TxBufState::kReserved);
                auto p = s.packet(h);
                ASSERT_TRUE(std::equal(l.content.begin(), l.content.end(), p.begin())) << "buffer overwritten";
                long off = s.ring_offset(h);
                if (off < 0) {
                    ++heap_live;
                    continue;
                }
                long end = off + s.size(h);
                spans.emplace_back(off, end);
                const long d = st.drain, f = st.fill;
                // Wrapped, a buffer lies behind drain or before fill: with drain 1,076 and fill
                // 52, both 0 to 52 and 19,368 to 20,428 pass. Equal pointers mean empty and admit
                // no buffer, so a fill that caught up with the drain over live buffers fails here.
                const bool inside = d <= f ? (off >= d && end <= f) : (off >= d || end <= f);
                ASSERT_TRUE(inside) << "live buffer outside the used region";
            }
            ASSERT_EQ(st.heap_buffers, heap_live);
            wrapped_steps += st.drain > st.fill;
            heap_steps += heap_live > 0;
            std::sort(spans.begin(), spans.end());
            // Once sorted by start, comparing neighbours rules out every overlap. Touching is
            // fine: 0 to 152 and 152 to 304 pass.
            for (std::size_t i = 1; i < spans.size(); ++i) ASSERT_LE(spans[i - 1].second, spans[i].first);
        }
        // The run must have gone through the wrapped ring, the heap and exhaustion.
        EXPECT_GT(wrapped_steps, 0);
        EXPECT_GT(heap_steps, 0);
        EXPECT_GT(refused, 0);
    }
}

}  // namespace
