#include "vapi/boot_requests.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/bytes.h"
#include "vapi/aif_image.h"
#include "vapi/entry_checks.h"
#include "vapi/request_engine.h"
#include "vapi/status.h"
#include "vapi/transport.h"
#include "vapi/ut_log.h"
#include "vapi/ut_os.h"

using namespace vapi;

namespace {

constexpr int kStatusBadImage = -68010;
constexpr int kStatusDumpState = -68024;
constexpr int kStatusMemoryIndex = -68025;
constexpr int kStatusMemoryOffset = -68026;
constexpr int kStatusBootMacRefused = -68034;
constexpr int kStatusRunRefused = -68035;
constexpr int kStatusReadyFailed = -68036;
constexpr int kStatusChecksumFailed = -68038;
constexpr int kStatusMacState = -68039;
constexpr int kStatusNotCsme = -68040;
constexpr std::uint16_t kCsmeEtherType = 0x889B;
constexpr std::uint8_t kReadyType = 0xD4;
constexpr std::uint16_t kReadyWord = 0xFFFF;
constexpr std::size_t kReadyWordOffset = 8;
constexpr std::size_t kChecksumResultOffset = 8;
constexpr std::size_t kDumpDataOffset = 6;

void set_state(DeviceRecord* dev, std::uint8_t state) { std::atomic_ref<std::uint8_t>(dev->state).store(state); }
std::uint8_t state_of(DeviceRecord* dev) { return std::atomic_ref<std::uint8_t>(dev->state).load(); }

// A boot-mode message of the given command code: single form on channel 0, the words after
// the index word composed big-endian on CSME; a length rounded up to whole words, so that
// an odd byte of a loaded block travels too.
class BootCommand {
public:
    BootCommand(std::uint8_t code, std::size_t length) : size_((length + 1) & ~std::size_t{1}) {
        area_.reset(new (std::nothrow) std::uint8_t[size_]());
        if (area_) word(1, static_cast<std::uint16_t>(0x0400 | code));
    }
    bool ok() const { return area_ != nullptr; }
    void word(std::size_t index, std::uint16_t v) { bytes::put_be16(span(), 2 * index, v); }
    void pair(std::size_t index, std::uint32_t v) {
        word(index, static_cast<std::uint16_t>(v >> 16));
        word(index + 1, static_cast<std::uint16_t>(v));
    }
    void copy(std::size_t offset, const std::uint8_t* src, std::size_t n) { std::memcpy(area_.get() + offset, src, n); }
    int send(ChannelRecord* sup) {
        GtlMsg m{};
        m.flags = kFlagValid;
        m.channel_id = 0;
        m.length = static_cast<std::uint16_t>(size_);
        m.data_length = static_cast<std::uint32_t>(size_);
        m.fifo = area_.get();
        return VCORE_SendMSPReq(sup, &m);
    }

private:
    std::span<std::uint8_t> span() { return {area_.get(), size_}; }
    std::size_t size_;
    std::unique_ptr<std::uint8_t[]> area_;
};

bool csme(const ChannelRecord* sup) { return sup != nullptr && sup->device != nullptr && sup->device->interface_type == 0; }

// The boot-ROM commands this library carries are those of the Ethernet encapsulation.
int build_and_send(ChannelRecord* sup, std::uint8_t code, std::size_t length,
                   std::initializer_list<std::uint16_t> params, const char* name) {
    if (!csme(sup)) {
        UT_ErrorLog(kModCore, "%s: Invalid Interface type\r\n", name);
        return kStatusFailure;
    }
    BootCommand c(code, length);
    if (!c.ok()) return kStatusNoMemory;
    std::size_t i = 3;
    for (const std::uint16_t p : params) c.word(i++, p);
    return c.send(sup);
}

int check_ack(const GtlMsg* msg) { return VCORE_CheckStatus(msg, 0, kClassBootRom, kBootAck, 0); }

const CsmeDevInfo* csme_info(const DeviceRecord* dev) { return static_cast<const CsmeDevInfo*>(dev->interface_info); }

}  // namespace

int VCORE_MassAssign(ChannelRecord* sup) {
    if (sup == nullptr || sup->device == nullptr || sup->device->interface_info == nullptr) return kStatusInvalidParam;
    const CsmeDevInfo* info = csme_info(sup->device);
    BootCommand c(0x1B, 20);
    if (!c.ok()) return kStatusNoMemory;
    for (std::size_t i = 0; i < 3; ++i) {
        c.word(3 + i, static_cast<std::uint16_t>((info->device_mac[2 * i] << 8) | info->device_mac[2 * i + 1]));
        c.word(6 + i, static_cast<std::uint16_t>((info->host_mac[2 * i] << 8) | info->host_mac[2 * i + 1]));
    }
    c.word(9, kCsmeEtherType);
    return c.send(sup);
}

int VCORE_BRMSetClock(ChannelRecord* sup) { return build_and_send(sup, 0x0C, 8, {0x1400}, "VCORE_BRMSetClock"); }
int VCORE_BRMArmSetClkMode(ChannelRecord* sup) { return build_and_send(sup, 0x15, 8, {3}, "VCORE_BRMArmSetClkMode"); }
int VCORE_BRMSetCSParam(ChannelRecord* sup) { return build_and_send(sup, 0x0F, 12, {0, 0, 12}, "VCORE_BRMSetCSParam"); }
int VCORE_BRMSetSdramParam(ChannelRecord* sup) {
    return build_and_send(sup, 0x0D, 16, {0xD2DB, 0x00EA, 0x079E, 10, 0}, "VCORE_BRMSetSdramParam");
}

int VCORE_CsmDownload(ChannelRecord* sup, const std::uint8_t* source, std::size_t count, std::uint32_t address) {
    if (!csme(sup) || source == nullptr || count > 0xFFFF) return kStatusFailure;
    BootCommand c(0x05, count + 12);
    if (!c.ok()) return kStatusNoMemory;
    c.pair(3, address);
    c.word(5, static_cast<std::uint16_t>(count));
    c.copy(12, source, count);  // the image's bytes as they stand
    return c.send(sup);
}

int VCORE_BRMFifoRead(ChannelRecord* sup, std::uint32_t address, std::uint16_t count) {
    return build_and_send(sup, 0x04, 12,
                          {static_cast<std::uint16_t>(address >> 16), static_cast<std::uint16_t>(address), count},
                          "VCORE_BRMFifoRead");
}
int VCORE_RunMsp(ChannelRecord* sup, std::uint32_t start) {
    return build_and_send(sup, 0x06, 10, {static_cast<std::uint16_t>(start >> 16), static_cast<std::uint16_t>(start)},
                          "VCORE_RunMsp");
}
int VCORE_RunCheckSum(ChannelRecord* sup, std::uint32_t address) {
    return build_and_send(sup, 0x10, 10,
                          {static_cast<std::uint16_t>(address >> 16), static_cast<std::uint16_t>(address)},
                          "VCORE_RunCheckSum");
}
int VCORE_WordWrite(ChannelRecord* sup, std::uint32_t address, std::uint16_t value) {
    return build_and_send(sup, 0x0B, 12,
                          {static_cast<std::uint16_t>(address >> 16), static_cast<std::uint16_t>(address), value},
                          "VCORE_WordWrite");
}
int VCORE_WordRead(ChannelRecord* sup, std::uint32_t address) {
    return build_and_send(sup, 0x0A, 12,
                          {static_cast<std::uint16_t>(address >> 16), static_cast<std::uint16_t>(address), 0},
                          "VCORE_WordRead");
}

namespace vapi {

bool copy_dump_answer(const GtlMsg& answer, std::size_t n, std::span<std::uint8_t> out) {
    const std::size_t held = (n + 1) & ~std::size_t{1};
    if (answer.fifo == nullptr || answer.data_length < kDumpDataOffset + held || out.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) out[i] = answer.fifo[kDumpDataOffset + (i ^ 1)];
    return true;
}

}  // namespace vapi

// ---- boot MAC assignment ----

namespace {

// The device states a boot MAC assignment cannot start from, with the text; 0 for the others.
int mac_state_refusal(std::uint8_t state, const char** text) {
    switch (state) {
        case kDeviceClosing: *text = "VAPI_AssignMAC: Device is not up\r\n"; return kStatusDeviceNotUp;
        case kDeviceMacAssigned: *text = "VAPI_AssignMAC: MAAS already done \r\n"; return kStatusMacState;
        case kDeviceUp: *text = "VAPI_AssignMAC: Device already booted\r\n"; return kStatusDeviceState;
        default: return 0;
    }
}

int mac_end(ChannelRecord* sup, VapiRequest* req, int status) {
    set_state(sup->device, status == 0 ? kDeviceMacAssigned : kDeviceNotBooted);
    trace(kModCore, 2, "VCORE_AssignBootMAC Completing req (state=%d status=%d conn=%u)\r\n", req->state, status,
          sup->connection_id);
    return complete_request(sup, req, status);
}

int mac_sent(int rc, ChannelRecord* sup, VapiRequest* req) { return rc != 0 ? mac_end(sup, req, rc) : 0; }

}  // namespace

int VCORE_AssignBootMAC(ChannelRecord* ch, GtlMsg* msg) {
    trace(kModCore, 1, "Entered VCORE_AssignBootMAC");
    if (ch == nullptr || ch->device == nullptr) {
        UT_ErrorLog(kModCore, "Invalid ChnlId Passed to VCORE_AssignBootMAC");
        return kStatusInvalidParam;
    }
    VapiRequest* req = step_front_request(ch, "VCORE_AssignBootMAC: Request list empty");
    if (req == nullptr) return kStatusFailure;
    trace(kModCore, 2, "VCORE_AssignBootMAC: Conn %u Req state = %d\r\n", ch->connection_id, req->state);
    DeviceRecord* dev = ch->device;
    switch (req->state) {
        case 1: {
            // Looked at again: a request queued behind a boot must not mark an up device not booted.
            const char* text = nullptr;
            if (const int refused = mac_state_refusal(state_of(dev), &text); refused != 0) {
                UT_ErrorLog(kModCore, "%s", text);
                return complete_request(ch, req, refused);
            }
            GTL_Reset(dev->device_id);
            trace(kModCore, 2, "VCORE_Boot: Sending MASS assign\r\n");
            return mac_sent(VCORE_MassAssign(ch), ch, req);
        }
        case 2:
            if (check_ack(msg) != 0) return mac_end(ch, req, kStatusBootMacRefused);
            return mac_sent(VCORE_WordWrite(ch, kBootMacAddress, kBootMacValue), ch, req);
        case 3:
            if (check_ack(msg) != 0) return mac_end(ch, req, kStatusBootMacRefused);
            return mac_sent(VCORE_WordRead(ch, kBootMacAddress), ch, req);
        case 4:
            return mac_end(ch, req, check_ack(msg));
        default:
            return 0;
    }
}

int VAPI_AssignBootMAC(std::uint32_t device_id, const RequestStruct* request) {
    if (not_initialised("VAPI_AssignBootMAC: VAPI library not initialized.\r")) return kStatusNotInitialized;
    trace(kModApi, 1, "Entered VAPI_AssignBootMAC \r\n");
    DeviceRecord* dev = DMGR_GetDevice(device_id);
    if (dev == nullptr) {
        UT_ErrorLog(kModApi, "Invalid device id\r\n");
        return kStatusInvalidDevice;
    }
    if (dev->interface_type != 0) {
        UT_ErrorLog(kModApi, "VAPI_AssignMAC: Interface in not CSME\r\n");
        return kStatusNotCsme;
    }
    const char* text = nullptr;
    if (const int refused = mac_state_refusal(state_of(dev), &text); refused != 0) {
        UT_ErrorLog(kModApi, "%s", text);
        return refused;
    }
    VapiRequest* req = new_request();
    if (req == nullptr) {
        UT_ErrorLog(kModApi, "No memory avilable\r\n");
        return kStatusNoMemory;
    }
    req->object_id = device_id;
    req->level = kLevelDevice;
    req->handler = VCORE_AssignBootMAC;
    return run_request(&dev->supervisory, req, request);
}

// ---- device boot ----

namespace {

struct BootImageBlock {
    std::uint32_t size;
    std::uint8_t* image;  // the library's copy
};

void release_boot_image(void* p) {
    auto* b = static_cast<BootImageBlock*>(p);
    if (b == nullptr) return;
    std::free(b->image);
    std::free(b);
}

enum BootAwait : std::uint8_t { kAwaitAck, kAwaitChecksum, kAwaitRun, kAwaitReady };

// The boot's cursors: what is left of each section, where in the image it continues and
// where in the device it loads.
struct BootLoadState {
    std::size_t code_left, code_at;
    std::uint32_t code_addr;
    std::size_t data_left, data_at;
    std::uint32_t data_addr;
    std::size_t fat_entry;  // offset of the current FAT entry, 0 once the chain is done
    std::size_t fat_left, fat_at;
    std::uint32_t fat_addr;
    std::uint32_t checksum_addr;
    std::uint32_t start;
    std::uint8_t setup_sent;
    std::uint8_t checksum_sent;
    std::uint8_t awaiting;
};

int (*const kBootSetup[])(ChannelRecord*) = {VCORE_BRMSetClock, VCORE_BRMArmSetClkMode, VCORE_BRMSetSdramParam,
                                             VCORE_BRMSetCSParam};
constexpr std::uint8_t kBootSetupCount = sizeof kBootSetup / sizeof kBootSetup[0];

int boot_end(ChannelRecord* sup, VapiRequest* req, int status) {
    set_state(sup->device, status == 0 ? kDeviceUp : kDeviceNotBooted);
    trace(kModCore, 2, "VCORE_BootDevice Completing req (state=%d status=%d conn=%u)\r\n", req->state, status,
          sup->connection_id);
    return complete_request(sup, req, status);
}

// The states a boot cannot start from, with the text; 0 for the others.
int boot_state_refusal(const DeviceRecord* dev, std::uint8_t state, const char** text) {
    if (state == kDeviceClosing) {
        *text = "VAPI_BootDevice: Device is not up\r\n";
        return kStatusDeviceNotUp;
    }
    if (dev->interface_type == 0 && state != kDeviceMacAssigned) {
        *text = "VAPI_BootDevice: MAAS assign not done\r\n";
        return kStatusMacState;
    }
    if (state == kDeviceUp) {
        *text = "VAPI_BootDevice: Device already booted\r\n";
        return kStatusDeviceState;
    }
    return 0;
}

// One chunk of a section, at most the device's largest message.
int send_chunk(ChannelRecord* sup, const BootImageBlock* img, std::size_t* left, std::size_t* at,
               std::uint32_t* addr) {
    const std::size_t largest = sup->device->max_msg_size & 0xFFFF;
    const std::size_t chunk = *left > largest ? largest : *left;
    const int rc = VCORE_CsmDownload(sup, img->image + *at, chunk, *addr);
    if (rc != 0) return rc;
    *left -= chunk;
    *at += chunk;
    *addr += static_cast<std::uint32_t>(chunk);
    return 0;
}

// Moves the FAT cursor to the next entry with a payload left; false once the chain is done.
bool next_fat_payload(const BootImageBlock* img, BootLoadState* st) {
    const std::span<const std::uint8_t> image(img->image, img->size);
    while (st->fat_entry != 0 && st->fat_left == 0) {
        const auto current = read_fat_entry(image, st->fat_entry);
        const auto next = current && current->next != 0 ? read_fat_entry(image, current->next) : std::nullopt;
        if (!next) {
            st->fat_entry = 0;
            break;
        }
        st->fat_entry = next->offset;
        st->fat_left = next->size;
        st->fat_at = next->payload;
        st->fat_addr = next->load;
        trace(kModCore, 1, "iFatBytesToLoad = %d\r\n", static_cast<int>(next->size));
    }
    return st->fat_left > 0;
}

// Sends what comes next: the ROM set-up, the code, the data and the FAT payloads chunk by
// chunk, the checksum run on a device type 1, then the run command.
int boot_next(ChannelRecord* sup, VapiRequest* req, BootLoadState* st) {
    const auto* img = static_cast<const BootImageBlock*>(req->parameters);
    int rc;
    st->awaiting = kAwaitAck;
    if (st->setup_sent < kBootSetupCount) {
        rc = kBootSetup[st->setup_sent++](sup);
    } else if (st->code_left > 0) {
        rc = send_chunk(sup, img, &st->code_left, &st->code_at, &st->code_addr);
    } else if (st->data_left > 0) {
        rc = send_chunk(sup, img, &st->data_left, &st->data_at, &st->data_addr);
    } else if (next_fat_payload(img, st)) {
        rc = send_chunk(sup, img, &st->fat_left, &st->fat_at, &st->fat_addr);
    } else if (sup->device->device_type == 1 && !st->checksum_sent) {
        st->checksum_sent = 1;
        st->awaiting = kAwaitChecksum;
        rc = VCORE_RunCheckSum(sup, st->checksum_addr);
    } else {
        st->awaiting = kAwaitRun;
        rc = VCORE_RunMsp(sup, st->start);
    }
    return rc != 0 ? boot_end(sup, req, rc) : 0;
}

int boot_launch(ChannelRecord* sup, VapiRequest* req) {
    DeviceRecord* dev = sup->device;
    const auto* img = static_cast<const BootImageBlock*>(req->parameters);
    const char* text = nullptr;
    // Looked at again: a boot queued behind a successful one finds the device up.
    const std::uint8_t state = state_of(dev);
    if (state == kDeviceUp) {
        UT_ErrorLog(kModCore, "VAPI_BootDevice: Device already booted\r\n");
        return complete_request(sup, req, kStatusDeviceState);
    }
    if (const int refused = boot_state_refusal(dev, state, &text); refused != 0) {
        UT_ErrorLog(kModCore, "%s", text);
        return complete_request(sup, req, refused);
    }
    auto* st = static_cast<BootLoadState*>(std::calloc(1, sizeof(BootLoadState)));
    if (st == nullptr) return boot_end(sup, req, kStatusNoMemory);
    req->handler_data = st;
    set_state(dev, kDeviceBooting);
    const std::span<const std::uint8_t> image(img->image, img->size);
    if (check_aif_image(image, &st->checksum_addr) != 0) {
        UT_ErrorLog(kModCore, "VCORE_BootDevice: invalid image\r\n");
        return boot_end(sup, req, kStatusBadImage);
    }
    const AifHeader h = *read_aif_header(image);
    trace(kModCore, 1, "VCORE_Boot: Initializing Exec data Code area\r\n");
    st->code_left = h.read_only_size;
    st->code_at = kAifHeaderSize;
    st->code_addr = h.image_base;
    trace(kModCore, 1, "VCORE_Boot: Initializing Exec data Data area\r\n");
    st->data_left = h.read_write_size;
    st->data_at = kAifHeaderSize + static_cast<std::size_t>(h.read_only_size);
    st->data_addr = h.image_base + h.read_only_size;
    trace(kModCore, 1, "VCORE_Boot: Initializing Exec data FAT area\r\n");
    if (const auto first = h.first_fat != 0 ? read_fat_entry(image, h.first_fat) : std::nullopt) {
        st->fat_entry = first->offset;
        st->fat_left = first->size;
        st->fat_at = first->payload;
        st->fat_addr = first->load;
    }
    if (st->checksum_addr != 0) trace(kModCore, 1, "Check Sum Address = %X\r\n", st->checksum_addr);
    st->start = h.image_base + h.entry_offset;
    return boot_next(sup, req, st);
}

}  // namespace

int VCORE_BootDevice(ChannelRecord* ch, GtlMsg* msg) {
    trace(kModCore, 1, "Entered VCORE_BootDevice\r\n");
    if (ch == nullptr || ch->device == nullptr) {
        UT_ErrorLog(kModCore, "Invalid ChnlId Passed to VCORE_BootDevice");
        return kStatusInvalidParam;
    }
    VapiRequest* req = step_front_request(ch, "VCORE_BootDevice: Request list empty");
    if (req == nullptr) return kStatusFailure;
    trace(kModCore, 2, "VCORE_BootDevice: Conn %u Req state = %d\r\n", ch->connection_id, req->state);
    if (req->state != 1 && msg == nullptr) return kStatusInvalidParam;
    if (req->parameters == nullptr) return boot_end(ch, req, kStatusInvalidParam);
    if (req->state == 1) return boot_launch(ch, req);
    auto* st = static_cast<BootLoadState*>(req->handler_data);
    if (st == nullptr) return boot_end(ch, req, kStatusInvalidParam);
    switch (st->awaiting) {
        case kAwaitAck: {
            const int rc = check_ack(msg);
            return rc != 0 ? boot_end(ch, req, rc) : boot_next(ch, req, st);
        }
        case kAwaitChecksum: {
            const int rc = check_ack(msg);
            if (rc != 0 || msg_word(*msg, kChecksumResultOffset) == 0) {
                UT_ErrorLog(kModCore, "VCORE_BootDevice: FRM Checksum Failed Status -> %d\r\n", rc);
                return boot_end(ch, req, kStatusChecksumFailed);
            }
            st->awaiting = kAwaitRun;
            const int sent = VCORE_RunMsp(ch, st->start);
            return sent != 0 ? boot_end(ch, req, sent) : 0;
        }
        case kAwaitRun:
            if (check_ack(msg) != 0) return boot_end(ch, req, kStatusRunRefused);
            // The started firmware reports on its own: its report gets the response time too.
            st->awaiting = kAwaitReady;
            arm_event_timer(ch);
            return 0;
        case kAwaitReady: {
            if (VCORE_CheckStatus(msg, kSupervisoryChannel, kClassSupervisor, kReadyType, 0) != 0)
                return boot_end(ch, req, kStatusReadyFailed);
            const std::uint16_t word = msg_word(*msg, kReadyWordOffset);
            if (word != kReadyWord) {
                UT_ErrorLog(kModCore, "Supervisor Ready returned an error %d\r\n", word);
                return boot_end(ch, req, kStatusReadyFailed);
            }
            return boot_end(ch, req, 0);
        }
        default:
            return 0;
    }
}

int VAPI_BootDevice(std::uint32_t device_id, const void* image, std::uint32_t size, const RequestStruct* request) {
    if (not_initialised("VAPI_BootDevice: VAPI library not initialized.\r")) return kStatusNotInitialized;
    trace(kModApi, 1, "Entered VAPI_BootDevice (Image Size = %u)\r\n", size);
    if (image == nullptr || size == 0) {
        UT_ErrorLog(kModApi, "MSP image buffer is NULL\r\n");
        return kStatusNullPointer;
    }
    DeviceRecord* dev = DMGR_GetDevice(device_id);
    if (dev == nullptr) {
        UT_ErrorLog(kModApi, "Invalid device id\r\n");
        return kStatusInvalidDevice;
    }
    const char* text = nullptr;
    if (const int refused = boot_state_refusal(dev, state_of(dev), &text); refused != 0) {
        UT_ErrorLog(kModApi, "%s", text);
        return refused;
    }
    VapiRequest* req = new_request();
    auto* block = static_cast<BootImageBlock*>(std::calloc(1, sizeof(BootImageBlock)));
    auto* copy = static_cast<std::uint8_t*>(std::malloc(size));
    if (req == nullptr || block == nullptr || copy == nullptr) {
        std::free(req);
        std::free(block);
        std::free(copy);
        UT_ErrorLog(kModApi, "No memory avilable\r\n");
        return kStatusNoMemory;
    }
    std::memcpy(copy, image, size);
    *block = {size, copy};
    req->object_id = device_id;
    req->level = kLevelDevice;
    req->handler = VCORE_BootDevice;
    req->parameters = block;
    req->release_parameters = release_boot_image;
    const int status = run_request(&dev->supervisory, req, request);
    trace(kModApi, 1, "Exiting VAPI_BootDevice Status = %d\r\n", status);
    return status;
}

// ---- core dump ----

namespace {

struct CoreDumpBlock {
    std::uint8_t* buffer;
    std::uint32_t size;
    std::uint32_t* bytes_read;
    std::uint32_t base;
    std::uint32_t memory_size;
    std::uint32_t offset;  // advanced as each read is sent
    std::uint8_t* last;
};

int (*const kDumpSetup[])(ChannelRecord*) = {VCORE_BRMSetClock, VCORE_BRMArmSetClkMode, VCORE_BRMSetSdramParam,
                                            VCORE_BRMSetCSParam};

int dump_setup_end(ChannelRecord* sup, VapiRequest* req, int status) {
    set_state(sup->device, status == 0 ? kDeviceDumpReady : kDeviceNotBooted);
    trace(kModCore, 2, "VCORE_SetDeviceForDump Completing req (state=%d status=%d conn=%u)\r\n", req->state, status,
          sup->connection_id);
    complete_request(sup, req, status);
    trace(kModCore, 1, "\r\nVCORE_SetDeviceForDump exiting: Status = %d, Reg = %d\r\n", status, 0);
    return status;
}

int read_end(ChannelRecord* sup, VapiRequest* req, int status) {
    trace(kModCore, 2, "VCORE_ReadDeviceMemory Completing req (state=%d status=%d conn=%u)\r\n", req->state, status,
          sup->connection_id);
    return complete_request(sup, req, status);
}

// The next read: as much as memory and buffer leave, at most a chunk, an odd count other
// than 1 lowered by one. Ends the read when there is nothing to ask for.
int send_read(ChannelRecord* sup, VapiRequest* req) {
    auto* b = static_cast<CoreDumpBlock*>(req->parameters);
    auto* in_flight = static_cast<std::uint32_t*>(req->handler_data);
    std::uint32_t n = b->memory_size - b->offset;
    const std::uint32_t room = b->size - *b->bytes_read;
    if (room < n) n = room;
    if (n > kDumpChunkCsme) n = kDumpChunkCsme;
    if (n > 1 && (n & 1) != 0) --n;
    if (n == 0) return read_end(sup, req, 0);
    *in_flight = n;
    const int rc = VCORE_BRMFifoRead(sup, b->base + b->offset, static_cast<std::uint16_t>(n));
    if (rc != 0) return read_end(sup, req, rc);
    b->offset += n;
    return 0;
}

}  // namespace

int VCORE_SetDeviceForDump(ChannelRecord* ch, GtlMsg* msg) {
    trace(kModCore, 1, "Entered VCORE_SetDeviceForDump");
    if (ch == nullptr || ch->device == nullptr) {
        UT_ErrorLog(kModCore, "Invalid ChnlId Passed to VCORE_SetDeviceForDump");
        return kStatusInvalidParam;
    }
    VapiRequest* req = step_front_request(ch, "VCORE_SetDeviceForDump: Request list empty");
    if (req == nullptr) return kStatusFailure;
    trace(kModCore, 2, "VCORE_SetDeviceForDump: Conn %u Req state = %d\r\n", ch->connection_id, req->state);
    if (req->state == 1) {
        trace(kModCore, 2, "VCORE_SetDeviceForDump: Sending MASS assign\r\n");
        const int rc = VCORE_MassAssign(ch);
        return rc != 0 ? dump_setup_end(ch, req, rc) : 0;
    }
    const int st = check_ack(msg);
    if (st != 0) return dump_setup_end(ch, req, st);
    const std::size_t next = req->state - 2u;  // set-up commands answered so far after the assignment
    if (next >= sizeof kDumpSetup / sizeof kDumpSetup[0]) return dump_setup_end(ch, req, 0);
    const int rc = kDumpSetup[next](ch);
    return rc != 0 ? dump_setup_end(ch, req, rc) : 0;
}

int VCORE_ReadDeviceMemory(ChannelRecord* ch, GtlMsg* msg) {
    trace(kModCore, 1, "Entered VCORE_ReadDeviceMemory");
    if (ch == nullptr || ch->device == nullptr) {
        UT_ErrorLog(kModCore, "Invalid ChnlId Passed to VCORE_ReadDeviceMemory");
        return kStatusInvalidParam;
    }
    VapiRequest* req = step_front_request(ch, "VCORE_ReadDeviceMemory: Request list empty");
    if (req == nullptr) return kStatusFailure;
    trace(kModCore, 2, "VCORE_ReadDeviceMemory: Conn %u Req state = %d\r\n", ch->connection_id, req->state);
    auto* b = static_cast<CoreDumpBlock*>(req->parameters);
    if (b == nullptr) return read_end(ch, req, kStatusInvalidParam);
    if (req->state == 1) {
        auto* in_flight = static_cast<std::uint32_t*>(std::calloc(1, sizeof(std::uint32_t)));
        if (in_flight == nullptr) return read_end(ch, req, kStatusNoMemory);
        req->handler_data = in_flight;
        *b->bytes_read = 0;
        *b->last = 0;
        return send_read(ch, req);
    }
    const int st = check_ack(msg);
    if (st != 0) return read_end(ch, req, st);
    const std::uint32_t n = *static_cast<std::uint32_t*>(req->handler_data);
    // Refuse before copying: the answer's length comes from the device.
    if (!copy_dump_answer(*msg, n, std::span<std::uint8_t>(b->buffer + *b->bytes_read, b->size - *b->bytes_read)))
        return read_end(ch, req, kStatusUnexpectedResponse);
    *b->bytes_read += n;
    if (b->offset >= b->memory_size) {
        *b->last = 1;
        return read_end(ch, req, 0);
    }
    const std::uint32_t room = b->size - *b->bytes_read;
    if (room < kDumpChunkCsme && b->memory_size - b->offset > room) return read_end(ch, req, 0);
    return send_read(ch, req);
}

namespace {

int queue_dump_request(DeviceRecord* dev, VapiRequestHandler handler, void* params) {
    VapiRequest* req = new_request();
    if (req == nullptr) {
        std::free(params);
        UT_ErrorLog(kModApi, "No memory avilable\r\n");
        return kStatusNoMemory;
    }
    req->object_id = dev->device_id;
    req->level = kLevelDevice;
    req->handler = handler;
    req->parameters = params;
    return run_request(&dev->supervisory, req, nullptr);
}

int core_dump(std::uint32_t device_id, std::uint8_t index, std::uint8_t* buffer, std::uint32_t size,
              std::uint32_t* bytes_read, std::uint32_t offset, std::uint8_t* last) {
    if (buffer == nullptr || bytes_read == nullptr || last == nullptr) {
        UT_ErrorLog(kModApi, "NULL pointer passed\r\n");
        return kStatusNullPointer;
    }
    DeviceRecord* dev = DMGR_GetDevice(device_id);
    if (dev == nullptr) {
        UT_ErrorLog(kModApi, "Invalid device id\r\n");
        return kStatusInvalidDevice;
    }
    std::uint8_t state = state_of(dev);
    // A device that runs without a boot has no boot ROM to read through: closing it would
    // only take its connections.
    if (state == kDeviceBooting || state == kDeviceClosing ||
        (dev->boot_needed == 0 && (state == kDeviceUp || state == kDeviceMacAssigned))) {
        UT_ErrorLog(kModApi, "VAPI_GetCoreDump: Invalid device state\r\n");
        return kStatusDumpState;
    }
    if (index >= dev->memory_count) {
        UT_ErrorLog(kModApi, "VAPI_GetCoreDump: Memory index(%d) out of range(0-%d)\r\n", index,
                    static_cast<int>(dev->memory_count) - 1);
        return kStatusMemoryIndex;
    }
    if (offset >= dev->memory_size[index]) {
        UT_ErrorLog(kModApi, "VAPI_GetCoreDump: Invalid offset in memory\r\noffset = 0x%x, memory indx = %d\r\n",
                    offset, index);
        return kStatusMemoryOffset;
    }
    if (state == kDeviceUp) {
        VAPI_CloseDevice(device_id, 0);
        if (const int rc = VAPI_OpenDevice(device_id, nullptr); rc != 0) return rc;
        dev = DMGR_GetDevice(device_id);
        if (dev == nullptr) return kStatusInvalidDevice;
        if (GTL_Reset(device_id) != 0) {
            UT_ErrorLog(kModApi, "VAPI_GetCoreDump: Unable to reset device\r\n");
            return kStatusFailure;
        }
        state = state_of(dev);
    }
    // A device whose boot MAC is assigned takes the set-up too: it ends in the dump state.
    if (state == kDeviceNotBooted || state == kDeviceMacAssigned) {
        const int rc = queue_dump_request(dev, VCORE_SetDeviceForDump, nullptr);
        if (rc != 0) return rc;
    }
    if (state_of(dev) != kDeviceDumpReady) return kStatusDumpState;
    auto* b = static_cast<CoreDumpBlock*>(std::calloc(1, sizeof(CoreDumpBlock)));
    if (b == nullptr) {
        UT_ErrorLog(kModApi, "No memory avilable\r\n");
        return kStatusNoMemory;
    }
    *b = {buffer, size, bytes_read, dev->memory_base[index], dev->memory_size[index], offset, last};
    return queue_dump_request(dev, VCORE_ReadDeviceMemory, b);
}

}  // namespace

int VAPI_GetCoreDump(std::uint32_t device_id, std::uint8_t mem_index, std::uint8_t* buffer, std::uint32_t size,
                     std::uint32_t* bytes_read, std::uint32_t offset, std::uint8_t* last) {
    if (not_initialised("VAPI_GetCoreDump: VAPI library not initialized.\r")) return kStatusNotInitialized;
    trace(kModApi, 1, "Entered VAPI_GetCoreDump\r\n");
    const int status = core_dump(device_id, mem_index, buffer, size, bytes_read, offset, last);
    trace(kModApi, 1, "Exiting VAPI_GetCoreDump Status = %d\r\n", status);
    return status;
}
