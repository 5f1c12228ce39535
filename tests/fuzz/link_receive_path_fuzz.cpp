// The whole receive path of one datagram, ptPktRxProcessPkt: multicast ownership, the
// discovery key rule (which reads the unauthenticated source attribute before the MAC is
// checked), validation, ACK or NAK, duplicate suppression and dispatch by class.
//
// Byte 0 chooses how the rest, the datagram, is received:
//   bit 0  checksum and MAC made right for the receiver's key rule, and the length to match,
//          so the dispatch behind validation is reached
//   bit 1  address discovery enabled
//   bit 2  sent from the call server's address (else from another host)
//   bit 3  the length as received is the header's length + 14 + bits 4-7 (a cut datagram)
// No socket and no queue is open: answers and deliveries fail where they would leave.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "link/address_discovery.h"
#include "link/duplicate_store.h"
#include "link/link_integrity.h"
#include "link/link_stack.h"
#include "link/packet_dispatch.h"
#include "link/param_protocol.h"
#include "link/retransmit_store.h"

namespace {

constexpr std::uint32_t kBoard = 0x0A010107;
constexpr std::uint32_t kCallServer = 0x0A010101;
constexpr std::uint32_t kOtherHost = 0x0A010163;

// The key the receiver uses for a discovery message: its source attribute when it has one.
std::uint32_t discovery_key(const std::vector<std::uint8_t>& dg, std::uint32_t source) {
    if (dg.size() < cslink::kPtPktHeaderSize + 2) return source;
    const std::uint8_t* a = dg.data() + cslink::kPtPktHeaderSize + 2;
    const int len = static_cast<int>(dg.size() - cslink::kPtPktHeaderSize - 2);
    const int at = cslink::ptPktCmnGetSTUNTLVTypeIndex(a, len, cslink::kStunSource);
    std::uint32_t addr = 0;
    if (at >= 0 && cslink::ptPktCmnGetSTUNAddrTLV(a + at, len - at, nullptr, &addr) == 0) return addr;
    return source;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cslink;
    static bool once = [] {
        g_ulPtLocalIPAddr = kBoard;
        const std::uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x07};
        std::memcpy(g_aucPtLocalMacAddr, mac, 6);
        set_call_server_address(kCallServer);
        return true;
    }();
    (void)once;
    if (size < 1 + kPtPktHeaderSize) return 0;
    const std::uint8_t mode = data[0];
    std::vector<std::uint8_t> dg(data + 1, data + size);
    if (dg.size() > static_cast<std::size_t>(kPktRxMax)) dg.resize(kPktRxMax);
    const std::uint32_t source = (mode & 4) ? kCallServer : kOtherHost;
    g_blPtSTUNEnabled = (mode & 2) ? 1 : 0;
    ptPktTxInitRBuf();  // replies of reliable kind would otherwise pile up in the store
    ptPktRxInitDChk();
    ptPktCmnInitParamVars();
    ptPktCmnInitSTUNVars();

    if (mode & 1) {
        PtPktHeader h = decode_header(dg);
        const std::vector<std::uint8_t> payload(dg.begin() + kPtPktHeaderSize, dg.end());
        h.length = static_cast<std::uint16_t>(payload.size());
        build_link_packet(dg, h, payload, source, discovery_key(dg, source), link_integrity());
    }

    PtPktRxBuf buf;
    std::memcpy(buf.packet, dg.data(), dg.size());
    buf.length = static_cast<int>(dg.size());
    if (mode & 8) {
        // The length the socket reported, past what the area holds when the datagram was cut.
        const int declared = (dg[4] << 8) | dg[5];
        buf.length = declared + static_cast<int>(kPtPktHeaderSize) + (mode >> 4);
    }
    buf.source.sin_family = AF_INET;
    buf.source.sin_addr.s_addr = htonl(source);
    buf.source.sin_port = htons(kLinkUnicastPort);
    buf.socket = -1;
    ptPktRxProcessPkt(&buf);
    ptPktTxTermRBuf();
    return 0;
}
