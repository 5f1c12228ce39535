/*
 * Turns a voice connection into a T.38 fax connection and sets its fax options, through request
 * handlers that send one DSP command, return, and are called again with the answer. The
 * switch-over closes voice on the connection's own channel, then a second request on the device's
 * supervisory channel destroys the DSP channel and creates a fax one in its place. The first
 * request then sends the fax options and level to the new channel and completes. Options given
 * while the channel is still voice are only stored in its parameter block, where a later
 * switch-over picks them up.
 */
#include "vapi/t38_switchover.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vapi/command_builders.h"
#include "vapi/connection_requests.h"
#include "vapi/defaults.h"
#include "vapi/event_path.h"
#include "vapi/media_requests.h"
#include "vapi/request_engine.h"
#include "vapi/status.h"
#include "vapi/ut_log.h"
#include "vapi/ut_os.h"

using namespace vapi;

namespace {

// The answers to VCORE_SetFaxOptions and VCORE_SetFaxLvl are recognised by these two codes.
constexpr std::uint16_t kFcFaxOptions = 0x8003;
constexpr std::uint16_t kFcFaxLevel = 0x8026;
// Comparing and copying both stop after this many bytes of fax_options, so a difference beyond
// them sends nothing.
constexpr std::size_t kFaxOptionsUsed = 9;

// The channel id is read at the time of the check, so once become_fax_channel has run, answers are
// matched against the new DSP channel. Zero means success; anything else becomes the request's
// final status.
int check(const ChannelRecord* ch, const GtlMsg* msg, std::uint16_t fc) {
    return VCORE_CheckStatus(msg, ch->dsp_channel, kClassChannel, kTypeResponse, fc);
}

// The option request's own frame: its traces name the connection.
VapiRequest* options_step(ChannelRecord* ch) {
    // step_front_request also moves the state on by one, so the handler sees 1 on its launch and 2
    // at the first answer without storing a state itself. VCORE_SwitchToT38 uses front_request
    // instead and sets its states by hand.
    trace(kModCore, 1, "Before UT_SemWait in  VCORE_SetT38Options\n");
    VapiRequest* req = step_front_request(ch, "VCORE_SetT38Options: Request list empty\n");
    if (req != nullptr)
        trace(kModCore, 2, "VCORE_SetT38Options: Req state = %d, Conn = %d\n", req->state,
              static_cast<int>(ch->connection_id));
    return req;
}

// The completion of both handlers here: their traces name the connection.
int t38_complete(const char* name, ChannelRecord* ch, VapiRequest* req, int status) {
    // The state is traced before complete_request, and req is not touched after it: by then the
    // request may already be gone.
    trace(kModCore, 2, "%s: Completing Req (State = %d) Status = %d Conn %d\n", name, req->state, status,
          static_cast<int>(ch->connection_id));
    complete_request(ch, req, status);
    trace(kModCore, 1, "%s: Exiting with status %d\n", name, status);
    return status;
}

int options_finish(ChannelRecord* ch, VapiRequest* req, int status) {
    return t38_complete("VCORE_SetT38Options", ch, req, status);
}

}  // namespace

// On a fax channel this runs in up to three steps: send the options if they differ, send the level
// if it differs, then check the last answer. On other channel types it completes in its launch. A
// step that returns 0 without completing leaves the request at the front, waiting for the DSP.
int VCORE_SetT38Options(ChannelRecord* ch, GtlMsg* msg) {
    trace(kModCore, 1, "Entered VCORE_SetT38Options\n");
    if (ch == nullptr) {
        UT_ErrorLog(kModCore, "Exiting..Invalid Chnl Pointer passed\n");
        return kStatusInvalidParam;
    }
    VapiRequest* req = options_step(ch);
    if (req == nullptr) return kStatusFailure;
    const auto* t = static_cast<const T38Options*>(req->parameters);
    if (t == nullptr) return options_finish(ch, req, kStatusInvalidParam);
    const GtlMsg* answer = msg;
    if (ch->type != kChannelTypeFoip) {
        // Kept for a later switch-over; nothing goes to the DSP.
        if (req->state == 1 && ch->type == kChannelTypeVoip && ch->parameters != nullptr) {
            auto* voip = static_cast<VoipDefaults*>(ch->parameters);
            // A nonzero keep protects only the stored fax options and level; the automatic switch
            // settings below are taken either way.
            if (t->keep == 0) {
                std::memcpy(voip->fax_options, t->fax_options, kFaxOptionsUsed);
                voip->fax_level = t->fax_level;
            }
            voip->t38_auto_switch = t->auto_switch;
            voip->t38_switch_events = t->switch_events;
        }
        // Success is reported even if nothing was stored, for example on a channel that is neither
        // VoIP nor FoIP.
        return options_finish(ch, req, 0);
    }
    auto* foip = static_cast<FoipDefaults*>(ch->parameters);
    if (foip == nullptr) return options_finish(ch, req, kStatusInvalidParam);
    switch (req->state) {
        case 1:
            // With keep set there is nothing to send on a fax channel, so the request ends here.
            if (t->keep != 0) return options_finish(ch, req, 0);
            if (std::memcmp(foip->fax_options, t->fax_options, kFaxOptionsUsed) != 0) {
                std::memcpy(foip->fax_options, t->fax_options, kFaxOptionsUsed);
                const int rc = VCORE_SetFaxOptions(ch, foip->fax_options, nullptr);
                if (rc != 0) UT_ErrorLog(kModCore, "VCORE_SetT38Options: Unable to send FAX_OPT\n");
                // A failed send has no answer to wait for, so the request must be completed now or
                // it would block the list. After a good send the answer arrives in state 2.
                return rc != 0 ? options_finish(ch, req, rc) : 0;
            }
            // No options command was sent, so this call does the work of state 2 as well. Storing
            // 2 keeps the count right: the level's answer then comes in as state 3, just as it
            // does when both commands are sent.
            req->state = 2;
            // Marks that there is no options answer to check in the next case.
            answer = nullptr;
            [[fallthrough]];
        case 2: {
            if (answer != nullptr) {
                const int st = check(ch, answer, kFcFaxOptions);
                if (st != 0) return options_finish(ch, req, st);
            }
            // An unchanged level needs no command. If the options were unchanged too, the whole
            // request ends in its launch with status 0.
            if (t->fax_level == foip->fax_level) return options_finish(ch, req, 0);
            foip->fax_level = t->fax_level;
            const int rc = VCORE_SetFaxLvl(ch, foip->fax_level, nullptr);
            if (rc != 0) UT_ErrorLog(kModCore, "VCORE_SetT38Options: Unable to send FAXLVL\n");
            return rc != 0 ? options_finish(ch, req, rc) : 0;
        }
        case 3:
            return options_finish(ch, req, check(ch, msg, kFcFaxLevel));
        default:
            return 0;
    }
}

int VAPI_ConfigureT38Options(std::uint32_t connection_id, const T38Options* options, const RequestStruct* request) {
    if (!bVapiInitialized_g) {
        std::puts("VAPI_ConfigureT38Options: VAPI library not initialized.\r");
        return kStatusNotInitialized;
    }
    trace(kModApi, 1, "Entered VAPI_ConfigureT38Options\r\n");
    ChannelRecord* ch = DMGR_GetConnection(connection_id);
    if (ch == nullptr) {
        UT_ErrorLog(kModApi, "VAPI_ConfigureT38Options: Invalid connection id\r\n");
        return kStatusInvalidConnection;
    }
    if (options == nullptr) {
        UT_ErrorLog(kModApi, "Invalid parameter\r\n");
        return kStatusNullPointer;
    }
    // The null device test must come first, since a connection record may have no device to read
    // the state from.
    if (ch->device == nullptr || ch->device->state != kDeviceUp) {
        UT_ErrorLog(kModApi, "VAPI_ConfigureT38Options: Device is not up\r\n");
        return kStatusDeviceNotUp;
    }
    VapiRequest* req = new_request();
    auto* copy = static_cast<T38Options*>(std::malloc(sizeof(T38Options)));
    // Either allocation may have failed; free accepts null, so both pointers can be released
    // without telling which one it was.
    if (req == nullptr || copy == nullptr) {
        std::free(req);
        std::free(copy);
        UT_ErrorLog(kModApi, "No memory avilable\r\n");
        return kStatusNoMemory;
    }
    *copy = *options;
    // The request carries its own copy of the options, as its later steps run from the DSP's
    // answers, when the caller's structure may no longer exist.
    req->object_id = connection_id;
    req->level = kLevelConnection;
    req->handler = VCORE_SetT38Options;
    req->parameters = copy;
    const int status = run_request(ch, req, request);
    trace(kModApi, 1, "Exiting VAPI_ConfigureT38Options, Status = %u\r\n", static_cast<unsigned>(status));
    return status;
}

namespace {

constexpr std::uint16_t kFcCreateChannel = 0x0010;
constexpr std::size_t kNewChannelOffset = 10;  // of the create-channel answer

// States of the switch-over, by what each waits for.
enum : std::uint16_t {
    // States 0, 1, 5 and 6 belong to the original request on the voice channel; 2, 3 and 4 are
    // worked through by the copy on the supervisory channel. Meanwhile the original rests in state
    // 2, for which its own switch has no case.
    kSwitchStart = 0,
    kSwitchVoiceClosed = 1,
    kSwitchSupervisoryTurn = 2,
    kSwitchDestroyed = 3,
    kSwitchCreated = 4,
    kSwitchFaxOptions = 5,
    kSwitchFaxLevel = 6,
};

// The copy's parameters: the voice channel and the request the copy works for.
struct SwitchCopy {
    ChannelRecord* voice;
    // Borrowed, not owned: the original stays at the front of the voice channel's list until
    // switch_complete ends it.
    VapiRequest* original;
};

int switch_complete(ChannelRecord* voice, VapiRequest* req, int status) {
    return t38_complete("VCORE_SwitchToT38", voice, req, status);
}

// Takes the copy off the supervisory channel and starts that channel's next request.
void drop_copy(ChannelRecord* sup, VapiRequest* copy) {
    UT_SemWait(sup->list_sem, kUtWaitForever);
    UT_RemoveNode(sup->requests, &copy->link);
    // Read while the list is still locked, so that it matches the removal just made.
    const bool more = !UT_IsListEmpty(sup->requests);
    UT_SemPost(sup->list_sem);
    release_request(copy);
    // The null request adds nothing to the list; it only gets the next waiting one going. Without
    // this call, requests queued behind the copy would stay where they are.
    if (more) VCORE_ProcessRequest(sup, nullptr);
}

// Runs a step of the original request from the supervisory channel's side, once the voice
// channel's own launch (on the caller's thread) is over.
template <class Step>
int on_voice(ChannelRecord* voice, Step step) {
    const bool taken = handler_lock(voice);
    const int rc = step();
    // Only a lock that this call took is given back.
    if (taken) handler_unlock(voice);
    return rc;
}

int copy_fail(ChannelRecord* sup, VapiRequest* copy, int status) {
    // Taken by value because drop_copy releases the request that holds these parameters, while
    // both pointers are still needed afterwards.
    const SwitchCopy c = *static_cast<const SwitchCopy*>(copy->parameters);
    // The supervisory channel is freed first, so its other requests can go on; then the original
    // is completed under the voice channel's lock with the same status.
    drop_copy(sup, copy);
    return on_voice(c.voice, [&] { return switch_complete(c.voice, c.original, status); });
}

int hand_over(ChannelRecord* voice, VapiRequest* req) {
    // Set before the copy is queued: the copy may advance at once, and its last step moves this
    // same request to kSwitchFaxOptions.
    req->state = kSwitchSupervisoryTurn;
    VapiRequest* copy = new_request();
    auto* c = static_cast<SwitchCopy*>(std::malloc(sizeof(SwitchCopy)));
    if (copy == nullptr || c == nullptr) {
        std::free(copy);
        std::free(c);
        UT_ErrorLog(kModCore, "VCORE_SwitchToT38:No memory avilable\n");
        return switch_complete(voice, req, kStatusNoMemory);
    }
    *c = {voice, req};
    // The copy bears the voice connection's id, not the supervisory channel's, so traces from both
    // sides name the same connection.
    copy->object_id = req->object_id;
    copy->level = req->level;
    copy->state = kSwitchSupervisoryTurn;  // not 0: the engine neither blocks on nor counts it
    copy->handler = VCORE_SwitchToT38;
    copy->parameters = c;
    VCORE_ProcessRequest(&voice->device->supervisory, copy);
    // Zero means only that the work was passed on. Its result reaches the original through
    // copy_fail or the last supervisory step.
    return 0;
}

// The voice channel becomes a fax channel under the DSP's new channel id.
int become_fax_channel(ChannelRecord* voice, const T38Options* options, std::uint16_t new_channel) {
    DeviceRecord* dev = voice->device;
    // Comes before the record is changed, while voice->dsp_channel still holds the old id that the
    // move needs.
    if (DMGR_MoveChnl(dev, voice->dsp_channel, new_channel) != 0) return -1;
    const auto* defaults = static_cast<const FoipDefaults*>(DMGR_GetChnlDefaults(kChannelTypeFoip));
    auto* foip = static_cast<FoipDefaults*>(std::malloc(sizeof(FoipDefaults)));
    if (foip == nullptr) {
        UT_ErrorLog(kModCore, "VCORE_SwitchToT38:No memory avilable\n");
        return kStatusNoMemory;
    }
    if (defaults == nullptr) {
        std::free(foip);
        UT_ErrorLog(kModCore, "VCORE_SwitchToT38:No FoIP defaults available\n");
        return kStatusFailure;
    }
    *foip = *defaults;
    auto* voip = static_cast<VoipDefaults*>(voice->parameters);
    // The fax settings come from the first source that applies: options given with the request
    // unless keep is set, then those stored in the voice block, then the FoIP defaults. An
    // automatic switch-over brings no options, so it uses the stored ones.
    if (options != nullptr && options->keep == 0) {
        std::memcpy(foip->fax_options, options->fax_options, kFaxOptionsUsed);
        foip->fax_level = options->fax_level;
    } else if (voip != nullptr) {
        std::memcpy(foip->fax_options, voip->fax_options, kFaxOptionsUsed);
        foip->fax_level = voip->fax_level;
    }
    // This one voice option is carried over from the voice channel; the other voice options stay
    // at the FoIP defaults.
    if (voip != nullptr) foip->voice_options.o[kLawSelectOption] = voip->voice_options.o[kLawSelectOption];
    voice->dsp_channel = new_channel;
    voice->type = kChannelTypeFoip;
    // The header mark, state and ports described the destroyed DSP channel. They are cleared so
    // that the new one does not pass for already configured.
    voice->ip_header_set = 0;
    voice->state = 0;
    voice->dest_port = 0;
    voice->src_port = 0;
    UT_SemWait(voice->index_sem, kUtWaitForever);
    // Command numbering starts again with the new DSP channel, under the semaphore that guards the
    // index.
    voice->command_index = 1;
    UT_SemPost(voice->index_sem);
    // The type is the fax channel's before the voice block goes.
    std::free(voip);
    voice->parameters = foip;
    return 0;
}

// Runs the three middle states on the supervisory channel. Every failure goes through copy_fail,
// which ends both requests, so neither list is left blocked.
int supervisory_step(ChannelRecord* sup, VapiRequest* copy, GtlMsg* msg) {
    // A value copy, since the last step still uses the voice channel and the original after
    // drop_copy.
    const SwitchCopy c = *static_cast<const SwitchCopy*>(copy->parameters);
    ChannelRecord* voice = c.voice;
    switch (copy->state) {
        case kSwitchSupervisoryTurn: {
            // Each step's state is set before its command goes out: the answer may run the
            // next step on the receive thread before this thread is back.
            copy->state = kSwitchDestroyed;
            // The command travels on the supervisory channel; the voice channel's DSP id is only
            // its argument.
            const int rc = VCORE_DestroyChannel(sup, voice->dsp_channel);
            return rc != 0 ? copy_fail(sup, copy, rc) : 0;
        }
        case kSwitchDestroyed: {
            if (msg == nullptr) return kStatusInvalidParam;
            int st = VCORE_CheckStatus(msg, sup->dsp_channel, kClassDevice, kTypeResponse, kFcDestroyChannel);
            copy->state = kSwitchCreated;
            // The fax channel takes the same timeslot, so it is requested only after the DSP has
            // confirmed that the old channel is gone.
            if (st == 0) st = VCORE_CreateChannel(sup, kChannelTypeFoip, voice->timeslot);
            return st != 0 ? copy_fail(sup, copy, st) : 0;
        }
        case kSwitchCreated: {
            if (msg == nullptr) return kStatusInvalidParam;
            int st = VCORE_CheckStatus(msg, sup->dsp_channel, kClassDevice, kTypeResponse, kFcCreateChannel);
            if (st != 0) return copy_fail(sup, copy, st);
            const std::uint16_t made = msg_word(*msg, kNewChannelOffset);
            const auto* options = static_cast<const T38Options*>(c.original->parameters);
            // The record is rewritten under the voice channel's lock, so no handler of that
            // channel sees it half changed.
            st = on_voice(voice, [&] { return become_fax_channel(voice, options, made); });
            if (st != 0) return copy_fail(sup, copy, st);
            // The supervisory part is over, so that channel is released before the fax commands go
            // out on the voice channel.
            drop_copy(sup, copy);
            return on_voice(voice, [&] {
                VapiRequest* req = c.original;
                trace(kModCore, 2, "VCORE_SwitchToT38: Created MSP Chnl %d on Dev %d ConnId %d\n", made,
                      static_cast<int>(voice->device->device_id), static_cast<int>(voice->connection_id));
                // From here the original request runs on its own again: the answer to the options
                // command calls VCORE_SwitchToT38 with the voice channel, not the supervisory one.
                req->state = kSwitchFaxOptions;
                const auto* foip = static_cast<const FoipDefaults*>(voice->parameters);
                const int rc = VCORE_SetFaxOptions(voice, foip->fax_options, nullptr);
                if (rc == 0) return 0;
                UT_ErrorLog(kModCore, "VCORE_SwitchToT38: Unable to send FAX_OPT\n");
                return switch_complete(voice, req, rc);
            });
        }
        default:
            return 0;
    }
}

}  // namespace

// Handler of both the original request and its copy; the channel it is called with decides which
// of the two state sets applies.
int VCORE_SwitchToT38(ChannelRecord* ch, GtlMsg* msg) {
    trace(kModCore, 1, "Entered VCORE_SwitchToT38\n");
    if (ch == nullptr || ch->device == nullptr) {
        UT_ErrorLog(kModCore, "Exiting..Invalid Chnl Pointer passed\n");
        return kStatusInvalidParam;
    }
    VapiRequest* req = front_request(ch);
    if (req == nullptr) {
        UT_ErrorLog(kModCore, "VCORE_SwitchToT38: Request list empty\n");
        return kStatusFailure;
    }
    trace(kModCore, 2, "VCORE_SwitchToT38: Req state = %d, Conn = %d\n", req->state, static_cast<int>(req->object_id));
    // The supervisory record is part of the device record, so comparing addresses is enough to
    // tell the copy's calls from the original's.
    if (ch == &ch->device->supervisory) return supervisory_step(ch, req, msg);
    switch (req->state) {
        case kSwitchStart: {
            // Both refusals come before any command is sent, so a refused connection carries on as
            // it was.
            if (ch->type != kChannelTypeVoip) {
                UT_ErrorLog(kModCore, "VCORE_SwitchToT38: Channel Type Invalid\n");
                return switch_complete(ch, req, kStatusFaxSwitchRefused);
            }
            if (ch->role != kRolePlainChannel) {
                UT_ErrorLog(kModCore, "VCORE_SwitchToT38: Fax Switch not allowed on Conferenceparticipants\n");
                return switch_complete(ch, req, kStatusFaxSwitchRefused);
            }
            auto* voip = static_cast<VoipDefaults*>(ch->parameters);
            // With voice already closed there is no close command to wait for, and the switch-over
            // goes straight to the supervisory channel.
            if (voip == nullptr || voip->voice_open.uVoiceOperation == 0) return hand_over(ch, req);
            // Zero is the closed value tested above; the stored block itself is sent, so record
            // and command agree.
            voip->voice_open.uVoiceOperation = 0;
            req->state = kSwitchVoiceClosed;
            const int rc = VCORE_VoipVopena(ch, &voip->voice_open, nullptr);
            return rc != 0 ? switch_complete(ch, req, rc) : 0;
        }
        case kSwitchVoiceClosed: {
            // This step needs an answer. A call without one is rejected and leaves the request and
            // its state as they were.
            if (msg == nullptr) return kStatusInvalidParam;
            const int st = check(ch, msg, kFcVoiceOpen);
            return st != 0 ? switch_complete(ch, req, st) : hand_over(ch, req);
        }
        case kSwitchFaxOptions: {
            if (msg == nullptr) return kStatusInvalidParam;
            const int st = check(ch, msg, kFcFaxOptions);
            if (st != 0) return switch_complete(ch, req, st);
            // Stored before the level is sent, as its answer may arrive on the receive thread
            // before this call returns.
            req->state = kSwitchFaxLevel;
            const int rc = VCORE_SetFaxLvl(ch, static_cast<const FoipDefaults*>(ch->parameters)->fax_level, nullptr);
            if (rc == 0) return 0;
            UT_ErrorLog(kModCore, "VCORE_SwitchToT38: Unable to send FAXLVL\n");
            return switch_complete(ch, req, rc);
        }
        case kSwitchFaxLevel:
            if (msg == nullptr) return kStatusInvalidParam;
            // The last answer decides the status of the whole switch-over.
            return switch_complete(ch, req, check(ch, msg, kFcFaxLevel));
        // Reached while the copy is at work: the original is in state 2, and a call for the voice
        // channel must not disturb it.
        default:
            return 0;
    }
}

int VAPI_SwitchToT38(std::uint32_t connection_id, const T38Options* options, const RequestStruct* request) {
    if (!bVapiInitialized_g) {
        std::puts("VAPI_SwitchToT38: VAPI library not initialized.\r");
        return kStatusNotInitialized;
    }
    trace(kModApi, 1, "Entered VAPI_SwitchToT38\r\n");
    ChannelRecord* ch = DMGR_GetConnection(connection_id);
    if (ch == nullptr) {
        UT_ErrorLog(kModApi, "Connection %u does not exist\r\n", connection_id);
        return kStatusInvalidConnection;
    }
    if (ch->device == nullptr || ch->device->state != kDeviceUp) {
        UT_ErrorLog(kModApi, "VAPI_SwitchToT38: Device is not up\r\n");
        return kStatusDeviceNotUp;
    }
    VapiRequest* req = new_request();
    T38Options* copy = nullptr;
    if (options != nullptr) copy = static_cast<T38Options*>(std::malloc(sizeof(T38Options)));
    // A null copy counts as a failure only if options were given. Without them the request runs
    // with null parameters, which become_fax_channel reads as a wish to use the stored settings.
    if (req == nullptr || (options != nullptr && copy == nullptr)) {
        std::free(req);
        std::free(copy);
        UT_ErrorLog(kModApi, "No memory avilable\r\n");
        return kStatusNoMemory;
    }
    if (copy != nullptr) *copy = *options;
    req->object_id = connection_id;
    req->level = kLevelConnection;
    req->handler = VCORE_SwitchToT38;
    req->parameters = copy;
    const int status = run_request(ch, req, request);
    trace(kModApi, 1, "Exiting VAPI_SwitchToT38, Conn Id = %u, Status = %d\r\n", connection_id, status);
    return status;
}

// Has the form of a completion callback so that it can end an automatic switch-over. The request
// id is not an identifier here: VCORE_SendProcessFaxEvent puts the reason for the switch in it.
void VCORE_NotifyT38Switchover(std::uint32_t object_id, std::uint8_t, std::int32_t status, void*, std::uint32_t,
                               std::uint32_t request_id) {
    trace(kModCore, 1, "VCORE_NotifyT38Switchover Entry Conn = %u\r\n", object_id);
    ChannelRecord* ch = DMGR_GetConnection(object_id);
    if (ch == nullptr) {
        UT_ErrorLog(kModCore, "Errors while notifying swithover to user\r\n");
        return;
    }
    // The status is carried as unsigned, so a refusal of -68037 shows up as 4294899259 until it is
    // cast back. The record lives on this stack, so the application must copy what it wants to
    // keep before its callback returns.
    T38SwitchEvent record{object_id, static_cast<std::uint32_t>(status), static_cast<std::uint8_t>(request_id)};
    if (VapiEventCallback cb = callback_for(ch)) {
        trace(kModCore, 1, "VCORE_NotifyT38Switchover Calling event CB Code = %u\r\n",
              static_cast<unsigned>(eVAPI_T38_SWITCH_EVENT));
        cb(eVAPI_T38_SWITCH_EVENT, &record);
    }
    trace(kModCore, 1, "VCORE_NotifyT38Switchover Exit\r\n");
}

// Starts a switch-over without an application request and makes sure its result is reported once:
// by the callback if the request goes pending, or by the direct call at the end if it does not.
int VCORE_SendProcessFaxEvent(ChannelRecord* ch, std::uint16_t reason) {
    if (ch == nullptr) return kStatusInvalidParam;
    VapiRequest* req = new_request();
    if (req == nullptr) {
        UT_ErrorLog(kModCore, "No memory avilable\r\n");
        return kStatusNoMemory;
    }
    req->object_id = ch->connection_id;
    req->level = kLevelConnection;
    req->handler = VCORE_SwitchToT38;
    req->callback = VCORE_NotifyT38Switchover;
    req->request_id = reason;
    // Saved before the request runs, so the report at the end does not depend on the channel
    // record.
    const std::uint32_t connection_id = ch->connection_id;
    const int rc = VCORE_ProcessRequest(ch, req);
    // A pending request now belongs to the engine and may already have finished on another thread,
    // so req must not be read or released here.
    if (rc == kStatusPending) return rc;
    // Ended in its launch, or refused before it: no callback came, yet every automatic
    // switch-over is reported.
    const int status = rc == 0 ? req->status : rc;
    // The outcome was read just before, as req is gone after this call; the report uses only saved
    // values.
    release_request(req);
    VCORE_NotifyT38Switchover(connection_id, kLevelConnection, status, nullptr, 0, reason);
    return status;
}
