// The data sink's session as the client's bytes drive it: in the control state each 12 bytes
// are one control message, in the data state each further byte stands for one block of 512
// data bytes (their content is never read). Every answer the session decides on must be one
// the board may send, and the state must stay idle, control or data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "link/data_sink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cslink;
    ptVSFRecTerminate();  // nothing open: only the session record is reset
    ptVSFRecSetState(1);
    std::size_t at = 0;
    for (;;) {
        const std::uint32_t state = ptVSFRecGetState();
        DataSinkStep step;
        if (state == 1) {
            if (size - at < kCtlMsgSize) break;
            step = ptVSFRecRcvProcessControlState(std::span<const std::uint8_t, kCtlMsgSize>(data + at, kCtlMsgSize));
            at += kCtlMsgSize;
        } else if (state == 2) {
            if (at >= size) break;
            ++at;
            step = ptVSFRecRcvProcessDataState(kDataBlock);
        } else {
            std::abort();
        }
        if (step.next_state >= 0) ptVSFRecSetState(static_cast<std::uint32_t>(step.next_state));
        if (step.answer) {
            const VsfRecCtlMsg& m = *step.answer;
            if (m.kind != kKindCommandAnswer && m.kind != kKindRequestAnswer) std::abort();
            if (m.result > 1 || m.magic != kDataSinkMagic) std::abort();
        }
        if (step.end) break;
    }
    return 0;
}
