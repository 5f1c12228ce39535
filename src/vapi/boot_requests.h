// Devices that come up in their boot ROM: the boot-ROM commands, the boot MAC assignment
// that makes such a device answer to its own MAC, the boot that loads a firmware image and
// starts it, and the memory dump that reads a device's memory through the ROM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vapi/boot_commands.h"
#include "vapi/device_manager.h"
#include "vapi/gtl_message.h"
#include "vapi/vapi.h"

namespace vapi {

inline constexpr std::uint8_t kDeviceNotBooted = 0;
inline constexpr std::uint8_t kDeviceDumpReady = 1;
inline constexpr std::uint8_t kDeviceBooting = 2;
inline constexpr std::uint8_t kDeviceMacAssigned = 5;
inline constexpr std::uint8_t kBootAck = 0x14;          // the ROM's answer code
inline constexpr std::uint32_t kBootMacAddress = 0x100DE344;
inline constexpr std::uint16_t kBootMacValue = 0x0010;
inline constexpr std::size_t kDumpChunkCsme = 1400;
inline constexpr std::size_t kDumpChunkOther = 256;  // PCI and POS
inline constexpr std::size_t kBootCommandHeader = 6;   // index word, command word, 0

// Copies one memory-read answer of n bytes (its parameters from data offset 6) into out in
// memory order, undoing the exchange of each word's bytes when exchange is set (the
// Ethernet encapsulation). False for an answer that holds fewer bytes than asked for.
bool copy_dump_answer(const GtlMsg& answer, std::size_t n, std::span<std::uint8_t> out, bool exchange = true);

}  // namespace vapi

int VAPI_AssignBootMAC(std::uint32_t device_id, const RequestStruct* request);
int VAPI_BootDevice(std::uint32_t device_id, const void* image, std::uint32_t size, const RequestStruct* request);
// Always blocks. Reads memory index mem_index from offset on into buffer; *last is 1 once the
// memory's end was read.
int VAPI_GetCoreDump(std::uint32_t device_id, std::uint8_t mem_index, std::uint8_t* buffer, std::uint32_t size,
                     std::uint32_t* bytes_read, std::uint32_t offset, std::uint8_t* last);

int VCORE_AssignBootMAC(vapi::ChannelRecord* channel, GtlMsg* msg);
int VCORE_BootDevice(vapi::ChannelRecord* channel, GtlMsg* msg);
int VCORE_SetDeviceForDump(vapi::ChannelRecord* channel, GtlMsg* msg);
int VCORE_ReadDeviceMemory(vapi::ChannelRecord* channel, GtlMsg* msg);

