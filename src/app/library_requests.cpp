/*
 * Decodes the kept byte blocks into the library's parameter structures and hands them to the
 * matching VAPI call, whose status is returned unchanged. A block that does not decode is answered
 * with kStatusInvalidParam before the library is called; the MAC addresses need no decoding.
 */
#include "app/library_requests.h"

#include "vapi/device_requests.h"
#include "vapi/status.h"
#include "vapi/vapi.h"

namespace app {

int library_set_tdm_params(std::uint32_t device, std::span<const std::uint8_t> block) {
    const auto params = vapi::decode_tdm_params(block);
    if (!params) return vapi::kStatusInvalidParam;
    return VAPI_SetTDMParams(device, &*params, nullptr);
}

int library_set_eth_mac(std::uint32_t device, const std::uint8_t source[6], const std::uint8_t destination[6]) {
    return VAPI_SetEthMac(device, vapi::kLevelDevice, source, destination, nullptr);
}

int library_set_device_ip(std::uint32_t device, std::span<const std::uint8_t> block) {
    const auto info = vapi::decode_ip_addr_info(block);
    if (!info) return vapi::kStatusInvalidParam;
    return VAPI_SetDeviceIPAddr(device, &*info, nullptr);
}

}  // namespace app
