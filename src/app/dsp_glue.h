// The application's layer around the voice-processor library: the tracking tree in which each
// DSP connection request is registered under a request id and ticked off when its result comes
// back, the one-time clean-up that can tear it down and close the library, the thread and lock
// wrappers, the library's trace thresholds and the DSP's user-data trace switches.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "app/channels.h"
#include "vapi/ut_containers.h"
#include "vapi/vapi.h"

namespace app {

inline constexpr std::size_t kTrackingRecordSize = 1520;
inline constexpr std::uint16_t kTraceUdpPort = 8000;

// One request awaiting its result.
struct ResultNode {
    std::int32_t expected_status = 0;
    std::uint16_t flags = 0;         // of the stored command it was built from
    std::uint16_t channel = 0;
    std::uint8_t expected_type = 0;  // 0x79 for a diagnostic command, else 2
    std::uint16_t function_code = 0;
    std::uint32_t connection_id = 0;
    std::uint8_t level = 0;          // 0 connection, 1 device
};

// A stored command as AddResultNode reads it: its length byte, type and function code.
struct StoredCommand {
    std::uint8_t length = 0;
    std::uint8_t type = 0;
    std::uint16_t flags = 0;
    std::uint16_t channel = 0;
    std::uint16_t function_code = 0;
};

// Results compared so far and records in the tree (tests).
std::size_t tracked_requests();

// Back to the state before GlobalInit (tests).
void reset_dsp_glue();

}  // namespace app

extern UT_AVLTree* pstTree_g;
extern std::recursive_mutex* mutex_g;
extern std::uint32_t uiReqId_g;
extern std::uint32_t uiCleanUpFlag_g;
extern std::uint32_t uiCmdRecvd_g;

// User-data trace switches, per channel; written by the console, read at connect and destroy.
extern std::atomic<std::uint8_t> g_udtrace[app::kChannels];
extern std::atomic<std::uint8_t> g_udSPU[app::kChannels];
extern std::atomic<std::uint8_t> g_udsetch[app::kChannels];
extern std::atomic<std::uint8_t> g_ud_dir;

std::uint32_t GenerateReqId();
void InitRequestStruct(RequestStruct* request, VapiCompletionCallback callback, int flag);
int AddResNode(app::ResultNode** out, std::uint32_t connection_id, std::uint8_t level, std::uint32_t tag,
               void* response, const app::StoredCommand* table, int index, int unused = 0);
int AddResultNode(app::ResultNode** out, std::uint32_t tag, void* response, std::uint32_t response_length,
                  const app::StoredCommand* table, int index);
void CheckResult_PEP(std::uint32_t connection_id, std::uint8_t level, std::int32_t status, void* response,
                     std::uint32_t ignored, std::uint32_t tag);
void CleanUp(void* pointer, UT_AVLTree* tree, int close);

// A joinable thread with the stack and scheduling the attributes ask for, named name for the
// host when given.
int tc_pthread_create(pthread_t* thread, pthread_attr_t* attributes, void* (*fn)(void*), void* arg,
                      const char* name = nullptr);
int tc_pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attributes);
int tc_pthread_mutex_lock(pthread_mutex_t* mutex);
int tc_pthread_mutex_unlock(pthread_mutex_t* mutex);
int tc_sem_init(sem_t* sem, int shared, unsigned value);
int tc_sem_destroy(sem_t* sem);
[[noreturn]] void tc_pthread_exit(void* value);
int tc_pthread_detach();
int initPthrAttr(pthread_attr_t* attributes, int priority);

void set_dbgmode(int module, int level);
void ud_set_trace_port(int port, int on);
void ud_set_spu_trace_port(int port, std::uint8_t bits);
void set_command_for_ud_trace(std::uint32_t destination_ip, const std::uint8_t destination_mac[6]);
void SetUserDebugLevel();
