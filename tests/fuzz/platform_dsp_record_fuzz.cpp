// Records from the DSP emulator connection, as the platform's recvmsg decodes them.
#include <cstddef>
#include <cstdint>

#include "platform/dsp_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto view = platform::decode_dsp_record(std::span<const std::uint8_t>(data, size));
    if (!view) return 0;
    volatile std::uint32_t sum = 0;
    for (unsigned i = 0; i < view->count; ++i) sum = sum + view->buffer(i)[0] + view->buffer(i)[1507];
    (void)sum;
    return 0;
}
