// Received GTL messages through the event path: the read callback's routing, the event
// decoder of every function code, the response entry and the speech-frame reassembler, on a
// device with one VoIP connection and no DSP behind it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vapi/defaults.h"
#include "vapi/device_manager.h"
#include "vapi/event_path.h"
#include "vapi/request_engine.h"
#include "vapi/ut_log.h"
#include "vapi/ut_timer.h"
#include "vapi/vapi.h"

namespace {

void on_event(int, void*) {}

bool setup() {
    UT_InitLog();
    vapi::timer_init_without_thread();
    DMGR_Init();
    static vapi::DeviceRecord dev{};
    dev.device_id = 0;
    dev.state = vapi::kDeviceUp;
    dev.channel_count = 8;
    dev.channels = static_cast<vapi::ChannelRecord**>(std::calloc(8, sizeof(vapi::ChannelRecord*)));
    dev.supervisory.connection_id = 0;
    VCORE_InitChannel(&dev, vapi::kSupervisoryChannel, nullptr);
    DMGR_AddDevice(&dev);
    vapi::DeviceRecord* d = DMGR_GetDevice(0);
    vapi::ChannelRecord tmpl{};
    tmpl.connection_id = 7;
    tmpl.type = vapi::kChannelTypeVoip;
    auto* block = static_cast<vapi::VoipDefaults*>(std::malloc(sizeof(vapi::VoipDefaults)));
    std::memcpy(block, &stVoipDefaultParams_g, sizeof *block);
    block->t38_auto_switch = 1;  // the fax trigger too
    tmpl.parameters = block;
    VCORE_InitChannel(d, 3, &tmpl);
    pfnEventCallback_g = on_event;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = setup();
    (void)ready;
    if (size < 4) return 0;
    // Header fields from the first bytes; the rest is the command data, exactly as long.
    GtlMsg m{};
    m.flags = static_cast<std::uint16_t>(data[0] | 0x02);
    m.channel_id = (data[1] & 0x80) ? vapi::kSupervisoryChannel : static_cast<std::uint16_t>(data[1] & 7);
    std::vector<std::uint8_t> fifo(data + 4, data + size);
    m.length = static_cast<std::uint16_t>(data[2] | (data[3] << 8));
    m.data_length = static_cast<std::uint32_t>(fifo.size());
    m.fifo = fifo.empty() ? nullptr : fifo.data();
    VCORE_GTLReadCallback(0, &m);
    SpeechFrameAssembly a{0, 0, static_cast<std::uint8_t>(data[1] & 1), nullptr, 0};
    VCORE_HandleFrame(&m, &a);
    VCORE_HandleFrame(&m, &a);
    std::free(a.buffer);
    return 0;
}
