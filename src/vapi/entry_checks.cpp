/*
 * Gives connection-level entry points their opening checks and request set-up, and their handlers
 * a common ending. An entry point tests that the library runs, looks up the connection, then
 * builds the request; the handler later completes it through finish_request or
 * complete_without_data.
 */
#include "vapi/entry_checks.h"

#include <cstdio>
#include <cstdlib>

#include "vapi/status.h"
#include "vapi/ut_log.h"
#include "vapi/vapi.h"

namespace vapi {

bool not_initialised(const char* text) {
    if (bVapiInitialized_g) return false;
    std::puts(text);
    return true;
}

ChannelRecord* up_connection(std::uint32_t id, const char* invalid_text, const char* down_text, int* status) {
    ChannelRecord* ch = DMGR_GetConnection(id);
    if (ch == nullptr) {
        UT_ErrorLog(kModApi, "%s", invalid_text);
        *status = kStatusInvalidConnection;
        return nullptr;
    }
    if (ch->device == nullptr || ch->device->state != kDeviceUp) {
        UT_ErrorLog(kModApi, "%s", down_text);
        *status = kStatusDeviceNotUp;
        return nullptr;
    }
    return ch;
}

// Owns parameters from the call on: on failure they are freed here, and null counts as a failed
// allocation, so a caller can pass its allocation result untested.
VapiRequest* new_connection_request(std::uint32_t id, VapiRequestHandler handler, void* parameters) {
    VapiRequest* req = parameters != nullptr ? new_request() : nullptr;
    if (req == nullptr) {
        std::free(parameters);
        UT_ErrorLog(kModApi, "No memory avilable\r\n");
        return nullptr;
    }
    req->object_id = id;
    req->level = kLevelConnection;
    req->handler = handler;
    req->parameters = parameters;
    return req;
}

int complete_without_data(ChannelRecord* ch, VapiRequest* req, int status) {
    // Cleared before complete_request, so the request completes with no stale data or length.
    std::free(req->response_data);
    req->response_data = nullptr;
    req->response_length = 0;
    return complete_request(ch, req, status);
}

int finish_request(const char* name, ChannelRecord* ch, VapiRequest* req, int status) {
    trace(kModCore, 2, "%s Completing req (state=%d status=%d conn=%u)\n", name, req->state, status, ch->connection_id);
    complete_without_data(ch, req, status);
    trace(kModCore, 2, "Exiting %s: Status = %d\n", name, status);
    return status;
}

}  // namespace vapi
