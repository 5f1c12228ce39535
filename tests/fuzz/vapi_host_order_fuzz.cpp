// Records of the host-order kind (the PCI and POS devices' messages on the simulated DSP
// transport) from both ends: as the library's adapter takes a device's answer, and as the
// DSP emulator takes the board's messages part by part and runs the boot ROM and POS
// commands they carry.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dsp/dsp_emulator.h"
#include "platform/dsp_socket.h"
#include "vapi/ethernet_adapter.h"
#include "vapi/host_order_adapter.h"
#include "vapi/host_order_frame.h"

namespace {

int take(std::uint32_t, GtlMsg* msg) {
    volatile std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < msg->data_length; ++i) sum = sum + msg->fifo[i];
    (void)sum;
    return 0;
}

sim::DspEmulator& emulator() {
    static sim::DspEmulator emu("/nonexistent/dsp.sock");  // never started: nothing is sent
    return emu;
}

bool setup() {
    static GtlAdapter adapter{};
    PCI_Init(take, &adapter, nullptr, 0);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = setup();
    (void)ready;
    if (size < 25) return 0;
    std::array<std::uint8_t, 24> addr;
    std::memcpy(addr.data(), data, 24);
    bytes::put_le16(addr, 20, vapi::kFrameKindHostOrder);
    const unsigned count = 1 + (data[24] & 0x0F) % platform::kDspMaxBuffers;
    std::vector<std::uint8_t> bufs(count * platform::kDspBufferSize, 0);
    std::memcpy(bufs.data(), data + 25, std::min(bufs.size(), size - 25));
    if (data[24] & 0x80) {
        vapi::deliver_frame(addr, count, bufs);
    } else {
        // Mostly whole one-part messages of a PCI or POS device, so the commands are reached.
        if (data[24] & 0x40) {
            bytes::put_le32(addr, 8, static_cast<std::uint32_t>(std::min(bufs.size(), size - 25)));
            bytes::put_le16(addr, 12, 0);
            addr[18] = (data[24] & 0x20) ? 2 : 1;
        }
        emulator().take_host_order_record(addr, bufs);
    }
    return 0;
}
