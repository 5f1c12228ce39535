/*
 * Remembers datagrams in buckets chosen by sender address; each bucket has an embedded head entry,
 * followed by a chain of nodes taken from a fixed pool first and then from the heap. A check gives
 * the periodic cleaning its turn, picks a place for the new record, then walks the sender's whole
 * chain to drop expired entries and the sender's earlier one. The functions at the end forward to
 * one static store.
 */
#include "link/duplicate_store.h"

namespace cslink {

DuplicateStore::DuplicateStore(std::size_t max_heap_nodes) : max_heap_nodes_(max_heap_nodes) { init(); }

DuplicateStore::~DuplicateStore() { free_chains(); }

void DuplicateStore::free_chains() {
    for (auto& slot : slots_) {
        Node* n = slot.next;
        while (n != nullptr) {
            Node* next = n->next;
            // Pool nodes are not put back on the free list here; init() rebuilds that list
            // afterwards.
            if (!in_pool(n)) delete n;
            n = next;
        }
        slot.next = nullptr;
    }
    heap_nodes_ = 0;
}

void DuplicateStore::init() {
    // Must come before the heads are reset, which would lose the only pointers to the heap nodes.
    free_chains();
    for (auto& slot : slots_) slot = Node{};
    pool_free_ = nullptr;
    for (int i = kDChkPoolNodes - 1; i >= 0; --i) {
        pool_[i] = Node{};
        pool_[i].next = pool_free_;
        pool_free_ = &pool_[i];
    }
    checks_since_clean_ = 0;
    last_cleaned_ = 0;
}

int DuplicateStore::bucket_of(std::uint32_t addr) {
    // The port plays no part, so all ports of an address share a bucket: bytes 192, 168, 1 and 10
    // sum to 371, which gives bucket 1.
    unsigned sum = (addr & 0xFF) + ((addr >> 8) & 0xFF) + ((addr >> 16) & 0xFF) + (addr >> 24);
    return static_cast<int>(sum % kDChkBuckets);
}

bool DuplicateStore::expired(const Node& n, const LinkTime& now) const {
    // Signed arithmetic, the microsecond part divided toward zero.
    std::int64_t age = (now.sec - n.recorded.sec) * 1000 + (now.usec - n.recorded.usec) / 1000;
    // Recorded at 10 s 900000 us and checked at 13 s 899000 us, the age is 3000 - 1 = 2999 ms,
    // still valid; one millisecond more expires it.
    return age > kDChkMaxAgeMs;
}

// True when the entry can be reused: empty, expired or from the same sender. It also empties the
// entry, and sets *repeat only for an unexpired match of sequence and checksum.
bool DuplicateStore::available(Node& n, std::uint32_t addr, std::uint16_t port, std::uint16_t seq,
                               std::uint16_t checksum, const LinkTime& now, int* repeat) const {
    if (n.addr == 0) return true;
    bool free = expired(n, now);
    if (!free && n.addr == addr && n.port == port) {
        if (n.seq == seq && n.checksum == checksum) *repeat = 1;
        free = true;
    }
    if (free) n.addr = 0;
    return free;
}

bool DuplicateStore::in_pool(const Node* n) const { return n >= pool_ && n < pool_ + kDChkPoolNodes; }

DuplicateStore::Node* DuplicateStore::new_node() {
    if (pool_free_ != nullptr) {
        Node* n = pool_free_;
        pool_free_ = n->next;
        *n = Node{};
        return n;
    }
    if (heap_nodes_ >= max_heap_nodes_) return nullptr;
    ++heap_nodes_;
    return new Node{};
}

void DuplicateStore::free_node(Node* n) {
    if (in_pool(n)) {
        n->next = pool_free_;
        pool_free_ = n;
    } else {
        --heap_nodes_;
        delete n;
    }
}

void DuplicateStore::clean(int current_bucket, const LinkTime& now) {
    // The post-increment lets five calls pass, so every sixth one cleans.
    if (checks_since_clean_++ < 5) return;
    checks_since_clean_ = 0;
    // Alternates between buckets 1 and 0, which fits exactly two buckets.
    int next = last_cleaned_ > 0 ? 0 : last_cleaned_ + 1;
    last_cleaned_ = next;
    if (next == current_bucket) return;  // the check itself is about to walk it
    Node* prev = &slots_[next];
    for (Node* n = prev->next; n != nullptr;) {
        // Read before free_node(), which relinks or deletes the node.
        Node* following = n->next;
        if (n->addr == 0 || expired(*n, now)) {
            prev->next = following;
            free_node(n);
        } else {
            prev = n;
        }
        n = following;
    }
}

int DuplicateStore::check(std::uint32_t addr, std::uint16_t port, std::uint16_t seq, std::uint16_t checksum) {
    const LinkTime now = link_now();
    int repeat = 0;
    const int b = bucket_of(addr);
    clean(b, now);

    Node& slot = slots_[b];
    Node* entry = nullptr;
    bool fresh = false;
    if (available(slot, addr, port, seq, checksum, now, &repeat)) {
        entry = &slot;
    } else {
        entry = new_node();
        fresh = true;
    }
    Node* prev = &slot;
    for (Node* n = slot.next; n != nullptr;) {
        Node* following = n->next;
        if (available(*n, addr, port, seq, checksum, now, &repeat)) {
            prev->next = following;
            free_node(n);
        } else {
            prev = n;
        }
        n = following;
    }
    if (entry == nullptr) return 0;  // not remembered: a repeat of it would be delivered again
    // Linked only after the walk, so the walk never meets the still empty node; prev is then the
    // last node kept.
    if (fresh) prev->next = entry;
    entry->addr = addr;
    entry->port = port;
    entry->seq = seq;
    entry->checksum = checksum;
    entry->recorded = now;
    return repeat;
}

DuplicateStore::Stats DuplicateStore::stats() const {
    Stats s{0, 0, heap_nodes_};
    for (const auto& slot : slots_) {
        for (const Node* n = &slot; n != nullptr; n = n->next) s.entries += n->addr != 0 ? 1 : 0;
    }
    for (const Node* n = pool_free_; n != nullptr; n = n->next) ++s.pool_free;
    return s;
}

namespace {
DuplicateStore& receive_store() {
    static DuplicateStore store;
    return store;
}
}  // namespace

void ptPktRxInitDChk() { receive_store().init(); }
void ptPktRxTermDChk() {}
int ptPktRxCheckDupMsg(std::uint32_t addr, std::uint16_t port, std::uint16_t seq, std::uint16_t checksum) {
    return receive_store().check(addr, port, seq, checksum);
}

}  // namespace cslink
