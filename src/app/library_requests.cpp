#include "app/library_requests.h"

#include "vapi/status.h"

namespace app {

// The library's device identity requests are not in this build yet: each step is refused as
// unsupported, logged by the bring-up, and the bring-up goes on.
int library_set_tdm_params(std::uint32_t, std::span<const std::uint8_t>) { return vapi::kStatusNotSupported; }
int library_set_eth_mac(std::uint32_t, const std::uint8_t*, const std::uint8_t*) { return vapi::kStatusNotSupported; }
int library_set_device_ip(std::uint32_t, std::span<const std::uint8_t>) { return vapi::kStatusNotSupported; }

}  // namespace app
