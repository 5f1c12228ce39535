// The commands of a device waiting in its boot ROM: the boot-ROM and boot-mode commands of
// every interface and the POS command set. Each is one single-form message on channel 0,
// sent on the supervisory channel as its next command; each builder returns the send status
// (-68011 on an interface it does not serve, -68003 without memory). On the Ethernet
// encapsulation the words a builder composes travel big-endian; on PCI and POS in host order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vapi/device_manager.h"

namespace vapi {

inline constexpr std::uint8_t kInterfaceTypeCsme = 0;
inline constexpr std::uint8_t kInterfaceTypePci = 1;
inline constexpr std::uint8_t kInterfaceTypePos = 2;
inline constexpr std::uint8_t kPosCommandCode = 0x14;  // every POS command's, and the ROM's answer code
inline constexpr std::uint8_t kMaxPosPhyId = 30;

// POS sub-commands (the first 32-bit field from byte 8).
inline constexpr std::uint32_t kPosPhyIdAssign = 1;
inline constexpr std::uint32_t kPosSetPll = 2;
inline constexpr std::uint32_t kPosSetSdram = 3;
inline constexpr std::uint32_t kPosProgStart = 6;
inline constexpr std::uint32_t kPosChecksum = 7;
inline constexpr std::uint32_t kPosMemFill = 8;
inline constexpr std::uint32_t kPosDownload = 9;
inline constexpr std::uint32_t kPosMemRead = 10;

// The interface information of a POS device: its first byte is the PHY id.
struct PosDevInfo {
    std::uint8_t phy_id;
    std::uint16_t channel_count;
};

std::uint8_t interface_of(const ChannelRecord* sup);

}  // namespace vapi

int VCORE_MassAssign(vapi::ChannelRecord* sup);
int VCORE_BRMSetClock(vapi::ChannelRecord* sup);
int VCORE_BRMArmSetClkMode(vapi::ChannelRecord* sup);
int VCORE_BRMSetCSParam(vapi::ChannelRecord* sup);
int VCORE_BRMSetSdramParam(vapi::ChannelRecord* sup);
int VCORE_BRMSetSdramParam2(vapi::ChannelRecord* sup);
int VCORE_CsmDownload(vapi::ChannelRecord* sup, const std::uint8_t* source, std::size_t count, std::uint32_t address);
int VCORE_SendBRMZeroFill(vapi::ChannelRecord* sup, std::uint16_t words, std::uint32_t address);
int VCORE_BRMFifoRead(vapi::ChannelRecord* sup, std::uint32_t address, std::uint16_t count);
int VCORE_DwordWrite(vapi::ChannelRecord* sup, std::uint32_t address, std::uint32_t value);
int VCORE_BRMDwordWriteAddr(vapi::ChannelRecord* sup, std::uint32_t address);
int VCORE_BRMDwordWriteData(vapi::ChannelRecord* sup, std::uint32_t value);
int VCORE_RunMsp(vapi::ChannelRecord* sup, std::uint32_t start);
int VCORE_RunCheckSum(vapi::ChannelRecord* sup, std::uint32_t address);
int VCORE_WordWrite(vapi::ChannelRecord* sup, std::uint32_t address, std::uint16_t value);
int VCORE_WordRead(vapi::ChannelRecord* sup, std::uint32_t address);

int VCORE_POSPhyIdAssign(vapi::ChannelRecord* sup);
int VCORE_POSSetPLL(vapi::ChannelRecord* sup);
int VCORE_POSSetSDRAM(vapi::ChannelRecord* sup);
int VCORE_POSMemFill(vapi::ChannelRecord* sup, std::uint32_t address, std::uint32_t count, std::uint32_t value);
int VCORE_POSChksum(vapi::ChannelRecord* sup, std::uint32_t address);
int VCORE_POSProgStart(vapi::ChannelRecord* sup, std::uint32_t start);
int VCORE_POSDownload(vapi::ChannelRecord* sup, const std::uint8_t* source, std::size_t count, std::uint32_t address);
int VCORE_POSMemRead(vapi::ChannelRecord* sup, std::uint32_t address, std::uint16_t count);
