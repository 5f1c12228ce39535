// Protocol timers: one list of one-shot millisecond timers for the whole link stack, ordered
// by expiry on the link clock (monotonic). The receive thread runs the expired ones once per
// round; a timer expires into a type-2 queue message, a callback, or both.
//
// Retransmission timers carry the tag 0xCAFE0000 | sequence number in parameter 1 (the
// sequence as a number, see packet_codec.h) and the retransmission store handle of their
// packet in parameter 2. Timers whose packets go to one destination address form a group:
// a later packet waits behind the pending one and is released when that one ends.
//
// Lock order: the transmit lock may be held while the timer lock is taken, never the reverse;
// the timer lock is released around every callback, and the store lock is taken under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/link_clock.h"

namespace cslink {

inline constexpr std::uint32_t kTmrFail = 0xFFFFFF00;  // -256
inline constexpr std::uint32_t kTmrFirstMarked = 0xFFFFFF00;
inline constexpr std::uint32_t kTmrMarkDrop = static_cast<std::uint32_t>(-15);
inline constexpr std::uint32_t kTmrMarkSendDrop = static_cast<std::uint32_t>(-14);
inline constexpr std::uint32_t kTmrMarkSendLast = static_cast<std::uint32_t>(-13);
inline constexpr std::uint32_t kReTxTagBase = 0xCAFE0000;
inline constexpr int kTmrPoolNodes = 60;
inline constexpr std::uint8_t kTmrSenderId = 6;

constexpr std::uint32_t retx_tag(std::uint16_t seq) { return kReTxTagBase | seq; }

// Registration modes and statuses.
inline constexpr int kTmrModePlain = 0;
inline constexpr int kTmrModeReTxFirst = 1;
inline constexpr int kTmrModeReTxAgain = 2;
inline constexpr int kTmrStatusRefused = 0;
inline constexpr int kTmrStatusPlain = 1;
inline constexpr int kTmrStatusGrouped = 2;  // the caller must not send the packet now
inline constexpr int kTmrStatusFirst = 3;
inline constexpr int kTmrStatusGathered = 4;
inline constexpr int kTmrStatusAgain = 5;

using PtTmrCallback = void (*)(std::uint32_t id, std::uint32_t p1, std::uint32_t p2);

int ptTmrInitialize();  // opens send handles of queues 5, 4, 0, 1 (ptMsgQInitialize first)
int ptTmrTerminate();
// Returns the timer id, or kTmrFail (-256). queue: 0..6, or -1 (7 or more counts as none).
std::uint32_t ptTmrRegister(std::uint32_t ms, std::uint32_t p1, std::uint32_t p2, int queue,
                            PtTmrCallback cb, int mode, int* status);
std::uint32_t ptTmrRegisterDrct(std::uint32_t ms, std::uint32_t p1, std::uint32_t p2, int queue,
                                PtTmrCallback cb, int mode, int* status);
int ptTmrKill(std::uint32_t id);
int ptTmrKillDrct(std::uint32_t id);
// Ends the retransmission timer of the sequence number, releases the packets that waited
// behind it, and removes its packet from the retransmission store. The source address is
// not compared.
int ptTmrKillReTx(std::uint16_t seq, std::uint32_t src_addr);
int ptTmrKillReTxDrct(std::uint16_t seq, std::uint32_t src_addr);
// Makes the retransmission timer of the sequence number due now.
int ptTmrPrioReTx(std::uint16_t seq);
int ptTmrPrioReTxDrct(std::uint16_t seq);
int ptTmrKillAllDrct();
int ptTmrSetSPOpInfo(std::uint32_t type, std::uint32_t threshold);
// Sleeps on the link clock (so a stepped clock passes the time instead of waiting).
void ptTmrMSleep(std::uint32_t ms);
// Runs the expired timers. Returns the microseconds until the next timer expires (0 when one
// is due already, kTmrNoneDue when none is pending): the receive thread waits no longer than
// that for its next pass.
inline constexpr std::int64_t kTmrNoneDue = INT64_MAX;
std::int64_t ptTmrAppTimerProcess();

// Inspection, for tests and diagnostics.
struct TmrSnapshot {
    std::uint32_t id;
    std::uint32_t p1;
    std::uint32_t p2;
    LinkTime expiry;
};
std::vector<TmrSnapshot> timer_list_snapshot();  // head first
struct TmrPoolStats {
    std::size_t pool_free;
    std::size_t heap_nodes;
};
TmrPoolStats timer_pool_stats();
// Sets the last id handed out (the next one is its successor).
void set_last_timer_id_for_test(std::uint32_t last);

}  // namespace cslink
