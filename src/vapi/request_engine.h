// VCORE's request engine: one queue of requests per DSP channel, one request in progress per
// channel, commands stamped with the channel's command index, responses matched by channel
// and index, a response timer per command, and completion by callback or by waking the
// caller. A request's handler is a small state machine stepped at launch and per response.
#pragma once

#include <cstdint>

#include "vapi/device_manager.h"
#include "vapi/gtl_message.h"
#include "vapi/ut_containers.h"
#include "vapi/vapi.h"

struct VapiRequest;
using VapiRequestHandler = int (*)(vapi::ChannelRecord* channel, GtlMsg* msg);

struct VapiRequest {
    UT_ListLink link;  // first: the channel's request list holds the record by it
    std::uint32_t object_id;
    std::uint16_t state;  // 0 queued, raised by 1 at every call of the handler
    void* handler_data;
    void* parameters;
    void* response_data;
    std::uint32_t response_length;
    std::int32_t status;
    sem_t* completion;  // blocking mode only
    VapiCompletionCallback callback;
    std::uint32_t request_id;
    VapiRequestHandler handler;
    std::uint8_t in_progress;
    std::uint8_t level;
    std::uint8_t launched_by_caller;
    // Set while the caller's own thread runs the launch (under the channel's handler lock):
    // a completion then leaves the request to that caller, without callback or wake-up.
    std::uint8_t inside_launch;
    std::uint8_t completed_in_launch;
    // Taken off its channel during its own launch, its work carried on by a copy elsewhere
    // (the destroy's second stage): the launching thread releases a callback-mode record.
    std::uint8_t handed_over;
    // A DSP event function code the handler waits for besides responses (0x803D, end of
    // tone generation); 0 for none.
    std::uint16_t awaited_event;
    // Releases the parameters (null: free()).
    void (*release_parameters)(void*);
};

namespace vapi {
inline constexpr std::uint8_t kConnectionDestroying = 3;
inline constexpr std::uint16_t kSpeechData = 0x9402;       // SYNCDAT
inline constexpr std::uint16_t kSpeechDataEnd = 0x9403;    // SYNCEOF
inline constexpr std::uint16_t kEndOfGeneration = 0x803D;
inline constexpr std::uint32_t kTerminatorStatus = 0xEEEE;

// Allocates a zeroed request; null when memory is short.
VapiRequest* new_request();
// Releases a request with its parameters and response data.
void release_request(VapiRequest* req);
// The front request of a channel's queue, or null (under its list lock).
VapiRequest* front_request(ChannelRecord* channel);
// Takes the channel's handler lock unless this thread holds it already; true when taken (the
// caller then releases it with handler_unlock).
bool handler_lock(ChannelRecord* channel);
void handler_unlock(ChannelRecord* channel);
// The handler that a channel being destroyed still accepts (set by the connection requests).
extern VapiRequestHandler destroy_connection_handler;
// Runs a request an entry point has filled on a channel, in the mode of the caller's request
// block, and gives the entry point's result: the request's status once it has completed
// (the request is released then), -68012 once a callback-mode request is under way, or the
// engine's refusal (then *refused, when given, is set).
int run_request(ChannelRecord* channel, VapiRequest* request, const RequestStruct* block, bool* refused = nullptr);
// Completes a channel's front request with a status (the frame every handler ends with).
int complete_request(ChannelRecord* channel, VapiRequest* request, int status);
// Steps the channel's front request: its state raised by 1 under the list lock; null (and
// logged with the handler's name) when the list is empty.
VapiRequest* step_front_request(ChannelRecord* channel, const char* empty_text);
// Moves the front request of one channel to the end of another's queue, in progress there,
// and launches the next request of the channel it left.
void move_request(ChannelRecord* from, ChannelRecord* to, VapiRequest* request);
// Guards a wait for a DSP event that no command answers: the response timer runs for the
// channel's current index, so a missing event ends the request with -68006.
void arm_event_timer(ChannelRecord* channel);
// Claims an awaited event for the front request: stops the timer and stamps the event with
// the current index. False when the time-out has claimed the wait first (drop the event).
bool claim_awaited_event(ChannelRecord* channel, GtlMsg* event);
}  // namespace vapi

vapi::ChannelRecord* VCORE_InitChannel(vapi::DeviceRecord* device, std::uint16_t dsp_channel,
                                       const vapi::ChannelRecord* params);
void VCORE_CloseChnl(vapi::ChannelRecord* channel);
// Queues a request (null: launches the next queued one). Results: 0 the request has completed,
// read its status and release it (a blocking request after its wait, or any request that
// completed during its own launch); -68012 a callback-mode request is under way and belongs
// to the engine; any other code refused it before queueing.
int VCORE_ProcessRequest(vapi::ChannelRecord* channel, VapiRequest* request);
int VCORE_SendMSPReq(vapi::ChannelRecord* channel, GtlMsg* msg);
int VCORE_SendIndToMsp(vapi::ChannelRecord* channel, GtlMsg* msg);
void VCORE_ProcessResponse(std::uint32_t device_id, GtlMsg* msg);
int VCORE_CheckStatus(const GtlMsg* msg, std::uint16_t dsp_channel, std::uint8_t cmd_class, std::uint8_t cmd_type,
                      std::uint16_t function_code);
int VCORE_CheckStatusMulti(const vapi::ChannelRecord* channel, const GtlMsg* sent, const GtlMsg* received);
void VCORE_DoReqCompletion(vapi::ChannelRecord* channel, VapiRequest* request, std::uint8_t launch_next);
void VCORE_RespTimeoutHdlr(void* channel);
void VCORE_RecPlayTerminator(vapi::ChannelRecord* channel);
void VCORE_DumpGTLMsg(const GtlMsg* msg, int direction);
bool VCORE_IsTimeoutMessage(const GtlMsg* msg);
bool VCORE_IsRecPlayTerminatorMsg(const GtlMsg* msg);

// The pass-through request's handler.
int VCORE_PassThru(vapi::ChannelRecord* channel, GtlMsg* msg);
