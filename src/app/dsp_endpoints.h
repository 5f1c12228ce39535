// Connection creation with a running connection-id counter (the plain and the T1 form) and
// the event callbacks of the connection, device and global levels. Nothing in the board calls
// them: it creates its connections on the channel numbers (voice_connect.h) and registers no
// event callback.
#pragma once

#include <cstdint>

#include "vapi/event_path.h"
#include "vapi/vapi.h"

namespace app {
inline constexpr int kConnEventCallbacks = 2;
// The counter back to 0 (tests).
void reset_endpoint_counter();
}  // namespace app

// The next connection id the counter gives.
extern std::uint32_t uiConnId_g;
// The connection callbacks by connection id: even ids the first, odd ids the second.
extern const VapiEventCallback apfnConnEventCallbacks_g[app::kConnEventCallbacks];

// A connection on the next counter id, on a TDM time slot, with the law g_TDMCodec and the
// connection callback of its id registered; flag 1 would let the creation complete through
// the tracking check. The connection id, or -1 (the counter does not move then).
int CreatePOTSEndPoint(std::uint32_t device_id, std::uint16_t timeslot, std::uint8_t flag);
// The same for a time slot of the T1 trunk, without a callback; its failure is logged.
int CreateT1EndPoint(std::uint32_t device_id, std::uint16_t timeslot, std::uint8_t flag);

void ConnEventCallback_0(int code, void* record);
void ConnEventCallback_1(int code, void* record);
void DevEventCallback(int code, void* record);
void GenericEventCallback(int code, void* record);
void EventCallback(int code, void* record);
// The origin, index, class, type and function code of an event the library passed on raw.
void PrintEventInfo(const vapi::UndefinedEvent* event);
