/*
 * Changes a connection's addressing, codec, packet interval, payload types, echo canceller and
 * SSRC, and sends NTE events on it. An entry point checks its arguments and queues a request with
 * its own copy of them; a VCORE_ handler then runs that request as a small state machine. The
 * handler is entered once to send the first command and again with the answer to each command, and
 * req->state tells it which step it is in. A request stays at the front of the channel's list
 * until finish_request completes it. Several handlers edit the blocks stored in VoipDefaults in
 * place and send them, so a change builds on what earlier ones left there.
 */
#include "vapi/media_requests.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vapi/command_builders.h"
#include "vapi/connection_requests.h"
#include "vapi/defaults.h"
#include "vapi/device_requests.h"
#include "vapi/request_engine.h"
#include "vapi/status.h"
#include "vapi/ut_log.h"

using namespace vapi;

namespace {

// These codes name the answer a step waits for. Each must match the command sent in the step
// before, or the check of the answer is made against the wrong function.
constexpr std::uint16_t kFcEchoCanceller = 0x8006;
constexpr std::uint16_t kFcNte = 0x801E;
constexpr std::uint16_t kFcPayloadType = 0x802B;
constexpr std::uint16_t kFcPayloadTypeRx = 0x802D;
constexpr std::uint16_t kFcIpHeader = 0x9000;
constexpr std::uint16_t kFcDeviceIpHeader = 0x0300;
// Compared with dsp_channel to tell the supervisory channel from an ordinary one; its IP header
// answer is checked under another class and function code.
constexpr std::uint16_t kSupervisoryId = 0xFFFF;

// Parameters shared by the destination and the source port entry points, which queue the same
// handler. Only the half chosen by the last field is read; the other half is filled with zeros and
// must not be stored.
struct AddressHalf {
    std::uint32_t dest_ip;
    std::uint16_t dest_port;
    std::uint16_t src_port;
    std::uint8_t destination;  // 1 the destination half was given, 0 the source port
};
// Built by position in VAPI_SetPayloadType, so the field order matters there. The codec number
// indexes the connection's payload type table, while the code, taken from the device's codec
// table, is what the command carries.
struct PayloadTypeParams {
    std::uint8_t codec;
    std::uint16_t code;
    std::uint8_t payload_type;
    // 1 sets the receive side only, kPayloadDirBoth sets one side and then the other with two
    // commands, and the remaining value sets only the side that is not receive.
    std::uint8_t direction;
};
// Also built by position. Its order differs from the argument order of VCORE_SendNteCmd, so a new
// field has to be placed with care in both spots.
struct NteParams {
    std::uint32_t event;
    std::uint16_t extension;
    std::uint16_t extension2;
    std::uint32_t extension_value;
    std::uint16_t extension_last;
};
// What a codec change holds to put back when the change does not go through.
struct CodecChange {
    std::uint32_t old_payload_type;
    // Set to 1 when the path was closed to begin with or when the reopening was accepted. Only
    // then does codec_finish record the new codec; otherwise it puts the old payload type back.
    std::uint8_t went_through;
    std::int32_t error;  // of a refused reopening
};

// Null for a channel that is not VoIP, and also for a VoIP channel without a parameter block.
// Handlers use that null as their test for kStatusNotSupported.
VoipDefaults* voip_block(ChannelRecord* ch) {
    return ch->type == kChannelTypeVoip ? static_cast<VoipDefaults*>(ch->parameters) : nullptr;
}

// 0 means the DSP accepted the command with this function code on this channel; other values are
// handed on as the request's status.
int check(const ChannelRecord* ch, const GtlMsg* msg, std::uint16_t fc) {
    return VCORE_CheckStatus(msg, ch->dsp_channel, kClassChannel, kTypeResponse, fc);
}

struct EntryTexts {
    const char* not_initialised;
    const char* entered;
    const char* no_connection;  // may print the connection id
    const char* not_up;         // may print the device id
    // Used as a format with the status as its single argument, so it must hold exactly one integer
    // conversion.
    const char* exiting;
};

// The common tests of a connection entry point; the connection, or null with *status set.
ChannelRecord* entry_connection(const EntryTexts& t, std::uint32_t connection_id, int* status) {
    // This test comes first because the steps after it already look up connection and device
    // records.
    if (!bVapiInitialized_g) {
        // The text ends in a carriage return and puts adds the newline, which together end the
        // line.
        std::puts(t.not_initialised);
        *status = kStatusNotInitialized;
        return nullptr;
    }
    trace(kModApi, 1, "%s", t.entered);
    ChannelRecord* ch = DMGR_GetConnection(connection_id);
    if (ch == nullptr) {
        // The id is passed whether or not the text prints it; a printf-style format ignores
        // surplus arguments.
        UT_ErrorLog(kModApi, t.no_connection, connection_id);
        *status = kStatusInvalidConnection;
        return nullptr;
    }
    if (ch->device == nullptr || ch->device->state != kDeviceUp) {
        // A connection without a device is reported like one whose device is down, with 0 in place
        // of the device id.
        UT_ErrorLog(kModApi, t.not_up, ch->device != nullptr ? ch->device->device_id : 0u);
        *status = kStatusDeviceNotUp;
        return nullptr;
    }
    return ch;
}

// Queues a connection-level request with its parameter copy (null when none could be made
// although one was needed) and gives the entry point's result.
int queue(ChannelRecord* ch, std::uint32_t connection_id, VapiRequestHandler handler, void* params, bool needs_params,
          const RequestStruct* block, const char* exiting) {
    VapiRequest* req = new_request();
    // needs_params separates a request that has no parameters, such as the echo canceller reset,
    // from one whose copy could not be allocated. Both arrive here as a null pointer.
    if (req == nullptr || (needs_params && params == nullptr)) {
        // Either allocation may be the one that failed. Freeing null does nothing, so both
        // pointers can be released without asking which.
        std::free(req);
        std::free(params);
        UT_ErrorLog(kModApi, "No memory avilable\r\n");
        trace(kModApi, 1, exiting, kStatusNoMemory);
        return kStatusNoMemory;
    }
    req->object_id = connection_id;
    req->level = kLevelConnection;
    req->handler = handler;
    req->parameters = params;
    // From here on the request and its parameters belong to the request engine; this function
    // touches neither again and uses only the returned status.
    const int status = run_request(ch, req, block);
    trace(kModApi, 1, exiting, status);
    return status;
}

// Uses malloc because queue releases the copy with free. No constructor or destructor runs, so T
// must stay a plain data type. Null is returned when memory is short, and queue turns that into
// kStatusNoMemory.
template <class T>
T* copy_of(const T& value) {
    auto* p = static_cast<T*>(std::malloc(sizeof(T)));
    if (p != nullptr) *p = value;
    return p;
}

// True only when all four address bytes are zero; a single nonzero byte counts as a set address.
bool device_ip_unset(const DeviceRecord* dev) {
    static constexpr std::uint8_t kZero[4] = {};
    return std::memcmp(dev->ip_address, kZero, sizeof kZero) == 0;
}

// The IP header's answer: the supervisory channel's form carries the device class.
int check_ip_header(ChannelRecord* ch, const GtlMsg* msg) {
    // The supervisory form returns before the flag below, so ip_header_set is raised only for an
    // ordinary channel, and only after an accepted answer.
    if (ch->dsp_channel == kSupervisoryId)
        return VCORE_CheckStatus(msg, ch->dsp_channel, kClassDevice, kTypeResponse, kFcDeviceIpHeader);
    const int st = check(ch, msg, kFcIpHeader);
    if (st == 0) ch->ip_header_set = 1;
    return st;
}

// The device's codec-table entry of a codec below 32 into *entry, or the entry point's refusal:
// a device type without a table row, or a codec the type does not support.
int supported_codec(const char* api, const ChannelRecord* ch, std::uint8_t codec, const CodecEntry** entry) {
    // There is no range test in here: the codec is used directly as an index, so callers must
    // first refuse values from kCodecCount up.
    const DeviceRecord* dev = ch->device;
    DeviceConfig* config = DMGR_GetVAPIDeviceConfig(dev->device_type);
    if (config == nullptr) {
        UT_ErrorLog(kModApi, "%s:Device type for this conn. id is invalid \r\n", api);
        return kStatusInvalidConnection;
    }
    *entry = &config->codecs[codec];
    // *entry has already been written at this point, even when the codec is then refused. Callers
    // must go by the returned status and not by the pointer.
    if ((*entry)->supported != 1) {
        UT_ErrorLog(kModApi, "%s: Codec %u not supported on device %u of type %u\r\n", api, codec, dev->device_id,
                    dev->device_type);
        return kStatusInvalidParam;
    }
    return 0;
}

}  // namespace

namespace vapi {

// Every handler ends its request through here. The request is read for the trace before
// complete_request and not touched afterwards, and callers must likewise take what they need from
// it beforehand. The status is returned so that a handler can finish and return in one statement.
int finish_request(ChannelRecord* ch, VapiRequest* req, const char* name, int status) {
    trace(kModCore, 2, "%s: Completing Req (State = %d) Status = %d\n", name, req->state, status);
    complete_request(ch, req, status);
    trace(kModCore, 1, "%s: Exiting with status %d\n", name, status);
    return status;
}

// Sent, or the request ends with the send's failure.
int sent_or_finish(int rc, ChannelRecord* ch, VapiRequest* req, const char* name) {
    // 0 leaves the request at the front, waiting for the answer that brings the handler back in
    // its next state. On a failed send no answer will come, so the request has to be ended at once
    // or it would block the ones behind it.
    return rc != 0 ? finish_request(ch, req, name, rc) : 0;
}

// The frame every handler opens with: the front request, its state raised by one.
VapiRequest* begin_step(ChannelRecord* ch, const char* name) {
    // Null means there is no channel or no request to work on, and handlers then return
    // kStatusFailure without completing anything. The first entry of a request gives state 1,
    // before any answer exists, so msg may be read only from state 2 on.
    trace(kModCore, 1, "Entered %s\n", name);
    if (ch == nullptr) return nullptr;
    char empty[96];
    std::snprintf(empty, sizeof empty, "%s: Request list empty\n", name);
    VapiRequest* req = step_front_request(ch, empty);
    if (req != nullptr) trace(kModCore, 2, "%s: Conn %u Req state = %d\n", name, ch->connection_id, req->state);
    return req;
}

}  // namespace vapi

// One command and one answer: state 1 stores the given half and sends the header once both halves
// are known, and state 2 checks the answer. Until both are known the request ends with a status
// that names what is missing, but the stored half stays for the next call.
int VCORE_SetSrcDestConIpUdp(ChannelRecord* ch, GtlMsg* msg) {
    static constexpr const char* kName = "VCORE_SetSrcDestConIpUdp";
    VapiRequest* req = begin_step(ch, kName);
    if (req == nullptr) return kStatusFailure;
    const auto* half = static_cast<const AddressHalf*>(req->parameters);
    if (half == nullptr) return finish_request(ch, req, kName, kStatusInvalidParam);
    if (req->state != 1) return req->state == 2 ? finish_request(ch, req, kName, check_ip_header(ch, msg)) : 0;
    // This test and the IP mode test below come before the store, so a request refused by them
    // leaves the channel's addresses as they were.
    if (ch->type != kChannelTypeVoip && ch->type != kChannelTypeFoip) return finish_request(ch, req, kName, kStatusNotSupported);
    DeviceRecord* dev = ch->device;
    if (dev->ip_mode != kIpModeIp) {
        UT_ErrorLog(kModCore, "VCORE_SetSrcDestConIpUdp:Send IP_SERVICE_CONFIG or call VAPI_SetDeviceIpAddr first\n");
        return finish_request(ch, req, kName, kStatusPrerequisite);
    }
    // The halves accumulate whatever follows, so they may come in either order.
    if (half->destination) {
        ch->dest_ip = half->dest_ip;
        ch->dest_port = half->dest_port;
    } else {
        ch->src_port = half->src_port;
    }
    // The address may still be all zeros although the IP mode is on, so it is tested separately.
    // The half stored above is kept in this case too.
    if (device_ip_unset(dev)) {
        UT_ErrorLog(kModCore, "VCORE_SetSrcDestConIpUdp:Call VAPI_SetDeviceIPAddr first\n");
        return finish_request(ch, req, kName, kStatusDeviceIpMissing);
    }
    // Zero stands for not given. Setting source port 5000 first ends here with
    // kStatusDestinationMissing; a later destination call finds 5000 still in src_port, passes all
    // three tests and sends the header.
    if (ch->dest_ip == 0 || ch->dest_port == 0) {
        trace(kModApi, 1, "VCORE_SetSrcDestConIpUdp:Incomplete info - Dest IP/UDP missing\n");
        return finish_request(ch, req, kName, kStatusDestinationMissing);
    }
    if (ch->src_port == 0) {
        trace(kModApi, 1, "VCORE_SetSrcDestConIpUdp:Incomplete info - Src UDP missing\n");
        return finish_request(ch, req, kName, kStatusSourcePortMissing);
    }
    // The null says there is no override; VCORE_SetConnIPParams passes its parameter set in the
    // same place.
    return sent_or_finish(VCORE_SetIpHdrChnl(ch, nullptr), ch, req, kName);
}

// Sends the whole header from the caller's set in one step. Unlike the two-half handler it writes
// none of the addresses into the channel record, so a later VCORE_SetSrcDestConIpUdp still works
// from the halves stored there.
int VCORE_SetConnIPParams(ChannelRecord* ch, GtlMsg* msg) {
    static constexpr const char* kName = "VCORE_SetConnIPParams";
    VapiRequest* req = begin_step(ch, kName);
    if (req == nullptr) return kStatusFailure;
    const auto* set = static_cast<const IpHeaderOverride*>(req->parameters);
    if (set == nullptr) return finish_request(ch, req, kName, kStatusInvalidParam);
    if (req->state != 1) return req->state == 2 ? finish_request(ch, req, kName, check_ip_header(ch, msg)) : 0;
    if (ch->device->ip_mode != kIpModeIp) {
        UT_ErrorLog(kModCore, "VCORE_SetConnIPParams:Send IP_SERVICE_CONFIG or call VAPI_SetDeviceIpAddr first\n");
        return finish_request(ch, req, kName, kStatusPrerequisite);
    }
    if (ch->type != kChannelTypeVoip && ch->type != kChannelTypeFoip) return finish_request(ch, req, kName, kStatusInvalidParam);
    return sent_or_finish(VCORE_SetIpHdrChnl(ch, set), ch, req, kName);
}

namespace {

// The one way out of a codec change, so that the stored blocks agree with the outcome. Success
// records the new codec; anything else restores the old payload type. With no CodecChange yet, as
// in the refusals before its allocation, nothing was altered and nothing is restored. Both
// pointers are read before finish_request ends the request.
int codec_finish(ChannelRecord* ch, VapiRequest* req, int status) {
    VoipDefaults* voip = voip_block(ch);
    const auto* change = static_cast<const CodecChange*>(req->handler_data);
    if (voip != nullptr && change != nullptr) {
        if (status == 0 && change->went_through) voip->codec_index = *static_cast<const std::uint8_t*>(req->parameters);
        else voip->voice_open.uRtpHeaderPT = change->old_payload_type;
    }
    return finish_request(ch, req, "VCORE_SetCodecType", status);
}

int codec_sent_or_finish(int rc, ChannelRecord* ch, VapiRequest* req) { return rc != 0 ? codec_finish(ch, req, rc) : 0; }

}  // namespace

// The RTP payload type travels in the voice open command, so an open path is closed and opened
// again. State 1 closes, state 2 reopens with the new type, and state 3 takes the answer. If that
// is a refusal, a second reopening goes out with the old type and state 4 ends the request with
// the first error.
int VCORE_SetCodecType(ChannelRecord* ch, GtlMsg* msg) {
    VapiRequest* req = begin_step(ch, "VCORE_SetCodecType");
    if (req == nullptr) return kStatusFailure;
    const auto* codec = static_cast<const std::uint8_t*>(req->parameters);
    if (codec == nullptr) return codec_finish(ch, req, kStatusInvalidParam);
    VoipDefaults* voip = voip_block(ch);
    if (voip == nullptr) return codec_finish(ch, req, kStatusNotSupported);
    VoiceOpenBlock& vo = voip->voice_open;
    auto* change = static_cast<CodecChange*>(req->handler_data);
    switch (req->state) {
        case 1: {
            if (ch->role == kRoleTdmParticipant) return codec_finish(ch, req, kStatusPrerequisite);
            // Zeroed memory matters: went_through must start at 0 so that an early failure
            // restores the old payload type.
            change = static_cast<CodecChange*>(std::calloc(1, sizeof(CodecChange)));
            if (change == nullptr) return codec_finish(ch, req, kStatusNoMemory);
            req->handler_data = change;
            // The old value has to be saved before the next line overwrites it, as it is the only
            // copy for the way back.
            change->old_payload_type = vo.uRtpHeaderPT;
            // Only the low byte of the table entry goes into the header field.
            vo.uRtpHeaderPT = voip->payload_types[*codec] & 0xFF;
            if (vo.uVoiceOperation == 0) {
                // The new payload type goes out with the next opening of the path.
                change->went_through = 1;
                return codec_finish(ch, req, 0);
            }
            // The stored block itself is switched to closed and sent; state 2 sets it back to 1
            // before sending the same block again.
            vo.uVoiceOperation = 0;
            return codec_sent_or_finish(VCORE_VoipVopena(ch, &vo, nullptr), ch, req);
        }
        case 2: {
            const int st = check(ch, msg, kFcVoiceOpen);
            if (st != 0) return codec_finish(ch, req, st);
            vo.uVoiceOperation = 1;
            return codec_sent_or_finish(VCORE_VoipVopena(ch, &vo, nullptr), ch, req);
        }
        case 3: {
            const int st = check(ch, msg, kFcVoiceOpen);
            if (st == 0) {
                change->went_through = 1;
                return codec_finish(ch, req, 0);
            }
            // Reopen with the payload type that worked before.
            change->error = st;
            vo.uRtpHeaderPT = change->old_payload_type;
            const int rc = VCORE_VoipVopena(ch, &vo, nullptr);
            // If even the second reopening cannot be sent, the request still ends with the
            // original refusal in st, not with rc.
            return rc != 0 ? codec_finish(ch, req, st) : 0;
        }
        case 4:
            // The answer to the second reopening is not examined. The stored error is nonzero, so
            // codec_finish leaves codec_index alone.
            return codec_finish(ch, req, change->error);
        default:
            return 0;
    }
}

// The interval is the first voice option. An open path is closed for the change, giving the states
// close, options, reopen, last answer. When no closing is needed the handler sends the options at
// once and ends in state 3.
int VCORE_SetPacketInterval(ChannelRecord* ch, GtlMsg* msg) {
    static constexpr const char* kName = "VCORE_SetPacketInterval";
    VapiRequest* req = begin_step(ch, kName);
    if (req == nullptr) return kStatusFailure;
    const auto* interval = static_cast<const std::uint8_t*>(req->parameters);
    if (interval == nullptr) return finish_request(ch, req, kName, kStatusInvalidParam);
    VoipDefaults* voip = voip_block(ch);
    if (voip == nullptr) return finish_request(ch, req, kName, kStatusNotSupported);
    VoiceOpenBlock& vo = voip->voice_open;
    VoiceOptions& options = voip->voice_options;
    switch (req->state) {
        case 1: {
            // One zeroed byte that remembers across the steps whether this request closed the
            // path. Only then may state 3 open it again.
            auto* closed_here = static_cast<std::uint8_t*>(std::calloc(1, 1));
            if (closed_here == nullptr) return finish_request(ch, req, kName, kStatusNoMemory);
            req->handler_data = closed_here;
            // With the disable option at 1 an open path is left alone and the options are sent
            // straight away.
            if (vo.uVoiceOperation != 0 && options.o[kVoiceDisableOption] != 1) {
                *closed_here = 1;
                vo.uVoiceOperation = 0;
                return sent_or_finish(VCORE_VoipVopena(ch, &vo, nullptr), ch, req, kName);
            }
            // Nothing to close: the next answer is the voice options'.
            req->state = 2;
            options.o[0] = *interval;
            return sent_or_finish(VCORE_VoipVceopt(ch, &options, nullptr), ch, req, kName);
        }
        case 2: {
            const int st = check(ch, msg, kFcVoiceOpen);
            if (st != 0) return finish_request(ch, req, kName, st);
            options.o[0] = *interval;
            return sent_or_finish(VCORE_VoipVceopt(ch, &options, nullptr), ch, req, kName);
        }
        case 3: {
            const int st = check(ch, msg, kFcVoiceOptions);
            if (st != 0) return finish_request(ch, req, kName, st);
            const bool closed_here = *static_cast<const std::uint8_t*>(req->handler_data) != 0;
            // A path that was closed before the request stays closed, and one that is already
            // marked open again needs no second opening.
            if (!closed_here || vo.uVoiceOperation != 0) return finish_request(ch, req, kName, 0);
            vo.uVoiceOperation = 1;
            return sent_or_finish(VCORE_VoipVopena(ch, &vo, nullptr), ch, req, kName);
        }
        case 4:
            return finish_request(ch, req, kName, check(ch, msg, kFcVoiceOpen));
        default:
            return 0;
    }
}

// Uses one command, or two for both directions. State 2 takes the first answer and, for both
// directions, sends the receive side; state 3 takes that second answer. Leaving the switch by
// break means the last answer is in and st holds the result.
int VCORE_SetPayloadType(ChannelRecord* ch, GtlMsg* msg) {
    static constexpr const char* kName = "VCORE_SetPayloadType";
    VapiRequest* req = begin_step(ch, kName);
    if (req == nullptr) return kStatusFailure;
    const auto* p = static_cast<const PayloadTypeParams*>(req->parameters);
    if (p == nullptr) return finish_request(ch, req, kName, kStatusInvalidParam);
    // The command takes one byte, so only the low half of the table's code is passed: 0x0112 would
    // go out as 0x12.
    const auto code = static_cast<std::uint8_t>(p->code);
    int st = 0;
    switch (req->state) {
        case 1:
            // The last argument selects the receive side. For both directions it is 0 here, and
            // the receive side follows in state 2.
            return sent_or_finish(VCORE_PlTypSet(ch, code, p->payload_type, p->direction == 1 ? 1 : 0), ch, req, kName);
        case 2:
            // The two sides answer with different function codes, so the expected one depends on
            // which command went out first.
            st = check(ch, msg, p->direction == 1 ? kFcPayloadTypeRx : kFcPayloadType);
            if (st != 0 || p->direction != kPayloadDirBoth) break;
            return sent_or_finish(VCORE_PlTypSet(ch, code, p->payload_type, 1), ch, req, kName);
        case 3:
            st = check(ch, msg, kFcPayloadTypeRx);
            break;
        default:
            return 0;
    }
    VoipDefaults* voip = voip_block(ch);
    // This table is where VCORE_SetCodecType takes the payload type for the RTP header from. A
    // change of the receive side alone, or one that was refused, must therefore not reach it.
    if (st == 0 && voip != nullptr && p->direction != 1) voip->payload_types[p->codec] = p->payload_type;
    return finish_request(ch, req, kName, st);
}

// Sends the stored echo canceller block again unchanged, so the reset brings back the connection's
// own settings. It takes no parameters, hence no test for them.
int VCORE_EchoCancellorReset(ChannelRecord* ch, GtlMsg* msg) {
    static constexpr const char* kName = "VCORE_EchoCancellorReset";
    VapiRequest* req = begin_step(ch, kName);
    if (req == nullptr) return kStatusFailure;
    VoipDefaults* voip = voip_block(ch);
    if (voip == nullptr) return finish_request(ch, req, kName, kStatusNotSupported);
    if (req->state == 1) return sent_or_finish(VCORE_VoipEchoCancel(ch, voip->echo_canceller, nullptr), ch, req, kName);
    return req->state == 2 ? finish_request(ch, req, kName, check(ch, msg, kFcEchoCanceller)) : 0;
}

int VCORE_SendNte(ChannelRecord* ch, GtlMsg* msg) {
    static constexpr const char* kName = "VCORE_SendNte";
    VapiRequest* req = begin_step(ch, kName);
    if (req == nullptr) return kStatusFailure;
    const auto* p = static_cast<const NteParams*>(req->parameters);
    if (p == nullptr) return finish_request(ch, req, kName, kStatusInvalidParam);
    // The block's contents are not used; its presence only shows that this is a VoIP connection.
    if (voip_block(ch) == nullptr) return finish_request(ch, req, kName, kStatusNotSupported);
    // The arguments go in a different order from the struct: the extension value before the
    // extension, and the last extension before the second one. They are all integers, so the
    // compiler would not notice a swap.
    if (req->state == 1)
        return sent_or_finish(
            VCORE_SendNteCmd(ch, p->event, p->extension_value, p->extension, p->extension_last, p->extension2), ch, req,
            kName);
    return req->state == 2 ? finish_request(ch, req, kName, check(ch, msg, kFcNte)) : 0;
}

// The SSRC is part of the voice open block, so the whole block is sent again with uVoiceOperation
// as it stands, and an open path is not closed first.
int VCORE_SetRtpSsrcHeader(ChannelRecord* ch, GtlMsg* msg) {
    static constexpr const char* kName = "VCORE_SetRtpSsrcHeader";
    VapiRequest* req = begin_step(ch, kName);
    if (req == nullptr) return kStatusFailure;
    const auto* ssrc = static_cast<const std::uint32_t*>(req->parameters);
    if (ssrc == nullptr) return finish_request(ch, req, kName, kStatusInvalidParam);
    VoipDefaults* voip = voip_block(ch);
    if (voip == nullptr) return finish_request(ch, req, kName, kStatusNotSupported);
    if (req->state == 1) {
        // With the path closed this closes it again; the SSRC waits for the next opening.
        voip->voice_open.uSSRC[0] = static_cast<std::uint16_t>(*ssrc >> 16);
        voip->voice_open.uSSRC[1] = static_cast<std::uint16_t>(*ssrc);
        return sent_or_finish(VCORE_VoipVopena(ch, &voip->voice_open, nullptr), ch, req, kName);
    }
    return req->state == 2 ? finish_request(ch, req, kName, check(ch, msg, kFcVoiceOpen)) : 0;
}

// The final 1 in the copied half marks it as the destination, so the zero source port beside it is
// ignored. The result may be kStatusSourcePortMissing although the destination was stored.
int VAPI_SetConnDestIpUdp(std::uint32_t connection_id, std::uint32_t dest_ip, std::uint16_t dest_port,
                          const RequestStruct* request) {
    static constexpr EntryTexts kTexts = {
        "VAPI_SetConnDestIpUdp: VAPI library not initialized.\r", "Entered VAPI_SetConnDestIpUdp\r\n",
        "VAPI_SetConnDestIpUdp:Invalid connection id:%d\r\n", "VAPI_SetConnDestIpUdp: Device not up\r\n",
        "Exiting VAPI_SetConnDestIpUdp Status = %d\r\n"};
    int status = 0;
    ChannelRecord* ch = entry_connection(kTexts, connection_id, &status);
    if (ch == nullptr) return status;
    return queue(ch, connection_id, VCORE_SetSrcDestConIpUdp, copy_of(AddressHalf{dest_ip, dest_port, 0, 1}), true,
                 request, kTexts.exiting);
}

// The unnamed third argument is accepted and ignored. The zeros in the copied half are not stored,
// because its last field is 0.
int VAPI_SetConnSrcUdp(std::uint32_t connection_id, std::uint16_t src_port, std::uint32_t, const RequestStruct* request) {
    static constexpr EntryTexts kTexts = {"VAPI_SetSrcUdp: VAPI library not initialized.\r", "Entered VAPI_SetSrcUdp\r\n",
                                          "VAPI_SetConnSrcUdp:Invalid connection id\r\n",
                                          "VAPI_SetSrcUdp: Device not up\r\n",
                                          "Exiting VAPI_SetConnSrcUdp Status = %d\r\n"};
    int status = 0;
    ChannelRecord* ch = entry_connection(kTexts, connection_id, &status);
    if (ch == nullptr) return status;
    return queue(ch, connection_id, VCORE_SetSrcDestConIpUdp, copy_of(AddressHalf{0, 0, src_port, 0}), true, request,
                 kTexts.exiting);
}

int VAPI_SetConnIpParams(std::uint32_t connection_id, const ConnIpParams* params, const RequestStruct* request) {
    static constexpr EntryTexts kTexts = {
        "VAPI_SetConnIpParams: VAPI library not initialized.\r", "Entered VAPI_SetConnIpParams\r\n",
        "VAPI_SetConnIpParams:Invalid connection id:%d\r\n", "VAPI_SetConnIpParams: Device not up\r\n",
        "Exiting VAPI_SetConnIpParams Status = %d\r\n"};
    int status = 0;
    ChannelRecord* ch = entry_connection(kTexts, connection_id, &status);
    if (ch == nullptr) return status;
    // Tested only after the connection, so a call with both a bad id and null parameters reports
    // the bad id.
    if (params == nullptr) {
        UT_ErrorLog(kModApi, "VAPI_SetConnIpParams: Invalid IP params passed\r\n");
        return kStatusInvalidParam;
    }
    // Filled by position, with the source address last. The values are copied, so the caller's
    // structure need not outlive the call.
    const IpHeaderOverride set{params->dest_ip, params->dest_port, params->src_port, params->src_ip};
    return queue(ch, connection_id, VCORE_SetConnIPParams, copy_of(set), true, request, kTexts.exiting);
}

int VAPI_SetCodecType(std::uint32_t connection_id, std::uint8_t codec, const RequestStruct* request) {
    static constexpr EntryTexts kTexts = {"VAPI_SetCodecType: VAPI library not initialized.\r",
                                          "Entered VAPI_SetCodecType\r\n", "VAPI_SetCodecType:Invalid connection id\r\n",
                                          "VAPI_SetCodecType: Device not up\r\n",
                                          "Exiting VAPI_SetCodecType Status = %d\r\n"};
    int status = 0;
    ChannelRecord* ch = entry_connection(kTexts, connection_id, &status);
    if (ch == nullptr) return status;
    // Has to come before supported_codec, which indexes the device's table with this value.
    if (codec >= kCodecCount) {
        UT_ErrorLog(kModApi, "VAPI_SetCodecType: Invalid codec vlue\r\n");
        return kStatusInvalidParam;
    }
    const CodecEntry* entry = nullptr;
    if (const int refused = supported_codec("VAPI_SetCodecType", ch, codec, &entry); refused != 0) return refused;
    return queue(ch, connection_id, VCORE_SetCodecType, copy_of(codec), true, request, kTexts.exiting);
}

// Checks the interval twice, first against the general grid and then against the ranges of the
// current codec, before anything is queued.
int VAPI_SetPacketInterval(std::uint32_t connection_id, std::uint8_t interval, const RequestStruct* request) {
    static constexpr EntryTexts kTexts = {
        "VAPI_SetPacketInterval: VAPI library not initialized.\r", "Entered VAPI_SetPacketInterval\r\n",
        "VAPI_SetPacketInterval:Invalid connection id %u\r\n", "VAPI_SetPacketInterval: Device %u not up\r\n",
        "Exiting VAPI_SetPacketInterval Status = %d\r\n"};
    int status = 0;
    ChannelRecord* ch = entry_connection(kTexts, connection_id, &status);
    if (ch == nullptr) return status;
    static constexpr const char* kInvalid = "VAPI_SetPacketInterval: Conn %u - Invalid Pkt. interval: %u\r\n";
    // 5, 10, 20 and 30 pass, while 15 and 25 are refused. 0 passes this test as well and is left
    // to the codec's ranges.
    if (interval != 5 && interval % 10 != 0) {
        UT_ErrorLog(kModApi, kInvalid, connection_id, interval);
        return kStatusInvalidParam;
    }
    DeviceConfig* config = DMGR_GetVAPIDeviceConfig(ch->device->device_type);
    if (config == nullptr) {
        UT_ErrorLog(kModApi, "VAPI_SetPacketInterval:Device type for this conn. id is invalid \r\n");
        return kStatusInvalidConnection;
    }
    // Against the codec the connection has now; only a VoIP connection has one.
    if (const VoipDefaults* voip = voip_block(ch); voip != nullptr && voip->codec_index < kCodecCount) {
        const CodecEntry& e = config->codecs[voip->codec_index];
        // The maximum comes first in the argument list, and both ends belong to the range.
        const auto within = [interval](std::uint8_t max, std::uint8_t min) { return interval >= min && interval <= max; };
        // A count of 0 means no limits. With one range of 10 to 30, 20 fits and 40 is refused;
        // with a second range of 40 to 60, 40 fits too.
        const bool fits = e.range_count == 0 || within(e.range1_max, e.range1_min) ||
                          (e.range_count > 1 && within(e.range2_max, e.range2_min));
        if (!fits) {
            UT_ErrorLog(kModApi, kInvalid, connection_id, interval);
            return kStatusInvalidParam;
        }
    }
    return queue(ch, connection_id, VCORE_SetPacketInterval, copy_of(interval), true, request, kTexts.exiting);
}

int VAPI_SetPayloadType(std::uint32_t connection_id, std::uint8_t codec, std::uint8_t payload_type,
                        std::uint8_t direction, const RequestStruct* request) {
    static constexpr EntryTexts kTexts = {
        "VAPI_SetPayloadType: VAPI library not initialized.\r", "Entered VAPI_SetPayloadType\r\n",
        "VAPI_SetPayloadType:Invalid connection id\r\n", "VAPI_SetPayloadType: Device not up\r\n",
        "Exiting VAPI_SetPayloadType Status = %d\r\n"};
    int status = 0;
    ChannelRecord* ch = entry_connection(kTexts, connection_id, &status);
    if (ch == nullptr) return status;
    if (codec >= kCodecCount) {
        UT_ErrorLog(kModApi, "VAPI_SetPayloadType: Invalid Codec type,Codec = %d\r\n", codec);
        return kStatusInvalidParam;
    }
    // The handler compares the direction only with 1 and kPayloadDirBoth, so a larger value would
    // be treated as the plain non-receive case if it got through.
    if (direction > kPayloadDirBoth) {
        UT_ErrorLog(kModApi, "VAPI_SetPayloadType: Invalid Dir,eDir = %d\r\n", direction);
        return kStatusInvalidParam;
    }
    const CodecEntry* entry = nullptr;
    if (const int refused = supported_codec("VAPI_SetPayloadType", ch, codec, &entry); refused != 0) return refused;
    // The device's code is looked up here and travels in the request, so the handler needs no
    // access to the codec table.
    return queue(ch, connection_id, VCORE_SetPayloadType,
                 copy_of(PayloadTypeParams{codec, entry->code, payload_type, direction}), true, request,
                 kTexts.exiting);
}

int VAPI_EchoCancellorReset(std::uint32_t connection_id, const RequestStruct* request) {
    static constexpr EntryTexts kTexts = {
        "VAPI_EchoCancellorReset: VAPI library not initialized.\r", "Entered VAPI_EchoCancellorReset\r\n",
        "VAPI_EchoCancellorReset:Invalid connection id\r\n", "VAPI_EchoCancellorReset: Device not up\r\n",
        "Exiting VAPI_EchoCancellorReset Status = %d\r\n"};
    int status = 0;
    ChannelRecord* ch = entry_connection(kTexts, connection_id, &status);
    if (ch == nullptr) return status;
    // Null together with false says that there are no parameters; with true, queue would take the
    // null for a failed allocation.
    return queue(ch, connection_id, VCORE_EchoCancellorReset, nullptr, false, request, kTexts.exiting);
}

int VAPI_SendNteEvent(std::uint32_t connection_id, std::uint32_t event, std::uint16_t extension,
                      std::uint16_t extension2, std::uint32_t extension_value, std::uint16_t extension_last,
                      const RequestStruct* request) {
    static constexpr EntryTexts kTexts = {"VAPI_SendNteEvent: VAPI library not initialized.\r",
                                          "Entered VAPI_SendNteEvent\r\n", "VAPI_SendNteEvent:Invalid connection id\r\n",
                                          "VAPI_SendNteEvent: Device not up\r\n",
                                          "Exiting VAPI_SendNteEvent,Status = %u\r\n"};
    int status = 0;
    ChannelRecord* ch = entry_connection(kTexts, connection_id, &status);
    if (ch == nullptr) return status;
    return queue(ch, connection_id, VCORE_SendNte,
                 copy_of(NteParams{event, extension, extension2, extension_value, extension_last}), true, request,
                 kTexts.exiting);
}

int VAPI_SetRtpSsrcHeader(std::uint32_t connection_id, std::uint32_t ssrc, const RequestStruct* request) {
    static constexpr EntryTexts kTexts = {
        "VAPI_SetRtpSsrcHeader: VAPI library not initialized.\r", "Entered VAPI_SetRtpSsrcHeader\r\n",
        "VAPI_SetRtpSsrcHeader:Invalid connection id\r\n", "VAPI_SetRtpSsrcHeader: Device not up\r\n",
        "Exiting VAPI_SetRtpSsrcHeader, Status = %u\r\n"};
    int status = 0;
    ChannelRecord* ch = entry_connection(kTexts, connection_id, &status);
    if (ch == nullptr) return status;
    // The SSRC travels as a plain 32-bit value and is split into halves only in the handler.
    return queue(ch, connection_id, VCORE_SetRtpSsrcHeader, copy_of(ssrc), true, request, kTexts.exiting);
}

// Takes effect within the call: there is no connection, request or DSP command, only the test that
// the library is initialised.
int VAPI_SetDebugLevel(std::uint8_t module, std::uint8_t level) {
    if (!bVapiInitialized_g) {
        std::puts("VAPI_SetDebugLevel: VAPI library not initialized.\r");
        return kStatusNotInitialized;
    }
    trace(kModApi, 1, "Entered VAPI_SetDebugLevel\r\n");
    UT_SetDebugLevel(module, level);
    trace(kModApi, 1, "Exiting VAPI_SetDebugLevel Status = SUCCESS\r\n");
    return 0;
}
