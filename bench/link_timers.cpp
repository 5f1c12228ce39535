// Timer insert + kill with N pending retransmission timers of one destination group: the
// project's timers beside a plain reference, a sorted list walked the same way whose nodes
// hold each timer's destination beside the fields every timer carries. The reference does the
// rest of what a registration needs as the project does: one lock, a 60-node pool then the
// heap, a clock read, the new packet's destination asked of the retransmission store and its
// retry raised when it is grouped; its pending packets are stored alike, so both lists lie in
// memory alike. Run with --benchmark_enable_random_interleaving=true --benchmark_repetitions=10
// on a busy machine.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <mutex>
#include <new>
#include <string>

#include "link/link_clock.h"
#include "link/message_queue.h"
#include "link/protocol_timers.h"
#include "link/retransmit_store.h"
#include "link/typed_queue.h"
#include "platform/bytes.h"
#include "platform/ipc_keys.h"

namespace {

constexpr std::uint32_t kDest = 0x0A010101;
constexpr std::uint32_t kWaitMs = 300;

void on_expiry(std::uint32_t, std::uint32_t, std::uint32_t) {}

cslink::TxBufHandle stored(std::uint32_t dest, std::uint16_t seq) {
    cslink::TxBufHandle h = cslink::ptPktTxRBufReserveSpace(4);
    auto p = cslink::tx_store().packet(h);
    bytes::put_be16(p, 4, 4);
    bytes::put_be16(p, 6, seq);
    cslink::TxBufFields f;
    f.retries_left = cslink::kTxRetries;
    f.step = cslink::kTxFirstStep;
    f.dest_addr = dest;
    cslink::tx_store().set_fields(h, f);
    cslink::ptPktTxRBufRegisterWithReservedSpace(h);
    return h;
}

void project(benchmark::State& state, std::uint16_t pending) {
    platform::set_ipc_key_base(0x42000000u ^ static_cast<std::uint32_t>(::getpid()));
    cslink::use_manual_link_clock({100, 0});
    cslink::ptMsgQInitialize();
    cslink::ptPktTxInitRBuf();
    cslink::ptTmrInitialize();
    for (std::uint16_t i = 0; i < pending; ++i) {
        cslink::ptTmrRegisterDrct(kWaitMs, cslink::retx_tag(i), stored(kDest, i), -1, on_expiry,
                                  cslink::kTmrModeReTxFirst, nullptr);
    }
    cslink::TxBufHandle packet = stored(kDest, 0xF000);
    for (auto _ : state) {
        int status = 0;
        std::uint32_t id = cslink::ptTmrRegisterDrct(kWaitMs, cslink::retx_tag(0xF000), packet, -1, on_expiry,
                                                     cslink::kTmrModeReTxFirst, &status);
        cslink::ptTmrKillDrct(id);
        benchmark::DoNotOptimize(status);
    }
    cslink::ptTmrTerminate();
    cslink::ptMsgQTerminate();
    cslink::ptPktTxInitRBuf();
    cslink::remove_link_queues();
    cslink::use_monotonic_link_clock();
}

class ReferenceTimers {
public:
    ReferenceTimers() {
        for (auto& n : pool_) {
            n.next = free_;
            free_ = &n;
        }
    }
    ~ReferenceTimers() {
        while (head_ != nullptr) {
            Node* n = head_;
            head_ = n->next;
            release(n);
        }
    }
    // A retransmission timer of the stored packet, grouped behind the last pending one to its
    // destination.
    std::uint32_t insert(std::uint32_t ms, cslink::TxBufHandle packet) {
        std::uint32_t dest = 0;
        const bool stored = cslink::tx_store().dest_addr(packet, &dest);
        std::lock_guard lock(lock_);
        Node* n = free_;
        if (n != nullptr) free_ = n->next;
        else n = new (std::nothrow) Node;
        if (n == nullptr) return 0;
        *n = Node{};
        n->p1 = cslink::retx_tag(static_cast<std::uint16_t>(last_id_));
        n->p2 = packet;
        n->callback = on_expiry;
        n->registered = cslink::link_now();
        n->expiry = n->registered;
        n->expiry.sec += ms / 1000;
        n->expiry.usec += std::int64_t{ms % 1000} * 1000;
        if (n->expiry.usec > 999999) {
            n->expiry.sec += 1;
            n->expiry.usec -= 1000000;
        }
        n->dest = dest;
        n->grouped = stored;
        n->id = ++last_id_;
        Node* prev = nullptr;
        Node* member = nullptr;
        for (Node* cur = head_; cur != nullptr && cslink::compare(cur->expiry, n->expiry) <= 0; cur = cur->next) {
            if (stored && cur->grouped && cur->dest == dest) member = cur;
            prev = cur;
        }
        Node* after = member != nullptr ? member : prev;
        if (member != nullptr) {
            n->registered = member->registered;
            n->expiry = member->expiry;
            cslink::tx_store().add_retry(packet);
        }
        if (after != nullptr) {
            n->next = after->next;
            after->next = n;
        } else {
            n->next = head_;
            head_ = n;
        }
        return n->id;
    }
    int kill(std::uint32_t id) {
        std::lock_guard lock(lock_);
        Node* prev = nullptr;
        for (Node* n = head_; n != nullptr; prev = n, n = n->next) {
            if (n->id != id) continue;
            (prev != nullptr ? prev->next : head_) = n->next;
            release(n);
            return 0;
        }
        return -1;
    }

private:
    // A timer's fields in their plain order (id, registration and expiry times, the two
    // parameters, notify handle, callback, next), and the destination the walk compares.
    struct Node {
        std::uint32_t id = 0;
        cslink::LinkTime registered;
        cslink::LinkTime expiry;
        std::uint32_t p1 = 0;
        std::uint32_t p2 = 0;
        int notify = -1;
        cslink::PtTmrCallback callback = nullptr;
        Node* next = nullptr;
        std::uint32_t dest = 0;
        bool grouped = false;
    };
    void release(Node* n) {
        if (n >= pool_ && n < pool_ + kPool) {
            n->next = free_;
            free_ = n;
        } else {
            delete n;
        }
    }
    static constexpr int kPool = cslink::kTmrPoolNodes;
    std::mutex lock_;
    Node pool_[kPool];
    Node* free_ = nullptr;
    Node* head_ = nullptr;
    std::uint32_t last_id_ = 0;
};

void reference(benchmark::State& state, std::uint16_t pending) {
    cslink::use_manual_link_clock({100, 0});
    cslink::ptPktTxInitRBuf();
    {
        ReferenceTimers timers;
        for (std::uint16_t i = 0; i < pending; ++i) timers.insert(kWaitMs, stored(kDest, i));
        const cslink::TxBufHandle packet = stored(kDest, 0xF000);
        for (auto _ : state) {
            std::uint32_t id = timers.insert(kWaitMs, packet);
            benchmark::DoNotOptimize(timers.kill(id));
        }
    }
    cslink::ptPktTxInitRBuf();
    cslink::use_monotonic_link_clock();
}

}  // namespace

int main(int argc, char** argv) {
    for (std::uint16_t pending : {10, 100, 1000}) {
        const std::string n = "TimerInsertKill/" + std::to_string(pending);
        benchmark::RegisterBenchmark((n + "/project").c_str(), project, pending);
        benchmark::RegisterBenchmark((n + "/reference").c_str(), reference, pending);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
