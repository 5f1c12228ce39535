// The bring-up's device identity and TDM requests, from the byte blocks the board keeps (the
// TDM parameter block and the device IP block) to the library's calls on device 0.
#pragma once

#include <cstdint>
#include <span>

namespace app {

// VAPI_SetTDMParams with the first TDM block; VAPI_SetEthMac at device level; VAPI_SetDeviceIPAddr.
// Each the library's status; a block the library's layout refuses is -68004.
int library_set_tdm_params(std::uint32_t device, std::span<const std::uint8_t> block);
int library_set_eth_mac(std::uint32_t device, const std::uint8_t source[6], const std::uint8_t destination[6]);
int library_set_device_ip(std::uint32_t device, std::span<const std::uint8_t> block);

}  // namespace app
