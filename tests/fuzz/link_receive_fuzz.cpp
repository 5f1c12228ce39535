// The receive path's own readers of call-server bytes: multicast ownership, the bundle split,
// the parameter sub-protocol and the discovery attributes, and the data sink's control
// message. Each must stay inside the bytes received; the datagram is an exact-size copy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "link/address_discovery.h"
#include "link/data_sink.h"
#include "link/link_stack.h"
#include "link/packet_dispatch.h"
#include "link/param_protocol.h"
#include "link/retransmit_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cslink;
    static bool once = [] {
        g_ulPtLocalIPAddr = 0x0A010107;
        const std::uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x07};
        std::memcpy(g_aucPtLocalMacAddr, mac, 6);
        g_blPtSTUNEnabled = 1;  // so its handlers parse too; their sends fail (no sockets)
        return true;
    }();
    (void)once;
    ptPktTxInitRBuf();  // replies of reliable kind would otherwise pile up in the store
    ptPktCmnInitParamVars();
    ptPktCmnInitSTUNVars();

    const std::span<const std::uint8_t> in(data, size);
    // Bundle split over the input as a payload; every piece must lie inside it.
    std::vector<std::uint8_t> payload(in.begin(), in.end());
    BundlePiece pieces[kMaxBundlePieces];
    int n = 0;
    if (bundle_pieces(payload, pieces, &n)) {
        for (int i = 0; i < n; ++i) {
            if (pieces[i].at + pieces[i].len > payload.size()) std::abort();
        }
    }

    // The input as a received datagram, its header taken as it is.
    PtPktRxBuf buf;
    const std::size_t len = size < sizeof buf.packet ? size : sizeof buf.packet;
    if (len >= kPtPktHeaderSize) {
        std::memcpy(buf.packet, data, len);
        buf.length = static_cast<int>(len);
        buf.source.sin_family = AF_INET;
        buf.source.sin_addr.s_addr = htonl(0x0A010101);
        ptPktRxCheckMCPktOwnership(&buf);
        PtPktHeader h = ptPktRxConvHdrNetToHost(&buf);
        // The handlers are reached only with a payload length that matches the bytes.
        h.length = static_cast<std::uint16_t>(len - kPtPktHeaderSize);
        ptPktRxProcessSubCtlParamMsg(&buf, h);
        ptPktRxProcessSubCtlSTUNMsg(&buf, h);
    }

    if (size >= kCtlMsgSize) decode_ctl_msg(std::span<const std::uint8_t, kCtlMsgSize>(data, kCtlMsgSize));
    ptPktTxTermRBuf();
    return 0;
}
