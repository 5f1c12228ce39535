// TETH, the GTL adapter of the DSP's Ethernet encapsulation: registers each opened device with
// the encapsulation socket, sends each GTL message as one sendmsg of up to eleven 1,508-byte
// command buffers and runs TETH_RcvThread, which rebuilds a GTL message from every received
// frame and hands it to GTL's read callback.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vapi/transport.h"

namespace vapi {

inline constexpr std::size_t kCsmeAddrSize = 24;
inline constexpr std::size_t kCsmeBufSize = 1508;
inline constexpr unsigned kCsmeMaxBufs = 11;
inline constexpr std::size_t kCsmeBufHeader = 8;  // index/length, class, type, function code, count
inline constexpr unsigned kCsmeMaxParams = (kCsmeBufSize - kCsmeBufHeader) / 2;
inline constexpr unsigned kEthHashBuckets = 1024;
inline constexpr std::uint16_t kFrameKindCommand = 1;
// TETH_RcvThread's SCHED_FIFO priority, where the host allows it: every speech frame a playback
// feeder (SCHED_FIFO 3) sends waits for its answer on this thread.
inline constexpr int kReceiveThreadPriority = 3;

// The 24-byte socket address, field by field.
struct CsmeSockAddr {
    std::uint16_t family;
    std::uint16_t protocol;  // 0x889B; travels big-endian
    std::uint32_t interface_index;
    std::uint8_t dest_mac[6];
    std::uint8_t src_mac[6];
    std::uint16_t frame_kind;
    std::uint16_t channel_id;
};
std::array<std::uint8_t, kCsmeAddrSize> encode_sock_addr(const CsmeSockAddr& a);
CsmeSockAddr decode_sock_addr(std::span<const std::uint8_t, kCsmeAddrSize> b);

// Builds the command buffers of one message into out (kCsmeMaxBufs x kCsmeBufSize bytes);
// the number of buffers, or -1 for a message that cannot be carried (no data, a command
// shorter than its header, or more than eleven commands). *mass_assign is set for a
// single-form message of class 0x1B.
int build_command_buffers(const GtlMsg& msg, std::span<std::uint8_t> out, bool* mass_assign);

// The receive side after recvmsg: rebuilds the message of one frame and delivers it to the
// read callback. 0 delivered, -1 dropped.
int deliver_frame(std::span<const std::uint8_t, kCsmeAddrSize> address, unsigned count,
                  std::span<const std::uint8_t> buffers);

// Sends one record of whole buffers on the adapter's socket, for the host-order adapters
// that share it: 0, or -66008.
int teth_send_record(std::span<const std::uint8_t, kCsmeAddrSize> address, std::span<const std::uint8_t> buffers);

// For the receive side alone (tests, fuzzing): the callback and the device hash.
void set_read_callback_for_test(GtlReadCallback callback);

// True on TETH_RcvThread, where every read callback runs.
bool TETH_OnReceiveThread();
// Takes at most one frame from the socket within timeout_ms and delivers it, for the receive
// thread while a callback it runs waits for the DSP: 1 delivered, 0 none came, -1 no socket.
int TETH_ServeReceive(int timeout_ms);

}  // namespace vapi

int TETH_Init(GtlReadCallback callback, GtlAdapter* adapter, GtlDevRec* devices, unsigned count);
int TETH_Open(std::uint32_t device_id, void* device_info, GtlHandle* handle, std::uint8_t needs_boot);
int TETH_Close(GtlHandle handle);
int TETH_Reset(GtlHandle handle);
int TETH_Write(GtlHandle handle, GtlMsg* msg);
int TETH_Shutdown();
int TETH_GetInterfaceMac(const char* name, std::uint8_t* mac);
int add_eth_deviceId(const CsmeDevInfo* info, std::uint32_t device_id);
int eth_deviceId_lookup(const std::uint8_t* mac, std::uint32_t* device_id);
void rem_all_devices();
void TETH_PrintCsmeMsg(const std::uint8_t* buffer);
void print_devinfo(const CsmeDevInfo* info);
