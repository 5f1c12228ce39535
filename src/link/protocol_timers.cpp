#include "link/protocol_timers.h"

#include <algorithm>
#include <mutex>

#include "link/retransmit_store.h"
#include "link/typed_queue.h"

namespace cslink {
namespace {

// Times are microseconds of the link clock. What the walks read comes first.
struct PtTmrNode {
    PtTmrNode* next = nullptr;
    std::int64_t expiry = 0;
    // The destination of a retransmission timer's stored packet, taken from the store at
    // registration under the store epoch kept beside it (0: the timer is of no group). The walks
    // pass many timers; a stored packet's destination never changes.
    std::uint32_t dest = 0;
    std::uint32_t group_epoch = 0;
    std::uint32_t id = 0;
    std::uint32_t p1 = 0;
    std::uint32_t p2 = 0;
    int notify = -1;
    PtTmrCallback callback = nullptr;
    std::int64_t registered = 0;
};

std::mutex g_tTmrSema;
PtTmrNode* g_pstrTmrRegHead = nullptr;
PtTmrNode g_astrTmrStcPool[kTmrPoolNodes];
PtTmrNode* g_pstrTmrStcFreeList = nullptr;
std::size_t g_heap_nodes = 0;
std::uint32_t g_uiTmrTmrID = 0;
// The timer whose callback runs: the callback may remove its packet meanwhile.
const PtTmrNode* g_running = nullptr;
std::uint32_t g_uiTmrSPOpType = 0;
std::uint32_t g_uiTmrSPOpParam = 0;
int g_siTmrMsgQIDs[kMsgQCount] = {-1, -1, -1, -1, -1, -1, -1};
bool g_blTmrInited = false;

bool in_pool(const PtTmrNode* n) { return n >= g_astrTmrStcPool && n < g_astrTmrStcPool + kTmrPoolNodes; }

PtTmrNode* new_node() {
    PtTmrNode* n = g_pstrTmrStcFreeList;
    if (n != nullptr) {
        g_pstrTmrStcFreeList = n->next;
        *n = PtTmrNode{};
        return n;
    }
    n = new (std::nothrow) PtTmrNode{};
    if (n != nullptr) ++g_heap_nodes;
    return n;
}

void free_node(PtTmrNode* n) {
    if (n == g_running) g_running = nullptr;  // a callback killed its own timer
    if (in_pool(n)) {
        n->next = g_pstrTmrStcFreeList;
        g_pstrTmrStcFreeList = n;
    } else {
        --g_heap_nodes;
        delete n;
    }
}

void link_pool() {
    g_pstrTmrStcFreeList = nullptr;
    for (int i = kTmrPoolNodes - 1; i >= 0; --i) {
        g_astrTmrStcPool[i] = PtTmrNode{};
        g_astrTmrStcPool[i].next = g_pstrTmrStcFreeList;
        g_pstrTmrStcFreeList = &g_astrTmrStcPool[i];
    }
}

void delete_all() {
    while (g_pstrTmrRegHead != nullptr) {
        PtTmrNode* n = g_pstrTmrRegHead;
        g_pstrTmrRegHead = n->next;
        free_node(n);
    }
}

std::uint32_t next_id() {
    std::uint32_t id = g_uiTmrTmrID + 1;
    if (id == kTmrFirstMarked) id = 0;
    g_uiTmrTmrID = id;
    return id;
}

bool is_retx_tag(std::uint32_t p1) { return (p1 >> 16) == (kReTxTagBase >> 16); }

// The timer an insertion or a kill compares the list with: its stored packet's destination.
struct Other {
    bool stored = false;
    std::uint32_t dest = 0;
};
Other stored_dest(std::uint32_t p2) {
    Other o;
    o.stored = tx_store().dest_addr(p2, &o.dest);
    return o;
}

// What a new timer takes from the store.
struct GroupKeys {
    Other own;
    std::uint32_t group_epoch = 0;  // of the destination it keeps as a list timer
};
GroupKeys group_keys(std::uint32_t p1, std::uint32_t p2, int mode) {
    GroupKeys k;
    const bool listed_in_group = is_retx_tag(p1) && p2 != 0 && p2 != 0xFFFFFFFF;
    if (mode == kTmrModePlain && !listed_in_group) return k;
    const std::uint32_t epoch = tx_store().epoch();  // before the answer, so a later drop shows
    k.own = stored_dest(p2);
    if (listed_in_group && k.own.stored) k.group_epoch = epoch;
    return k;
}

// A list timer is of one group with the other timer when it is a retransmission timer with a
// stored packet and both packets go to the same destination. The destination the timer keeps
// answers while the store is in the epoch it was taken in and no callback of the timer's own
// runs (which may remove the packet); otherwise the store is asked.
bool same_group(const PtTmrNode* t, const Other& other, std::uint32_t epoch) {
    if (!other.stored || t->group_epoch == 0 || t->dest != other.dest) return false;
    if (t->group_epoch == epoch && t != g_running) return true;
    return stored_dest(t->p2).stored;
}

// The timer a kill compares the list with: the one killed, a retransmission timer.
Other other_of_listed(const PtTmrNode* n, std::uint32_t epoch) {
    if (n->group_epoch == 0) return {};
    if (n->group_epoch == epoch && n != g_running) return {true, n->dest};
    return stored_dest(n->p2);
}

int insert(PtTmrNode* node, int mode, const Other& other) {
    int result;
    switch (mode) {
        case kTmrModePlain: result = kTmrStatusPlain; break;
        case kTmrModeReTxFirst: result = kTmrStatusFirst; break;
        case kTmrModeReTxAgain: result = kTmrStatusAgain; break;
        default: return kTmrStatusRefused;
    }
    if (g_pstrTmrRegHead == nullptr) {
        g_pstrTmrRegHead = node;
        node->next = nullptr;
        return result;
    }
    PtTmrNode* first_normal = (mode == kTmrModeReTxAgain && node->id < kTmrFirstMarked) ? node : nullptr;
    std::size_t members = 0, apart = 0;
    PtTmrNode* last_member = nullptr;
    PtTmrNode* chain_head = nullptr;
    PtTmrNode* chain_tail = nullptr;
    PtTmrNode* prev = nullptr;
    PtTmrNode* cur = g_pstrTmrRegHead;
    const std::int64_t expiry = node->expiry;
    const std::uint32_t epoch = tx_store().epoch();
    while (cur != nullptr && cur->expiry <= expiry) {
        PtTmrNode* following = cur->next;
        if (mode != kTmrModePlain && same_group(cur, other, epoch)) {
            ++members;
            if (first_normal == nullptr) {
                if (cur->id < kTmrFirstMarked) first_normal = cur;
                else ++apart;
            }
            if (mode == kTmrModeReTxFirst) {
                result = kTmrStatusGrouped;
                last_member = cur;
                prev = cur;
            } else {
                // Gathered behind the new timer, which they now expire with.
                result = kTmrStatusGathered;
                if (prev != nullptr) prev->next = following;
                else g_pstrTmrRegHead = following;
                cur->registered = node->registered;
                cur->expiry = node->expiry;
                cur->next = nullptr;
                if (chain_tail != nullptr) chain_tail->next = cur;
                else chain_head = cur;
                chain_tail = cur;
            }
        } else {
            prev = cur;
        }
        cur = following;
    }
    if (mode == kTmrModeReTxFirst && result == kTmrStatusGrouped) {
        // The timer, not the caller, makes this packet's first transmission.
        node->registered = last_member->registered;
        node->expiry = last_member->expiry;
        node->next = last_member->next;
        last_member->next = node;
        tx_store().add_retry(node->p2);
    } else {
        PtTmrNode* tail = node;
        node->next = chain_head;
        if (chain_tail != nullptr) tail = chain_tail;
        tail->next = cur;
        if (prev != nullptr) prev->next = node;
        else g_pstrTmrRegHead = node;
    }
    if (g_uiTmrSPOpType != 0 && first_normal != nullptr && members - apart > g_uiTmrSPOpParam) {
        first_normal->id = g_uiTmrSPOpType == 1 ? kTmrMarkDrop : g_uiTmrSPOpType == 2 ? kTmrMarkSendDrop : kTmrMarkSendLast;
    }
    return result;
}

int delete_by_id(std::uint32_t id) {
    PtTmrNode* prev = nullptr;
    for (PtTmrNode* n = g_pstrTmrRegHead; n != nullptr; prev = n, n = n->next) {
        if (n->id != id) continue;
        if (prev != nullptr) prev->next = n->next;
        else g_pstrTmrRegHead = n->next;
        free_node(n);
        return 0;
    }
    return -1;
}

// The first timer whose parameter 1 is the tag, and the node before it (null at the head).
PtTmrNode* find_by_tag(std::uint32_t tag, PtTmrNode** prev) {
    *prev = nullptr;
    PtTmrNode* n = g_pstrTmrRegHead;
    while (n != nullptr && n->p1 != tag) {
        *prev = n;
        n = n->next;
    }
    return n;
}

int delete_by_seq(std::uint16_t seq, std::uint32_t* packet) {
    const std::uint32_t tag = retx_tag(seq);
    *packet = 0;
    PtTmrNode* prev = nullptr;
    PtTmrNode* n = find_by_tag(tag, &prev);
    if (n == nullptr) return -1;
    *packet = n->p2;
    const std::int64_t now = to_us(link_now());
    const std::uint32_t epoch = tx_store().epoch();
    const Other other = other_of_listed(n, epoch);
    if (prev != nullptr) {
        prev->next = n->next;
        // The run of group members directly behind it becomes due and moves to the head.
        PtTmrNode* run_head = n->next;
        PtTmrNode* run_tail = nullptr;
        for (PtTmrNode* m = run_head; m != nullptr && same_group(m, other, epoch); m = m->next) {
            m->expiry = now;
            run_tail = m;
        }
        if (run_tail != nullptr) {
            prev->next = run_tail->next;
            run_tail->next = g_pstrTmrRegHead;
            g_pstrTmrRegHead = run_head;
        }
    } else {
        g_pstrTmrRegHead = n->next;
        if (g_pstrTmrRegHead != nullptr && same_group(g_pstrTmrRegHead, other, epoch)) g_pstrTmrRegHead->expiry = now;
    }
    free_node(n);
    return 0;
}

int put_front_by_seq(std::uint16_t seq) {
    const std::uint32_t tag = retx_tag(seq);
    PtTmrNode* prev = nullptr;
    PtTmrNode* n = find_by_tag(tag, &prev);
    if (n == nullptr) return -1;
    if (prev != nullptr) {
        prev->next = n->next;
        n->next = g_pstrTmrRegHead;
        g_pstrTmrRegHead = n;
    }
    n->expiry = to_us(link_now());
    if (n->next != nullptr && n->next->expiry < n->expiry) n->expiry = n->next->expiry;
    return 0;
}

}  // namespace

int ptTmrInitialize() {
    std::lock_guard lock(g_tTmrSema);
    if (g_blTmrInited) return 0;
    g_pstrTmrRegHead = nullptr;
    for (auto& h : g_siTmrMsgQIDs) h = -1;
    for (int q : {PROT_RX, PROT_TX, APP_MAIN, APP_SUB1}) g_siTmrMsgQIDs[q] = ptMsgQOpen(q, kMsgQModeSend, 0);
    link_pool();
    g_heap_nodes = 0;
    g_uiTmrTmrID = 0;
    g_uiTmrSPOpType = 0;
    g_uiTmrSPOpParam = 0;
    g_blTmrInited = true;
    return 0;
}

int ptTmrTerminate() {
    std::lock_guard lock(g_tTmrSema);
    if (!g_blTmrInited) return 0;
    g_blTmrInited = false;
    delete_all();
    return 0;
}

std::uint32_t ptTmrRegister(std::uint32_t ms, std::uint32_t p1, std::uint32_t p2, int queue,
                            PtTmrCallback cb, int mode, int* status) {
    if (status != nullptr) *status = kTmrStatusRefused;
    // The store is asked before the timer lock is taken: its answer does not change meanwhile.
    const GroupKeys keys = group_keys(p1, p2, mode);
    std::lock_guard lock(g_tTmrSema);
    const int notify = (queue >= 0 && queue < kMsgQCount) ? g_siTmrMsgQIDs[queue] : -1;
    if (!g_blTmrInited || (notify == -1 && cb == nullptr)) return kTmrFail;
    PtTmrNode* n = new_node();
    if (n == nullptr) return kTmrFail;
    n->p1 = p1;
    n->p2 = p2;
    n->dest = keys.own.dest;
    n->group_epoch = keys.group_epoch;
    n->notify = notify;
    n->callback = cb;
    n->registered = to_us(link_now());
    n->expiry = n->registered + std::int64_t{ms} * 1000;
    n->id = next_id();
    const int result = insert(n, mode, keys.own);
    if (status != nullptr) *status = result;
    if (result == kTmrStatusRefused) {
        free_node(n);
        return kTmrFail;
    }
    return n->id;
}

std::uint32_t ptTmrRegisterDrct(std::uint32_t ms, std::uint32_t p1, std::uint32_t p2, int queue,
                                PtTmrCallback cb, int mode, int* status) {
    return ptTmrRegister(ms, p1, p2, queue, cb, mode, status);
}

int ptTmrKill(std::uint32_t id) {
    std::lock_guard lock(g_tTmrSema);
    if (!g_blTmrInited || g_pstrTmrRegHead == nullptr) return -1;
    return delete_by_id(id);
}
int ptTmrKillDrct(std::uint32_t id) { return ptTmrKill(id); }

int ptTmrKillReTx(std::uint16_t seq, std::uint32_t /*src_addr*/) {
    std::lock_guard lock(g_tTmrSema);
    if (!g_blTmrInited || g_pstrTmrRegHead == nullptr) return -1;
    std::uint32_t packet = 0;
    const int rc = delete_by_seq(seq, &packet);
    // Under the timer lock, then the store lock: the order the acknowledgement path uses.
    ptPktTxRBufRemoveNodeByUITxRBuf(packet);
    return rc;
}
int ptTmrKillReTxDrct(std::uint16_t seq, std::uint32_t src_addr) { return ptTmrKillReTx(seq, src_addr); }

int ptTmrPrioReTx(std::uint16_t seq) {
    std::lock_guard lock(g_tTmrSema);
    if (!g_blTmrInited || g_pstrTmrRegHead == nullptr) return -1;
    return put_front_by_seq(seq);
}
int ptTmrPrioReTxDrct(std::uint16_t seq) { return ptTmrPrioReTx(seq); }

int ptTmrKillAllDrct() {
    std::lock_guard lock(g_tTmrSema);
    if (!g_blTmrInited) return -1;
    delete_all();
    return 0;
}

int ptTmrSetSPOpInfo(std::uint32_t type, std::uint32_t threshold) {
    if (type > 3) return -1;
    std::lock_guard lock(g_tTmrSema);
    g_uiTmrSPOpType = type;
    g_uiTmrSPOpParam = threshold;
    return 0;
}

void ptTmrMSleep(std::uint32_t ms) { link_sleep_us(std::int64_t{ms} * 1000); }

std::int64_t ptTmrAppTimerProcess() {
    std::unique_lock lock(g_tTmrSema);
    if (!g_blTmrInited || g_pstrTmrRegHead == nullptr) return kTmrNoneDue;
    const std::int64_t now = to_us(link_now());
    while (g_pstrTmrRegHead != nullptr && g_pstrTmrRegHead->expiry <= now) {
        const PtTmrNode copy = *g_pstrTmrRegHead;
        if (copy.notify != -1) ptMsgQSendType2Msg(copy.notify, kTmrSenderId, GenEvt, copy.id, copy.p1, copy.p2);
        if (copy.callback != nullptr) {
            g_running = g_pstrTmrRegHead;
            lock.unlock();
            copy.callback(copy.id, copy.p1, copy.p2);
            lock.lock();
            g_running = nullptr;
            if (!g_blTmrInited) return kTmrNoneDue;
        }
        delete_by_id(copy.id);
    }
    if (g_pstrTmrRegHead == nullptr) return kTmrNoneDue;
    // From a fresh reading: the callbacks took time of their own.
    return std::max<std::int64_t>(0, g_pstrTmrRegHead->expiry - to_us(link_now()));
}

std::vector<TmrSnapshot> timer_list_snapshot() {
    std::lock_guard lock(g_tTmrSema);
    std::vector<TmrSnapshot> out;
    for (PtTmrNode* n = g_pstrTmrRegHead; n != nullptr; n = n->next) {
        out.push_back({n->id, n->p1, n->p2, {n->expiry / 1000000, n->expiry % 1000000}});
    }
    return out;
}

TmrPoolStats timer_pool_stats() {
    std::lock_guard lock(g_tTmrSema);
    TmrPoolStats s{0, g_heap_nodes};
    for (PtTmrNode* n = g_pstrTmrStcFreeList; n != nullptr; n = n->next) ++s.pool_free;
    return s;
}

void set_last_timer_id_for_test(std::uint32_t last) {
    std::lock_guard lock(g_tTmrSema);
    g_uiTmrTmrID = last;
}

}  // namespace cslink
