// Duplicate suppression: for each sender (address and port) the last reliable datagram
// received from it is remembered for 3 seconds, so a repeat is acknowledged again but
// delivered only once. Used by the receive thread alone; no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/link_clock.h"

namespace cslink {

inline constexpr int kDChkBuckets = 2;
inline constexpr int kDChkPoolNodes = 3;
inline constexpr std::int64_t kDChkMaxAgeMs = 2999;  // an entry older than this has expired

class DuplicateStore {
public:
    // max_heap_nodes bounds the entries taken from the heap once the pool is used up.
    explicit DuplicateStore(std::size_t max_heap_nodes = 4096);
    ~DuplicateStore();
    DuplicateStore(const DuplicateStore&) = delete;
    DuplicateStore& operator=(const DuplicateStore&) = delete;

    // Empties both buckets and the cleaning state and links the pool.
    void init();
    // Records the datagram; 1 when it repeats the entry its sender had, else 0. Address and
    // port as they lie in the socket address (network order), sequence and checksum numeric.
    int check(std::uint32_t addr, std::uint16_t port, std::uint16_t seq, std::uint16_t checksum);

    struct Stats {
        std::size_t entries;     // remembered datagrams
        std::size_t pool_free;   // pool nodes not in use
        std::size_t heap_nodes;  // entries held in heap nodes
    };
    Stats stats() const;

private:
    struct Node {
        std::uint32_t addr = 0;
        std::uint16_t port = 0;
        std::uint16_t seq = 0;
        std::uint16_t checksum = 0;
        LinkTime recorded;
        Node* next = nullptr;
    };
    static int bucket_of(std::uint32_t addr);
    bool expired(const Node& n, const LinkTime& now) const;
    bool available(Node& n, std::uint32_t addr, std::uint16_t port, std::uint16_t seq,
                   std::uint16_t checksum, const LinkTime& now, int* repeat) const;
    void clean(int current_bucket, const LinkTime& now);
    Node* new_node();
    void free_node(Node* n);
    bool in_pool(const Node* n) const;
    void free_chains();

    Node slots_[kDChkBuckets];
    Node pool_[kDChkPoolNodes];
    Node* pool_free_ = nullptr;
    std::size_t heap_nodes_ = 0;
    std::size_t max_heap_nodes_;
    int checks_since_clean_ = 0;  // g_ssDChkExpCheckInterval
    int last_cleaned_ = 0;        // g_ssDChkExpCheckIdx
};

// The receive thread's store.
void ptPktRxInitDChk();
void ptPktRxTermDChk();
int ptPktRxCheckDupMsg(std::uint32_t addr, std::uint16_t port, std::uint16_t seq, std::uint16_t checksum);

}  // namespace cslink
