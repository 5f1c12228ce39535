// The library's registry: records of the open DSP devices, their channels (connections) and
// conferences, found by device id, connection id, conference id or by number within a device.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cstdint>

#include "vapi/defaults.h"
#include "vapi/ut_containers.h"
#include "vapi/ut_timer.h"

namespace vapi {

inline constexpr unsigned kMaxConferences = 64;
inline constexpr unsigned kMaxParticipants = 128;
inline constexpr std::uint32_t kMaxMsgSizeEth = 1360;
inline constexpr std::uint32_t kMaxMsgSizePci = 65520;
inline constexpr std::uint32_t kMaxMsgSizePos = 500;
inline constexpr std::uint8_t kDeviceUp = 3;

struct DeviceRecord;
struct ConferenceRecord;

struct ChannelRecord {
    std::uint32_t connection_id;
    DeviceRecord* device;
    void* event_callback;
    std::uint32_t user_data;  // the application's, given at creation; never called
    std::uint16_t type;
    std::uint8_t state;
    std::uint16_t dsp_channel;
    std::uint16_t timeslot;
    void* parameters;
    UT_List* requests;
    sem_t* index_sem;
    sem_t* list_sem;
    UT_Timer* response_timer;
    std::uint8_t command_index;
    std::uint32_t dest_ip;
    std::uint16_t dest_port;
    std::uint16_t src_port;
    std::uint8_t ip_header_set;
    std::uint8_t role;
    ConferenceRecord* conference;
    // Under play_sem.
    std::uint32_t plays_started;
    std::uint32_t plays_stopped;
    std::uint32_t recordings_started;
    std::uint32_t recordings_stopped;
    std::uint8_t activity;  // 0 idle, 1 recording, 2 playing
    sem_t* play_sem;
    sem_t* handler_sem;
    // The engine's time-out guard, under index_sem: the index the response timer was armed
    // for, and whether it still waits (a late time-out must not fail the next request).
    std::uint8_t armed_index;
    std::uint8_t timer_armed;
    // The thread that holds handler_sem (read and written through std::atomic_ref), so that
    // work it launches itself (a completion that starts the next request, a callback that
    // queues one) does not wait on its own lock; 0 when nobody holds it.
    pthread_t handler_owner;
};

struct DeviceRecord {
    std::uint32_t device_id;
    std::uint8_t interface_type;
    void* interface_info;
    void* event_callback;
    std::uint8_t state;
    std::uint8_t boot_needed;
    std::uint32_t memory_count;
    std::uint32_t memory_base[kMemoryRegions];
    std::uint32_t memory_size[kMemoryRegions];
    std::uint32_t slot;
    std::uint32_t max_msg_size;
    std::uint16_t channel_count;
    ChannelRecord** channels;
    ChannelRecord supervisory;
    std::uint8_t ip_address[4];
    ConferenceRecord* conferences[kMaxConferences];
    std::uint8_t spu_feature;
    std::uint8_t device_type;
    std::uint8_t multi_commands;
    std::uint8_t ip_mode;
    std::uint8_t address_mode;    // 1 address list, 2 single address (set by pass-through)
    std::uint8_t eth_header_set;  // the device Ethernet header command succeeded
};

struct ConferenceRecord {
    std::uint32_t conference_id;
    std::uint16_t dsp_conference;
    DeviceRecord* device;
    ChannelRecord* participants[kMaxParticipants];
    void* params;
    std::uint8_t dts_flag;
    void* dts_block;
};

// The largest message of an interface type (0 the Ethernet encapsulation, 2 POS, else PCI).
std::uint32_t max_message_size(std::uint8_t interface_type);

}  // namespace vapi

// Optional user hooks, null on the board: change the defaults once they are loaded (a test
// shortens the response time-out this way), and a hook called when the manager closes.
extern void (*pfnUsrQueryVapiDefaultsEnumerate)(VapiConfig*);
extern int (*pfnUsrDefaultsClose)(void*);

int DMGR_Init();
void DMGR_Close();
int DMGR_AddDevice(const vapi::DeviceRecord* record);
void DMGR_RemoveDevice(std::uint32_t device_id);
vapi::DeviceRecord* DMGR_GetDevice(std::uint32_t device_id);
vapi::DeviceRecord* DMGR_GetNextDevice(int* index);
vapi::ChannelRecord* DMGR_GetChannel(std::uint32_t device_id, std::uint16_t channel);
vapi::ChannelRecord* DMGR_GetConnection(std::uint32_t connection_id);
vapi::ChannelRecord* DMGR_AddChnl(vapi::DeviceRecord* device, std::uint16_t channel, std::uint32_t connection_id);
void DMGR_RemoveChnl(vapi::DeviceRecord* device, std::uint16_t channel);
int DMGR_MoveChnl(vapi::DeviceRecord* device, std::uint16_t from, std::uint16_t to);
vapi::ConferenceRecord* DMGR_AddConf(vapi::DeviceRecord* device, std::uint16_t conference, std::uint32_t conference_id);
void DMGR_RemoveConf(vapi::DeviceRecord* device, std::uint16_t conference);
vapi::ConferenceRecord* DMGR_GetConfById(std::uint32_t conference_id);
vapi::ConferenceRecord* DMGR_GetConfByNo(std::uint32_t device_id, std::uint16_t conference);
