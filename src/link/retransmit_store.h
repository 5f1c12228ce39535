// Retransmission store: keeps every reliable packet (PtTxPktBuf) until it is acknowledged or
// given up. Buffers live in a 20,480-byte ring, filled and drained in order, and in heap
// buffers when the ring has no room.
//
// A buffer is named by a 32-bit handle, never by a pointer: the handle is what a
// retransmission timer carries as its second parameter. A handle whose buffer has been freed,
// reclaimed or wiped by the store's self-repair is stale; every access through it fails (the
// state reads kStale), so a timer that still holds one treats its packet as given up.
//
// PtTxPktBuf, in the ring or on the heap (byte layout, fields encoded explicitly):
//   0 sequence key u16 (0xFFFF while reserved and after removal)   2 size u16 (bytes charged)
//   4 retries left u16   6 step u16 (ms)   8 older handle u32   12 newer handle u32
//   16 socket i32   20 destination address u32 (host order)   24 destination port u16
//   26 destination MAC [6]   32 send flags u16   34 packet length u16   36 state u8, 37 spare
//   38 packet: the 14-byte link header, then the payload
// size = payload length + 52, raised to a multiple of 4: 52 to 1,076 bytes, so a payload of
// 1,024 bytes is accepted and 1,025 refused. The sequence key is the packet's sequence field
// as a number (see packet_codec.h for the byte-order rule).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace cslink {

using TxBufHandle = std::uint32_t;
inline constexpr TxBufHandle kNoTxBuf = 0;

inline constexpr std::size_t kTxRingSize = 20480;
inline constexpr std::size_t kTxBufPacketOffset = 38;
inline constexpr std::size_t kTxBufOverhead = 52;  // fields + link header
static_assert(kTxBufPacketOffset + 14 == kTxBufOverhead);
inline constexpr std::size_t kTxMaxPayload = 1024;
inline constexpr std::uint16_t kTxSeqKeyFree = 0xFFFF;
inline constexpr std::uint16_t kTxSendFlagMac = 0x0001;
inline constexpr std::uint16_t kTxSendFlagMulticast = 0x0002;

constexpr std::size_t tx_buf_size_for(std::size_t payload_len) { return (payload_len + kTxBufOverhead + 3) & ~std::size_t{3}; }
inline constexpr std::size_t kTxBufMinSize = tx_buf_size_for(0);  // an empty payload
inline constexpr std::size_t kTxBufMaxSize = tx_buf_size_for(kTxMaxPayload);
static_assert(kTxBufMinSize == 52 && kTxBufMaxSize == 1076);
static_assert(tx_buf_size_for(kTxMaxPayload + 1) > kTxBufMaxSize);

// The ring's tail: a gap too short for the next buffer is marked by this many zero bytes
// (fewer where fewer remain), and a tail shorter than the smallest buffer is never used.
inline constexpr std::size_t kTxRingGapMark = 16;
inline constexpr std::size_t kTxRingTailUnusable = kTxBufMinSize - 1;  // 51

// Retransmission of a stored packet: retries left and step (ms) when first sent, the rise of
// the step at each retransmission, and the steps a sound buffer can hold (self-repair test).
inline constexpr std::uint16_t kTxRetries = 4;
inline constexpr std::uint16_t kTxFirstStep = 150;
inline constexpr std::uint16_t kTxStepRise = 20;
inline constexpr std::uint16_t kTxStepMax = 300;
static_assert(kTxFirstStep + kTxRetries * kTxStepRise <= kTxStepMax);

enum class TxBufState { kStale, kReserved, kRegistered, kFree };

// The fields the transmit path fills and the retransmission callback reads.
struct TxBufFields {
    std::uint16_t retries_left = 0;
    std::uint16_t step = 0;
    std::int32_t socket = -1;
    std::uint32_t dest_addr = 0;
    std::uint16_t dest_port = 0;
    std::array<std::uint8_t, 6> dest_mac{};
    std::uint16_t send_flags = 0;
    std::uint16_t packet_length = 0;
};

class RetransmitStore {
public:
    explicit RetransmitStore(std::size_t max_heap_buffers = 0x1FFFF);
    ~RetransmitStore();
    RetransmitStore(const RetransmitStore&) = delete;
    RetransmitStore& operator=(const RetransmitStore&) = delete;

    void init();       // ptPktTxInitRBuf: empty ring and lists
    void terminate();  // ptPktTxTermRBuf: reset, free every heap buffer

    TxBufHandle reserve(int payload_len);  // kNoTxBuf when refused or out of space
    void cancel(TxBufHandle h);            // gives back a reserved buffer
    int register_reserved(TxBufHandle h);  // 0, or -1 unless h is reserved
    TxBufHandle insert_copy(TxBufHandle h);  // copy at the newest end; kNoTxBuf when none
    int remove(TxBufHandle h);              // 0 when a registered buffer was freed, else -1

    TxBufState state(TxBufHandle h) const;
    bool get_fields(TxBufHandle h, TxBufFields* out) const;
    bool set_fields(TxBufHandle h, const TxBufFields& f);
    bool dest_addr(TxBufHandle h, std::uint32_t* out) const;
    // Changes whenever stored packets are dropped wholesale (start, stop, self-repair), never
    // 0: an answer taken from the store under one epoch holds for as long as it lasts, unless
    // the packet was removed one by one.
    std::uint32_t epoch() const { return epoch_.load(std::memory_order_acquire); }
    bool add_retry(TxBufHandle h);  // retries left + 1
    std::uint16_t sequence_key(TxBufHandle h) const;  // kTxSeqKeyFree when stale
    std::uint16_t size(TxBufHandle h) const;          // 0 when stale
    // The packet area (size - 38 bytes) of a reserved or registered buffer; empty otherwise.
    // Valid while the buffer stays reserved or registered; written under the transmit lock.
    std::span<std::uint8_t> packet(TxBufHandle h);

    // Inspection, for tests and diagnostics.
    struct Stats {
        std::uint32_t drain, fill;  // ring offsets
        std::size_t ring_registered, heap_registered, heap_buffers;
        std::size_t ring_repairs, heap_repairs;
    };
    Stats stats() const;
    std::vector<TxBufHandle> ring_list() const;  // oldest first
    std::vector<TxBufHandle> heap_list() const;
    long ring_offset(TxBufHandle h) const;       // -1 for a heap buffer or a stale handle
    // Breaks a list's end pointer the way memory corruption would (self-repair tests).
    void corrupt_newest_for_test(bool heap);

private:
    struct Area {
        TxBufHandle oldest = kNoTxBuf;
        TxBufHandle newest = kNoTxBuf;
    };
    struct HeapSlot {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::uint16_t serial = 0;
    };

    std::span<std::uint8_t> bytes_of(TxBufHandle h) const;  // whole buffer, empty when stale
    TxBufHandle make_ring(std::uint32_t offset);
    TxBufHandle make_heap(std::size_t size);
    std::uint16_t next_serial();
    bool take_at_fill(std::size_t n, std::uint32_t* offset);
    void advance_drain(std::uint32_t freed_offset);
    void free_heap(TxBufHandle h);
    void link_newest(Area& area, TxBufHandle h);
    void unlink(Area& area, TxBufHandle h);
    Area& area_of(TxBufHandle h);
    bool list_broken(const Area& area) const { return area.oldest != kNoTxBuf && area.newest == kNoTxBuf; }
    void repair_ring();
    void repair_heap(TxBufHandle keep);  // frees every heap buffer but keep and reserved ones
    void init_buffer(std::span<std::uint8_t> b, std::size_t size);

    mutable std::mutex lock_;  // g_tRBufSema
    std::array<std::uint8_t, kTxRingSize> ring_{};  // g_aulTxStcRBuf
    // Serial of the buffer that starts at each 4-byte ring position (0: none). Kept beside
    // the ring so a stale handle can never be mistaken for a live buffer.
    std::array<std::uint16_t, kTxRingSize / 4> ring_serial_{};
    std::uint32_t drain_ = 0, fill_ = 0;
    Area ring_area_, heap_area_;
    std::vector<HeapSlot> heap_;
    std::vector<std::uint32_t> heap_free_slots_;
    std::size_t heap_buffers_ = 0;
    std::size_t max_heap_buffers_;
    std::uint16_t serial_ = 0;
    std::size_t ring_repairs_ = 0, heap_repairs_ = 0;
    std::atomic<std::uint32_t> epoch_{1};
    void next_epoch();
};

// The transmit side's store.
RetransmitStore& tx_store();
void ptPktTxInitRBuf();
void ptPktTxTermRBuf();
TxBufHandle ptPktTxRBufReserveSpace(int payload_len);
void ptPktTxRBufCancelReservedSpace(TxBufHandle h);
int ptPktTxRBufRegisterWithReservedSpace(TxBufHandle h);
TxBufHandle ptPktTxRBufInsertNode(TxBufHandle h);
int ptPktTxRBufRemoveNode(TxBufHandle h);
int ptPktTxRBufRemoveNodeByUITxRBuf(TxBufHandle h);

}  // namespace cslink
