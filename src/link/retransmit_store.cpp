/*
 * Places packets in the ring while it has room and on the heap otherwise, and takes the space back
 * in whatever order the packets end. A buffer goes from reserve, through set_fields and packet, to
 * register_reserved, which appends it to the age list of its area; remove ends it there, while
 * cancel ends one that was not registered. Methods that callers use take lock_, which is not
 * recursive, and the private helpers expect it to be held already. Handles are resolved by
 * bytes_of, and an empty span from it means the handle is stale.
 */
#include "link/retransmit_store.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes.h"

namespace cslink {
namespace {

// Field offsets of PtTxPktBuf.
constexpr std::size_t kOffSeqKey = 0, kOffSize = 2, kOffRetries = 4, kOffStep = 6, kOffOlder = 8,
                      kOffNewer = 12, kOffSocket = 16, kOffAddr = 20, kOffPort = 24, kOffMac = 26,
                      kOffSendFlags = 32, kOffPktLen = 34, kOffState = 36;
// Zero has to mean free: init and repair_ring clear the ring with zeros, and advance_drain passes
// only buffers in this state.
constexpr std::uint8_t kStateFree = 0, kStateReserved = 1, kStateRegistered = 2;

// Handle: bit 31 heap, bits 30..17 serial (never 0), bits 16..0 ring position / 4 or heap slot.
constexpr TxBufHandle kHeapBit = 0x80000000u;
// Serial 5 at ring offset 1040 gives (5 << 17) | 260, the handle 0xA0104. Ring positions run only
// to 5119, so the 17 location bits are sized for the heap slots.
constexpr unsigned kSerialShift = 17;
constexpr std::uint16_t kSerialMask = 0x3FFF;
constexpr TxBufHandle kLocMask = 0x1FFFF;
constexpr std::uint32_t kRingEnd = kTxRingSize - 1;  // address of the ring's last byte

constexpr bool is_heap(TxBufHandle h) { return (h & kHeapBit) != 0; }
constexpr std::uint16_t serial_of(TxBufHandle h) { return static_cast<std::uint16_t>((h >> kSerialShift) & kSerialMask); }
constexpr std::uint32_t loc_of(TxBufHandle h) { return h & kLocMask; }

// Sizes are read back from the buffers themselves, so this range check keeps a damaged size field
// from moving a span or the drain pointer to a wrong place.
bool plausible_size(std::size_t n) { return n >= kTxBufMinSize && n <= kTxBufMaxSize && n % 4 == 0; }

}  // namespace

// The cap is cut to 131,072, the number of slots the location bits of a handle can name.
RetransmitStore::RetransmitStore(std::size_t max_heap_buffers)
    : max_heap_buffers_(std::min<std::size_t>(max_heap_buffers, kLocMask + 1)) {
    init();
}

RetransmitStore::~RetransmitStore() = default;

// Called with lock_ held, so the load and store need not be one atomic step; epoch() reads the
// value without the lock, hence the release store. The wrap skips 0.
void RetransmitStore::next_epoch() {
    std::uint32_t e = epoch_.load(std::memory_order_relaxed) + 1;
    if (e == 0) e = 1;
    epoch_.store(e, std::memory_order_release);
}

// Leaves serial_ running on purpose of staleness: a handle given out before the reset does not
// match the first buffers placed after it. Every span or pointer into a heap buffer ends here,
// including those of reserved buffers.
void RetransmitStore::init() {
    std::lock_guard lock(lock_);
    next_epoch();
    ring_.fill(0);
    ring_serial_.fill(0);
    drain_ = fill_ = 0;
    ring_area_ = {};
    heap_area_ = {};
    heap_.clear();
    heap_free_slots_.clear();
    heap_buffers_ = 0;
}

void RetransmitStore::terminate() { init(); }

// Serials run from 1 to 0x3FFE and then start at 1 again, so the same value returns after 16,382
// new handles. Ring and heap draw from this one counter.
std::uint16_t RetransmitStore::next_serial() {
    serial_ = static_cast<std::uint16_t>((serial_ + 1) & kSerialMask);
    if (serial_ == 0 || serial_ == kSerialMask) serial_ = 1;  // never the null or all-ones handle
    return serial_;
}

// Resolves a handle to its whole buffer; lock_ must be held. The location picks the entry and the
// serial must equal the one on record there, so a handle to reused space yields an empty span. The
// const_cast lets the const readers and the writers share one lookup.
std::span<std::uint8_t> RetransmitStore::bytes_of(TxBufHandle h) const {
    if (h == kNoTxBuf) return {};
    auto* self = const_cast<RetransmitStore*>(this);
    const std::uint16_t serial = serial_of(h);
    const std::uint32_t loc = loc_of(h);
    if (is_heap(h)) {
        if (loc >= heap_.size() || !heap_[loc].bytes || heap_[loc].serial != serial) return {};
        std::uint8_t* p = self->heap_[loc].bytes.get();
        std::uint16_t n = bytes::get_be16(std::span<const std::uint8_t>(p, 4), kOffSize);
        return {p, n};
    }
    if (loc >= ring_serial_.size() || ring_serial_[loc] != serial) return {};
    const std::size_t off = std::size_t{loc} * 4;
    std::uint16_t n = bytes::get_be16(ring_, off + kOffSize);
    // The size comes from ring bytes, so it is checked before a span is built that could run past
    // the ring's end.
    if (!plausible_size(n) || off + n > kTxRingSize) return {};
    return {self->ring_.data() + off, n};
}

// Records the serial that makes the offset resolvable. Offsets are multiples of 4, because sizes
// are, so dividing by 4 loses nothing.
TxBufHandle RetransmitStore::make_ring(std::uint32_t offset) {
    const std::uint16_t serial = next_serial();
    ring_serial_[offset / 4] = serial;
    return (TxBufHandle{serial} << kSerialShift) | (offset / 4);
}

// Reuses a freed slot before it grows heap_, and returns kNoTxBuf at the cap or when memory runs
// out. Only the slot index goes into the handle, so growth of the vector does not disturb existing
// handles.
TxBufHandle RetransmitStore::make_heap(std::size_t size) {
    if (heap_buffers_ >= max_heap_buffers_) return kNoTxBuf;
    std::uint32_t slot;
    if (!heap_free_slots_.empty()) {
        slot = heap_free_slots_.back();
        heap_free_slots_.pop_back();
    } else {
        if (heap_.size() > kLocMask) return kNoTxBuf;
        slot = static_cast<std::uint32_t>(heap_.size());
        heap_.emplace_back();
    }
    std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow) std::uint8_t[size]());
    if (!bytes) {
        // The slot is already taken from the free list or newly appended; without this it could
        // not be used again.
        heap_free_slots_.push_back(slot);
        return kNoTxBuf;
    }
    heap_[slot].bytes = std::move(bytes);
    heap_[slot].serial = next_serial();
    ++heap_buffers_;
    // The size field is written here so the new handle resolves at once.
    bytes::put_be16(std::span<std::uint8_t>(heap_[slot].bytes.get(), size), kOffSize,
                    static_cast<std::uint16_t>(size));
    return kHeapBit | (TxBufHandle{heap_[slot].serial} << kSerialShift) | slot;
}

// Releases the memory and returns the slot. The caller unlinks a registered buffer first, since
// its links live in the bytes freed here.
void RetransmitStore::free_heap(TxBufHandle h) {
    const std::uint32_t slot = loc_of(h);
    if (slot >= heap_.size() || !heap_[slot].bytes) return;
    heap_[slot].bytes.reset();
    heap_[slot].serial = 0;
    heap_free_slots_.push_back(slot);
    --heap_buffers_;
}

// Clears what an earlier packet left in the space, then sets the few fields that are not zero at
// the start. The size must be written after the memset, or the handle would no longer resolve.
void RetransmitStore::init_buffer(std::span<std::uint8_t> b, std::size_t size) {
    std::memset(b.data(), 0, size);
    bytes::put_be16(b, kOffSeqKey, kTxSeqKeyFree);
    bytes::put_be16(b, kOffSize, static_cast<std::uint16_t>(size));
    b[kOffState] = kStateReserved;
}

// Claims n bytes at the fill pointer, or returns false with the pointers unchanged so that the
// caller turns to the heap. A buffer is never split across the ring's end.
bool RetransmitStore::take_at_fill(std::size_t n, std::uint32_t* offset) {
    if (drain_ > fill_) {  // the fill pointer has wrapped
        // Equal offsets mean an empty ring, so fill_ must stay below drain_: a gap of exactly n
        // bytes is refused.
        if (drain_ - fill_ <= n) return false;
        *offset = fill_;
        fill_ += static_cast<std::uint32_t>(n);
        return true;
    }
    // Keeps fill_ below the ring size. With fill_ at 19,400 there are 1,079 bytes by this test, so
    // a 1,076-byte buffer fits and fill_ becomes 20,476; with fill_ at 19,404 there are 1,075 and
    // the buffer wraps.
    if (kRingEnd - fill_ > n) {
        *offset = fill_;
        fill_ += static_cast<std::uint32_t>(n);
        return true;
    }
    // The tail is too short: wrap to the ring start, marking the gap with zeros.
    if (drain_ <= n) return false;
    // advance_drain recognises the gap by these zeros. A placed buffer cannot look like one, since
    // its size field, at byte 2, is at least 52.
    const std::size_t gap = std::min(kTxRingGapMark, kTxRingSize - fill_);
    std::memset(ring_.data() + fill_, 0, gap);
    // In an empty ring the drain pointer has to wrap too. Left at the gap, it would stand where no
    // buffer starts, and advance_drain would stop there each time.
    if (drain_ == fill_) drain_ = 0;
    *offset = 0;
    fill_ = static_cast<std::uint32_t>(n);
    return true;
}

// Buffers may be freed in any order, but space returns only from the oldest end. If A, B and C lie
// in order and B is freed first, drain_ stays at A; freeing A then moves it past A.
void RetransmitStore::advance_drain(std::uint32_t freed_offset) {
    while (drain_ != fill_) {
        const std::uint32_t at = drain_;
        // Only a buffer that has been placed and freed is passed: a reserved one is in use.
        if (ring_serial_[at / 4] == 0 || ring_[at + kOffState] != kStateFree) break;
        const std::uint16_t n = bytes::get_be16(ring_, at + kOffSize);
        if (!plausible_size(n)) break;
        if (drain_ < fill_) {
            // A size that reaches beyond fill_ cannot belong to a placed buffer, so the drain
            // pointer stays put.
            if (fill_ - drain_ < n) break;
            drain_ += n;
        } else {
            if (kRingEnd - drain_ <= n) break;
            drain_ += n;
            // Only a wrapped ring has an unused tail to skip. Taking the minimum with what is left
            // keeps the scan inside the ring.
            const std::size_t left = kTxRingSize - drain_;
            bool zeros = true;
            for (std::size_t i = 0; i < std::min(kTxRingGapMark, left); ++i) zeros = zeros && ring_[drain_ + i] == 0;
            // A tail of 51 bytes or less cannot hold a buffer. A longer one, up to 1,076 bytes, is
            // skipped only if it carries the zero mark, because it may instead hold a live buffer.
            if (left <= kTxRingTailUnusable || (left <= kTxBufMaxSize && zeros)) drain_ = 0;
        }
        // From here the handle is stale; until the drain pointer passes, a freed ring buffer still
        // resolves and reads as kFree.
        ring_serial_[at / 4] = 0;
        // The pass ends at the buffer just freed; free buffers beyond it are passed by a later
        // call.
        if (at == freed_offset) break;
    }
}

RetransmitStore::Area& RetransmitStore::area_of(TxBufHandle h) { return is_heap(h) ? heap_area_ : ring_area_; }

// Sets both links of h, so whatever they held before does not matter. When the newest handle does
// not resolve, as in an empty list, h becomes the oldest as well.
void RetransmitStore::link_newest(Area& area, TxBufHandle h) {
    auto b = bytes_of(h);
    bytes::put_be32(b, kOffOlder, area.newest);
    bytes::put_be32(b, kOffNewer, kNoTxBuf);
    if (auto last = bytes_of(area.newest); !last.empty()) {
        bytes::put_be32(last, kOffNewer, h);
    } else {
        area.oldest = h;
    }
    area.newest = h;
}

// Joins the two neighbours, or moves the list's end where there is none. The handle must still
// resolve, so this runs before the space is given back.
void RetransmitStore::unlink(Area& area, TxBufHandle h) {
    auto b = bytes_of(h);
    const TxBufHandle older = bytes::get_be32(b, kOffOlder), newer = bytes::get_be32(b, kOffNewer);
    if (auto o = bytes_of(older); !o.empty()) {
        bytes::put_be32(o, kOffNewer, newer);
    } else if (area.oldest == h) {
        area.oldest = newer;
    }
    if (auto n = bytes_of(newer); !n.empty()) {
        bytes::put_be32(n, kOffOlder, older);
    } else if (area.newest == h) {
        area.newest = older;
    }
    bytes::put_be32(b, kOffOlder, kNoTxBuf);
    bytes::put_be32(b, kOffNewer, kNoTxBuf);
}

void RetransmitStore::repair_ring() {
    // The packets in the ring are lost; their handles go stale, so timers that still name
    // them find them given up instead of touching reused space.
    ring_.fill(0);
    ring_serial_.fill(0);
    drain_ = fill_ = 0;
    ring_area_ = {};
    ++ring_repairs_;
    next_epoch();
}

// Leaves the list empty, so a caller that keeps a registered buffer has to link it again. Slots
// that were already empty are skipped, as they are in the free list and a second entry would hand
// one slot to two buffers.
void RetransmitStore::repair_heap(TxBufHandle keep) {
    // A reserved buffer is in no list and is being written by the transmit thread without the
    // store lock (a removal on the acknowledgement path can get here meanwhile): freeing it
    // would pull the memory from under that write. It stays, as does the buffer at hand.
    heap_buffers_ = 0;
    for (std::uint32_t slot = 0; slot < heap_.size(); ++slot) {
        HeapSlot& hs = heap_[slot];
        if (!hs.bytes) continue;
        const bool at_hand = is_heap(keep) && loc_of(keep) == slot && serial_of(keep) == hs.serial;
        if (at_hand || hs.bytes[kOffState] == kStateReserved) {
            ++heap_buffers_;
            continue;
        }
        hs.bytes.reset();
        hs.serial = 0;
        heap_free_slots_.push_back(slot);
    }
    heap_area_ = {};
    ++heap_repairs_;
    next_epoch();
}

TxBufHandle RetransmitStore::reserve(int payload_len) {
    // Must come before the cast: -1 as a size_t plus 55 wraps to 54, which rounds to 52 and would
    // pass as a valid size.
    if (payload_len < 0) return kNoTxBuf;
    const std::size_t n = tx_buf_size_for(static_cast<std::size_t>(payload_len));
    if (!plausible_size(n)) return kNoTxBuf;
    std::lock_guard lock(lock_);
    std::uint32_t off = 0;
    if (take_at_fill(n, &off)) {
        init_buffer(std::span<std::uint8_t>(ring_.data() + off, n), n);
        return make_ring(off);
    }
    TxBufHandle h = make_heap(n);
    if (h != kNoTxBuf) init_buffer(std::span<std::uint8_t>(heap_[loc_of(h)].bytes.get(), n), n);
    return h;
}

// A reserved buffer is in no list, so nothing is unlinked. A registered one is left alone, which
// makes a late cancel harmless to it.
void RetransmitStore::cancel(TxBufHandle h) {
    std::lock_guard lock(lock_);
    auto b = bytes_of(h);
    if (b.empty() || b[kOffState] != kStateReserved) return;
    if (is_heap(h)) {
        free_heap(h);
        return;
    }
    bytes::put_be32(b, kOffOlder, kNoTxBuf);
    bytes::put_be32(b, kOffNewer, kNoTxBuf);
    b[kOffState] = kStateFree;
    advance_drain(static_cast<std::uint32_t>(loc_of(h) * 4));
}

// Makes a reserved buffer a member of its area's list. A list with an oldest but no newest entry
// is repaired first, since linking to it would lose the entries already there.
int RetransmitStore::register_reserved(TxBufHandle h) {
    std::lock_guard lock(lock_);
    auto b = bytes_of(h);
    if (b.empty() || b[kOffState] != kStateReserved) return -1;
    Area& area = area_of(h);
    if (list_broken(area)) {
        if (!is_heap(h)) {
            repair_ring();  // the buffer at hand was in the ring: it is lost with the rest
            return -1;
        }
        repair_heap(h);  // the buffer at hand becomes the only member of the new list
    }
    // Taken from the link header, so the packet has to be written before it is registered.
    bytes::put_be16(b, kOffSeqKey, bytes::get_be16(b, kTxBufPacketOffset + 6));
    b[kOffState] = kStateRegistered;
    link_newest(area, h);
    return 0;
}

// Copies a registered packet with its retry fields into new space and leaves the original
// registered; removing that one is up to the caller.
TxBufHandle RetransmitStore::insert_copy(TxBufHandle h) {
    std::lock_guard lock(lock_);
    auto old = bytes_of(h);
    if (old.empty() || old[kOffState] != kStateRegistered) return kNoTxBuf;
    const std::size_t payload_len = bytes::get_be16(old, kTxBufPacketOffset + 4);
    const std::size_t n = tx_buf_size_for(payload_len);
    // The length comes from the stored packet, so it is checked against the old buffer to keep the
    // copy from reading past its end.
    if (!plausible_size(n) || payload_len + kTxBufOverhead > old.size()) return kNoTxBuf;
    if (list_broken(ring_area_)) {
        repair_ring();
        if (!is_heap(h)) return kNoTxBuf;  // the packet was in the ring
    }
    if (list_broken(heap_area_)) {
        // Keep the packet being copied; every other registered heap buffer goes.
        repair_heap(h);
        if (is_heap(h)) {
            auto b = bytes_of(h);
            bytes::put_be32(b, kOffOlder, kNoTxBuf);
            bytes::put_be32(b, kOffNewer, kNoTxBuf);
            link_newest(heap_area_, h);
        }
        old = bytes_of(h);
    }
    std::uint32_t off = 0;
    // The old span stays valid even if make_heap grows heap_: slots move, but the arrays they own
    // do not.
    TxBufHandle copy = take_at_fill(n, &off) ? make_ring(off) : make_heap(n);
    if (copy == kNoTxBuf) return kNoTxBuf;
    std::uint8_t* dst = is_heap(copy) ? heap_[loc_of(copy)].bytes.get() : ring_.data() + off;
    std::memmove(dst, old.data(), payload_len + kTxBufOverhead);
    std::span<std::uint8_t> b(dst, n);
    // The copy brought over the old size and links; the size is set to the space claimed here, and
    // link_newest replaces the links.
    bytes::put_be16(b, kOffSize, static_cast<std::uint16_t>(n));
    bytes::put_be16(b, kOffSeqKey, bytes::get_be16(b, kTxBufPacketOffset + 6));
    b[kOffState] = kStateRegistered;
    link_newest(area_of(copy), copy);
    return copy;
}

// Frees a registered buffer. A second call for the same handle returns -1, so two paths that end
// the same packet do not free it twice.
int RetransmitStore::remove(TxBufHandle h) {
    std::lock_guard lock(lock_);
    auto b = bytes_of(h);
    if (b.empty() || b[kOffState] != kStateRegistered) return -1;  // already free, or stale
    Area& area = area_of(h);
    const TxBufHandle older = bytes::get_be32(b, kOffOlder);
    // A buffer without an older neighbour must be the oldest, and one with such a neighbour must
    // not be. Either mismatch means the list is damaged.
    if ((older == kNoTxBuf && area.oldest != h) || (older != kNoTxBuf && area.oldest == h)) {
        const std::uint16_t step = bytes::get_be16(b, kOffStep);
        // The area is wiped only if this buffer looks sound, with a step of 150 to 300 ms;
        // otherwise the buffer itself is doubtful and the list is left as it is.
        if (plausible_size(b.size()) && step >= kTxFirstStep && step <= kTxStepMax) {
            if (is_heap(h)) repair_heap(kNoTxBuf);
            else repair_ring();
        }
        return -1;
    }
    bytes::put_be16(b, kOffSeqKey, kTxSeqKeyFree);
    // Must be set before advance_drain, which stops at a buffer that is not free.
    b[kOffState] = kStateFree;
    unlink(area, h);
    if (is_heap(h)) free_heap(h);
    else advance_drain(static_cast<std::uint32_t>(loc_of(h) * 4));
    return 0;
}

TxBufState RetransmitStore::state(TxBufHandle h) const {
    std::lock_guard lock(lock_);
    auto b = bytes_of(h);
    if (b.empty()) return TxBufState::kStale;
    switch (b[kOffState]) {
        case kStateReserved: return TxBufState::kReserved;
        case kStateRegistered: return TxBufState::kRegistered;
        default: return TxBufState::kFree;
    }
}

bool RetransmitStore::get_fields(TxBufHandle h, TxBufFields* out) const {
    std::lock_guard lock(lock_);
    auto b = bytes_of(h);
    if (b.empty() || b[kOffState] == kStateFree || out == nullptr) return false;
    out->retries_left = bytes::get_be16(b, kOffRetries);
    out->step = bytes::get_be16(b, kOffStep);
    // The socket is kept as its 32-bit pattern, so -1 is stored as 0xFFFFFFFF and comes back as
    // -1.
    out->socket = static_cast<std::int32_t>(bytes::get_be32(b, kOffSocket));
    out->dest_addr = bytes::get_be32(b, kOffAddr);
    out->dest_port = bytes::get_be16(b, kOffPort);
    std::memcpy(out->dest_mac.data(), b.data() + kOffMac, 6);
    out->send_flags = bytes::get_be16(b, kOffSendFlags);
    out->packet_length = bytes::get_be16(b, kOffPktLen);
    return true;
}

// Works on reserved and registered buffers. The step written here is also what remove tests before
// it repairs a damaged list.
bool RetransmitStore::set_fields(TxBufHandle h, const TxBufFields& f) {
    std::lock_guard lock(lock_);
    auto b = bytes_of(h);
    if (b.empty() || b[kOffState] == kStateFree) return false;
    bytes::put_be16(b, kOffRetries, f.retries_left);
    bytes::put_be16(b, kOffStep, f.step);
    bytes::put_be32(b, kOffSocket, static_cast<std::uint32_t>(f.socket));
    bytes::put_be32(b, kOffAddr, f.dest_addr);
    bytes::put_be16(b, kOffPort, f.dest_port);
    std::memcpy(b.data() + kOffMac, f.dest_mac.data(), 6);
    bytes::put_be16(b, kOffSendFlags, f.send_flags);
    bytes::put_be16(b, kOffPktLen, f.packet_length);
    return true;
}

// Leaves the output untouched when it returns false.
bool RetransmitStore::dest_addr(TxBufHandle h, std::uint32_t* out) const {
    std::lock_guard lock(lock_);
    auto b = bytes_of(h);
    if (b.empty() || b[kOffState] == kStateFree) return false;
    *out = bytes::get_be32(b, kOffAddr);
    return true;
}

// The read and the write happen under one lock, so a concurrent set_fields cannot fall between
// them.
bool RetransmitStore::add_retry(TxBufHandle h) {
    std::lock_guard lock(lock_);
    auto b = bytes_of(h);
    if (b.empty() || b[kOffState] == kStateFree) return false;
    bytes::put_be16(b, kOffRetries, static_cast<std::uint16_t>(bytes::get_be16(b, kOffRetries) + 1));
    return true;
}

// Reserved and removed buffers give the same value as stale handles; state() tells them apart.
std::uint16_t RetransmitStore::sequence_key(TxBufHandle h) const {
    std::lock_guard lock(lock_);
    auto b = bytes_of(h);
    return b.empty() ? kTxSeqKeyFree : bytes::get_be16(b, kOffSeqKey);
}

std::uint16_t RetransmitStore::size(TxBufHandle h) const {
    std::lock_guard lock(lock_);
    return static_cast<std::uint16_t>(bytes_of(h).size());
}

std::span<std::uint8_t> RetransmitStore::packet(TxBufHandle h) {
    std::lock_guard lock(lock_);
    auto b = bytes_of(h);
    if (b.empty() || b[kOffState] == kStateFree) return {};
    return b.subspan(kTxBufPacketOffset);
}

RetransmitStore::Stats RetransmitStore::stats() const {
    std::lock_guard lock(lock_);
    // The initialisers follow the member order of Stats, so the two must be changed together.
    Stats s{drain_, fill_, 0, 0, heap_buffers_, ring_repairs_, heap_repairs_};
    for (TxBufHandle h = ring_area_.oldest; h != kNoTxBuf;) {
        auto b = bytes_of(h);
        if (b.empty()) break;
        ++s.ring_registered;
        h = bytes::get_be32(b, kOffNewer);
    }
    for (TxBufHandle h = heap_area_.oldest; h != kNoTxBuf;) {
        auto b = bytes_of(h);
        if (b.empty()) break;
        ++s.heap_registered;
        h = bytes::get_be32(b, kOffNewer);
    }
    return s;
}

std::vector<TxBufHandle> RetransmitStore::ring_list() const {
    std::lock_guard lock(lock_);
    std::vector<TxBufHandle> out;
    // The bound ends the walk even if damaged links form a loop.
    for (TxBufHandle h = ring_area_.oldest; h != kNoTxBuf && out.size() <= kTxRingSize;) {
        auto b = bytes_of(h);
        if (b.empty()) break;
        out.push_back(h);
        h = bytes::get_be32(b, kOffNewer);
    }
    return out;
}

std::vector<TxBufHandle> RetransmitStore::heap_list() const {
    std::lock_guard lock(lock_);
    std::vector<TxBufHandle> out;
    for (TxBufHandle h = heap_area_.oldest; h != kNoTxBuf && out.size() <= heap_.size();) {
        auto b = bytes_of(h);
        if (b.empty()) break;
        out.push_back(h);
        h = bytes::get_be32(b, kOffNewer);
    }
    return out;
}

long RetransmitStore::ring_offset(TxBufHandle h) const {
    std::lock_guard lock(lock_);
    if (is_heap(h) || bytes_of(h).empty()) return -1;
    return static_cast<long>(loc_of(h) * 4);
}

// Produces the state list_broken looks for, provided the list has an entry; the repair happens at
// the next register_reserved or insert_copy.
void RetransmitStore::corrupt_newest_for_test(bool heap) {
    std::lock_guard lock(lock_);
    (heap ? heap_area_ : ring_area_).newest = kNoTxBuf;
}

// Built on the first call, which C++ makes thread-safe for a local static.
RetransmitStore& tx_store() {
    static RetransmitStore store;
    return store;
}

void ptPktTxInitRBuf() { tx_store().init(); }
void ptPktTxTermRBuf() { tx_store().terminate(); }
TxBufHandle ptPktTxRBufReserveSpace(int payload_len) { return tx_store().reserve(payload_len); }
void ptPktTxRBufCancelReservedSpace(TxBufHandle h) { tx_store().cancel(h); }
int ptPktTxRBufRegisterWithReservedSpace(TxBufHandle h) { return tx_store().register_reserved(h); }
TxBufHandle ptPktTxRBufInsertNode(TxBufHandle h) { return tx_store().insert_copy(h); }
int ptPktTxRBufRemoveNode(TxBufHandle h) { return tx_store().remove(h); }
int ptPktTxRBufRemoveNodeByUITxRBuf(TxBufHandle h) { return tx_store().remove(h); }

}  // namespace cslink
