/*
 * Sets up a device's TDM buses, Ethernet header and IP address, and converts the TDM and IP blocks
 * to and from bytes. Each VAPI_ entry point checks its arguments, copies them to the heap and
 * gives run_request a request that names a VCORE_ handler. The handler is a state machine: after
 * the first step, each entry checks the DSP's answer to the previous command, then sends the next
 * command or completes the request. The requests meet in the device record, where the IP address
 * needs the eth_header_set that a device-level Ethernet request sets.
 */
#include "vapi/device_requests.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/bytes.h"
#include "vapi/command_builders.h"
#include "vapi/connection_requests.h"
#include "vapi/request_engine.h"
#include "vapi/status.h"
#include "vapi/ut_log.h"
#include "vapi/ut_os.h"
#include "vapi/vapi.h"

using namespace vapi;

namespace vapi {

// The entry area is sized by the clamped count, while the header keeps bus_count as given. Two
// buses make 4 + 2 * 20 = 44 bytes; a count of 6 writes four entries under a header that says 6,
// which decode_tdm_params refuses.
std::vector<std::uint8_t> encode_tdm_params(const TdmParams& t) {
    const unsigned count = t.bus_count < kMaxTdmBuses ? t.bus_count : kMaxTdmBuses;
    std::vector<std::uint8_t> b(kTdmHeaderSize + count * kTdmBusEntrySize, 0);
    bytes::put_le16(b, 0, t.bus_mode);
    bytes::put_le16(b, 2, t.bus_count);
    for (unsigned i = 0; i < count; ++i) {
        const TdmBusEntry& e = t.buses[i];
        // The offsets below are relative to the entry: for i = 1 the view starts at byte 24, so
        // its frame value lands in bytes 34 and 35.
        const std::span<std::uint8_t> at = std::span(b).subspan(kTdmHeaderSize + i * kTdmBusEntrySize, kTdmBusEntrySize);
        at[0] = e.bus_id;
        for (unsigned o = 0; o < 8; ++o) at[1 + o] = e.options[o];
        bytes::put_le16(at, kTdmFrameOffset, e.frame);
        at[12] = e.options[8];
        at[13] = e.options[9];
        bytes::put_le16(at, 14, e.value1);
        bytes::put_le16(at, 16, e.value2);
    }
    return b;
}

// Returns a block only when every entry it announces is present. Bytes beyond the last entry are
// ignored, and entries past bus_count stay zero.
std::optional<TdmParams> decode_tdm_params(std::span<const std::uint8_t> b) {
    if (b.size() < kTdmHeaderSize) return std::nullopt;
    TdmParams t{};
    t.bus_mode = bytes::get_le16(b, 0);
    t.bus_count = bytes::get_le16(b, 2);
    // Both tests must precede the loop: the first keeps i inside t.buses, the second keeps subspan
    // inside b. A count of 3 needs 64 bytes.
    if (t.bus_count > kMaxTdmBuses || b.size() < kTdmHeaderSize + t.bus_count * kTdmBusEntrySize) return std::nullopt;
    for (unsigned i = 0; i < t.bus_count; ++i) {
        TdmBusEntry& e = t.buses[i];
        const auto at = b.subspan(kTdmHeaderSize + i * kTdmBusEntrySize, kTdmBusEntrySize);
        e.bus_id = at[0];
        for (unsigned o = 0; o < 8; ++o) e.options[o] = at[1 + o];
        e.frame = bytes::get_le16(at, kTdmFrameOffset);
        e.options[8] = at[12];
        e.options[9] = at[13];
        e.value1 = bytes::get_le16(at, 14);
        e.value2 = bytes::get_le16(at, 16);
    }
    return t;
}

// All ten addresses are written whatever count says, so unused slots travel too. The last starts
// at 4 + 4 * 9 = 40 and ends right before the service options at 44.
std::array<std::uint8_t, kIpAddrInfoSize> encode_ip_addr_info(const IpAddrInfo& info) {
    std::array<std::uint8_t, kIpAddrInfoSize> b{};
    b[0] = info.count;
    b[1] = info.mode;
    for (unsigned i = 0; i < kMaxIpAddresses; ++i) bytes::put_host32(b, 4 + 4 * i, info.addresses[i]);
    b[kIpServiceOffset] = info.service_a;
    b[kIpServiceOffset + 1] = info.service_b;
    return b;
}

// Checks only the length. Count and mode come back as stored; VAPI_SetDeviceIPAddr is where their
// ranges are enforced.
std::optional<IpAddrInfo> decode_ip_addr_info(std::span<const std::uint8_t> b) {
    if (b.size() < kIpAddrInfoSize) return std::nullopt;
    IpAddrInfo info{};
    info.count = b[0];
    info.mode = b[1];
    for (unsigned i = 0; i < kMaxIpAddresses; ++i) info.addresses[i] = bytes::get_host32(b, 4 + 4 * i);
    info.service_a = b[kIpServiceOffset];
    info.service_b = b[kIpServiceOffset + 1];
    return info;
}

}  // namespace vapi

namespace {

// Function codes the handlers expect in the DSP's answers. The VCORE_ builders send the commands,
// so each code here has to agree with its builder.
constexpr std::uint16_t kFcTdmSelect = 0x0417;
constexpr std::uint16_t kFcTdmEnable = 0x0405;
constexpr std::uint16_t kFcTdmSetup = 0x0407;
constexpr std::uint16_t kFcDeviceEthHeader = 0x0100;
constexpr std::uint16_t kFcChannelEthHeader = 0x9010;
constexpr std::uint16_t kFcIpService = 0x0302;
constexpr std::uint16_t kFcIpAddress = 0x0303;
constexpr std::uint16_t kFcIpAddressList = 0x010F;
constexpr std::uint16_t kFcArp = 0x0105;
constexpr std::uint16_t kFcIcmp = 0x0304;
constexpr std::size_t kMacSize = 6;

int check_device(const ChannelRecord* ch, const GtlMsg* msg, std::uint16_t fc) {
    return VCORE_CheckStatus(msg, ch->dsp_channel, kClassDevice, kTypeResponse, fc);
}

// Reads req->state for the trace before complete_request and leaves req alone afterwards. It
// returns the status it was given, so a handler can end with a single return.
int tdm_complete(ChannelRecord* ch, VapiRequest* req, int status) {
    trace(kModCore, 2, "VCORE_SetTDMParams Completing req (state=%d status=%d conn=%u)\n", req->state, status,
          ch->connection_id);
    complete_request(ch, req, status);
    trace(kModCore, 1, "Exiting VCORE_SetTDMParams: Status = %d\n", status);
    return status;
}

int eth_complete(ChannelRecord* ch, VapiRequest* req, int status) {
    trace(kModCore, 2, "VCORE_SetEthMac: Completing Req (State = %d) Status = %d\n", req->state, status);
    complete_request(ch, req, status);
    trace(kModCore, 1, "VCORE_SetEthMac: Exiting with status %d\n", status);
    return status;
}

int ip_complete(ChannelRecord* ch, VapiRequest* req, int status) {
    trace(kModCore, 2, "VCORE_SetDeviceIPAddr: Completing Req (State = %d) Status = %d\n", req->state, status);
    complete_request(ch, req, status);
    trace(kModCore, 1, "VCORE_SetDeviceIPAddr: Exiting with status %d\n", status);
    return status;
}

// Sent, or the request ends with the send's failure.
int sent_or(int rc, ChannelRecord* ch, VapiRequest* req, int (*complete)(ChannelRecord*, VapiRequest*, int)) {
    // Zero from here means the command is on its way and the request stays open until the handler
    // is entered with the answer.
    return rc != 0 ? complete(ch, req, rc) : 0;
}

bool not_initialised(const char* text) {
    if (bVapiInitialized_g) return false;
    std::puts(text);
    return true;
}

}  // namespace

// Runs the set-up in up to seven steps: 1 select, 2 enable, 3 to 6 one bus entry each, 7 the last
// answer. With bus_count 2 the steps send select, enable, buses[0] and buses[1]; step 5 checks the
// answer for buses[1], finds 2 <= 2 and completes with 0.
int VCORE_SetTDMParams(ChannelRecord* ch, GtlMsg* msg) {
    trace(kModCore, 1, "Entered VCORE_SetTDMParams\n");
    if (ch == nullptr) {
        UT_ErrorLog(kModCore, "Invalid ChnlId Passed to VCORE_SetTDMParams\n");
        return kStatusInvalidParam;
    }
    VapiRequest* req = step_front_request(ch, "VCORE_SetTDMParams: Request list empty\n");
    if (req == nullptr) return kStatusFailure;
    trace(kModCore, 2, "VCORE_SetTDMParams: Conn %u Req state = %d\n", ch->connection_id, req->state);
    const auto* t = static_cast<const TdmParams*>(req->parameters);
    if (t == nullptr) {
        UT_ErrorLog(kModCore, "VCORE_SetTDMParams: pstTdm is NULL\n");
        return tdm_complete(ch, req, kStatusInvalidParam);
    }
    const unsigned state = req->state;
    if (state == 1) return sent_or(VCORE_SelectTdm(ch, t), ch, req, tdm_complete);
    // Also keeps the index into kAnswerOf, which has eight entries, in range.
    if (state > 7) return 0;
    // Indexed by step, giving the command sent in the step before: step 3 waits for the enable,
    // steps 4 to 7 for a bus set-up.
    static constexpr std::uint16_t kAnswerOf[] = {0, 0, kFcTdmSelect, kFcTdmEnable, kFcTdmSetup,
                                                  kFcTdmSetup, kFcTdmSetup, kFcTdmSetup};
    const int st = check_device(ch, msg, kAnswerOf[state]);
    // A bad answer ends the request at once and leaves the remaining buses unsent. Step 7 has no
    // fifth entry to send, so st is the result either way.
    if (st != 0 || state == 7) return tdm_complete(ch, req, st);
    if (state == 2) return sent_or(VCORE_TdmEnableBus(ch, static_cast<std::uint8_t>(t->bus_count)), ch, req, tdm_complete);
    // Entry 0 goes out whatever the count; entries 1 to 3 as the count names them.
    const unsigned entry = state - 3;
    if (entry > 0 && t->bus_count <= entry) return tdm_complete(ch, req, 0);
    return sent_or(VCORE_SetupTdmParam(ch, &t->buses[entry]), ch, req, tdm_complete);
}

// Takes one command for a device and up to three for a connection. With an open voice path the
// steps are 1 close, 2 send the header, 3 reopen, 4 check the reopen; when nothing has to be
// closed, step 1 runs straight on into step 2 and step 3 ends the request.
int VCORE_SetEthMac(ChannelRecord* ch, GtlMsg* msg) {
    trace(kModCore, 1, "Entered VCORE_SetEthMac\n");
    if (ch == nullptr || ch->device == nullptr) {
        UT_ErrorLog(kModCore, "Invalid ChnlId Passed to VCORE_SetEthMac\n");
        return kStatusInvalidParam;
    }
    VapiRequest* req = step_front_request(ch, "VCORE_PassThru: Request list empty\n");
    if (req == nullptr) return kStatusFailure;
    trace(kModCore, 2, "VCORE_SetEthMac: Conn %u Req state = %d\n", ch->connection_id, req->state);
    const auto* macs = static_cast<const std::uint8_t*>(req->parameters);
    if (macs == nullptr) return eth_complete(ch, req, kStatusInvalidParam);
    const bool connection = req->level == kLevelConnection;
    VoiceOpenBlock* vo = voice_open_of(ch);
    const GtlMsg* answer = msg;
    switch (req->state) {
        case 1: {
            // One byte, zero at first, that remembers across entries whether this request closed
            // the voice path; steps 2 and 3 read it.
            req->handler_data = std::calloc(1, 1);
            if (req->handler_data == nullptr) return eth_complete(ch, req, kStatusNoMemory);
            if (connection) {
                if (ch->type != kChannelTypeVoip) return eth_complete(ch, req, kStatusNotSupported);
                const VoiceOptions* vopt = voice_options_of(ch);
                // The close is skipped when voice is not running (operation 0) or the option at
                // kVoiceDisableOption is 1, and the header then goes out at once.
                if (vo != nullptr && vopt != nullptr && vo->uVoiceOperation != 0 && vopt->o[kVoiceDisableOption] != 1) {
                    // The header changes only while the voice path is closed.
                    const std::uint32_t before = vo->uVoiceOperation;
                    vo->uVoiceOperation = 0;
                    const int rc = VCORE_VoipVopena(ch, vo, nullptr);
                    if (rc != 0) {
                        // The close was not sent, so the block must again show the operation it
                        // had.
                        vo->uVoiceOperation = before;
                        return eth_complete(ch, req, rc);
                    }
                    *static_cast<std::uint8_t*>(req->handler_data) = 1;
                    return 0;
                }
            }
            // Step 1 sent nothing, so the state is moved by hand: the header's answer must meet
            // step 3. Clearing answer tells step 2 there is no reply to check.
            req->state = 2;
            answer = nullptr;
            [[fallthrough]];
        }
        case 2: {
            const bool closed_here = *static_cast<std::uint8_t*>(req->handler_data) != 0;
            if (connection && closed_here && answer != nullptr) {
                const int st = VCORE_CheckStatus(answer, ch->dsp_channel, kClassChannel, kTypeResponse, kFcVoiceOpen);
                if (st != 0) return eth_complete(ch, req, st);
            }
            return sent_or(VCORE_SendEthMacAddr(ch, macs, macs + kMacSize), ch, req, eth_complete);
        }
        case 3: {
            if (!connection) {
                const int st = check_device(ch, msg, kFcDeviceEthHeader);
                // Set only after the DSP has accepted the header, because VCORE_SetDeviceIPAddr
                // refuses to start while this flag is clear.
                if (st == 0) ch->device->eth_header_set = 1;
                return eth_complete(ch, req, st);
            }
            const int st = VCORE_CheckStatus(msg, ch->dsp_channel, kClassChannel, kTypeResponse, kFcChannelEthHeader);
            if (st != 0) return eth_complete(ch, req, st);
            const bool closed_here = *static_cast<std::uint8_t*>(req->handler_data) != 0;
            // Reopens only a path this request closed, and only if the block still shows it
            // closed; a path that was idle beforehand stays as it was.
            if (closed_here && vo != nullptr && vo->uVoiceOperation == 0) {
                vo->uVoiceOperation = 1;
                return sent_or(VCORE_VoipVopena(ch, vo, nullptr), ch, req, eth_complete);
            }
            return eth_complete(ch, req, 0);
        }
        // Reached only after a reopen, whose answer decides the request's status although the
        // header has already been accepted.
        case 4:
            return eth_complete(ch, req,
                                VCORE_CheckStatus(msg, ch->dsp_channel, kClassChannel, kTypeResponse, kFcVoiceOpen));
        default:
            return 0;
    }
}

// Takes five steps at most: 1 IP service, 2 address, 3 ARP, 4 ICMP, 5 the last answer. A device
// whose ip_mode is already set skips the service command, and one with boot_needed clear ends in
// step 3.
int VCORE_SetDeviceIPAddr(ChannelRecord* ch, GtlMsg* msg) {
    trace(kModCore, 1, "Entered VCORE_SetDeviceIPAddr\n");
    if (ch == nullptr || ch->device == nullptr) {
        UT_ErrorLog(kModCore, "Invalid ChnlId Passed to VCORE_SetDeviceIPAddr\n");
        return kStatusInvalidParam;
    }
    VapiRequest* req = step_front_request(ch, "VCORE_SetDeviceIPAddr: Request list empty\n");
    if (req == nullptr) return kStatusFailure;
    trace(kModCore, 2, "VCORE_SetDeviceIPAddr: Conn %u Req state = %d\n", ch->connection_id, req->state);
    DeviceRecord* dev = ch->device;
    const auto* info = static_cast<const IpAddrInfo*>(req->parameters);
    const GtlMsg* answer = msg;
    switch (req->state) {
        case 1:
            if (!dev->eth_header_set) {
                UT_ErrorLog(kModCore, "VCORE_SetDeviceIPAddr: Ethernet header not set on Device\n");
                return ip_complete(ch, req, kStatusPrerequisite);
            }
            if (info == nullptr) return ip_complete(ch, req, kStatusInvalidParam);
            if (dev->ip_mode == kIpModeNone) return sent_or(VCORE_IpServiceConfig(ch, info->service_a, info->service_b), ch, req, ip_complete);
            // The service is already configured, so step 2 runs now without an answer, and the
            // address's answer arrives in step 3.
            req->state = 2;
            answer = nullptr;
            [[fallthrough]];
        case 2: {
            if (answer != nullptr) {
                const int st = check_device(ch, answer, kFcIpService);
                if (st != 0) return ip_complete(ch, req, st);
                // Recorded only after the DSP agreed, so a refused service command is sent again
                // by the next request.
                dev->ip_mode = kIpModeIp;
            }
            const int rc = info->mode == 0 ? VCORE_SetIpAddr(ch, info->addresses[0])
                                           : VCORE_SetIpAddrList(ch, info->addresses, info->count);
            return sent_or(rc, ch, req, ip_complete);
        }
        case 3: {
            // The choice must mirror the one in step 2, since the two commands are answered under
            // different codes.
            const int st = check_device(ch, msg, info->mode == 0 ? kFcIpAddress : kFcIpAddressList);
            if (st != 0) return ip_complete(ch, req, st);
            bytes::put_host32(dev->ip_address, 0, info->addresses[0]);
            // VAPI_SetDeviceIPAddr compares later requests with this. The values cross over: mode
            // 1 is stored as 1 and mode 0 as 2, which leaves 0 for a device with no mode recorded.
            dev->address_mode = info->mode == 1 ? kAddressModeList : kAddressModeSingle;
            if (!dev->boot_needed) return ip_complete(ch, req, 0);
            return sent_or(VCORE_EnableARP(ch), ch, req, ip_complete);
        }
        case 4: {
            const int st = check_device(ch, msg, kFcArp);
            if (st != 0) return ip_complete(ch, req, st);
            return sent_or(VCORE_EnableICMP(ch), ch, req, ip_complete);
        }
        case 5:
            return ip_complete(ch, req, check_device(ch, msg, kFcIcmp));
        default:
            return 0;
    }
}

int VAPI_SetTDMParams(std::uint32_t device_id, const TdmParams* params, const RequestStruct* request) {
    if (not_initialised("VAPI_SetTDMParams: VAPI library not initialized.\r")) return kStatusNotInitialized;
    trace(kModApi, 1, "Entered VAPI_SetTDMParams\r\n");
    DeviceRecord* dev = DMGR_GetDevice(device_id);
    if (dev == nullptr) {
        UT_ErrorLog(kModApi, "Invalid device id\r\n");
        return kStatusInvalidDevice;
    }
    // Refuse before copying: the copy takes as many entries as the count names.
    if (params == nullptr || params->bus_count > kMaxTdmBuses || params->bus_count > params->bus_mode) {
        // bus_mode caps the count too: mode 2 with three buses is refused, mode 4 with four
        // passes.
        UT_ErrorLog(kModApi, "Invalid TDM Parameters \r\n");
        return kStatusInvalidParam;
    }
    if (dev->state != kDeviceUp) {
        UT_ErrorLog(kModApi, "VAPI_SetTDMParams: Device is not up.\r\n");
        return kStatusDeviceState;
    }
    VapiRequest* req = new_request();
    // Zeroed because step 3 sends buses[0] even for a count of 0, when the loop below copies
    // nothing.
    auto* copy = static_cast<TdmParams*>(std::calloc(1, sizeof(TdmParams)));
    if (req == nullptr || copy == nullptr) {
        std::free(req);
        std::free(copy);
        UT_ErrorLog(kModApi, "No memory avilable\r\n");
        return kStatusNoMemory;
    }
    copy->bus_mode = params->bus_mode;
    copy->bus_count = params->bus_count;
    for (unsigned i = 0; i < params->bus_count; ++i) copy->buses[i] = params->buses[i];
    req->object_id = device_id;
    req->level = kLevelDevice;
    req->handler = VCORE_SetTDMParams;
    // The handler reads its parameters afresh in each step, so it works on this copy and not on
    // the caller's block.
    req->parameters = copy;
    const int status = run_request(&dev->supervisory, req, request);
    trace(kModApi, 1, "Exiting VAPI_SetTDMParams Status = %d\r\n", status);
    return status;
}

// The level decides what id means: a connection id, or a device id whose supervisory channel then
// carries the request. Both use the same handler, which tells them apart by req->level.
int VAPI_SetEthMac(std::uint32_t id, std::uint8_t level, const std::uint8_t* src_mac, const std::uint8_t* dest_mac,
                   const RequestStruct* request) {
    if (not_initialised("VAPI_SetEthMac: VAPI library not initialized.\r")) return kStatusNotInitialized;
    trace(kModApi, 1, "Entered VAPI_SetEthMac for Id(Dev or Chnl) = %u\r\n", id);
    if (src_mac == nullptr || dest_mac == nullptr) {
        UT_ErrorLog(kModApi, "VAPI_SetEthMac: Invalid Src Mac Addr or Dest Mac Addr\r\n");
        return kStatusNullPointer;
    }
    ChannelRecord* ch = nullptr;
    if (level == kLevelConnection) {
        ch = DMGR_GetConnection(id);
        if (ch == nullptr) {
            UT_ErrorLog(kModApi, "SetEth Invalid Conn id %u\r\n", id);
            return kStatusInvalidConnection;
        }
    } else if (level == kLevelDevice) {
        DeviceRecord* dev = DMGR_GetDevice(id);
        if (dev == nullptr) {
            UT_ErrorLog(kModApi, "Invalid device id\r\n");
            return kStatusInvalidDevice;
        }
        ch = &dev->supervisory;
    } else {
        UT_ErrorLog(kModApi, "VAPI_PassThru: Invalid Cmd Level %u\r\n", level);
        return kStatusInvalidParam;
    }
    trace(kModApi, 1, "VAPI_SetEthMac: Conn: %u\r\n", ch->connection_id);
    if (ch->device == nullptr || ch->device->state != kDeviceUp) {
        UT_ErrorLog(kModApi, "VAPI_SetEthMac: Device is not up\r\n");
        return kStatusDeviceNotUp;
    }
    VapiRequest* req = new_request();
    // One block for both addresses: source in bytes 0 to 5, destination in 6 to 11.
    auto* macs = static_cast<std::uint8_t*>(std::malloc(2 * kMacSize));
    if (req == nullptr || macs == nullptr) {
        std::free(req);
        std::free(macs);
        UT_ErrorLog(kModApi, "VAPI_SetEthMac: No memory avilable\r\n");
        return kStatusNoMemory;
    }
    std::memcpy(macs, src_mac, kMacSize);
    std::memcpy(macs + kMacSize, dest_mac, kMacSize);
    req->object_id = id;
    req->level = level;
    req->handler = VCORE_SetEthMac;
    req->parameters = macs;
    const int status = run_request(ch, req, request);
    trace(kModApi, 1, "Exiting VAPI_SetEthMac Status = %d\r\n", status);
    return status;
}

int VAPI_SetDeviceIPAddr(std::uint32_t device_id, const IpAddrInfo* info, const RequestStruct* request) {
    if (not_initialised("VAPI_SetDeviceIPAddr: VAPI library not initialized.\r")) return kStatusNotInitialized;
    trace(kModApi, 1, "Entered VAPI_SetDeviceIPAddr for DevId = %u\r\n", device_id);
    if (info == nullptr) {
        UT_ErrorLog(kModApi, "VAPI_SetDeviceIPAddr: Invalid Pointer passed as Ip addr info\r\n");
        return kStatusNullPointer;
    }
    DeviceRecord* dev = DMGR_GetDevice(device_id);
    if (dev == nullptr) {
        UT_ErrorLog(kModApi, "Invalid device id\r\n");
        return kStatusInvalidDevice;
    }
    if (dev->state != kDeviceUp) {
        UT_ErrorLog(kModApi, "VAPI_SetDeviceIPAddr: Device is not up\r\n");
        return kStatusDeviceNotUp;
    }
    // The list command carries count addresses of the ten the block holds.
    if (info->count == 0 || info->count > kMaxIpAddresses || info->mode > 1) {
        UT_ErrorLog(kModApi, "VAPI_SetDeviceIPAddr: Invalid address count %u or mode %u\r\n", info->count, info->mode);
        return kStatusInvalidParam;
    }
    // Once a mode is recorded in address_mode, the other is refused. While it is 0 neither test
    // matches, so both modes pass.
    if ((info->mode == 1 && dev->address_mode == kAddressModeSingle) ||
        (info->mode == 0 && dev->address_mode == kAddressModeList)) {
        UT_ErrorLog(kModApi, "VAPI_SetDeviceIPAddr:Invalid switching bw Single/Multiple mode\r\n");
        return kStatusInvalidParam;
    }
    // Looks at just the addresses that will be sent: with count 3, single mode tests addresses[0]
    // and list mode tests 0 to 2.
    const unsigned checked = info->mode == 0 ? 1 : info->count;
    for (unsigned i = 0; i < checked; ++i) {
        if (info->addresses[i] == 0) {
            UT_ErrorLog(kModApi, "VAPI_SetDeviceIPAddr:Invalid SrcIpAddr at index %d\r\n", static_cast<int>(i));
            return kStatusInvalidParam;
        }
    }
    VapiRequest* req = new_request();
    auto* copy = static_cast<IpAddrInfo*>(std::malloc(sizeof(IpAddrInfo)));
    if (req == nullptr || copy == nullptr) {
        std::free(req);
        std::free(copy);
        UT_ErrorLog(kModApi, "No memory avilable\r\n");
        return kStatusNoMemory;
    }
    *copy = *info;
    req->object_id = device_id;
    req->level = kLevelDevice;
    req->handler = VCORE_SetDeviceIPAddr;
    req->parameters = copy;
    const int status = run_request(&dev->supervisory, req, request);
    trace(kModApi, 1, "Exiting VAPI_SetDeviceIPAddr Status = %d\r\n", status);
    return status;
}
