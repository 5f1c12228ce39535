/*
 * Carries messages between the library and PCI or POS devices over the simulated DSP transport.
 * Initialising either interface stores the read callback and fills the adapter table with
 * functions the two share; only the open function differs, tagging the handle with its interface
 * type. Writing puts that tag and the device id into each record's address. An incoming one-part
 * frame is rebuilt into a message for the stored callback, and is dropped while none is set.
 */
#include "vapi/host_order_adapter.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "vapi/ethernet_adapter.h"
#include "vapi/host_order_frame.h"
#include "vapi/status.h"
#include "vapi/ut_log.h"

using namespace vapi;

namespace {

constexpr int kHostNullArgument = -69005;
constexpr int kHostNoMemory = -69008;

// One callback serves both interfaces: the latest initialisation replaces it, and a shutdown
// through either adapter table clears it for both.
std::atomic<GtlReadCallback> g_host_read_cb{nullptr};

struct HostHandle {
    std::uint32_t device_id;
    std::uint8_t interface_type;
};

int host_open(std::uint32_t device_id, GtlHandle* handle, std::uint8_t interface_type) {
    if (handle == nullptr) return kHostNullArgument;
    auto* h = new (std::nothrow) HostHandle{device_id, interface_type};
    if (h == nullptr) return kHostNoMemory;
    *handle = h;
    return 0;
}
// The interface type argument is ignored; the open function chosen at initialisation fixes it.
int pci_open(std::uint32_t device_id, void*, GtlHandle* handle, std::uint8_t) {
    return host_open(device_id, handle, kInterfacePci);
}
int pos_open(std::uint32_t device_id, void*, GtlHandle* handle, std::uint8_t) {
    return host_open(device_id, handle, kInterfacePos);
}
int host_close(GtlHandle handle) {
    delete static_cast<HostHandle*>(handle);
    return 0;
}
int host_reset(GtlHandle) { return 0; }

// The message in parts of at most eleven buffers, each part one record.
int host_write(GtlHandle handle, GtlMsg* msg) {
    if (handle == nullptr || msg == nullptr || msg->fifo == nullptr) return kHostNullArgument;
    const auto* h = static_cast<const HostHandle*>(handle);
    const std::size_t length = msg->data_length;
    if (length == 0 || length > kHostOrderMaxMessage) return kHostNullArgument;
    HostOrderFrame f;
    f.length = static_cast<std::uint32_t>(length);
    f.device_id = h->device_id;
    f.interface_type = h->interface_type;
    f.flags = static_cast<std::uint8_t>(msg->flags);
    f.channel_id = msg->channel_id;
    std::vector<std::uint8_t> buffers;
    // Offset and part number advance together. With eleven buffers of 1,508 bytes a part holds
    // 16,588, so 20,000 bytes go as a full part 0 and a part 1 of 3,412 bytes in three buffers.
    for (std::size_t at = 0; at < length; at += kHostOrderPartBytes, ++f.part) {
        const std::size_t n = host_order_part_size(length, f.part);
        // Whole buffers are sent, so the tail after the part's bytes is zeroed and holds nothing
        // of the part before.
        buffers.assign(host_order_buffers(n) * platform::kDspBufferSize, 0);
        std::memcpy(buffers.data(), msg->fifo + at, n);
        // A failure ends the write here; parts already sent are not taken back.
        if (teth_send_record(encode_host_order_address(f), buffers) != 0) return kGtlAdapterFailed;
    }
    return 0;
}

int host_shutdown() {
    g_host_read_cb = nullptr;
    return 0;
}

int host_init(GtlReadCallback callback, GtlAdapter* adapter, int (*open)(std::uint32_t, void*, GtlHandle*, std::uint8_t)) {
    if (callback == nullptr || adapter == nullptr) return kHostNullArgument;
    g_host_read_cb = callback;
    adapter->open = open;
    adapter->close = host_close;
    adapter->reset = host_reset;
    adapter->write = host_write;
    adapter->shutdown = host_shutdown;
    return 0;
}

}  // namespace

int PCI_Init(GtlReadCallback callback, GtlAdapter* adapter, GtlDevRec*, unsigned) {
    return host_init(callback, adapter, pci_open);
}
int POS_Init(GtlReadCallback callback, GtlAdapter* adapter, GtlDevRec*, unsigned) {
    return host_init(callback, adapter, pos_open);
}

namespace vapi {

int deliver_host_order_frame(std::span<const std::uint8_t, platform::kDspAddressSize> address, unsigned count,
                             std::span<const std::uint8_t> buffers) {
    const HostOrderFrame f = decode_host_order_address(address);
    // A device's answers are short: a message of more than one part is not taken.
    if (f.part != 0 || f.length == 0 || (f.interface_type != kInterfacePci && f.interface_type != kInterfacePos) || f.length > std::min<std::size_t>(buffers.size(), count * platform::kDspBufferSize))
        return -1;
    // Loaded once, so a shutdown between the test and the call cannot turn the tested pointer
    // null.
    const GtlReadCallback cb = g_host_read_cb.load();
    if (cb == nullptr) return -1;
    // The callback gets a writable private copy that is freed when this function returns, so it
    // must copy whatever it wants to keep.
    std::unique_ptr<std::uint8_t[]> data(new (std::nothrow) std::uint8_t[f.length]);
    if (!data) return -1;
    std::memcpy(data.get(), buffers.data(), f.length);
    GtlMsg msg{};
    msg.flags = f.flags;
    msg.length = static_cast<std::uint16_t>(f.length);
    msg.data_length = f.length;
    msg.channel_id = f.channel_id;
    msg.fifo = data.get();
    cb(f.device_id, &msg);
    return 0;
}

}  // namespace vapi
