/*
 * Creates and destroys conferences on a DSP device, adds participants, and holds or mutes them. An
 * entry point checks its arguments, copies what it needs into a request and queues that on the
 * device's supervisory channel; the request's handler then runs at the launch and again on an
 * answer, with req->state telling it which step is due. Participant creation moves its request to
 * the new participant's channel once the DSP has numbered it. Destruction keeps its request on the
 * supervisory channel while a helper request closes an open voice path on the participant's
 * channel and then resumes it.
 */
#include "vapi/conference_requests.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vapi/command_builders.h"
#include "vapi/connection_requests.h"
#include "vapi/defaults.h"
#include "vapi/entry_checks.h"
#include "vapi/media_requests.h"
#include "vapi/request_engine.h"
#include "vapi/status.h"
#include "vapi/ut_log.h"
#include "vapi/ut_os.h"

using namespace vapi;

namespace {

// A handler passes the code of the command it sent to the status check, so an answer is matched
// against the command that step is waiting for. The 0x93xx codes are checked as supervisory
// answers, the AGC code as an answer on the participant's channel.
constexpr std::uint16_t kFcCreateConf = 0x9310;
constexpr std::uint16_t kFcDestroyConf = 0x9311;
constexpr std::uint16_t kFcCreatePart = 0x9312;
constexpr std::uint16_t kFcDestroyPart = 0x9313;
constexpr std::uint16_t kFcMute = 0x9314;
constexpr std::uint16_t kFcHold = 0x9315;
constexpr std::uint16_t kFcAgc = 0x80D1;
// Read after the answer's status check has passed; a refused creation ends before its id is looked
// at.
constexpr std::size_t kResultOffset = 10;  // the id a creation's answer carries

// For answers to commands sent on the supervisory channel. Commands sent on a participant's own
// channel go through check_channel instead, which differs in the class it expects, so the choice
// must follow the channel the command went out on.
int check_device(const ChannelRecord* ch, const GtlMsg* msg, std::uint16_t fc) {
    return VCORE_CheckStatus(msg, ch->dsp_channel, kClassDevice, kTypeResponse, fc);
}
int check_channel(const ChannelRecord* ch, const GtlMsg* msg, std::uint16_t fc) {
    return VCORE_CheckStatus(msg, ch->dsp_channel, kClassChannel, kTypeResponse, fc);
}

// A null device counts as not up, so callers can pass conf->device or ch->device without a null
// test of their own.
bool up(const DeviceRecord* dev) { return dev != nullptr && dev->state == kDeviceUp; }

template <class T>
T* zeroed() {
    // Taken from calloc because these blocks are later given back with std::free. No constructor
    // runs, so T has to be a plain type for which all-zero bytes are a usable start.
    return static_cast<T*>(std::calloc(1, sizeof(T)));
}

// Queues a request an entry point has checked on the supervisory channel of a device.
int queue_on_supervisory(DeviceRecord* dev, VapiRequest* req, std::uint32_t object_id, std::uint8_t level,
                         VapiRequestHandler handler, const RequestStruct* block) {
    // The object id is the library's conference or participant id, not the DSP's. DSP ids that a
    // command needs travel in the request's parameters or are looked up by the handler.
    req->object_id = object_id;
    req->level = level;
    req->handler = handler;
    return run_request(&dev->supervisory, req, block);
}

// The same with a copy of the request's parameters; -68003 when either cannot be had.
template <class P>
int queue_with(DeviceRecord* dev, const P& params, std::uint32_t object_id, std::uint8_t level,
               VapiRequestHandler handler, const RequestStruct* block) {
    // Both allocations are tried before either is tested, which leaves one failure path: std::free
    // accepts null, so whichever block was obtained is given back. P must own no memory itself,
    // since no release_parameters is set here, unlike in the two creation requests.
    VapiRequest* req = new_request();
    auto* p = zeroed<P>();
    if (req == nullptr || p == nullptr) {
        std::free(req);
        std::free(p);
        UT_ErrorLog(kModApi, "No memory avilable\r\n");
        return kStatusNoMemory;
    }
    *p = params;
    req->parameters = p;
    return queue_on_supervisory(dev, req, object_id, level, handler, block);
}

// ---- conference creation ----

struct CreateConfParams {
    // Parameters of a queued creation. The two pointers belong to this block until init_conference
    // hands them to the conference record and nulls them here, which keeps release_create_conf
    // from freeing memory the record now uses.
    std::uint32_t conference_id;
    std::uint8_t* params;  // the caller's 4 bytes; the record's once it exists
    std::uint8_t dts_flag;
    ConfDtsBlock* dts;     // the caller's block, or null; the record's once it exists
};

// Runs for finished and abandoned requests alike. After a successful init_conference both members
// are null and just the block itself is freed.
void release_create_conf(void* p) {
    auto* c = static_cast<CreateConfParams*>(p);
    if (c == nullptr) return;
    std::free(c->params);
    std::free(c->dts);
    std::free(c);
}

// Builds the block by value from the configured defaults, so the caller may change its copy, as
// init_conference does with the enable field, without touching the defaults.
ConfDtsBlock default_dts() {
    const ConferenceDefaults* d = DMGR_GetConfDefaults();
    ConfDtsBlock b{};
    b.enable = d->dts.enable;
    std::memcpy(b.values, d->dts.values, sizeof b.values);
    return b;
}

// The record of a conference the DSP has made; it takes over the request's copies.
ConferenceRecord* init_conference(DeviceRecord* dev, std::uint16_t id, CreateConfParams* p) {
    // The DTS block is obtained before the record is added, so a failed allocation leaves no
    // half-built conference to take back.
    auto* dts = p->dts != nullptr ? p->dts : zeroed<ConfDtsBlock>();
    if (dts == nullptr) return nullptr;
    if (p->dts == nullptr) *dts = default_dts();
    ConferenceRecord* conf = DMGR_AddConf(dev, id, p->conference_id);
    if (conf == nullptr) {
        // Frees the block just when it was made here. The caller's copy still belongs to the
        // request and goes with release_create_conf.
        if (p->dts == nullptr) std::free(dts);
        return nullptr;
    }
    conf->dsp_conference = id;
    conf->device = dev;
    conf->params = p->params;
    conf->dts_flag = p->dts_flag;
    conf->dts_block = dts;
    // The flag overrides the block's own enable field. With dts_flag 1 and no block from the
    // caller, the default values are used and enable becomes 1, so the DTS command goes out; with
    // dts_flag 0 the defaults' enable decides.
    if (p->dts_flag != 0) dts->enable = 1;
    // Ownership has passed to the record. Leaving these set would have the request's release free
    // memory the conference still points to.
    p->params = nullptr;
    p->dts = nullptr;
    return conf;
}

// The command's record holds 16-bit values, so the cast keeps the low 16 bits of a block value:
// 0x12345 would go out as 0x2345.
int send_dts(ChannelRecord* sup, std::uint16_t id, const ConfDtsBlock& b) {
    DtsRecord r{};
    r.first = b.enable;
    for (unsigned i = 0; i < 10; ++i) r.values[i] = static_cast<std::uint16_t>(b.values[i]);
    return VCORE_ConfSetDTS(sup, id, &r);
}

// ---- participant creation ----

struct CreatePartParams {
    // Serves as a template: VCORE_InitChannel builds the participant's record from it once the DSP
    // has given a channel number. Its parameters pointer holds a VoipDefaults block that this
    // request owns until then.
    ChannelRecord info;  // the participant's channel information; its VoIP copy passes to the record
    std::uint32_t conference_id;
    std::uint8_t side;
    // Set when the AGC command went out, so that step 3 knows there is an AGC answer to check.
    std::uint8_t agc_sent;
};

// info.parameters is null once the participant's record has taken the VoIP block, so the release
// is correct both before and after the handover.
void release_create_part(void* p) {
    auto* c = static_cast<CreatePartParams*>(p);
    if (c == nullptr) return;
    std::free(c->info.parameters);
    std::free(c);
}

// The participant's voice options, unless AGC goes first.
int send_part_options(ChannelRecord* part, VapiRequest* req, CreatePartParams* p, const char* name) {
    // Runs in step 2, just after the request has moved to the participant's channel. With AGC
    // enabled the state stays 2 and the AGC answer arrives as step 3. Without it the state is set
    // to 3 here, as if that step were over, so the answer to the voice options arrives as step 4
    // in both cases.
    const ConferenceDefaults* d = DMGR_GetConfDefaults();
    if (d->agc.enable != 0) {
        AgcRecord agc{};
        agc.options[0] = static_cast<std::uint8_t>(d->agc.enable);
        agc.options[1] = d->agc.b0;
        agc.options[2] = d->agc.b1;
        for (unsigned i = 0; i < 6; ++i) agc.values[i] = static_cast<std::uint16_t>(d->agc.values[i]);
        p->agc_sent = 1;
        return sent_or_finish(VCORE_PartAGCSET(part, &agc), part, req, name);
    }
    // Straight on to the voice options: their answer is the next step's.
    req->state = 3;
    auto* voip = static_cast<VoipDefaults*>(part->parameters);
    return sent_or_finish(VCORE_VoipVceopt(part, &voip->voice_options, nullptr), part, req, name);
}

// ---- hold and mute ----

struct HoldParams {
    // Both ids and the source are DSP channel numbers resolved when the request is queued, so the
    // handler does no lookup of its own.
    std::uint8_t hold_state;
    std::uint16_t participant;  // DSP channel ids
    std::uint16_t conference;
    std::uint32_t source;       // 0 unless the hold state is 2
};
// Resolved to DSP ids by mute_participant, in the same way as HoldParams; the caller's 8-bit mute
// value is widened to the command's 16 bits.
struct MuteParams {
    std::uint16_t participant;
    std::uint16_t conference;
    std::uint16_t mute;
};

// ---- conference destruction ----

enum : std::uint16_t {
    // These states are set by the handler itself just before it sends something, and name what it
    // is waiting for. The jump from 0 to 10 keeps them apart from the step numbers 1, 2, 3 that
    // the begin_step handlers count through.
    kDestroyStart = 0,
    kDestroyAwaitCopy = 10,           // a participant's voice path closes on its own channel
    kDestroyAwaitParticipant = 11,    // the answer to a destroy-participant command
    kDestroyAwaitConference = 12,     // the answer to the destroy-conference command
};

struct DestroyConfParams {
    // The state of one walk over the participants, kept here because the walk is spread over many
    // answers. The conference pointer is borrowed from the device's records, so a plain free of
    // this block is enough.
    std::uint32_t conference_id;
    // Holds the first refusal; later ones do not replace it. Zero means that nothing has been
    // refused so far.
    std::int32_t held_error;       // of a refused destroy-participant, carried to the end
    // Kept as a number and looked up again when the answer comes, because the record may have gone
    // in the meantime.
    std::uint16_t target;          // DSP channel of the participant being destroyed
    ConferenceRecord* conference;  // found at the launch
};

// Goes on with a destruction on the supervisory channel once a participant's voice path has
// closed (status 0) or has failed to.
using ResumeAfterClose = int (*)(ChannelRecord* supervisory, VapiRequest* original, int status);

// The copy that closes one participant's voice path on that participant's channel.
struct ClosePathCopy {
    // Links the helper request back to the destruction it serves. The original stays at the front
    // of the supervisory list meanwhile, so the pointer holds until resume finishes it.
    VapiRequest* original;
    ChannelRecord* supervisory;
    // Either resume_conference_destroy or resume_part_destroy, which lets both kinds of
    // destruction share the same closing code.
    ResumeAfterClose resume;
};

constexpr const char* kDestroyName = "VCORE_DestroyConference";

// The front request of a handler that sets its own states, with its state traced; null, with
// the handler's text logged, when the list is empty.
VapiRequest* traced_front(ChannelRecord* ch, const char* name) {
    // Unlike begin_step, this leaves req->state alone, which the two destruction handlers need
    // because they choose their next state themselves.
    VapiRequest* req = front_request(ch);
    if (req == nullptr) {
        UT_ErrorLog(kModCore, "%s: Request list empty\n", name);
        return nullptr;
    }
    trace(kModCore, 2, "%s: Conn %u Req state = %d\n", name, ch->connection_id, req->state);
    return req;
}

// The common end of a conference destruction after its launch found the record. The record is
// released before finish_request, which ends the request that holds p, so p must not be used after
// that call.
int destroy_finish(ChannelRecord* sup, VapiRequest* req, int status) {
    auto* p = static_cast<DestroyConfParams*>(req->parameters);
    // Removed whatever the outcome; participants not reached lose their link to it.
    if (p->conference != nullptr) release_conference(p->conference);
    p->conference = nullptr;
    return finish_request(sup, req, kDestroyName, status);
}

int next_participant(ChannelRecord* sup, VapiRequest* req);

// Closes the library's record of the participant just destroyed (or refused), if it is still
// the conference's.
void close_target(DestroyConfParams* p) {
    // The lookup by number may return null or a channel that has since been put to other use. The
    // role and conference tests make sure that just a participant of this conference is closed.
    ChannelRecord* part = DMGR_GetChannel(p->conference->device->device_id, p->target);
    if (part != nullptr && part->role != kRolePlainChannel && part->conference == p->conference) VCORE_CloseChnl(part);
}

// Takes one participant out of the conference. The target and the state are stored before the
// command is sent, so the answer finds them in place however soon it arrives.
int destroy_participant(ChannelRecord* sup, VapiRequest* req, ChannelRecord* part) {
    auto* p = static_cast<DestroyConfParams*>(req->parameters);
    p->target = part->dsp_channel;
    req->state = kDestroyAwaitParticipant;
    const int rc = VCORE_DestroyPart(sup, part->dsp_channel, p->conference->dsp_conference);
    // Zero means the command is out and the walk waits for its answer in kDestroyAwaitParticipant.
    if (rc == 0) return 0;
    // Nothing will answer: the participant counts as refused, and the walk goes on.
    if (p->held_error == 0) p->held_error = rc;
    // The record has to leave the conference before the walk goes on: next_participant starts
    // again at slot 0 and would otherwise pick the same participant.
    close_target(p);
    return next_participant(sup, req);
}

int close_path_copy(ChannelRecord* part, GtlMsg* msg);

// Queues the copy that closes the participant's voice path; a copy that cannot be had or
// queued resumes the destruction at once with the error.
int queue_close_copy(ChannelRecord* sup, VapiRequest* req, ChannelRecord* part, ResumeAfterClose resume,
                     const char* name) {
    // The participant's voice path has to be closed by a command on its own channel, while the
    // destruction waits on the supervisory one. A second request, queued on the participant's
    // channel, bridges the two and calls resume when it is done.
    VapiRequest* copy = new_request();
    auto* c = zeroed<ClosePathCopy>();
    if (copy == nullptr || c == nullptr) {
        std::free(copy);
        std::free(c);
        UT_ErrorLog(kModCore, "%s: No memory avilable\n", name);
        // The destruction is told of the failure instead of the caller, so the original request is
        // still finished and does not stay stuck at the front of its list.
        return resume(sup, req, kStatusNoMemory);
    }
    *c = {req, sup, resume};
    // The helper carries the original's object id and level, so it is labelled as work on the same
    // object.
    copy->object_id = req->object_id;
    copy->level = req->level;
    copy->state = 1;  // not 0: the engine neither blocks on nor counts it
    copy->handler = close_path_copy;
    copy->parameters = c;
    const int rc = VCORE_ProcessRequest(part, copy);
    // Pending counts as success: the copy has been accepted and close_path_copy will carry on
    // later. A different non-zero result means that it was not queued and still belongs to this
    // function.
    if (rc == 0 || rc == kStatusPending) return 0;
    release_request(copy);  // refused before it was queued
    return resume(sup, req, rc);
}

// An unclosed path ends the whole destruction with that status, while a refused
// destroy-participant command merely leaves a held error. With the path closed the target is
// looked up afresh; if it has gone in the meantime the walk moves on to the next one.
int resume_conference_destroy(ChannelRecord* sup, VapiRequest* req, int status) {
    if (status != 0) return destroy_finish(sup, req, status);
    ChannelRecord* target =
        DMGR_GetChannel(sup->device->device_id, static_cast<DestroyConfParams*>(req->parameters)->target);
    return target != nullptr ? destroy_participant(sup, req, target) : next_participant(sup, req);
}

// The first participant left, in slot order: its open voice path is closed first on its
// own channel; a closed one is destroyed at once; with none left the conference goes.
int next_participant(ChannelRecord* sup, VapiRequest* req) {
    // Called at the launch and again after each participant. It acts on one participant and
    // returns, so progress depends on the previous one having left conf->participants. The loop
    // itself runs on just past empty slots and those being destroyed elsewhere.
    auto* p = static_cast<DestroyConfParams*>(req->parameters);
    ConferenceRecord* conf = p->conference;
    for (unsigned slot = 0; slot < kMaxParticipants; ++slot) {
        ChannelRecord* part = conf->participants[slot];
        // One being destroyed on its own is left to that destroy, which holds the record.
        if (part == nullptr || part->state == kConnectionDestroying) continue;
        // A non-zero voice operation marks an open path. close_path_copy sets the field to 0
        // before it sends the close, so a path is not closed twice.
        const VoiceOpenBlock* vo = voice_open_of(part);
        if (vo != nullptr && vo->uVoiceOperation != 0) {
            // resume_conference_destroy finds the participant again through this number, since the
            // pointer may be stale by then.
            p->target = part->dsp_channel;
            req->state = kDestroyAwaitCopy;
            return queue_close_copy(sup, req, part, resume_conference_destroy, kDestroyName);
        }
        return destroy_participant(sup, req, part);
    }
    // After a refusal the destroy-conference command is not sent. With participants in slots 0 and
    // 3 and slot 0 refused, slot 3 is still destroyed, and then the request ends with slot 0's
    // status and the library's record is released.
    if (p->held_error != 0) return destroy_finish(sup, req, p->held_error);
    req->state = kDestroyAwaitConference;
    // If the command cannot be sent there will be no answer to wait for, so the request is
    // finished here with the error.
    const int rc = VCORE_DestroyConf(sup, conf->dsp_conference);
    return rc != 0 ? destroy_finish(sup, req, rc) : 0;
}

// The copy's part is done: it leaves the participant's channel (whose next request starts)
// and the destruction goes on on the supervisory channel.
int copy_done(ChannelRecord* part, VapiRequest* copy, int status) {
    // Copied by value because release_request below gives up the helper's parameters, while the
    // resume call still needs all three members.
    const ClosePathCopy c = *static_cast<const ClosePathCopy*>(copy->parameters);
    // The helper is unlinked under the list semaphore, and whether more requests wait is read in
    // the same hold. The next request is started after the post, so the channel's list is not held
    // while its handler sends.
    UT_SemWait(part->list_sem, kUtWaitForever);
    UT_RemoveNode(part->requests, &copy->link);
    const bool more = !UT_IsListEmpty(part->requests);
    UT_SemPost(part->list_sem);
    release_request(copy);
    // A null request adds nothing to the list and just starts what is already queued. After this
    // the participant's record must not be used here: the resumed destruction may close it.
    if (more) VCORE_ProcessRequest(part, nullptr);
    // Waits out the original's launch when it is still under way on the caller's thread.
    const bool taken = handler_lock(c.supervisory);
    const int rc = c.resume(c.supervisory, c.original, status);
    if (taken) handler_unlock(c.supervisory);
    return rc;
}

int close_path_copy(ChannelRecord* part, GtlMsg* msg) {
    trace(kModCore, 1, "Entered VCORE_DestroyConference\n");
    // Runs twice for a helper request: in state 1 it sends the close and in state 2 it checks the
    // answer. The test of the handler guards against treating another request at the front as a
    // ClosePathCopy.
    VapiRequest* copy = part != nullptr ? front_request(part) : nullptr;
    if (copy == nullptr || copy->handler != close_path_copy) return kStatusFailure;
    if (copy->state == 1) {
        // Moved on before sending, so the answer is met in state 2.
        copy->state = 2;
        VoiceOpenBlock* vo = voice_open_of(part);
        if (vo == nullptr) return copy_done(part, copy, kStatusInvalidParam);
        // The same voice-open command closes the path when its operation is 0. The change is made
        // in the participant's own block, so the record shows the path as closed from here on.
        vo->uVoiceOperation = 0;
        const int rc = VCORE_VoipVopena(part, vo, nullptr);
        // A command that could not be sent brings no answer, so the helper ends at once and passes
        // the error to the waiting destruction.
        return rc != 0 ? copy_done(part, copy, rc) : 0;
    }
    if (copy->state == 2) return copy_done(part, copy, check_channel(part, msg, kFcVoiceOpen));
    return 0;
}

// ---- one participant's destruction, queued on the supervisory channel ----

enum : std::uint16_t {
    // The same scheme as for a conference, cut down to one participant: close the voice path if it
    // is open, send the destroy command, wait for the answer.
    kPartDestroyStart = 0,
    kPartDestroyAwaitCopy = 10,    // its voice path closes on its own channel
    kPartDestroyAwaitAnswer = 11,  // the answer to the destroy-participant command
};

constexpr const char* kPartDestroyName = "VCORE_DestroyParticipant";

// The participant the request names by its DSP channel id; null when it is gone, is no
// participant of a conference, or is being destroyed by its own request, which holds the record.
ChannelRecord* named_participant(ChannelRecord* sup, const VapiRequest* req) {
    // The parameters are a single 16-bit DSP channel id. The lookup is repeated at each step
    // because the participant may disappear while the request waits. A non-null result has a
    // conference, which send_part_destroy relies on.
    const auto* id = static_cast<const std::uint16_t*>(req->parameters);
    ChannelRecord* part = DMGR_GetChannel(sup->device->device_id, *id);
    if (part == nullptr || part->role == kRolePlainChannel || part->conference == nullptr ||
        part->state == kConnectionDestroying)
        return nullptr;
    return part;
}

int part_destroy_finish(ChannelRecord* sup, VapiRequest* req, int status, bool close_record) {
    // close_record is true just when the destroy command has been answered or has timed out. If
    // the record has gone by then, the lookup returns null and nothing is closed a second time.
    if (close_record)
        if (ChannelRecord* part = named_participant(sup, req)) VCORE_CloseChnl(part);
    return finish_request(sup, req, kPartDestroyName, status);
}

// The part passed in must come from named_participant, since its conference is used without a null
// test.
int send_part_destroy(ChannelRecord* sup, VapiRequest* req, ChannelRecord* part) {
    req->state = kPartDestroyAwaitAnswer;
    const int rc = VCORE_DestroyPart(sup, part->dsp_channel, part->conference->dsp_conference);
    // Nothing went out, so the DSP still has the participant: its record stays.
    return rc != 0 ? part_destroy_finish(sup, req, rc, false) : 0;
}

// A voice path that would not close was never followed by the destroy command: the DSP still
// has the participant, so its record stays (this also runs under the participant's own
// handler, which must not see its record freed).
int resume_part_destroy(ChannelRecord* sup, VapiRequest* req, int status) {
    if (status != 0) return part_destroy_finish(sup, req, status, false);
    ChannelRecord* part = named_participant(sup, req);
    // The participant may have been removed while its voice path was closing; the request then
    // ends as invalid instead of sending a command for a channel number that is no longer a
    // participant.
    if (part == nullptr) return part_destroy_finish(sup, req, kStatusInvalidParam, false);
    return send_part_destroy(sup, req, part);
}

// ---- entry points ----

int create_conference(std::uint32_t device_id, std::uint32_t conference_id, const std::uint8_t* params,
                      std::uint8_t dts_flag, const ConfDtsBlock* dts, const RequestStruct* request) {
    if (params == nullptr) {
        UT_ErrorLog(kModApi, "Conference parameters not provided\r\n");
        return kStatusInvalidParam;
    }
    DeviceRecord* dev = DMGR_GetDevice(device_id);
    if (dev == nullptr) {
        UT_ErrorLog(kModApi, "Invalid device id\r\n");
        return kStatusInvalidDevice;
    }
    if (!up(dev)) {
        UT_ErrorLog(kModApi, "VAPI_CreateConference: Device is not up.\r\n");
        return kStatusDeviceState;
    }
    // Conference ids are chosen by the caller and have to be unique, because the later calls find
    // the conference by this id alone.
    if (DMGR_GetConfById(conference_id) != nullptr) {
        UT_ErrorLog(kModApi, "Conference already exists.\r\n");
        return kStatusInvalidConference;
    }
    VapiRequest* req = new_request();
    auto* p = zeroed<CreateConfParams>();
    auto* copy = static_cast<std::uint8_t*>(std::malloc(kConfParamsSize));
    // The caller's block is copied just when the flag is set as well. With flag 0 a block passed
    // in is ignored and the defaults apply.
    const bool with_dts = dts_flag != 0 && dts != nullptr;
    auto* dts_copy = with_dts ? zeroed<ConfDtsBlock>() : nullptr;
    // Four possible allocations share one failure path. A missing DTS copy counts as a failure
    // just when one was asked for.
    if (req == nullptr || p == nullptr || copy == nullptr || (with_dts && dts_copy == nullptr)) {
        std::free(req);
        std::free(p);
        std::free(copy);
        std::free(dts_copy);
        UT_ErrorLog(kModApi, "No memory avilable\r\n");
        return kStatusNoMemory;
    }
    // The copies let the caller reuse or free its buffers as soon as the call returns, although
    // the handler reads them later.
    std::memcpy(copy, params, kConfParamsSize);
    if (with_dts) *dts_copy = *dts;
    *p = {conference_id, copy, dts_flag, dts_copy};
    req->parameters = p;
    // Needed because these parameters own further allocations, which freeing the outer block would
    // not give back.
    req->release_parameters = release_create_conf;
    return queue_on_supervisory(dev, req, conference_id, kLevelConference, VCORE_CreateConference, request);
}

int create_participant(std::uint32_t conference_id, std::uint32_t participant_id, std::uint16_t timeslot,
                       std::uint8_t law_select, std::uint8_t side, const RequestStruct* request,
                       std::uint32_t user_data) {
    // Participants share the id space of plain connections, so an id already used by either is
    // rejected.
    if (DMGR_GetConnection(participant_id) != nullptr) {
        UT_ErrorLog(kModApi, "Connection %u already exists\r\n", participant_id);
        return kStatusInvalidConnection;
    }
    ConferenceRecord* conf = DMGR_GetConfById(conference_id);
    if (conf == nullptr) {
        UT_ErrorLog(kModApi, "Invalid Conference id :%d\r\n", static_cast<int>(conference_id));
        return kStatusInvalidConference;
    }
    DeviceRecord* dev = conf->device;
    if (!up(dev)) {
        UT_ErrorLog(kModApi, "APPITF_CreateParticipant: Device is not up\r\n");
        return kStatusDeviceNotUp;
    }
    // Just 0 and 1 pass. The test applies to both sides, although the value is used for a TDM
    // participant alone; the IP entry point passes 0.
    if (law_select > 1) {
        UT_ErrorLog(kModApi, "APPITF_CreateParticipant: Invalid ucAU_Law. \r\n");
        return kStatusInvalidParam;
    }
    VapiRequest* req = new_request();
    auto* p = zeroed<CreatePartParams>();
    auto* voip = static_cast<VoipDefaults*>(std::malloc(sizeof(VoipDefaults)));
    if (req == nullptr || p == nullptr || voip == nullptr) {
        std::free(req);
        std::free(p);
        std::free(voip);
        UT_ErrorLog(kModApi, "No memory avilable\r\n");
        return kStatusNoMemory;
    }
    // From here the request owns p, and p owns the VoIP block through info.parameters, so a later
    // failure needs nothing but release_request.
    req->parameters = p;
    req->release_parameters = release_create_part;
    p->info.parameters = voip;
    const void* defaults = DMGR_GetChnlDefaults(kChannelTypeVoip);
    if (defaults == nullptr) {
        release_request(req);
        UT_ErrorLog(kModApi, "No defaults are avilable\r\n");
        return kStatusFailure;
    }
    // A private copy of the defaults, so the TDM changes below affect this participant alone.
    std::memcpy(voip, defaults, sizeof(VoipDefaults));
    // A TDM participant takes its law from the caller and has its own voice operation. An IP
    // participant keeps the defaults for both, and its timeslot is stored as 0.
    if (side == kSideTdm) {
        voip->voice_options.o[kLawSelectOption] = law_select;
        voip->voice_open.uVoiceOperation = kTdmParticipantOperation;
    }
    p->info.connection_id = participant_id;
    p->info.device = dev;
    p->info.user_data = user_data;
    p->info.type = kChannelTypeVoip;
    p->info.timeslot = side == kSideTdm ? timeslot : 0;
    // The id is stored instead of the record's pointer: the conference may be destroyed before
    // this request is launched, and the handler then finds null.
    p->conference_id = conference_id;
    p->side = side;
    return queue_on_supervisory(dev, req, participant_id, kLevelConnection, VCORE_CreateParticipant, request);
}

// A participant of an up device for hold and mute, or null with *status set.
ChannelRecord* checked_participant(ChannelRecord* ch, const char* not_up_text, int* status) {
    // Tests the role and the conference link first and the device second. *status is written just
    // when null is returned.
    if (ch->role == kRolePlainChannel || ch->conference == nullptr) {
        UT_ErrorLog(kModApi, "Invalid participant id: Not a Participant\r\n");
        *status = kStatusInvalidConnection;
        return nullptr;
    }
    if (!up(ch->device)) {
        UT_ErrorLog(kModApi, "%s", not_up_text);
        *status = kStatusDeviceNotUp;
        return nullptr;
    }
    return ch;
}

// Checks run in a fixed order: the held participant exists, the hold state is in range, the source
// is valid if one is needed, and last that the target is a participant of an up device. The first
// failure decides the status.
int hold_participant(std::uint32_t participant_id, std::uint8_t hold_state, std::uint32_t source_id,
                     const RequestStruct* request) {
    ChannelRecord* ch = DMGR_GetConnection(participant_id);
    if (ch == nullptr) {
        UT_ErrorLog(kModApi, "VAPI_PutParticipantOnHold: Invalid connection id\r\n");
        return kStatusInvalidConnection;
    }
    if (hold_state > kMaxHoldState) {
        UT_ErrorLog(kModApi, "VAPI_PutParticipantOnHold:Invalid Hold State\r\n");
        return kStatusInvalidParam;
    }
    std::uint32_t source = 0;
    // source_id is looked at for this hold state alone; with another state it may be anything and
    // the command carries 0.
    if (hold_state == kHoldWithSource) {
        ChannelRecord* src = DMGR_GetConnection(source_id);
        if (src == nullptr) {
            UT_ErrorLog(kModApi, "Invalid source participant id\r\n");
            return kStatusInvalidConnection;
        }
        // The source must be a participant itself and must differ from the one put on hold.
        if (src->role == kRolePlainChannel || src == ch || ch->conference == nullptr) {
            UT_ErrorLog(kModApi, "VAPI_PutParticipantOnHold:Invalid source participant id\r\n");
            if (src == ch)
                UT_ErrorLog(kModApi, "VAPI_PutParticipantOnHold:ParticipantId to be hold is same as Src Part id \r\n");
            return kStatusInvalidConnection;
        }
        // The caller's id is turned into the DSP channel number, which is what the command takes.
        source = src->dsp_channel;
    }
    int status = 0;
    if (checked_participant(ch, "VAPI_PutParticipantOnHold: Device is not up\r\n", &status) == nullptr) return status;
    return queue_with(ch->device, HoldParams{hold_state, ch->dsp_channel, ch->conference->dsp_conference, source},
                      participant_id, kLevelConnection, VCORE_PutParticipantOnHold, request);
}

int mute_participant(std::uint32_t participant_id, std::uint8_t mute, const RequestStruct* request) {
    ChannelRecord* ch = DMGR_GetConnection(participant_id);
    if (ch == nullptr) {
        UT_ErrorLog(kModApi, "VAPI_MuteParticipant: Invalid connection id\r\n");
        return kStatusInvalidConnection;
    }
    int status = 0;
    if (checked_participant(ch, "VAPI_MuteParticipant: Device is not up\r\n", &status) == nullptr) return status;
    return queue_with(ch->device, MuteParams{ch->dsp_channel, ch->conference->dsp_conference, mute}, participant_id,
                      kLevelConnection, VCORE_MutePartId, request);
}

int destroy_conference(std::uint32_t conference_id, const RequestStruct* request) {
    ConferenceRecord* conf = DMGR_GetConfById(conference_id);
    if (conf == nullptr) {
        UT_ErrorLog(kModApi, "Invalid conference id\r\n");
        return kStatusInvalidConnection;
    }
    if (!up(conf->device)) {
        UT_ErrorLog(kModApi, "VAPI_DestroyConference: Device is not up\r\n");
        return kStatusDeviceNotUp;
    }
    // The conference record is not passed on; the handler looks the id up again at the launch, in
    // case another request has removed it by then.
    return queue_with(conf->device, DestroyConfParams{conference_id, 0, 0, nullptr}, conference_id, kLevelConference,
                      VCORE_DestroyConference, request);
}

}  // namespace

namespace vapi {

// Takes the conference out of the library's records. The links from channels to it have to go
// first, or a channel left behind would point at a removed record.
void release_conference(ConferenceRecord* conf) {
    if (conf == nullptr) return;
    DeviceRecord* dev = conf->device;
    // Taken by reference so that the slot itself is cleared. A participant that already belongs to
    // another conference keeps its link.
    for (ChannelRecord*& part : conf->participants) {
        if (part != nullptr && part->conference == conf) part->conference = nullptr;
        part = nullptr;
    }
    // Participants beyond the slots know their conference too.
    for (unsigned i = 0; dev != nullptr && dev->channels != nullptr && i < dev->channel_count; ++i)
        if (dev->channels[i] != nullptr && dev->channels[i]->conference == conf) dev->channels[i]->conference = nullptr;
    std::free(conf->params);
    std::free(conf->dts_block);
    conf->params = conf->dts_block = nullptr;
    // Comes last, because the conference number is read from the record and the record is given up
    // with this call.
    if (dev != nullptr) DMGR_RemoveConf(dev, conf->dsp_conference);
}

}  // namespace vapi

// Steps: 1 sends the create command, 2 takes the conference number from the answer, builds the
// record and sends the DTS settings if enabled, 3 ends on the DTS answer.
int VCORE_CreateConference(ChannelRecord* ch, GtlMsg* msg) {
    static constexpr const char* kName = "VCORE_CreateConference";
    if (ch == nullptr) return kStatusInvalidParam;
    VapiRequest* req = begin_step(ch, kName);
    if (req == nullptr) return kStatusFailure;
    auto* p = static_cast<CreateConfParams*>(req->parameters);
    if (p == nullptr) return finish_request(ch, req, kName, kStatusInvalidParam);
    switch (req->state) {
        case 1:
            if (p->params == nullptr) return finish_request(ch, req, kName, kStatusInvalidParam);
            return sent_or_finish(VCORE_CreateConf(ch, p->params), ch, req, kName);
        case 2: {
            const int st = check_device(ch, msg, kFcCreateConf);
            if (st != 0) return finish_request(ch, req, kName, st);
            const std::uint16_t id = msg_word(*msg, kResultOffset);
            // This is the DSP's number for the conference. The caller's id comes from the request,
            // and the record ties the two together.
            ConferenceRecord* conf = init_conference(ch->device, id, p);
            if (conf == nullptr) return finish_request(ch, req, kName, kStatusNoMemory);
            trace(kModCore, 2, "Created MSP Conference %d on Dev %d ConfId %d\n", id,
                  static_cast<int>(ch->device->device_id), static_cast<int>(conf->conference_id));
            // Read from the record because init_conference has emptied the request's pointers by
            // now.
            const auto* dts = static_cast<const ConfDtsBlock*>(conf->dts_block);
            if (dts->enable == 0) return finish_request(ch, req, kName, 0);
            return sent_or_finish(send_dts(ch, id, *dts), ch, req, kName);
        }
        case 3:
            // Without the flag a caller's enabled block still goes out, unchecked.
            return finish_request(ch, req, kName, p->dts_flag != 0 ? check_device(ch, msg, kConfDtsCommand) : 0);
        default:
            return 0;
    }
}

// Steps 1 and 2 run on the supervisory channel, steps 3 to 5 on the participant's, so ch is a
// different channel from step 3 on. The order is create, optional AGC, voice options, voice open,
// and a failed answer ends the request at that point.
int VCORE_CreateParticipant(ChannelRecord* ch, GtlMsg* msg) {
    static constexpr const char* kName = "VCORE_CreateParticipant";
    if (ch == nullptr) return kStatusInvalidParam;
    VapiRequest* req = begin_step(ch, kName);
    if (req == nullptr) return kStatusFailure;
    auto* p = static_cast<CreatePartParams*>(req->parameters);
    if (p == nullptr) return finish_request(ch, req, kName, kStatusInvalidParam);
    switch (req->state) {
        case 1: {
            // Looked up again here and in step 2, because the conference may have been destroyed
            // while the request was queued or waiting for its answer.
            const ConferenceRecord* conf = DMGR_GetConfById(p->conference_id);
            if (conf == nullptr) return finish_request(ch, req, kName, kStatusInvalidParam);
            return sent_or_finish(VCORE_CreatePart(ch, p->side, p->info.timeslot, conf->dsp_conference), ch, req, kName);
        }
        case 2: {
            const int st = check_device(ch, msg, kFcCreatePart);
            if (st != 0) return finish_request(ch, req, kName, st);
            ConferenceRecord* conf = DMGR_GetConfById(p->conference_id);
            if (conf == nullptr) return finish_request(ch, req, kName, kStatusInvalidParam);
            const std::uint16_t number = msg_word(*msg, kResultOffset);
            // Until this succeeds the request still owns the VoIP block, and a failure lets
            // release_create_part free it.
            ChannelRecord* part = VCORE_InitChannel(ch->device, number, &p->info);
            if (part == nullptr) return finish_request(ch, req, kName, kStatusNoMemory);
            p->info.parameters = nullptr;  // the participant's record's from now on
            part->role = p->side == kSideTdm ? kRoleTdmParticipant : kRoleIpParticipant;
            part->conference = conf;
            // The DSP's number is used as the slot index, so the bound protects the array. A
            // participant with a higher number is tied to the conference by its own pointer alone,
            // which release_conference clears through the device's channel table.
            if (number < kMaxParticipants) conf->participants[number] = part;
            trace(kModCore, 2, "Created MSP Participant %d on Dev %d Participant Id %d\n", number,
                  static_cast<int>(ch->device->device_id), static_cast<int>(part->connection_id));
            // The following commands go out on the participant's channel and are answered there,
            // so the request has to be in that channel's list first. From here on it belongs to
            // part, not to ch.
            move_request(ch, part, req);
            return send_part_options(part, req, p, kName);
        }
        case 3: {
            // Reached with the AGC answer. When AGC is off, send_part_options has already put the
            // state at 3 and the next answer goes to step 4.
            if (p->agc_sent) {
                const int st = check_channel(ch, msg, kFcAgc);
                if (st != 0) return finish_request(ch, req, kName, st);
            }
            auto* voip = static_cast<VoipDefaults*>(ch->parameters);
            return sent_or_finish(VCORE_VoipVceopt(ch, &voip->voice_options, nullptr), ch, req, kName);
        }
        case 4: {
            const int st = check_channel(ch, msg, kFcVoiceOptions);
            if (st != 0) return finish_request(ch, req, kName, st);
            auto* voip = static_cast<VoipDefaults*>(ch->parameters);
            // The voice path opens with the operation prepared in create_participant; for a TDM
            // participant that is kTdmParticipantOperation, otherwise the default.
            return sent_or_finish(VCORE_VoipVopena(ch, &voip->voice_open, nullptr), ch, req, kName);
        }
        case 5:
            return finish_request(ch, req, kName, check_channel(ch, msg, kFcVoiceOpen));
        default:
            return 0;
    }
}

// Two steps: the launch sends the command with the DSP ids gathered at the entry point, and the
// answer's status becomes the result. The source is stored in 32 bits but was taken from a DSP
// channel number, so the narrowing cast loses nothing.
int VCORE_PutParticipantOnHold(ChannelRecord* ch, GtlMsg* msg) {
    static constexpr const char* kName = "VCORE_PutParticipantOnHold";
    if (ch == nullptr) return kStatusInvalidParam;
    VapiRequest* req = begin_step(ch, kName);
    if (req == nullptr) return kStatusFailure;
    const auto* p = static_cast<const HoldParams*>(req->parameters);
    if (p == nullptr) return finish_request(ch, req, kName, kStatusInvalidParam);
    if (req->state == 1)
        return sent_or_finish(VCORE_HoldParticipant(ch, p->hold_state, static_cast<std::uint16_t>(p->source),
                                                    p->conference, p->participant),
                              ch, req, kName);
    return req->state == 2 ? finish_request(ch, req, kName, check_device(ch, msg, kFcHold)) : 0;
}

// Same two steps as holding a participant. The command goes out on the supervisory channel, hence
// check_device for the answer.
int VCORE_MutePartId(ChannelRecord* ch, GtlMsg* msg) {
    static constexpr const char* kName = "VCORE_MutePartId";
    if (ch == nullptr) return kStatusInvalidParam;
    VapiRequest* req = begin_step(ch, kName);
    if (req == nullptr) return kStatusFailure;
    const auto* p = static_cast<const MuteParams*>(req->parameters);
    if (p == nullptr) return finish_request(ch, req, kName, kStatusInvalidParam);
    if (req->state == 1)
        return sent_or_finish(VCORE_MuteParticipant(ch, p->mute, p->conference, p->participant), ch, req, kName);
    return req->state == 2 ? finish_request(ch, req, kName, check_device(ch, msg, kFcMute)) : 0;
}

int VCORE_DestroyConference(ChannelRecord* ch, GtlMsg* msg) {
    trace(kModCore, 1, "Entered VCORE_DestroyConference\n");
    if (ch == nullptr) return kStatusInvalidParam;
    VapiRequest* req = traced_front(ch, kDestroyName);
    if (req == nullptr) return kStatusFailure;
    auto* p = static_cast<DestroyConfParams*>(req->parameters);
    if (p == nullptr) return finish_request(ch, req, kDestroyName, kStatusInvalidParam);
    switch (req->state) {
        case kDestroyStart:
            // The pointer is kept for the rest of the walk, and destroy_finish relies on it to
            // release the record.
            p->conference = DMGR_GetConfById(p->conference_id);
            if (p->conference == nullptr) {
                UT_ErrorLog(kModCore, "VCORE_DestroyConference: Invalid conference id confId:%d\n",
                            static_cast<int>(p->conference_id));
                // Finished directly, as there is no record for destroy_finish to release.
                return finish_request(ch, req, kDestroyName, kStatusInvalidParam);
            }
            return next_participant(ch, req);
        case kDestroyAwaitParticipant: {
            const int st = check_device(ch, msg, kFcDestroyPart);
            // The participant asked for goes, whatever the answer says or names.
            close_target(p);
            // Success and refusal both go on to the next participant, and a refusal is remembered
            // in held_error. A timeout ends the walk at once, without trying the remaining
            // participants.
            if (st == 0) return next_participant(ch, req);
            if (st == kStatusTimeout) return destroy_finish(ch, req, st);
            if (p->held_error == 0) p->held_error = st;
            return next_participant(ch, req);
        }
        case kDestroyAwaitConference:
            return destroy_finish(ch, req, check_device(ch, msg, kFcDestroyConf));
        default:
            return 0;  // the copy on a participant's channel carries the destruction on
    }
}

int VCORE_DestroyParticipant(ChannelRecord* ch, GtlMsg* msg) {
    trace(kModCore, 1, "Entered VCORE_DestroyParticipant\n");
    if (ch == nullptr) return kStatusInvalidParam;
    VapiRequest* req = traced_front(ch, kPartDestroyName);
    if (req == nullptr) return kStatusFailure;
    // The device is tested here because named_participant reads its id from the channel without a
    // check.
    if (req->parameters == nullptr || ch->device == nullptr)
        return finish_request(ch, req, kPartDestroyName, kStatusInvalidParam);
    switch (req->state) {
        case kPartDestroyStart: {
            ChannelRecord* part = named_participant(ch, req);
            if (part == nullptr) return part_destroy_finish(ch, req, kStatusInvalidParam, false);
            const VoiceOpenBlock* vo = voice_open_of(part);
            // An open path is closed first through a helper request, and resume_part_destroy then
            // sends the destroy command. With no open path that command goes out straight away.
            if (vo != nullptr && vo->uVoiceOperation != 0) {
                req->state = kPartDestroyAwaitCopy;
                return queue_close_copy(ch, req, part, resume_part_destroy, kPartDestroyName);
            }
            return send_part_destroy(ch, req, part);
        }
        case kPartDestroyAwaitAnswer:
            // Refused or unanswered, the participant's record goes with the answer.
            return part_destroy_finish(ch, req, check_device(ch, msg, kFcDestroyPart), true);
        default:
            return 0;  // the copy on the participant's channel carries the destruction on
    }
}

int VAPI_CreateConference(std::uint32_t device_id, std::uint32_t conference_id, const std::uint8_t* params,
                          std::uint8_t dts_flag, const ConfDtsBlock* dts, const RequestStruct* request) {
    // Comes before everything else, so neither the device table nor the request lists are touched
    // before the library is initialised.
    if (not_initialised("VAPI_CreateConference: VAPI library not initialized.\r")) return kStatusNotInitialized;
    trace(kModApi, 1, "Entered VAPI_CreateConference ConfId:%d\r\n", static_cast<int>(conference_id));
    const int status = create_conference(device_id, conference_id, params, dts_flag, dts, request);
    trace(kModApi, 1, "Exiting VAPI_CreateConference Status = %d\r\n", status);
    return status;
}

// The shared entry for both kinds of participant. The two calls below leave the initialisation
// check to it.
int APPITF_CreateParticipant(std::uint32_t conference_id, std::uint32_t participant_id, std::uint16_t timeslot,
                             std::uint8_t law_select, std::uint8_t side, const RequestStruct* request,
                             std::uint32_t user_data) {
    if (not_initialised("APPITF_CreateParticipant: VAPI library not initialized.\r")) return kStatusNotInitialized;
    const int status = create_participant(conference_id, participant_id, timeslot, law_select, side, request, user_data);
    trace(kModApi, 1, "Exiting APPITF_CreateParticipant, Conn Id = %u, Status = %d\r\n", participant_id, status);
    return status;
}

int VAPI_CreateTdmSideParticipant(std::uint32_t conference_id, std::uint32_t participant_id, std::uint16_t timeslot,
                                  std::uint8_t law_select, const RequestStruct* request, std::uint32_t user_data) {
    trace(kModApi, 1, "Entered VAPI_CreateTdmSideParticipant\r\n");
    const int status =
        APPITF_CreateParticipant(conference_id, participant_id, timeslot, law_select, kSideTdm, request, user_data);
    trace(kModApi, 1, "Exiting VAPI_CreateTdmSideParticipant Status = %d\r\n", status);
    return status;
}

int VAPI_CreateIpSideParticipant(std::uint32_t conference_id, std::uint32_t participant_id,
                                 const RequestStruct* request, std::uint32_t user_data) {
    trace(kModApi, 1, "Entered VAPI_CreateIpSideParticipant\r\n");
    // The two zeros fill the timeslot and the law, which have no use on the IP side; a law of 0
    // also passes the range check.
    const int status = APPITF_CreateParticipant(conference_id, participant_id, 0, 0, kSideIp, request, user_data);
    trace(kModApi, 1, "Exiting VAPI_CreateIpSideParticipant Status = %d\r\n", status);
    return status;
}

int VAPI_PutParticipantOnHold(std::uint32_t participant_id, std::uint8_t hold_state, std::uint32_t source_id,
                              const RequestStruct* request) {
    if (not_initialised("VAPI_PutParticipantOnHold: VAPI library not initialized.\r")) return kStatusNotInitialized;
    trace(kModApi, 1, "Entered VAPI_PutParticipantOnHold\r\n");
    const int status = hold_participant(participant_id, hold_state, source_id, request);
    trace(kModApi, 1, "Exiting VAPI_PutParticipantOnHold, Status = %u\r\n", static_cast<unsigned>(status));
    return status;
}

int VAPI_MuteParticipant(std::uint32_t participant_id, std::uint8_t mute, const RequestStruct* request) {
    if (not_initialised("VAPI_MuteParticipant: VAPI library not initialized.\r")) return kStatusNotInitialized;
    trace(kModApi, 1, "Entered VAPI_MuteParticipant\r\n");
    const int status = mute_participant(participant_id, mute, request);
    trace(kModApi, 1, "Exiting VAPI_MuteParticipant, Status = %u\r\n", static_cast<unsigned>(status));
    return status;
}

int VAPI_DestroyConference(std::uint32_t conference_id, const RequestStruct* request) {
    if (not_initialised("VAPI_DestroyConference: VAPI library not initialized.\r")) return kStatusNotInitialized;
    trace(kModApi, 1, "Entered VAPI_DestroyConference ConfId:%d\r\n", static_cast<int>(conference_id));
    // A zero or pending status means at most that the request was accepted; the participants and
    // the conference go later, step by step, in VCORE_DestroyConference.
    const int status = destroy_conference(conference_id, request);
    trace(kModApi, 1, "Exiting VAPI_DestroyConference, ConfId = %u\r\n", conference_id);
    return status;
}

int VAPI_DestroyParticipant(std::uint32_t participant_id, const RequestStruct* request) {
    trace(kModApi, 1, "Entered VAPI_DestroyParticipant\r\n");
    // A participant is found by its id in the same way as a connection, so the connection call
    // does the work and its status is returned unchanged.
    const int status = VAPI_DestroyConnection(participant_id, request);
    trace(kModApi, 1, "Exiting VAPI_DestroyParticipant\r\n");
    return status;
}

int VAPI_EnableParticipant(std::uint32_t participant_id, const RequestStruct* request) {
    trace(kModApi, 1, "Entering VAPI_EnableParticipant");
    // Enabling needs no conference command, so the connection call handles it and supplies the
    // status.
    const int status = VAPI_EnableConnection(participant_id, request);
    trace(kModApi, 1, "Exiting VAPI_EnableParticipant");
    return status;
}

int VAPI_DisableParticipant(std::uint32_t participant_id, const RequestStruct* request) {
    trace(kModApi, 1, "Entering VAPI_DisableParticipant");
    // The counterpart of enabling, passed on in the same way; the participant's link to its
    // conference is not touched here.
    const int status = VAPI_DisableConnection(participant_id, request);
    trace(kModApi, 1, "Exiting VAPI_DisableParticipant");
    return status;
}
