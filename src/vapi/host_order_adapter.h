// The GTL adapters of the host-order interfaces, PCI and POS: each message goes to the device
// as it stands (single form, host byte order) and comes back the same way. This machine has
// neither bus; the simulated DSP transport carries the messages (vapi/host_order_frame.h),
// sharing the Ethernet adapter's socket and receive thread.
#pragma once

#include <cstdint>
#include <span>

#include "platform/dsp_socket.h"
#include "vapi/transport.h"

int PCI_Init(GtlReadCallback callback, GtlAdapter* adapter, GtlDevRec* devices, unsigned count);
int POS_Init(GtlReadCallback callback, GtlAdapter* adapter, GtlDevRec* devices, unsigned count);

namespace vapi {

// The receive side for a frame of the host-order kind: rebuilds the message of a one-part
// frame and delivers it to the read callback. 0 delivered, -1 dropped.
int deliver_host_order_frame(std::span<const std::uint8_t, platform::kDspAddressSize> address, unsigned count,
                             std::span<const std::uint8_t> buffers);

}  // namespace vapi
