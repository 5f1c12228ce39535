// Received encapsulation records (address, count, buffers) through the adapter's receive
// side, and the list walk over what it rebuilds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/dsp_socket.h"
#include "vapi/ethernet_adapter.h"
#include "vapi/gtl_message.h"

namespace {

int walk(std::uint32_t, GtlMsg* msg) {
    GtlMsg copy = *msg;
    volatile std::uint32_t sum = vapi::msg_class(copy) + vapi::msg_type(copy);
    for (int i = 0; i < 64 && VCORE_GetNextMsg(&copy) != nullptr; ++i) sum = sum + copy.fifo[0];
    (void)sum;
    return 0;
}

bool setup() {
    CsmeDevInfo info{};
    const std::uint8_t mac[6] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};
    std::memcpy(info.device_mac, mac, 6);
    add_eth_deviceId(&info, 0);
    vapi::set_read_callback_for_test(walk);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = setup();
    (void)ready;
    // Most inputs should reach the device lookup: the first bytes after the address decide.
    const auto view = platform::decode_dsp_record(std::span<const std::uint8_t>(data, size));
    if (view) {
        vapi::deliver_frame(view->address, view->count, view->buffers);
        return 0;
    }
    if (size < 25) return 0;
    std::array<std::uint8_t, 24> addr;
    std::memcpy(addr.data(), data, 24);
    const std::uint8_t mac[6] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};
    if (data[24] & 0x80) std::memcpy(addr.data() + 14, mac, 6);
    const unsigned count = 1 + (data[24] & 0x0F) % 11;
    std::vector<std::uint8_t> bufs(count * platform::kDspBufferSize, 0);
    std::memcpy(bufs.data(), data + 25, std::min(bufs.size(), size - 25));
    vapi::deliver_frame(addr, count, bufs);
    return 0;
}
