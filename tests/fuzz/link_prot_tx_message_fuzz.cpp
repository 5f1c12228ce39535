// A message taken from the transmit thread's queue PROT_TX, whatever its header, sub-message,
// address elements and lengths say: built into a packet or refused, never read past its end.
// No socket is open; reliable packets go into the retransmission store, emptied each run.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/link_stack.h"
#include "link/packet_tx.h"
#include "link/retransmit_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cslink;
    g_ulPtLocalIPAddr = 0x0A010107;
    ptPktTxInitRBuf();
    // An exact-size copy, so that a read past the message is a read past the allocation.
    const std::vector<std::uint8_t> msg(data, data + size);
    ptPktTxProcessMsg(msg);
    ptPktTxTermRBuf();
    return 0;
}
