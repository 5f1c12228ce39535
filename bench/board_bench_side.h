// What the benchmarks that run the board's own DSP side in process share: a call-server command
// as the voice paths take it, and the reset of the DSP side between runs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "app/dsp_bringup.h"
#include "app/dsp_glue.h"
#include "app/pass_through.h"
#include "app/rtp_relay.h"
#include "platform/ip_filter.h"
#include "vapi/device_manager.h"
#include "vapi/vapi.h"

namespace bench {

// A command as the call server's message carries it: the code, a byte left zero, the
// payload's length, then the payload.
inline std::vector<std::uint8_t> call_server_command(std::uint8_t code, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> c(3 + payload.size());
    c[0] = code;
    c[2] = static_cast<std::uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), c.begin() + 3);
    return c;
}

// Closes the library and forgets what the bring-up set up, so that the next run starts afresh.
inline void tidy_dsp_side() {
    VAPI_Close();
    pfnUsrQueryVapiDefaultsEnumerate = nullptr;
    app::release_relays();
    app::reset_dsp_bringup();
    app::reset_dsp_glue();
    app::reset_pass_thru_tables();
    platform::ip_filter_reset();
}

}  // namespace bench
