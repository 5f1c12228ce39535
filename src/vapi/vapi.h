// The public face of the voice-processor library: start and stop, devices, event callbacks,
// statistics and the raw pass-through of prepared DSP commands. Every entry point returns 0
// or a negative status (vapi/status.h); -68012 means a callback-mode request was accepted.
#pragma once

#include <semaphore.h>

#include <cstdint>
#include <shared_mutex>

#include "vapi/gtl_message.h"

// Called once when a callback-mode request completes; the data is valid only during the call.
using VapiCompletionCallback = void (*)(std::uint32_t object_id, std::uint8_t level, std::int32_t status,
                                        void* response, std::uint32_t response_length, std::uint32_t request_id);
// Receives a DSP event: its code and its record, valid only during the call.
using VapiEventCallback = void (*)(int code, void* record);

// The caller's optional request block: without a callback the call blocks.
struct RequestStruct {
    std::uint32_t uiReqId;
    VapiCompletionCallback pfnIoCompCallback;
};

namespace vapi {
inline constexpr std::uint8_t kLevelConnection = 0;
inline constexpr std::uint8_t kLevelDevice = 1;
inline constexpr std::uint8_t kLevelConference = 2;
inline constexpr std::uint8_t kDeviceClosing = 4;
inline constexpr std::uint16_t kConfDtsCommand = 0x9316;
}  // namespace vapi

// Counters of the library, each changed only under sem.
struct VapiStatistics {
    std::uint32_t received;
    std::uint32_t error_frames;
    std::uint32_t completed;
    std::uint32_t sent;
    std::uint32_t queued;
    sem_t* sem;
};

extern std::uint8_t bVapiInitialized_g;
extern VapiStatistics vapi_stat;
extern const char gstrCurrentVer[];
extern VapiEventCallback pfnEventCallback_g;

int VAPI_Init();
int VAPI_Close();
int VAPI_OpenDevice(std::uint32_t device_id, VapiEventCallback callback);
int VAPI_CloseDevice(std::uint32_t device_id, int mode);
int VAPI_RegisterEventCallback(std::uint32_t id, std::uint8_t level, VapiEventCallback callback);
const char* VAPI_GetVersion();
void VAPI_PrintStatistics();
// Sends a prepared command message at connection, device or conference level and, when a
// response buffer and its length are given and the answer fits, copies the answer there.
int VAPI_PassThru(std::uint32_t id, std::uint8_t level, const GtlMsg* msg, const RequestStruct* request,
                  void* response, std::uint32_t* response_length);

namespace vapi {
struct TdmParams;
struct IpAddrInfo;
}  // namespace vapi

// The device's TDM bus set-up, the Ethernet header of the DSP's packets (of the device, level
// 1, or of one connection, level 0) and the DSP's own IP address; the board sets them once,
// in this order, after opening the device.
int VAPI_SetTDMParams(std::uint32_t device_id, const vapi::TdmParams* params, const RequestStruct* request);
int VAPI_SetEthMac(std::uint32_t id, std::uint8_t level, const std::uint8_t* src_mac, const std::uint8_t* dest_mac,
                   const RequestStruct* request);
int VAPI_SetDeviceIPAddr(std::uint32_t device_id, const vapi::IpAddrInfo* info, const RequestStruct* request);

// Voice connections: a VoIP (type 2) or FoIP (type 7) channel on a time slot with law select
// 0 or 1; user_data stays with the connection for the application.
int VAPI_CreateConnection(std::uint32_t device_id, std::uint32_t connection_id, std::uint16_t type,
                          std::uint16_t timeslot, std::uint8_t law_select, const RequestStruct* request,
                          std::uint32_t user_data);
int VAPI_DestroyConnection(std::uint32_t connection_id, const RequestStruct* request);
int VAPI_EnableConnection(std::uint32_t connection_id, const RequestStruct* request);
int VAPI_DisableConnection(std::uint32_t connection_id, const RequestStruct* request);

namespace vapi {
struct DeviceRecord;
// Closes a device's channels and removes it; mode 0 only.
int APPITF_CloseDevice(DeviceRecord* device, int mode);
// Adds delta to one counter of vapi_stat under its semaphore.
void stat_add(std::uint32_t VapiStatistics::*counter, int delta);
// Held shared by the receive thread for each message it handles and exclusively while a
// device is closed, so that no message is at work on records that are being freed.
std::shared_mutex& delivery_lock();
}  // namespace vapi
