// The IP-filter driver takes its requests' blocks from its caller: whatever lengths, counts,
// sockets and cipher sizes they state, it must read and write only inside the block given.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ip_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int fd = platform::ip_filter_open();
    if (size < 1) return 0;
    static constexpr int kRequests[] = {platform::kIpFilterDeclareRanges,   platform::kIpFilterAllocRelay,
                                        platform::kIpFilterAddMulticast,    platform::kIpFilterRemoveMulticast,
                                        platform::kIpFilterAddPeer,         platform::kIpFilterDeletePeer,
                                        platform::kIpFilterIpsec,           platform::kIpFilterCipher,
                                        platform::kIpFilterTraceDump};
    const int request = kRequests[(data[0] & 0x7F) % std::size(kRequests)];
    // What the driver holds grows with every relay taken: start afresh now and then.
    if (data[0] & 0x80) platform::ip_filter_reset();
    std::vector<std::uint8_t> block(data + 1, data + size);  // exactly the bytes given
    if (request == platform::kIpFilterCipher) platform::ip_filter_cipher(fd, block);
    else if (request == platform::kIpFilterTraceDump) platform::ip_filter_trace(fd, block);
    else platform::ip_filter_request(fd, request, block);
    return 0;
}
