/*
 * Keeps the registry of devices, their channels and their conferences. Device records live in a
 * fixed array of slots with a parallel array of in-use flags, and a sorted array finds them by
 * device id. Channels and conferences are heap records reachable two ways, by number through their
 * device and by id through a tree, and the add and remove functions keep both ways in step.
 * DMGR_Init must succeed before devices are added, and DMGR_Close drops the tables.
 */
#include "vapi/device_manager.h"

#include <cstdlib>
#include <cstring>

#include "vapi/gtl_message.h"
#include "vapi/status.h"
#include "vapi/ut_log.h"
#include "vapi/ut_os.h"

using namespace vapi;

// Optional application hooks. The first may adjust the defaults during DMGR_Init; the second runs
// at the start of DMGR_Close, where a non-zero result is logged and closing goes on.
void (*pfnUsrQueryVapiDefaultsEnumerate)(VapiConfig*) = nullptr;
int (*pfnUsrDefaultsClose)(void*) = nullptr;

namespace {

// Lookups hand out pointers into this array, so it must not be reallocated or moved while devices
// are in use.
DeviceRecord* pastDevices_g = nullptr;
std::uint8_t* pabIsDevNodeAllocated_g = nullptr;
UT_SortedArray* pstDeviceArr_g = nullptr;
UT_AVLTree* pstConnTree_g = nullptr;
UT_AVLTree* pstConfTree_g = nullptr;
sem_t* pstSemDevArr_g = nullptr;
// The slot count taken at start, matching the allocated arrays. Loops use it rather than
// max_devices, so a later change to the configuration cannot carry them past the end.
unsigned g_device_slots = 0;

}  // namespace

namespace vapi {

// Types 0 and 2 have their own limits; any other value gets the PCI size.
std::uint32_t max_message_size(std::uint8_t interface_type) {
    if (interface_type == 0) return kMaxMsgSizeEth;
    if (interface_type == 2) return kMaxMsgSizePos;
    return kMaxMsgSizePci;
}

}  // namespace vapi

// Steps run in order and the first failure ends the start-up with its status, leaving what was
// already built in the globals.
int DMGR_Init() {
    pstConnTree_g = UT_CreateAVLTree();
    if (pstConnTree_g == nullptr) return kStatusCreateFailed;
    pstConfTree_g = UT_CreateAVLTree();
    if (pstConfTree_g == nullptr) return kStatusCreateFailed;
    pstSemDevArr_g = UT_SemInit(1);
    if (pstSemDevArr_g == nullptr) return kStatusCreateFailed;
    DMGR_SetVAPIDefaults(&stVAPIConfig_g);
    // The hook comes after the built-in values, so its changes stay, and before max_devices is
    // read, so it can set the number of slots. The device configuration table is filled afterwards
    // and would overwrite changes made to it here.
    if (pfnUsrQueryVapiDefaultsEnumerate != nullptr) pfnUsrQueryVapiDefaultsEnumerate(&stVAPIConfig_g);
    DMGR_SetVAPIDeviceConfig(astDeviceConfig_g);
    g_device_slots = stVAPIConfig_g.max_devices;
    // At least one element is requested, because calloc may return null for size zero and that
    // would look like a lack of memory. With max_devices 0 the slot count remains 0, and adding a
    // device reports kStatusNoMemory. Zeroed flags mean free slots.
    pabIsDevNodeAllocated_g = static_cast<std::uint8_t*>(std::calloc(g_device_slots ? g_device_slots : 1, 1));
    if (pabIsDevNodeAllocated_g == nullptr) return kStatusNoMemory;
    pastDevices_g = static_cast<DeviceRecord*>(std::calloc(g_device_slots ? g_device_slots : 1, sizeof(DeviceRecord)));
    if (pastDevices_g == nullptr) return kStatusNoMemory;
    pstDeviceArr_g = UT_CreateSortedArray(g_device_slots);
    if (pstDeviceArr_g == nullptr) return kStatusCreateFailed;
    return 0;
}

// The hook runs first, while the tables still exist. Pointers are cleared as they are released, so
// DMGR_AddDevice and DMGR_GetNextDevice find null and refuse.
void DMGR_Close() {
    if (pfnUsrDefaultsClose != nullptr && pfnUsrDefaultsClose(nullptr) != 0)
        trace(kModUtil, 4, " PFNUSRQueryVAPIDefaultsClose returned error\r\n");
    std::free(pastDevices_g);
    pastDevices_g = nullptr;
    std::free(pabIsDevNodeAllocated_g);
    pabIsDevNodeAllocated_g = nullptr;
    UT_DeleteSortedArray(pstDeviceArr_g);
    pstDeviceArr_g = nullptr;
    if (pstConnTree_g) UT_DeleteAVLTree(pstConnTree_g);
    pstConnTree_g = nullptr;
    if (pstConfTree_g) UT_DeleteAVLTree(pstConfTree_g);
    pstConfTree_g = nullptr;
    UT_SemDestroy(pstSemDevArr_g);
    pstSemDevArr_g = nullptr;
    g_device_slots = 0;
}

// Stores a copy of the caller's record in the first free slot and indexes it by device id. The
// copy is a plain struct assignment, so anything the record points to is shared, not duplicated.
int DMGR_AddDevice(const DeviceRecord* record) {
    if (record == nullptr || pastDevices_g == nullptr) return kStatusNoMemory;
    UT_SemWait(pstSemDevArr_g, kUtWaitForever);
    unsigned slot = 0;
    for (; slot < g_device_slots && pabIsDevNodeAllocated_g[slot]; ++slot) {
        if (pastDevices_g[slot].device_id == record->device_id) {
            UT_SemPost(pstSemDevArr_g);
            return kStatusDeviceExists;
        }
    }
    // Reaching the end of the loop means that no slot is free.
    if (slot == g_device_slots) {
        UT_SemPost(pstSemDevArr_g);
        return kStatusNoMemory;
    }
    DeviceRecord* copy = &pastDevices_g[slot];
    *copy = *record;
    pabIsDevNodeAllocated_g[slot] = 1;
    copy->slot = slot;
    // The supervisory channel must refer to the stored record; the assignment above brought over
    // whatever the caller's record held there.
    copy->supervisory.device = copy;
    UT_SemPost(pstSemDevArr_g);
    const UT_ArrayElement e{record->device_id, copy};
    UT_AddElement(pstDeviceArr_g, &e);
    return 0;
}

// Gives the slot back and drops the device from the index. The record's contents are not cleared,
// but a pointer obtained earlier must no longer be used, since the next device added may take the
// same slot.
void DMGR_RemoveDevice(std::uint32_t device_id) {
    DeviceRecord* dev = DMGR_GetDevice(device_id);
    if (dev == nullptr) {
        UT_ErrorLog(kModCore, "DMGR_RemoveDevice: Dev does not exist\r\n");
        return;
    }
    UT_SemWait(pstSemDevArr_g, kUtWaitForever);
    pabIsDevNodeAllocated_g[dev->slot] = 0;
    UT_SemPost(pstSemDevArr_g);
    const UT_ArrayElement e{device_id, nullptr};
    UT_RemElement(pstDeviceArr_g, &e);
}

DeviceRecord* DMGR_GetDevice(std::uint32_t device_id) {
    UT_ArrayElement* e = UT_SearchElement(device_id, pstDeviceArr_g);
    return e ? static_cast<DeviceRecord*>(e->value) : nullptr;
}

// The index is both start and result, and the caller must add one before asking again or it gets
// the same device. With slots 0 and 2 in use, starting at 1 returns slot 2 and sets the index to
// 2; starting at 3 returns null and leaves the index alone. A negative start counts as 0.
DeviceRecord* DMGR_GetNextDevice(int* index) {
    trace(kModCore, 1, "\nDMGR_GetNextDevice:Entry\r\n");
    DeviceRecord* found = nullptr;
    if (index != nullptr && pabIsDevNodeAllocated_g != nullptr) {
        for (unsigned i = *index < 0 ? 0 : static_cast<unsigned>(*index); i < g_device_slots; ++i) {
            trace(kModCore, 1, "\nDMGR_GetNextDevice:Inside for\r\n");
            if (pabIsDevNodeAllocated_g[i]) {
                *index = static_cast<int>(i);
                found = &pastDevices_g[i];
                break;
            }
        }
    }
    trace(kModCore, 1, "\nDMGR_GetNextDevice:Exit\r\n");
    return found;
}

ChannelRecord* DMGR_GetChannel(std::uint32_t device_id, std::uint16_t channel) {
    DeviceRecord* dev = DMGR_GetDevice(device_id);
    if (dev == nullptr) return nullptr;
    // Tested before the range check because this channel is part of the device record and has no
    // entry in the channels array.
    if (channel == kSupervisoryChannel) return &dev->supervisory;
    if (channel >= dev->channel_count || dev->channels == nullptr) return nullptr;
    return dev->channels[channel];
}

// Ids are cast to signed tree keys, so those above 0x7FFFFFFF become negative. Adding and removing
// use the same cast, which keeps the keys matching.
ChannelRecord* DMGR_GetConnection(std::uint32_t connection_id) {
    return static_cast<ChannelRecord*>(UT_SearchInAVLTree(pstConnTree_g, static_cast<std::int32_t>(connection_id)));
}

// Creates a zeroed record with just its connection id set; the caller fills in the rest. It ends
// up in both the device's channel slot and the connection tree, or in neither, and null reports
// failure.
ChannelRecord* DMGR_AddChnl(DeviceRecord* device, std::uint16_t channel, std::uint32_t connection_id) {
    if (device == nullptr || channel >= device->channel_count || device->channels == nullptr) {
        UT_ErrorLog(kModCore, "DMGR_AddChnl: Could not add, Invalid channel id\r\n");
        return nullptr;
    }
    auto* rec = static_cast<ChannelRecord*>(std::calloc(1, sizeof(ChannelRecord)));
    if (rec == nullptr) {
        UT_ErrorLog(kModCore, "DMGR_AddChnl: Insufficient memory \r\n");
        return nullptr;
    }
    if (device->channels[channel] != nullptr) {
        UT_ErrorLog(kModCore, "Channel %u already exists on dev. %u\r\n", channel, device->device_id);
        std::free(rec);
        return nullptr;
    }
    rec->connection_id = connection_id;
    device->channels[channel] = rec;
    // If the tree refuses the id, the slot is emptied again before the record is freed, so the
    // device keeps no dangling pointer.
    if (UT_AddToAVLTree(pstConnTree_g, static_cast<std::int32_t>(connection_id), rec) != 0) {
        device->channels[channel] = nullptr;
        std::free(rec);
        UT_ErrorLog(kModCore, "Could not add channel, Invalid ConnId");
        return nullptr;
    }
    return rec;
}

void DMGR_RemoveChnl(DeviceRecord* device, std::uint16_t channel) {
    if (device == nullptr || channel >= device->channel_count || device->channels == nullptr) return;
    ChannelRecord* rec = device->channels[channel];
    if (rec == nullptr) return;
    // The tree entry goes first: its key is read from the record, which the next line frees.
    // Memory the record points to is not released here.
    UT_RemFromAVLTree(pstConnTree_g, static_cast<std::int32_t>(rec->connection_id));
    std::free(rec);
    device->channels[channel] = nullptr;
}

// Moves the record pointer between slots of one device. The connection tree holds the same record
// under its connection id, so lookup by id needs no update; the record's own fields are untouched.
int DMGR_MoveChnl(DeviceRecord* device, std::uint16_t from, std::uint16_t to) {
    if (device == nullptr || from >= device->channel_count || to >= device->channel_count || device->channels == nullptr) {
        UT_ErrorLog(kModCore, "DMGR_MoveChnl: Could not move, Invalid channel id\r\n");
        return -1;
    }
    // Checked before the slot is looked at, so moving a channel number in range onto itself
    // succeeds even when the slot is empty.
    if (from == to) return 0;
    if (device->channels[from] == nullptr) {
        UT_ErrorLog(kModCore, "Channel %u does not exist on dev. %u\r\n", from, device->device_id);
        return -1;
    }
    if (device->channels[to] != nullptr) {
        UT_ErrorLog(kModCore, "Channel %u  already exists on dev. %u\r\n", to, device->device_id);
        return -1;
    }
    device->channels[to] = device->channels[from];
    device->channels[from] = nullptr;
    return 0;
}

// Follows the same both-or-neither scheme as DMGR_AddChnl, with a fixed table of kMaxConferences
// slots per device and a tree of its own for conference ids.
ConferenceRecord* DMGR_AddConf(DeviceRecord* device, std::uint16_t conference, std::uint32_t conference_id) {
    if (device == nullptr || conference >= kMaxConferences) {
        UT_ErrorLog(kModCore, "DMGR_AddConf: Could not add, Invalid conference id\r\n");
        return nullptr;
    }
    auto* rec = static_cast<ConferenceRecord*>(std::calloc(1, sizeof(ConferenceRecord)));
    if (rec == nullptr) {
        UT_ErrorLog(kModCore, "DMGR_AddConf: Insufficient memory \r\n");
        return nullptr;
    }
    if (device->conferences[conference] != nullptr) {
        UT_ErrorLog(kModCore, "Conference %u already exists on dev. %u\r\n", conference, device->device_id);
        std::free(rec);
        return nullptr;
    }
    rec->conference_id = conference_id;
    device->conferences[conference] = rec;
    if (UT_AddToAVLTree(pstConfTree_g, static_cast<std::int32_t>(conference_id), rec) != 0) {
        device->conferences[conference] = nullptr;
        std::free(rec);
        UT_ErrorLog(kModCore, "Could not add conference, Invalid ConfId");
        return nullptr;
    }
    return rec;
}

void DMGR_RemoveConf(DeviceRecord* device, std::uint16_t conference) {
    if (device == nullptr || conference >= kMaxConferences) return;
    ConferenceRecord* rec = device->conferences[conference];
    if (rec == nullptr) return;
    // As for channels, the id must be read and taken out of the tree before the record is freed.
    UT_RemFromAVLTree(pstConfTree_g, static_cast<std::int32_t>(rec->conference_id));
    std::free(rec);
    device->conferences[conference] = nullptr;
}

ConferenceRecord* DMGR_GetConfById(std::uint32_t conference_id) {
    return static_cast<ConferenceRecord*>(UT_SearchInAVLTree(pstConfTree_g, static_cast<std::int32_t>(conference_id)));
}

// Conference numbers are counted per device, so the device id is needed as well. An unknown
// device, a number out of range and an empty slot all give null.
ConferenceRecord* DMGR_GetConfByNo(std::uint32_t device_id, std::uint16_t conference) {
    if (conference >= kMaxConferences) return nullptr;
    DeviceRecord* dev = DMGR_GetDevice(device_id);
    return dev ? dev->conferences[conference] : nullptr;
}
