// The Ethernet driver's private requests take a length word and a data block from their
// caller: whatever the words say, the driver must stay inside the block it was given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/eth_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int fd = platform::eth_request_socket();
    if (size < 33) return 0;
    std::uint8_t ifreq[32];
    std::memcpy(ifreq, data + 1, 32);
    if (data[0] & 2) std::memcpy(ifreq, "eth0\0\0\0\0\0\0\0\0\0\0\0\0", 16);
    static constexpr unsigned long kRequests[] = {platform::kEthPrivTimeDifference, platform::kEthPrivThreadNames,
                                                  platform::kEthPrivDspWindow, platform::kEthPrivThreadNames};
    const unsigned long request = kRequests[(data[0] & 1) | ((data[0] >> 1) & 2)];
    std::vector<std::uint8_t> block(data + 33, data + size);  // exactly the bytes given
    platform::eth_private_request(fd, request, std::span<std::uint8_t, 32>(ifreq, 32), block);
    return 0;
}
