// The library's start and end, devices, event callbacks and statistics.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <cstdlib>

#include "vapi/conference_requests.h"
#include "vapi/defaults.h"
#include "vapi/device_manager.h"
#include "vapi/event_path.h"
#include "vapi/request_engine.h"
#include "vapi/status.h"
#include "vapi/transport.h"
#include "vapi/ut_log.h"
#include "vapi/ut_os.h"
#include "vapi/ut_timer.h"
#include "vapi/vapi.h"

using namespace vapi;

// Set as the last step of VAPI_Init and cleared as the last of VAPI_Close; the device calls below
// refuse to work while it is 0.
std::uint8_t bVapiInitialized_g = 0;
// Its semaphore is also the switch for counting: while sem is null, stat_add drops the change.
VapiStatistics vapi_stat = {};
const char gstrCurrentVer[] = "VAPI Library Release 2.3.2, API Version 3.1";
VapiEventCallback pfnEventCallback_g = nullptr;

namespace vapi {

// A negative delta works through unsigned wrap-around: -1 is added as 4294967295, which takes a
// counter from 3 to 2.
void stat_add(std::uint32_t VapiStatistics::*counter, int delta) {
    sem_t* sem = vapi_stat.sem;
    if (sem == nullptr) return;
    UT_SemWait(sem, kUtWaitForever);
    vapi_stat.*counter += static_cast<std::uint32_t>(delta);
    UT_SemPost(sem);
}

std::shared_mutex& delivery_lock() {
    // Built on first use, so it is ready whichever thread or source file asks first.
    static std::shared_mutex lock;
    return lock;
}

// Takes a device apart from the outside in: transport first, then channels, conferences, the
// supervisory channel and last the manager's entry. A mode other than 0 is refused before anything
// is touched. A failing GTL_Close is only logged, and the rest still goes.
int APPITF_CloseDevice(DeviceRecord* dev, int mode) {
    trace(kModApi, 1, "\nAPPITF_CloseDevice:Entry\r\n");
    if (mode != 0) {
        UT_ErrorLog(kModApi, "APPITF_CloseDevice: Unsupported mode\r\n");
        return kStatusNotSupported;
    }
    // Waits for the message now being handled and keeps further ones out until the function
    // returns. A thread that already holds this lock shared, as in a callback run by the receive
    // thread, would wait for itself here.
    std::unique_lock<std::shared_mutex> no_delivery(delivery_lock());
    // The state is a plain byte in the record; atomic_ref makes this store atomic for threads that
    // read it in the same way.
    std::atomic_ref<std::uint8_t>(dev->state).store(kDeviceClosing);
    trace(kModApi, 1, "Removing Device from GTL\r\n");
    const int rc = GTL_Close(dev->device_id);
    if (rc != 0) UT_ErrorLog(kModApi, "GTL_Close Failed %d\r\n", rc);
    for (unsigned i = 0; dev->channels != nullptr && i < dev->channel_count; ++i) {
        // The table is indexed by channel and may have gaps where no connection exists.
        if (dev->channels[i] == nullptr) continue;
        trace(kModApi, 1, "VAPI_CloseDevice(%u) Closing channel at index %u", dev->device_id, i);
        VCORE_CloseChnl(dev->channels[i]);
    }
    std::free(dev->channels);
    dev->channels = nullptr;
    // Conferences go with their device: nothing could reach their records afterwards.
    for (ConferenceRecord*& conf : dev->conferences)
        if (conf != nullptr) release_conference(conf);
    trace(kModApi, 1, "Removing Device from DMGR\r\n");
    std::free(dev->interface_info);  // the interface name inside stays the transport's
    dev->interface_info = nullptr;
    // The supervisory channel is part of the device record itself, so it has to be closed before
    // the manager drops that record.
    VCORE_CloseChnl(&dev->supervisory);
    // The record belongs to the manager, so dev must not be used after this call.
    DMGR_RemoveDevice(dev->device_id);
    trace(kModApi, 1, "\nAPPITF_CloseDevice:Exit\r\n");
    return 0;
}

}  // namespace vapi

namespace {

int VAPI_InitStatisticsCounters() {
    vapi_stat = {};
    // A start value of 1 makes the semaphore a lock: one holder at a time.
    vapi_stat.sem = UT_SemInit(1);
    return vapi_stat.sem ? 0 : kStatusNoMemory;
}

int VCORE_Init() {
    pfnEventCallback_g = nullptr;
    return 0;
}

void VCORE_Close() { pfnEventCallback_g = nullptr; }

// Writes with printf because the log layer is not running at this point. The name is printed as
// given, so VAPI_Close's argument gives "VAPI_Close: VAPI_Close: VAPI library not initialized."
int not_initialised(const char* name) {
    std::printf("%s: VAPI library not initialized.\r\n", name);
    return kStatusNotInitialized;
}

}  // namespace

// Starts the layers from the bottom up and returns the status of the first that fails. A second
// call without VAPI_Close in between gets kStatusFailure and changes nothing.
int VAPI_Init() {
    if (bVapiInitialized_g) {
        std::puts("VAPI_Init: VAPI library already initialized.\r");
        return kStatusFailure;
    }
    // Comes before the timers and the transport, whose threads count through stat_add and would
    // lose their counts without the semaphore.
    int rc = VAPI_InitStatisticsCounters();
    if (rc != 0) return rc;
    rc = UT_Init();
    if (rc != 0) {
        std::puts("UT_Init Module Failed to initialize\r");
        return rc;
    }
    rc = GTL_Init(VCORE_GTLReadCallback);
    if (rc != 0) {
        UT_ErrorLog(kModApi, "Failed to initialize GTL Layer\r\n");
        return rc;
    }
    rc = DMGR_Init();
    if (rc != 0) {
        UT_ErrorLog(kModApi, "Failed to initilize DMGR Module\r\n");
        return rc;
    }
    rc = VCORE_Init();
    if (rc != 0) {
        UT_ErrorLog(kModApi, "Failed to initilize VCORE Module\r\n");
        return rc;
    }
    std::puts("\r\n*************************************************************\r");
    std::printf("%s\r\n", gstrCurrentVer);
    std::puts("*************************************************************\r\n\r");
    bVapiInitialized_g = 1;
    trace(kModApi, 1, "VAPI Initilized sucessfully\r\n");
    return 0;
}

// Stops the layers in the reverse order of VAPI_Init, after closing the devices that are still
// open. Only the transport's shutdown status is returned.
int VAPI_Close() {
    if (!bVapiInitialized_g) return not_initialised("VAPI_Close: VAPI_Close");
    trace(kModApi, 1, "Entered VAPI_Close\r\n");
    trace(kModApi, 2, "Closing DMGR...\r\n");
    int cursor = -1;
    trace(kModApi, 1, "\nVAPI_Close: before DMGR_GetNextDevice \r\n");
    for (DeviceRecord* dev = DMGR_GetNextDevice(&cursor); dev != nullptr; dev = DMGR_GetNextDevice(&cursor)) {
        trace(kModApi, 1, "\nVAPI_Close: before APPITF_CloseDevice \r\n");
        // Mode 0 matters here: a refused close would leave the device listed, and the loop would
        // find it again without end.
        APPITF_CloseDevice(dev, 0);
        trace(kModApi, 1, "\nVAPI_Close: after APPITF_CloseDevice \r\n");
        // The entry under the cursor has just been removed, so the search starts over; the loop
        // ends when the manager has no device left.
        cursor = -1;
    }
    trace(kModApi, 1, "\nVAPI_Close: After While loop\r\n");
    DMGR_Close();
    trace(kModApi, 2, "Closing VCORE...\r\n");
    VCORE_Close();
    trace(kModApi, 2, "Closing GTL...\r\n");
    const int rc = GTL_Shutdown();
    if (rc != 0) UT_ErrorLog(kModApi, "Failed to shutdown GTL Layer\r\n");
    trace(kModApi, 2, "Closing UT...\r\n");
    UT_Close();
    // Last: the receive and timer threads count until the transport and utilities have stopped.
    sem_t* sem = vapi_stat.sem;
    // Cleared before the semaphore is destroyed, so that a later stat_add returns at once instead
    // of using freed memory.
    vapi_stat.sem = nullptr;
    UT_SemDestroy(sem);
    bVapiInitialized_g = 0;
    return rc;
}

// Fills a temporary record step by step and hands it to the manager only when it is complete, so a
// half-opened device is never listed. The transport is opened before the record is filled, because
// the interface type, model and channel count come from its query.
int VAPI_OpenDevice(std::uint32_t device_id, VapiEventCallback callback) {
    if (!bVapiInitialized_g) return not_initialised("VAPI_OpenDevice");
    trace(kModApi, 1, "Entered VAPI_OpenDevice %d,0x%x\r\n", static_cast<int>(device_id),
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(callback)));
    auto* dev = static_cast<DeviceRecord*>(std::calloc(1, sizeof(DeviceRecord)));
    if (dev == nullptr) return kStatusNoMemory;
    if (DMGR_GetDevice(device_id) != nullptr) {
        UT_ErrorLog(kModApi, "Device is already Open\r\n");
        std::free(dev);
        return kStatusDeviceAlreadyOpen;
    }
    int rc = GTL_Open(device_id);
    if (rc < 0) {
        UT_ErrorLog(kModApi, "GTL Open device Failed\r\n");
        std::free(dev);
        // The transport's own code for an open device is turned into the public status; other
        // errors pass through unchanged.
        return rc == kGtlAlreadyOpen ? kStatusDeviceAlreadyOpen : rc;
    }
    // Any failure from here gives the transport its device back, so a later open can succeed.
    auto fail = [&](int status) {
        // calloc left the pointers null and free ignores null, so this can run after any of the
        // later steps.
        std::free(dev->interface_info);
        std::free(dev->channels);
        // A null request pointer means the supervisory channel was never set up, and there is
        // nothing to close.
        if (dev->supervisory.requests != nullptr) VCORE_CloseChnl(&dev->supervisory);
        std::free(dev);
        // Uses the parameter, as the record and its device_id are already freed.
        GTL_Close(device_id);
        return status;
    };
    dev->device_id = device_id;
    dev->event_callback = reinterpret_cast<void*>(callback);
    dev->supervisory.connection_id = device_id;
    dev->supervisory.event_callback = reinterpret_cast<void*>(callback);
    dev->supervisory.dsp_channel = kSupervisoryChannel;
    dev->interface_info = std::calloc(1, sizeof(CsmeDevInfo));
    if (dev->interface_info == nullptr) return fail(kStatusNoMemory);
    GtlQuery q{};
    q.interface_info = dev->interface_info;
    rc = GTL_QueryInterface(device_id, &q);
    if (rc != 0) {
        UT_ErrorLog(kModApi, "VAPI_OpenDevice: GTL_QueryInterface Failed %d\r\n", rc);
        return fail(rc);
    }
    dev->interface_type = q.interface_type;
    dev->boot_needed = q.needs_boot;
    dev->device_type = q.model;
    dev->channel_count = q.channel_count;
    DeviceConfig* config = DMGR_GetVAPIDeviceConfig(dev->device_type);
    // A model without a configuration cannot be opened, since its memory regions would be unknown.
    if (config == nullptr) return fail(kStatusInvalidDevice);
    dev->memory_count = config->region_count;
    for (unsigned i = 0; i < kMemoryRegions; ++i) {
        dev->memory_base[i] = config->region_base[i];
        dev->memory_size[i] = config->region_size[i];
    }
    // At least one slot is asked for: calloc of zero elements may return null, which the next test
    // would take for lack of memory.
    dev->channels = static_cast<ChannelRecord**>(std::calloc(dev->channel_count ? dev->channel_count : 1,
                                                             sizeof(ChannelRecord*)));
    if (dev->channels == nullptr) return fail(kStatusNoMemory);
    dev->max_msg_size = max_message_size(dev->interface_type);
    // A device that still has to be booted keeps the 0 that calloc put there.
    if (dev->boot_needed == 0) dev->state = kDeviceUp;
    trace(kModCore, 1, "VAPI_OpenDevice: DevId = %d, ItfType = %d\r\n", static_cast<int>(device_id),
          dev->interface_type);
    // Must come before DMGR_AddDevice, whose copy of the record would otherwise lack a working
    // supervisory channel.
    if (VCORE_InitChannel(dev, kSupervisoryChannel, nullptr) == nullptr) return fail(kStatusNoMemory);
    rc = DMGR_AddDevice(dev);
    if (rc != 0) {
        UT_ErrorLog(kModApi, "DMGR failed to add device\r\n");
        return fail(rc);
    }
    // Only the outer record is freed. The channel table and interface info it points to live on
    // through the copy, until APPITF_CloseDevice frees them.
    std::free(dev);  // the manager keeps its own copy of the record
    trace(kModApi, 1, "Exiting VAPI_OpenDevice: Status %d\r\n", 0);
    return 0;
}

// The mode is passed on unchecked, so a value other than 0 comes back as kStatusNotSupported with
// the device still open.
int VAPI_CloseDevice(std::uint32_t device_id, int mode) {
    if (!bVapiInitialized_g) return not_initialised("VAPI_CloseDevice");
    trace(kModApi, 1, "Entered VAPI_CloseDevice for dev = %u\r\n", device_id);
    DeviceRecord* dev = DMGR_GetDevice(device_id);
    if (dev == nullptr) {
        UT_ErrorLog(kModApi, "Invalid device id\r\n");
        return kStatusInvalidDevice;
    }
    const int rc = APPITF_CloseDevice(dev, mode);
    trace(kModApi, 1, "Exiting VAPI_CloseDevice\r\n");
    return rc;
}

int VAPI_RegisterEventCallback(std::uint32_t id, std::uint8_t level, VapiEventCallback callback) {
    if (!bVapiInitialized_g) return not_initialised("VAPI_RegisterEventCallback");
    trace(kModApi, 1, "Entered VAPI_RegisterEventCallback %d,%d,%x\r\n", static_cast<int>(id), level,
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(callback)));
    int rc = 0;
    void* cb = reinterpret_cast<void*>(callback);
    if (level == kLevelConnection) {
        ChannelRecord* ch = DMGR_GetConnection(id);
        if (ch == nullptr) rc = kStatusInvalidConnection;
        else ch->event_callback = cb;
    } else if (level == kLevelDevice) {
        DeviceRecord* dev = DMGR_GetDevice(id);
        if (dev == nullptr) {
            rc = kStatusInvalidDevice;
        } else {
            dev->event_callback = cb;
            // The callback is kept in two places, as VAPI_OpenDevice sets them; both must change
            // together or events would be split between the old and the new one.
            dev->supervisory.event_callback = cb;
        }
    } else if (level == kLevelConference) {
        // One callback serves conferences for the whole library, so the id is not looked at.
        pfnEventCallback_g = callback;
    }
    trace(kModApi, 1, "Exiting VAPI_RegisterEventCallback Status %d\r\n", rc);
    return rc;
}

const char* VAPI_GetVersion() { return gstrCurrentVer; }

// Holds the semaphore over all the lines, so the five numbers belong to one moment; stat_add waits
// meanwhile. Prints nothing while the library is closed.
void VAPI_PrintStatistics() {
    if (vapi_stat.sem == nullptr) return;
    UT_SemWait(vapi_stat.sem, kUtWaitForever);
    std::printf("vapi_frames_completed=%u\r\n", vapi_stat.completed);
    std::printf("vapi_frames_queued=%u\r\n", vapi_stat.queued);
    std::printf("api_frames_received=%u\r\n", vapi_stat.received);
    std::printf("api_error_frames_received=%u\r\n", vapi_stat.error_frames);
    std::printf("api_frames_sent=%u\r\n", vapi_stat.sent);
    UT_SemPost(vapi_stat.sem);
}
