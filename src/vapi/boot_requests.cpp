/*
 * Runs device boot, boot MAC assignment and core dump as requests on a device's supervisory
 * channel. Each VAPI_ function checks its arguments and the device state, builds a request and
 * hands it to run_request; the matching VCORE_ handler is then entered step by step, with the step
 * in req->state. A step tests the answer to the previous command, sends the next and returns 0 to
 * wait, or completes the request. The device state links the operations: a CSME boot needs the MAC
 * assignment first, and a dump read needs the dump set-up. A request must not be touched after it
 * is completed.
 */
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
// The report that ends a boot (step 16): a supervisory message of this type whose word at byte 8
// is kReadyWord.
constexpr std::uint8_t kReadyType = 0xD4;
constexpr std::uint16_t kReadyWord = 0xFFFF;
constexpr std::size_t kReadyWordOffset = 8;
// Step 14 reads the checksum verdict from byte 6 on PCI and from byte 8 on a CSME device of type
// 1; zero means failure.
constexpr std::size_t kChecksumResultOffset = 8;
constexpr std::size_t kChecksumFirstOffset = 6;
constexpr int kStatusPhyIdRefused = -68041;
constexpr std::size_t kDumpDataOffset = 6;

// The state is a plain field that API calls and message handlers both touch, so access goes
// through atomic_ref here; a plain access beside it would be a data race.
void set_state(DeviceRecord* dev, std::uint8_t state) { std::atomic_ref<std::uint8_t>(dev->state).store(state); }
std::uint8_t state_of(DeviceRecord* dev) { return std::atomic_ref<std::uint8_t>(dev->state).load(); }

int check_ack(const GtlMsg* msg, std::uint8_t itf) {
    // The answer's command word 0x0414: big-endian on the Ethernet encapsulation, host order else.
    if (itf == kInterfaceTypeCsme) return VCORE_CheckStatus(msg, 0, kClassBootRom, kBootAck, 0);
    return VCORE_CheckStatus(msg, 0, kBootAck, kClassBootRom, 0);
}
int check_ack(const GtlMsg* msg) { return check_ack(msg, kInterfaceTypeCsme); }

}  // namespace

namespace vapi {

// Copies n bytes of a memory-read answer, or refuses and leaves out untouched. With exchange the
// two bytes of each 16-bit word trade places, so an odd n needs the partner of its last byte as
// well: n = 3 reads answer bytes 7, 6 and 9, and the answer must hold 6 + 4 = 10 bytes.
bool copy_dump_answer(const GtlMsg& answer, std::size_t n, std::span<std::uint8_t> out, bool exchange) {
    const std::size_t held = (n + 1) & ~std::size_t{1};
    if (answer.fifo == nullptr || answer.data_length < kDumpDataOffset + held || out.size() < n) return false;
    const std::size_t flip = exchange ? 1 : 0;
    for (std::size_t i = 0; i < n; ++i) out[i] = answer.fifo[kDumpDataOffset + (i ^ flip)];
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

// Ends the assignment and settles the device state; a failure in a later step puts it back to not
// booted. The trace comes first because the request is gone once completed.
int mac_end(ChannelRecord* sup, VapiRequest* req, int status) {
    set_state(sup->device, status == 0 ? kDeviceMacAssigned : kDeviceNotBooted);
    trace(kModCore, 2, "VCORE_AssignBootMAC Completing req (state=%d status=%d conn=%u)\r\n", req->state, status,
          sup->connection_id);
    return complete_request(sup, req, status);
}

// A failed send ends the request with that status; 0 leaves it waiting for the answer.
int mac_sent(int rc, ChannelRecord* sup, VapiRequest* req) { return rc != 0 ? mac_end(sup, req, rc) : 0; }

}  // namespace

// Handler of the boot MAC request, one step per call: reset the device and send the assignment,
// write the boot word at kBootMacAddress, read it back, then take the read's acknowledgement as
// the result. A refused assignment or write is reported as kStatusBootMacRefused.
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
                // Completed directly: mac_end would overwrite the state of a device that is
                // closing, assigned or up.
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

// Release function of a boot request's parameters. Both blocks come from malloc or calloc, hence
// free; the image goes first because its pointer lives in the block.
void release_boot_image(void* p) {
    auto* b = static_cast<BootImageBlock*>(p);
    if (b == nullptr) return;
    std::free(b->image);
    std::free(b);
}

// The boot's cursors, as positions in the image copy: what is left of each section, where in
// the device it loads and where in the image it continues; the current FAT entry.
struct BootLoadState {
    std::int32_t iCodeBytesToLoad;
    std::uint32_t uiCodeLoadAddr;
    std::uint32_t uiCodeImageOffset;
    std::int32_t iDataBytesToLoad;
    std::uint32_t uiDataLoadAddr;
    std::uint32_t uiDataImageOffset;
    std::int32_t iFatBytesToLoad;
    std::uint32_t uiFatLoadAddr;
    std::uint32_t uiFatImageOffset;
    std::uint32_t uiImageEnd;
    std::uint32_t uiFatOffset;  // 0: no entry
    // Taken from the CHECKSUM entry when it becomes the current one, which is before step 13 uses
    // it; 0 without such an entry.
    std::uint32_t checksum_address;
};
static_assert(sizeof(BootLoadState) == 48);

// One call of the boot handler: the request, its blocks and the message it was handed.
struct BootCall {
    ChannelRecord* sup;
    VapiRequest* req;
    BootLoadState* st;
    const BootImageBlock* img;
    GtlMsg* msg;
    std::uint8_t itf;
    std::uint16_t entry_step;  // the step the message arrived for
    bool checked = false;
    std::span<const std::uint8_t> image() const { return {img->image, img->size}; }
    // Dereferences without a test, so it may be called only after check_aif_image has accepted the
    // image.
    AifHeader header() const { return *read_aif_header(image()); }
    DeviceRecord* dev() const { return sup->device; }
};

// Ends the boot and settles the state: up on success, not booted on failure. Refusals that must
// leave the state alone call complete_request instead.
int boot_end(ChannelRecord* sup, VapiRequest* req, int status) {
    set_state(sup->device, status == 0 ? kDeviceUp : kDeviceNotBooted);
    trace(kModCore, 2, "VCORE_BootDevice Completing req (state=%d status=%d conn=%u)\r\n", req->state, status,
          sup->connection_id);
    return complete_request(sup, req, status);
}
int boot_end(BootCall& c, int status) { return boot_end(c.sup, c.req, status); }

// The acknowledgement test, once per call: a step that goes on to the next in the same call
// hands it the message already tested.
int check(BootCall& c) {
    if (c.checked) return 0;
    c.checked = true;
    return check_ack(c.msg, c.itf);
}
// True when the message answers the command that leads to this step, false when the step was
// reached through go_on: req->state has moved on while entry_step has not.
bool arrived_here(const BootCall& c) { return c.req->state == c.entry_step; }

int sent(BootCall& c, int rc) { return rc != 0 ? boot_end(c, rc) : 0; }

// The states a boot cannot start from, with the text; 0 for the others.
int boot_state_refusal(const DeviceRecord* dev, std::uint8_t state, const char** text) {
    if (state == kDeviceClosing) {
        *text = "VAPI_BootDevice: Device is not up\r\n";
        return kStatusDeviceNotUp;
    }
    if (dev->interface_type == kInterfaceTypeCsme && state != kDeviceMacAssigned) {
        *text = "VAPI_BootDevice: MAAS assign not done\r\n";
        return kStatusMacState;
    }
    if (state == kDeviceUp) {
        *text = "VAPI_BootDevice: Device already booted\r\n";
        return kStatusDeviceState;
    }
    return 0;
}

// One chunk of a section, at most the device's largest message; *more is set when bytes are
// left after it. Cursors advance once it is sent.
int send_chunk(BootCall& c, std::int32_t* left, std::uint32_t* addr, std::uint32_t* at, bool* more) {
    const std::uint32_t largest = c.dev()->max_msg_size & 0xFFFF;
    std::uint32_t chunk = static_cast<std::uint32_t>(*left);
    *more = chunk > largest;
    // With 3000 bytes left and 1400 as the largest, the chunks are 1400, 1400 and 200. Exactly
    // 1400 left makes a last chunk, not one with more to come.
    if (*more) chunk = largest;
    const std::uint8_t* source = c.img->image + *at;
    const int rc = c.itf == kInterfaceTypePos ? VCORE_POSDownload(c.sup, source, chunk, *addr)
                                              : VCORE_CsmDownload(c.sup, source, chunk, *addr);
    if (rc != 0) return rc;
    *left -= static_cast<std::int32_t>(chunk);
    *addr += chunk;
    *at += chunk;
    return 0;
}

void trace_fat(const BootLoadState* st) {
    trace(kModCore, 1, "iFatBytesToLoad = %d\r\n", st->iFatBytesToLoad);
    trace(kModCore, 1, "uiFatLoadAddr = %d\r\n", static_cast<int>(st->uiFatLoadAddr));
    trace(kModCore, 1, "uiFatImageOffset = %d\r\n", static_cast<int>(st->uiFatImageOffset));
    trace(kModCore, 1, "uiFatOffset = %d\r\n", static_cast<int>(st->uiFatOffset));
}

// Makes the entry at offset the current one; false when its payload leaves the image.
bool take_fat_entry(BootLoadState* st, const FatEntry& e, std::span<const std::uint8_t> image, bool first) {
    if (static_cast<std::uint64_t>(e.payload) + e.size > image.size()) return false;
    st->uiFatOffset = static_cast<std::uint32_t>(e.offset);
    st->iFatBytesToLoad = static_cast<std::int32_t>(e.size);
    st->uiFatLoadAddr = e.load;
    st->uiFatImageOffset = static_cast<std::uint32_t>(e.payload);
    if (e.checksum) {
        // check_aif_image has made sure that a CHECKSUM payload holds these four bytes.
        st->checksum_address = bytes::get_le32(image, e.payload);
        if (first)
            trace(kModCore, 1, "Check Sum Address = %X , Actual = %X size = %d\r\n", st->checksum_address, e.load,
                  static_cast<int>(e.size));
        else
            trace(kModCore, 1, "Check Sum Address = %X\r\n", st->checksum_address);
    }
    trace_fat(st);
    return true;
}

std::optional<FatEntry> current_fat(const BootCall& c) {
    if (c.st->uiFatOffset == 0) return std::nullopt;
    return read_fat_entry(c.image(), c.st->uiFatOffset);
}

// Code and data: one chunk per acknowledgement, the step repeated while bytes are left.
int download_section(BootCall& c, std::uint32_t declared, std::int32_t* left, std::uint32_t* addr,
                     std::uint32_t* at);

int run_step(BootCall& c);

// Runs the next step within the same call, for a step that has nothing to send on this interface
// or no bytes left. It recurses through run_step, but each round raises the state, so it stops at
// a step that sends, ends the request or waits.
int go_on(BootCall& c) {
    ++c.req->state;
    return run_step(c);
}

int download_section(BootCall& c, std::uint32_t declared, std::int32_t* left, std::uint32_t* addr,
                     std::uint32_t* at) {
    if (declared == 0 || *left <= 0) return go_on(c);
    bool more = false;
    const int rc = send_chunk(c, left, addr, at, &more);
    if (rc != 0) return boot_end(c, rc);
    // Stepping back cancels the advance of the next call, so the next acknowledgement lands on
    // this step again.
    if (more) --c.req->state;
    return 0;
}

// Sends one chunk of the FAT payloads per acknowledgement. Take payloads of 3000, 0 and 500 bytes
// and a largest message of 1400: the calls send 1400, 1400 and 200, then the walk passes over the
// empty entry and sends 500.
int download_fat(BootCall& c) {
    BootLoadState* st = c.st;
    auto entry = current_fat(c);
    // Walk on to the next entry with a payload once the current one is done.
    while (entry && entry->next != 0 && st->iFatBytesToLoad <= 0) {
        const auto next = read_fat_entry(c.image(), entry->next);
        if (!next) break;  // a header past the end finishes the chain
        if (!take_fat_entry(st, *next, c.image(), false)) return boot_end(c, kStatusBadImage);
        entry = next;
        // Stops at an entry with bytes to send, or at the last one even when it is empty.
        if (next->next == 0 || next->size > 0) break;
    }
    if (st->iFatBytesToLoad <= 0) return go_on(c);
    bool more = false;
    const int rc = send_chunk(c, &st->iFatBytesToLoad, &st->uiFatLoadAddr, &st->uiFatImageOffset, &more);
    if (rc != 0) return boot_end(c, rc);
    // The step repeats while this payload or a later entry remains. If the later entries turn out
    // to be empty, the next call finds nothing to send and goes on by itself.
    if (more || (entry && entry->next != 0)) --c.req->state;
    return 0;
}

// Zero-fills a section on PCI before it is loaded: (the low 16 bits of its size + 1) / 2 words.
int zero_fill(BootCall& c, std::int32_t size, std::uint32_t address) {
    // Rounds bytes up to 16-bit words: 5000 bytes give 2500 words, 5001 give 2501.
    const std::uint32_t words = ((static_cast<std::uint32_t>(size) & 0xFFFF) + 1) / 2;
    return sent(c, VCORE_SendBRMZeroFill(c.sup, static_cast<std::uint16_t>(words), address));
}

// The boot sequence after the launch. An interface that has no command for a step leaves it
// through go_on, so one acknowledgement can carry the boot over several steps; after a step that
// sends, the next message arrives for the step after it, unless the state was moved by hand. An
// acknowledgement must be tested before the send that depends on it, and a step reached without a
// message of its own must not ask for one.
int run_step(BootCall& c) {
    const bool pci = c.itf == kInterfaceTypePci;
    const bool pos = c.itf == kInterfaceTypePos;
    const bool csme = c.itf == kInterfaceTypeCsme;
    BootLoadState* st = c.st;
    int rc = 0;
    switch (c.req->state) {
        case 2:
            // CSME and PCI come here directly from boot_launch with no answer to test; POS arrives
            // with the answer to its PHY id assignment.
            if (!pos) return sent(c, VCORE_BRMSetClock(c.sup));
            if (check(c) != 0) return boot_end(c, kStatusPhyIdRefused);
            return sent(c, VCORE_POSSetPLL(c.sup));
        case 3:
            if ((rc = check(c)) != 0) return boot_end(c, rc);
            if (pos) return go_on(c);
            return sent(c, VCORE_BRMArmSetClkMode(c.sup));
        case 4:
            if (!pos && (rc = check(c)) != 0) return boot_end(c, rc);
            return sent(c, pos ? VCORE_POSSetSDRAM(c.sup) : VCORE_BRMSetSdramParam(c.sup));
        case 5:
            if ((rc = check(c)) != 0) return boot_end(c, rc);
            if (pci) return sent(c, VCORE_BRMSetSdramParam2(c.sup));
            // CSME sends its next command in step 6; POS passes steps 6 and 7 too and starts on
            // the code with this same acknowledgement.
            return go_on(c);
        case 6:
            if (arrived_here(c) && (rc = check(c)) != 0) return boot_end(c, rc);
            if (pos) return go_on(c);
            return sent(c, VCORE_BRMSetCSParam(c.sup));
        case 7:
            if (!pos && (rc = check(c)) != 0) return boot_end(c, rc);
            // The fill is a command of its own, so the PCI code download starts with the next
            // acknowledgement, in step 8.
            if (pci) return zero_fill(c, st->iCodeBytesToLoad, st->uiCodeLoadAddr);
            return go_on(c);
        case 8:
            if (arrived_here(c) && (rc = check(c)) != 0) return boot_end(c, rc);
            return download_section(c, c.header().read_only_size, &st->iCodeBytesToLoad, &st->uiCodeLoadAddr,
                                    &st->uiCodeImageOffset);
        case 9:
            if ((rc = check(c)) != 0) return boot_end(c, rc);
            if (pci) return zero_fill(c, st->iDataBytesToLoad, st->uiDataLoadAddr);
            return go_on(c);
        case 10:
            if (arrived_here(c) && (rc = check(c)) != 0) return boot_end(c, rc);
            return download_section(c, c.header().read_write_size, &st->iDataBytesToLoad, &st->uiDataLoadAddr,
                                    &st->uiDataImageOffset);
        case 11:
            if ((rc = check(c)) != 0) return boot_end(c, rc);
            return download_fat(c);
        case 12: {
            if ((rc = check(c)) != 0) return boot_end(c, rc);
            if (!pos) return go_on(c);
            // The area behind code and data is cleared: base 0x1000, 0x200 bytes of code and 0x80
            // of data put the fill at 0x1280.
            const AifHeader h = c.header();
            return sent(c, VCORE_POSMemFill(c.sup, h.image_base + h.read_only_size + h.read_write_size,
                                            h.zero_init_size, 0));
        }
        case 13:
            if (pos && (rc = check(c)) != 0) return boot_end(c, rc);
            if (pos) return sent(c, VCORE_POSChksum(c.sup, st->checksum_address));
            // A CSME device of another type runs no checksum: it goes on to step 14 and gets its
            // start command at once.
            if (pci || c.dev()->device_type == 1) return sent(c, VCORE_RunCheckSum(c.sup, st->checksum_address));
            return go_on(c);
        case 14: {
            if (pci || pos) {
                // PCI must also return a nonzero word at byte 6; for POS the acknowledgement alone
                // decides.
                if (check(c) != 0 || (pci && msg_word(*c.msg, kChecksumFirstOffset) == 0))
                    return boot_end(c, kStatusChecksumFailed);
            } else if (csme && c.dev()->device_type == 1) {
                const int st_rc = check(c);
                if (st_rc != 0 || msg_word(*c.msg, kChecksumResultOffset) == 0) {
                    UT_ErrorLog(kModCore, "VCORE_BootDevice: FRM Checksum Failed Status -> %d\r\n", st_rc);
                    return boot_end(c, kStatusChecksumFailed);
                }
            }
            const AifHeader h = c.header();
            // The entry point is stored relative to the load base: 0x1000 and an offset of 0x40
            // start the device at 0x1040.
            const std::uint32_t start = h.image_base + h.entry_offset;
            rc = pos ? VCORE_POSProgStart(c.sup, start) : VCORE_RunMsp(c.sup, start);
            if (rc != 0) return boot_end(c, rc);
            // A PCI device answers the run command with nothing but its firmware's report.
            if (pci) ++c.req->state;
            return 0;
        }
        case 15:
            if (check(c) != 0) return boot_end(c, kStatusRunRefused);
            // The started firmware reports on its own: its report gets the response time too.
            arm_event_timer(c.sup);
            return 0;
        case 16: {
            if (VCORE_CheckStatus(c.msg, kSupervisoryChannel, kClassSupervisor, kReadyType, 0) != 0)
                return boot_end(c, kStatusReadyFailed);
            const std::uint16_t word = msg_word(*c.msg, kReadyWordOffset);
            if (word != kReadyWord) {
                UT_ErrorLog(kModCore, "Supervisor Ready returned an error %d\r\n", word);
                return boot_end(c, kStatusReadyFailed);
            }
            return boot_end(c, 0);
        }
        default:
            return 0;
    }
}

// Step 1 of the boot: tests the state again, allocates the cursors, converts and checks the image,
// points the cursors at code, data and the first FAT entry, then sends the first command. A
// refusal on the state leaves the device as it was; later failures mark it not booted.
int boot_launch(BootCall& c) {
    DeviceRecord* dev = c.dev();
    const char* text = nullptr;
    // Looked at again: a boot queued behind a successful one finds the device up.
    const std::uint8_t state = state_of(dev);
    // Asked before boot_state_refusal, which would answer an up CSME device with the missing-MAC
    // status.
    if (state == kDeviceUp) {
        UT_ErrorLog(kModCore, "VAPI_BootDevice: Device already booted\r\n");
        return complete_request(c.sup, c.req, kStatusDeviceState);
    }
    if (const int refused = boot_state_refusal(dev, state, &text); refused != 0) {
        UT_ErrorLog(kModCore, "%s", text);
        return complete_request(c.sup, c.req, refused);
    }
    auto* st = static_cast<BootLoadState*>(std::calloc(1, sizeof(BootLoadState)));
    if (st == nullptr) return boot_end(c, kStatusNoMemory);
    // Kept in the request because the later calls find the cursors there. The zeroed block already
    // means no FAT entry and no checksum address.
    c.req->handler_data = st;
    c.st = st;
    // Step 1 runs once per request and the copy belongs to that request, so the words are
    // converted once. It must precede check_aif_image, which reads them in host order.
    VCORE_ProcessAifHeader(c.img->image, c.img->size);
    set_state(dev, kDeviceBooting);
    const std::span<const std::uint8_t> image = c.image();
    // The whole chain is walked before anything loads: an image that does not hold what it
    // declares loads nothing.
    std::uint32_t checksum = 0;
    if (check_aif_image(image, &checksum) != 0) {
        UT_ErrorLog(kModCore, "VCORE_BootDevice: invalid image\r\n");
        return boot_end(c, kStatusBadImage);
    }
    const AifHeader h = c.header();
    trace(kModCore, 1, "VCORE_Boot: Initializing Exec data Code area\r\n");
    st->iCodeBytesToLoad = static_cast<std::int32_t>(h.read_only_size);
    st->uiCodeLoadAddr = h.image_base;
    st->uiCodeImageOffset = static_cast<std::uint32_t>(kAifHeaderSize);
    st->uiImageEnd = c.img->size;
    trace(kModCore, 1, "uiImageEnd = %d\r\n", static_cast<int>(st->uiImageEnd));
    trace(kModCore, 1, "iCodeBytesToLoad = %d\r\n", st->iCodeBytesToLoad);
    trace(kModCore, 1, "uiCodeLoadAddr = %d\r\n", static_cast<int>(st->uiCodeLoadAddr));
    trace(kModCore, 1, "uiCodeImageOffset = %d\r\n", static_cast<int>(st->uiCodeImageOffset));
    trace(kModCore, 1, "VCORE_Boot: Initializing Exec data Data area\r\n");
    st->iDataBytesToLoad = static_cast<std::int32_t>(h.read_write_size);
    // Data follows the code both in the device and in the image: with 0x5000 bytes of code it
    // loads at the base + 0x5000 and is read from image offset 0x5080.
    st->uiDataLoadAddr = h.image_base + h.read_only_size;
    st->uiDataImageOffset = static_cast<std::uint32_t>(kAifHeaderSize + h.read_only_size);
    trace(kModCore, 1, "iDataBytesToLoad = %d\r\n", st->iDataBytesToLoad);
    trace(kModCore, 1, "uiDataLoadAddr = %d\r\n", static_cast<int>(st->uiDataLoadAddr));
    trace(kModCore, 1, "uiDataImageOffset = %d\r\n", static_cast<int>(st->uiDataImageOffset));
    trace(kModCore, 1, "VCORE_Boot: Initializing Exec data FAT area\r\n");
    if (const auto first = h.first_fat != 0 ? read_fat_entry(image, h.first_fat) : std::nullopt)
        take_fat_entry(st, *first, image, true);
    // A CSME device was reset by its MAC assignment, whose state it must be in to get this far.
    if (c.itf != kInterfaceTypeCsme) GTL_Reset(dev->device_id);
    if (c.itf == kInterfaceTypePos) {
        trace(kModCore, 2, "VCORE_Boot: Sending PHYID assign\r\n");
        return sent(c, VCORE_POSPhyIdAssign(c.sup));
    }
    return go_on(c);
}

}  // namespace

// Handler of the boot request. Each call wraps the request, its blocks and the message in a
// BootCall; the first one launches the boot, later ones run the step that req->state names.
int VCORE_BootDevice(ChannelRecord* ch, GtlMsg* msg) {
    trace(kModCore, 1, "Entered VCORE_BootDevice\r\n");
    if (ch == nullptr || ch->device == nullptr) {
        UT_ErrorLog(kModCore, "Invalid ChnlId Passed to VCORE_BootDevice");
        return kStatusInvalidParam;
    }
    VapiRequest* req = step_front_request(ch, "VCORE_BootDevice: Request list empty");
    if (req == nullptr) return kStatusFailure;
    trace(kModCore, 2, "VCORE_BootDevice: Conn %u Req state = %d\r\n", ch->connection_id, req->state);
    // The steps after the first are driven by an answer, so a call without one is turned away
    // before the message is used.
    if (req->state != 1 && msg == nullptr) return kStatusInvalidParam;
    if (req->parameters == nullptr) return boot_end(ch, req, kStatusInvalidParam);
    BootCall c{ch, req, static_cast<BootLoadState*>(req->handler_data), static_cast<const BootImageBlock*>(req->parameters),
               msg, interface_of(ch), req->state};
    if (req->state == 1) return boot_launch(c);
    if (c.st == nullptr) return boot_end(c, kStatusInvalidParam);
    return run_step(c);
}

// Queues a boot. The image is copied, since the boot reads it over many messages and converts its
// header in place; the caller's buffer is neither changed nor needed once this has returned.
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
    // With this the image copy and its block go when the request's parameters are released.
    req->release_parameters = release_boot_image;
    const int status = run_request(&dev->supervisory, req, request);
    trace(kModApi, 1, "Exiting VAPI_BootDevice Status = %d\r\n", status);
    return status;
}

// ---- core dump ----

namespace {

// One memory read. buffer, bytes_read and last point to the caller's memory and must stay valid
// until the read ends.
struct CoreDumpBlock {
    std::uint8_t* buffer;
    std::uint32_t size;
    std::uint32_t* bytes_read;
    std::uint32_t base;
    std::uint32_t memory_size;
    std::uint32_t offset;  // advanced as each read is sent
    std::uint8_t* last;
};

int dump_setup_end(ChannelRecord* sup, VapiRequest* req, int status) {
    set_state(sup->device, status == 0 ? kDeviceDumpReady : kDeviceNotBooted);
    trace(kModCore, 2, "VCORE_SetDeviceForDump Completing req (state=%d status=%d conn=%u)\r\n", req->state, status,
          sup->connection_id);
    return complete_request(sup, req, status);
}

// Leaves the device state alone, so a device ready for dumps stays ready for the next read, even
// after a failed one.
int read_end(ChannelRecord* sup, VapiRequest* req, int status) {
    trace(kModCore, 2, "VCORE_ReadDeviceMemory Completing req (state=%d status=%d conn=%u)\r\n", req->state, status,
          sup->connection_id);
    return complete_request(sup, req, status);
}

std::uint32_t dump_chunk(std::uint8_t itf) {
    return static_cast<std::uint32_t>(itf == kInterfaceTypeCsme ? kDumpChunkCsme : kDumpChunkOther);
}

// One step of the set-up: 0 while it waits for the next answer; the request is ended (and
// its status returned) otherwise. "Go on" runs the next step with the same message. *reg
// gets the step counter, read before the request is completed and gone.
int dump_setup_step(ChannelRecord* sup, VapiRequest* req, GtlMsg* msg, std::uint8_t itf, int* reg) {
    const bool pci = itf == kInterfaceTypePci;
    const bool pos = itf == kInterfaceTypePos;
    const auto end = [&](int status) {
        *reg = req->state;
        dump_setup_end(sup, req, status);
        return status;
    };
    const auto sent = [&](int rc) {
        if (rc != 0) return end(rc);
        *reg = req->state;
        return 0;
    };
    bool checked = false;
    const auto failed = [&](int* rc) {
        if (checked) return false;
        checked = true;
        *rc = check_ack(msg, itf);
        return *rc != 0;
    };
    int rc = 0;
    for (;;) {
        switch (req->state) {
            case 1:
                // PCI has nothing to send here and starts with its clock in step 2.
                if (pci) break;
                if (pos) {
                    trace(kModCore, 2, "VCORE_SetDeviceForDump: Sending PHYID assign\r\n");
                    return sent(VCORE_POSPhyIdAssign(sup));
                }
                trace(kModCore, 2, "VCORE_SetDeviceForDump: Sending MASS assign\r\n");
                return sent(VCORE_MassAssign(sup));
            case 2:
                if (!pci && failed(&rc)) return end(rc);
                return sent(pos ? VCORE_POSSetPLL(sup) : VCORE_BRMSetClock(sup));
            case 3:
                if (failed(&rc)) return end(rc);
                if (pos) break;
                return sent(VCORE_BRMArmSetClkMode(sup));
            case 4:
                if (failed(&rc)) return end(rc);
                return sent(pos ? VCORE_POSSetSDRAM(sup) : VCORE_BRMSetSdramParam(sup));
            case 5:
                if (failed(&rc)) return end(rc);
                if (pci) return sent(VCORE_BRMSetSdramParam2(sup));
                break;
            case 6:
                if (pos) break;
                if (pci && failed(&rc)) return end(rc);
                return sent(VCORE_BRMSetCSParam(sup));
            case 7:
                if (failed(&rc)) return end(rc);
                return end(0);
            default:
                *reg = req->state;
                return 0;
        }
        ++req->state;
    }
}

// The next read: as much as memory and buffer leave, at most a chunk, an odd count other
// than 1 lowered by one. Ends the read when there is nothing to ask for.
int send_read(ChannelRecord* sup, VapiRequest* req) {
    auto* b = static_cast<CoreDumpBlock*>(req->parameters);
    auto* in_flight = static_cast<std::uint32_t*>(req->handler_data);
    const std::uint8_t itf = interface_of(sup);
    std::uint32_t n = b->memory_size - b->offset;
    // bytes_read must not exceed size here, or this unsigned difference would wrap; the answers
    // are checked against the room before they are counted.
    const std::uint32_t room = b->size - *b->bytes_read;
    if (room < n) n = room;
    if (n > dump_chunk(itf)) n = dump_chunk(itf);
    // With 10 bytes of memory left, room for 7 and a larger chunk limit, 7 is lowered to 6. A
    // single byte stays 1, or the read would ask for nothing.
    if (n > 1 && (n & 1) != 0) --n;
    // Reached with a buffer of size 0, which succeeds with no bytes read.
    if (n == 0) return read_end(sup, req, 0);
    *in_flight = n;
    const std::uint32_t at = b->base + b->offset;
    const auto count = static_cast<std::uint16_t>(n);
    const int rc = itf == kInterfaceTypePos ? VCORE_POSMemRead(sup, at, count) : VCORE_BRMFifoRead(sup, at, count);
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
    int reg = 0;
    // The step may have completed the request, so req must not be used after this; reg carries its
    // step counter out for the trace.
    const int status = dump_setup_step(ch, req, msg, interface_of(ch), &reg);
    trace(kModCore, 1, "\r\nVCORE_SetDeviceForDump exiting: Status = %d, Reg = %d\r\n", status, reg);
    return status;
}

// Handler of the memory read. Step 1 clears the caller's results and sends the first read; every
// later call takes one answer whatever its step number, so a read can run over as many messages as
// it needs.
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
        // Holds the size of the read on its way, which copy_dump_answer needs when the answer
        // comes.
        auto* in_flight = static_cast<std::uint32_t*>(std::calloc(1, sizeof(std::uint32_t)));
        if (in_flight == nullptr) return read_end(ch, req, kStatusNoMemory);
        req->handler_data = in_flight;
        *b->bytes_read = 0;
        *b->last = 0;
        return send_read(ch, req);
    }
    const std::uint8_t itf = interface_of(ch);
    const int st = check_ack(msg, itf);
    if (st != 0) return read_end(ch, req, st);
    const std::uint32_t n = *static_cast<std::uint32_t*>(req->handler_data);
    // Refuse before copying: the answer's length comes from the device.
    if (!copy_dump_answer(*msg, n, std::span<std::uint8_t>(b->buffer + *b->bytes_read, b->size - *b->bytes_read),
                          itf == kInterfaceTypeCsme))
        return read_end(ch, req, kStatusUnexpectedResponse);
    *b->bytes_read += n;
    // The end of the memory, as opposed to the end of the buffer, is what sets *last.
    if (b->offset >= b->memory_size) {
        *b->last = 1;
        return read_end(ch, req, 0);
    }
    const std::uint32_t room = b->size - *b->bytes_read;
    // Stops with *last at 0 when the rest of the memory does not fit and less than a chunk of room
    // is left; the caller can go on with another call from offset + *bytes_read. If the rest does
    // fit, reading continues to the end: 80 bytes left with room for 100 are still read.
    if (room < dump_chunk(itf) && b->memory_size - b->offset > room) return read_end(ch, req, 0);
    return send_read(ch, req);
}

namespace {

// Takes over params: they are freed here when no request can be made. The null RequestStruct
// matters to core_dump, which tests the device state right after the set-up, so the call must last
// until the request has ended.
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

// Brings the device into the dump state where needed, then reads one of its memories into the
// caller's buffer. The arguments are tested first, because reading an up device means closing,
// reopening and resetting it, which a bad index or offset must not cause.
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
        // Looked up again: the record found before the close may no longer be the device's.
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
