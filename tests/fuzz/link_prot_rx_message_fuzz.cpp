// A message taken from the receive thread's queue PROT_RX, whatever its header and lengths
// say: only the stop message, with both guard words, may have an effect.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "link/link_integrity.h"
#include "link/packet_rx.h"
#include "link/typed_queue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cslink;
    g_blPktRxThreadActive = 1;
    ptPktRxProcessRcvMsg(MsgView(data, size));
    if (g_blPktRxThreadActive == 0) {
        // Stopped: it must have been the stop message.
        std::uint8_t sender = 0, code = 0;
        std::uint16_t len = 0;
        std::uint32_t sub = 1, g1 = 0, g2 = 0;
        const LinkIntegrity k = link_integrity();
        if (ptMsgQReadHeaderAll(MsgView(data, size), &sender, &code, &len) <= 0 || sender != 5 || code != GenCmd ||
            ptMsgQReadParamType2(MsgView(data, size), &sub, &g1, &g2) != 0 || sub != 0 || g1 != k.stop_guard1 ||
            g2 != k.stop_guard2)
            std::abort();
    }
    return 0;
}
