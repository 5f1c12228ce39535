// Recorded speech as the library's recording takes it from the DSP: segments (SYNCDAT and
// SYNCEOF commands, lengths and payload lengths from the peer) joined into frames by the
// reassembler and each complete frame stored whole into a caller's buffer. Input: the buffer
// size, then segments, each a length byte and that many command bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vapi/event_path.h"
#include "vapi/speech_requests.h"
#include "vapi/ut_log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (UT_InitLog(), true);
    (void)ready;
    if (size < 2) return 0;
    const std::size_t buffer_size = static_cast<std::size_t>(data[0] | (data[1] << 8)) % 2048;
    std::vector<std::uint8_t> buffer(buffer_size);
    std::uint32_t space = static_cast<std::uint32_t>(buffer_size);
    SpeechFrameAssembly a{};
    a.first_segment = 1;
    std::size_t at = 2;
    while (at < size) {
        const std::size_t n = data[at++];
        if (n > size - at) break;
        std::vector<std::uint8_t> cmd(data + at, data + at + n);  // exactly the peer's bytes
        at += n;
        GtlMsg m{};
        m.flags = 3;
        m.fifo = cmd.empty() ? nullptr : cmd.data();
        m.data_length = static_cast<std::uint32_t>(cmd.size());
        m.length = static_cast<std::uint16_t>(cmd.size());
        const int rc = VCORE_HandleFrame(&m, &a);
        if (rc == -1) continue;
        if (rc == 0 && a.buffer != nullptr) {
            if (a.filled > a.capacity) std::abort();
            vapi::store_recorded_frame(std::span<std::uint8_t>(a.buffer, a.filled), buffer, &space);
            if (space > buffer_size) std::abort();
        }
        std::free(a.buffer);
        a = SpeechFrameAssembly{};
        a.first_segment = 1;
    }
    std::free(a.buffer);
    return 0;
}
