// Request tracking, thread wrappers and trace switches around the voice-processor library.
#include "app/dsp_glue.h"

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "app/app_state.h"
#include "app/pass_through.h"
#include "platform/bytes.h"
#include "platform/owned_thread.h"
#include "sys/app_services.h"
#include "sys/logger.h"
#include "vapi/ut_log.h"

// The requests still waiting for an answer, keyed by request id. While it is null, requests are
// sent but not tracked.
UT_AVLTree* pstTree_g = nullptr;
// Recursive because AddResultNode calls CleanUp with the lock already held, and CleanUp takes it
// again.
std::recursive_mutex* mutex_g = nullptr;
// The id given last. It is also the upper end of the search when the records of a tree are freed.
std::uint32_t uiReqId_g = 0;
// Set by the first CleanUp that runs through; while it is set, further calls do nothing.
std::uint32_t uiCleanUpFlag_g = 0;
// Counts the answers that found their record; unknown answers are left out.
std::uint32_t uiCmdRecvd_g = 0;
std::atomic<std::uint8_t> g_udtrace[app::kChannels];
std::atomic<std::uint8_t> g_udSPU[app::kChannels];
std::atomic<std::uint8_t> g_udsetch[app::kChannels];
// The row of Redirect_Cmd that set_command_for_ud_trace fills.
std::atomic<std::uint8_t> g_ud_dir{1};

namespace {

constexpr std::uint8_t kTypeDiagnostic = 0x74;
constexpr std::uint8_t kAnswerDiagnostic = 0x79;
constexpr std::uint8_t kAnswerResponse = 2;
constexpr std::uint8_t kSpuRequestBits = 0x0F;

std::size_t g_tracked = 0;  // records in the tree, under mutex_g

// mutex_g when there is one; the tracking runs without a lock otherwise.
struct TrackingLock {
    // Kept from the constructor, so the destructor unlocks the mutex that was locked even if
    // mutex_g has changed since.
    std::recursive_mutex* m;
    TrackingLock() : m(mutex_g) { if (m) m->lock(); }
    ~TrackingLock() { if (m) m->unlock(); }
    TrackingLock(const TrackingLock&) = delete;
    TrackingLock& operator=(const TrackingLock&) = delete;
};

// The records still in a tree go with it: nothing ticks them off any more.
void free_records(UT_AVLTree* tree) {
    // Finds the records by trying each id from 1 up to the last one given, and stops as soon as
    // none is left. With records 2 and 4 out of 5 ids, the loop ends after id 4.
    for (std::uint32_t id = 1; tree != nullptr && id <= uiReqId_g && g_tracked > 0; ++id) {
        if (auto* n = static_cast<app::ResultNode*>(UT_SearchInAVLTree(tree, static_cast<std::int32_t>(id)))) {
            UT_RemFromAVLTree(tree, static_cast<std::int32_t>(id));
            delete n;
            --g_tracked;
        }
    }
}

// A port equal to kChannels stands for all ports and prints the fixed text; otherwise on_one is a
// format that takes the port number.
void trace_all(const char* on_all, const char* on_one, int port) {
    if (port == app::kChannels) mt_printf("%s", on_all);
    else mt_printf(on_one, port);
}

}  // namespace

namespace app {

std::size_t tracked_requests() {
    TrackingLock hold;
    return g_tracked;
}

// The records go first, while uiReqId_g still bounds the search and the tree still exists. The
// mutex is deleted without being taken, so no other thread may be using the tracking at this time.
void reset_dsp_glue() {
    free_records(pstTree_g);
    if (pstTree_g != nullptr) UT_DeleteAVLTree(pstTree_g);
    pstTree_g = nullptr;
    delete mutex_g;
    mutex_g = nullptr;
    uiReqId_g = uiCleanUpFlag_g = uiCmdRecvd_g = 0;
    g_tracked = 0;
    for (int i = 0; i < app::kChannels; ++i) g_udtrace[i] = g_udSPU[i] = g_udsetch[i] = 0;
    g_ud_dir = 1;
}

}  // namespace app

// Takes no lock itself; InitRequestStruct calls it under the tracking lock so that two threads do
// not draw the same id. The first id after a reset is 1.
std::uint32_t GenerateReqId() { return ++uiReqId_g; }

void InitRequestStruct(RequestStruct* request, VapiCompletionCallback callback, int flag) {
    if (request == nullptr) return;
    TrackingLock hold;
    request->uiReqId = GenerateReqId();
    // Only flag 1 installs the callback. For other values the caller has to see to the completion,
    // as create_on_counter does.
    request->pfnIoCompCallback = flag == 1 ? callback : nullptr;
}

// Makes the record of what a request should answer and files it under its tag. The tree's record
// is freed by CheckResult_PEP or with the tree, so the pointer in out is only lent and ends with
// the answer. On failure out gets null and the result is -1.
int AddResultNode(app::ResultNode** out, std::uint32_t tag, void* response, std::uint32_t response_length,
                  const app::StoredCommand* table, int index) {
    TrackingLock hold;
    auto* node = new (std::nothrow) app::ResultNode{};
    if (node == nullptr) {
        vapi::trace(vapi::kModApp, 7, "TEST AddResultNode:Cannot Allocate Memory to the result node\n");
        CleanUp(nullptr, pstTree_g, 1);
        return -1;
    }
    // The expectation comes from a stored command only when there are a response buffer, a table
    // and a valid index. Otherwise the record keeps its default values.
    if (response != nullptr && table != nullptr && index >= 0) {
        const app::StoredCommand& c = table[index];
        if (c.length == 0) mt_printf("AddResultNode:\nuiCounter=%d\npastFifo[uiCounter].ucLen = 0\r\n", index);
        node->flags = c.flags;
        node->channel = c.channel;
        // A command of type 0x74 is answered with type 0x79, any other with type 2.
        node->expected_type = c.type == kTypeDiagnostic ? kAnswerDiagnostic : kAnswerResponse;
        node->function_code = c.function_code;
        (void)response_length;
    }
    if (UT_AddToAVLTree(pstTree_g, static_cast<std::int32_t>(tag), node) != 0) {
        // No tree (or the id is taken): the request goes untracked.
        delete node;
        node = nullptr;
    } else {
        ++g_tracked;
    }
    if (out != nullptr) *out = node;
    return node != nullptr ? 0 : -1;
}

int AddResNode(app::ResultNode** out, std::uint32_t connection_id, std::uint8_t level, std::uint32_t tag,
               void* response, const app::StoredCommand* table, int index, int) {
    vapi::trace(vapi::kModApp, 1, "AddResNode: uiID=%u, ucCmdLevel=%d, uiTag=%u\n", connection_id, level, tag);
    app::ResultNode* node = nullptr;
    // Call this before the request is sent: the connection id and level are filled in only after
    // the record is in the tree, and outside the lock.
    const int rc = AddResultNode(&node, tag, response, 0, table, index);
    if (node != nullptr) {
        node->connection_id = connection_id;
        node->level = level;
    }
    if (out != nullptr) *out = node;
    return rc;
}

// Matches an answer to its record and ticks it off. It serves as the completion callback and is
// also called directly for requests that finished at once. A mismatch is only logged: the record
// is removed all the same, so a second answer with the same tag ends up as unknown.
void CheckResult_PEP(std::uint32_t connection_id, std::uint8_t level, std::int32_t status, void* response,
                     std::uint32_t, std::uint32_t tag) {
    vapi::trace(vapi::kModApp, 1, "CheckResult_PEP :ENTRY\tTag:%d\n", static_cast<int>(tag));
    TrackingLock hold;
    auto* node = static_cast<app::ResultNode*>(UT_SearchInAVLTree(pstTree_g, static_cast<std::int32_t>(tag)));
    if (node == nullptr) {
        vapi::trace(vapi::kModApp, 7,
                    "TEST CheckResult_PEP: Unknown response for ReqId %d\nuiConId=%lu\nucCmdLevel=%dResult=%d\npvRetData=%x\n",
                    static_cast<int>(tag), static_cast<unsigned long>(connection_id), level, status,
                    static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(response)));
    } else {
        ++uiCmdRecvd_g;
        if (node->connection_id != connection_id || node->level != level) {
            vapi::trace(vapi::kModApp, 7, "TEST CheckResult_PEP: Unexpected ConId or Cmd Level\n");
            vapi::trace(vapi::kModApp, 7,
                        "TEST CheckResult_PEP: Exp ConId %u, Exp CmdLevel %u Actual ConId %u Actual Cmd Level %u\n",
                        node->connection_id, node->level, connection_id, level);
        }
        if (response != nullptr) {
            const auto* r = static_cast<const std::uint8_t*>(response);
            // The flags are the first two bytes, low byte first: 0x34 0x12 reads as 0x1234. The
            // response must therefore hold at least two bytes. When there is one, the status is
            // not compared.
            const auto flags = static_cast<std::uint16_t>(r[0] | (r[1] << 8));
            if (flags != node->flags)
                vapi::trace(vapi::kModApp, 7,
                            "TEST CheckResult_PEP: The returned Fifo doesn't match that expected\nExpected param1 = %hd, Received=%hd\n",
                            static_cast<short>(node->flags), static_cast<short>(flags));
        } else if (status != node->expected_status) {
            vapi::trace(vapi::kModApp, 7, "TEST CheckResult_PEP: Result mismatch\nExpected=%d, received=%d",
                        node->expected_status, status);
        } else {
            vapi::trace(vapi::kModApp, 1, "TEST CheckResult_PEP: Results Matched for Request %u \n", tag);
        }
        // Out of the tree before the delete, so that no lookup can find a freed record.
        UT_RemFromAVLTree(pstTree_g, static_cast<std::int32_t>(tag));
        delete node;
        --g_tracked;
    }
    vapi::trace(vapi::kModApp, 1, "CheckResult_PEP :EXIT\tTag:%d\n", static_cast<int>(tag));
}

// Works once: the first call frees, deletes and raises the flag, and later calls return until
// GlobalInit or reset_dsp_glue clears it. Without a mutex it returns at once and does not free the
// pointer either. The pointer must come from malloc or be null.
void CleanUp(void* pointer, UT_AVLTree* tree, int close) {
    if (mutex_g == nullptr) return;
    TrackingLock hold;
    if (uiCleanUpFlag_g != 0) return;
    std::free(pointer);
    if (tree != nullptr) {
        free_records(tree);
        UT_DeleteAVLTree(tree);
        // The global must not outlive the tree it points to; with null, later requests are simply
        // untracked.
        if (tree == pstTree_g) pstTree_g = nullptr;
    }
    // A close of 0 leaves the library running and clears the tracking alone.
    if (close != 0) VAPI_Close();
    uiCleanUpFlag_g = 1;
}

int tc_pthread_create(pthread_t* thread, pthread_attr_t* attributes, void* (*fn)(void*), void* arg, const char* name) {
    // Every thread stays joinable: its owner stops it with its flag and joins it. The stack and
    // scheduling the attributes ask for go to the board's one thread start; a priority given
    // with the scheduling left inherited is asked for with the creator's policy.
    platform::ThreadSettings settings{.name = name != nullptr ? name : ""};
    if (attributes != nullptr) {
        std::size_t stack = 0;
        pthread_attr_getstacksize(attributes, &stack);
        // Fresh attributes show the default stack size, as the given ones do not tell whether a
        // size was set on purpose. With a default of 8 MiB, a size of 256 KiB is passed on, while
        // 8 MiB counts as not asked for.
        pthread_attr_t plain;
        std::size_t plain_stack = 0;
        pthread_attr_init(&plain);
        pthread_attr_getstacksize(&plain, &plain_stack);
        pthread_attr_destroy(&plain);
        if (stack != plain_stack) settings.stack = stack;
        int inherit = PTHREAD_INHERIT_SCHED;
        int policy = SCHED_OTHER;
        sched_param p{};
        pthread_attr_getinheritsched(attributes, &inherit);
        pthread_attr_getschedpolicy(attributes, &policy);
        pthread_attr_getschedparam(attributes, &p);
        // Attributes prepared by initPthrAttr with priority 10 come through here as SCHED_FIFO and
        // 10. With inherited scheduling the policy is left out, and a priority of 0 counts as
        // none.
        if (inherit == PTHREAD_EXPLICIT_SCHED) {
            settings.policy = policy;
            settings.priority = p.sched_priority;
        } else if (p.sched_priority != 0) {
            settings.priority = p.sched_priority;
        }
    }
    return platform::start_joinable_thread(thread, settings, fn, arg);
}

int tc_pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attributes) {
    return pthread_mutex_init(mutex, attributes);
}
int tc_pthread_mutex_lock(pthread_mutex_t* mutex) { return pthread_mutex_lock(mutex); }
int tc_pthread_mutex_unlock(pthread_mutex_t* mutex) { return pthread_mutex_unlock(mutex); }
// The semaphore calls return -1 and leave the reason in errno, unlike the mutex wrappers above,
// which return the error number itself.
int tc_sem_init(sem_t* sem, int shared, unsigned value) { return sem_init(sem, shared, value); }
int tc_sem_destroy(sem_t* sem) { return sem_destroy(sem); }
void tc_pthread_exit(void* value) { pthread_exit(value); }
// Detaches nothing and reports success, because the owner of a thread still has to join it.
int tc_pthread_detach() { return 0; }

// Prepares attributes for a real-time thread of the given priority. A negative priority leaves
// them untouched and counts as success. The first call that fails ends the work with its error
// number.
int initPthrAttr(pthread_attr_t* attributes, int priority) {
    if (attributes == nullptr) {
        vapi::trace(vapi::kModApp, 7, "ERROR: pAttr NULL.\n");
        return -1;
    }
    if (priority < 0) return 0;
    // Without explicit scheduling a new thread takes over its creator's policy and priority, and
    // the two settings below would have no effect.
    int rc = pthread_attr_setinheritsched(attributes, PTHREAD_EXPLICIT_SCHED);
    if (rc != 0) {
        vapi::trace(vapi::kModApp, 7, "ERROR: pthread_attr_setinheritsched returned %d.\n", rc);
        return rc;
    }
    // The policy goes in before the priority, since the C library may check the priority against
    // the policy in force, and on Linux SCHED_OTHER takes only 0.
    rc = pthread_attr_setschedpolicy(attributes, SCHED_FIFO);
    if (rc != 0) {
        vapi::trace(vapi::kModApp, 7, "ERROR: pthread_attr_setschedpolicy returned %d.\n", rc);
        return rc;
    }
    sched_param p{};
    p.sched_priority = priority;
    rc = pthread_attr_setschedparam(attributes, &p);
    if (rc != 0) vapi::trace(vapi::kModApp, 7, "ERROR: pthread_attr_setschedparam returned %d.\n", rc);
    return rc;
}

void set_dbgmode(int module, int level) { UT_SetDebugLevel(module, level); }

// Ports 0 to 7 switch one port and 8 switches all; other numbers are ignored. Only an on of
// exactly 1 enables, so 2 disables.
void ud_set_trace_port(int port, int on) {
    if (port != app::kChannels && (port < 0 || port > 7)) return;
    const std::uint8_t v = on == 1 ? 1 : 0;
    if (port == app::kChannels) {
        for (auto& t : g_udtrace) t = v;
    } else {
        g_udtrace[port] = v;
    }
    if (v) trace_all("enable ud trace for all port\r\n", "enable ud trace for port %d\r\n", port);
    else trace_all("disable ud trace for all port\r\n", "disable ud trace for port %d\r\n", port);
}

void ud_set_spu_trace_port(int port, std::uint8_t bits) {
    if (port < 0 || port > 7) return;
    // Clears the low four bits, keeps the high four and adds the new ones: 0xA5 with bits 0x03
    // becomes 0xA3. Bits of 0 end the request but leave the high half standing.
    g_udSPU[port] = static_cast<std::uint8_t>((g_udSPU[port] & ~kSpuRequestBits) | bits);
    mt_printf(" %s - spu trace for port[%d]\r\n", bits ? "enable" : "disable", port);
}

// Fills the addresses of the redirect row chosen by g_ud_dir: the destination MAC at offset 10 and
// the board's own at 16. IP addresses and ports are written for row 0 only, so with the start
// value 1 just the MACs change.
void set_command_for_ud_trace(std::uint32_t destination_ip, const std::uint8_t destination_mac[6]) {
    // Read once, so the range check, the row and the test for row 0 all use the same value even if
    // it changes meanwhile.
    const int dir = g_ud_dir;
    if (dir < 0 || dir >= app::kRedirectRows) return;
    std::lock_guard<std::mutex> hold(g_pass_thru_lock);
    auto& c = Redirect_Cmd[dir].command;
    for (int i = 0; i < 6; ++i) {
        c[10 + static_cast<std::size_t>(i)] = destination_mac[i];
        c[16 + static_cast<std::size_t>(i)] = g_macaddr[i];
    }
    if (dir != 0) return;
    // Addresses as stored (network order), so their bytes go out as they lie in memory.
    bytes::put_host32(c, 36, g_local_ip);
    bytes::put_host32(c, 40, destination_ip);
    // Both port fields get the same port, high byte first, as network order asks.
    for (std::size_t at : {std::size_t{44}, std::size_t{46}}) {
        c[at] = static_cast<std::uint8_t>(app::kTraceUdpPort >> 8);
        c[at + 1] = static_cast<std::uint8_t>(app::kTraceUdpPort);
    }
}

void SetUserDebugLevel() {}
