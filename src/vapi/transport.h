// GTL, the bottom of the library: the DSP devices the board may talk to, the interface that
// reaches each one and its adapter; opens, closes and resets devices, passes messages to the
// adapter and delivers received ones through the read callback given at initialisation.
#pragma once

#include <cstdint>

#include "vapi/gtl_message.h"

namespace vapi {
inline constexpr unsigned kUserDeviceCount = 10;
inline constexpr std::uint16_t kInterfaceCsme = 0;
inline constexpr std::uint16_t kInterfacePci = 1;
inline constexpr std::uint16_t kInterfacePos = 2;
inline constexpr unsigned kInterfaceNameMax = 16;
}  // namespace vapi

// Received messages: the device id and the message, valid only during the call.
using GtlReadCallback = int (*)(std::uint32_t device_id, GtlMsg* msg);

struct CsmeUserDevice {
    CsmeUserDevice* next;
    std::uint16_t interface_type;
    std::uint32_t device_id;
    std::uint8_t needs_boot;
    std::uint8_t model;
    std::uint8_t use_default_channels;
    std::uint16_t channel_count;
    std::uint8_t device_mac[6];
    std::uint8_t host_mac[6];
    const char* interface_name;
    std::uint8_t ack_required;
    std::uint8_t phy_id;  // of a POS device
};

struct CsmeDevInfo {
    std::uint8_t device_mac[6];
    std::uint8_t host_mac[6];
    std::uint32_t ack_required;
    std::uint16_t channel_count;
    char* interface_name;  // a copy of at most 16 characters
};

struct PciDevInfo {
    char* name;
    std::uint16_t channel_count;
};
// A POS device's record is vapi::PosDevInfo (vapi/boot_commands.h): its first byte the PHY id.

// An adapter's handle for one open device (the Ethernet adapter's is its socket address).
using GtlHandle = void*;

struct GtlAdapter {
    int (*open)(std::uint32_t device_id, void* interface_info, GtlHandle* handle, std::uint8_t needs_boot);
    int (*close)(GtlHandle handle);
    int (*reset)(GtlHandle handle);
    int (*write)(GtlHandle handle, GtlMsg* msg);
    int (*shutdown)();
};

struct GtlDevRec {
    std::uint32_t device_id;
    std::uint8_t interface_type;
    std::int32_t interface_index;  // -1 when no interface serves the device
    std::uint8_t needs_boot;
    std::uint8_t open;
    std::uint16_t channel_count;
    std::uint8_t model;
    void* interface_info;  // CsmeDevInfo or PciDevInfo
    GtlHandle handle;
};

struct GtlQuery {
    std::uint8_t interface_type;
    std::uint8_t needs_boot;
    void* interface_info;  // the caller's buffer for a copy (a CsmeDevInfo for CSME)
    std::uint8_t model;
    std::uint16_t channel_count;
};

int GTL_Init(GtlReadCallback callback);
int GTL_Open(std::uint32_t device_id);
int GTL_Close(std::uint32_t device_id);
int GTL_Reset(std::uint32_t device_id);
int GTL_Write(std::uint32_t device_id, GtlMsg* msg);
int GTL_QueryInterface(std::uint32_t device_id, GtlQuery* query);
int GTL_Shutdown();

// The receive side, for a wait inside a read callback: whether this thread is the one that
// runs the callbacks, and one round of its work (1 a message delivered, 0 none, -1 none can come).
bool GTL_OnReceiveThread();
int GTL_ServeReceive(int timeout_ms);

namespace vapi {
// A board variant's change to the built-in device table, applied at each enumeration; null
// on this board (tests put a device that needs a boot on the DSP's interface).
using DeviceTableHook = void (*)(CsmeUserDevice* rows, unsigned count);
void set_device_table_hook(DeviceTableHook hook);
// On: the next initialisation also serves PCI and POS devices, through the host-order
// adapters (vapi/host_order_adapter.h). Off on this board, whose table has the CSME row alone.
void set_host_order_interfaces(bool on);
}  // namespace vapi

CsmeUserDevice* USR_QueryDeviceEnumerate();
int GetHostMac(const char* interface_name, std::uint8_t* mac);
std::uint16_t GetDefaultMaxChnls(std::uint8_t model);
void printMessage(const GtlMsg* msg);
