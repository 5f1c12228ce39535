// The device table of the boot tests: device 1 a CSME device that needs a boot, on the DSP's
// interface; device 2 on PCI and device 3 on POS (PHY id 7), reached through the host-order
// adapters. A fixture that installs it also switches those adapters on.
#pragma once

#include "platform/dsp_socket.h"
#include "vapi/transport.h"

namespace test {

inline constexpr std::uint32_t kBootCsme = 1;
inline constexpr std::uint32_t kBootPci = 2;
inline constexpr std::uint32_t kBootPos = 3;
inline constexpr std::uint8_t kBootPhyId = 7;

inline void one_boot_device_of_each_kind(CsmeUserDevice* rows, unsigned count) {
    if (count <= kBootPos) return;
    rows[kBootCsme].interface_name = platform::kDspInterfaceName;
    rows[kBootPci].interface_type = vapi::kInterfacePci;
    rows[kBootPos].interface_type = vapi::kInterfacePos;
    rows[kBootPos].phy_id = kBootPhyId;
}

inline void install_boot_devices(bool on) {
    vapi::set_device_table_hook(on ? one_boot_device_of_each_kind : nullptr);
    vapi::set_host_order_interfaces(on);
}

}  // namespace test
