/*
 * Takes one received datagram through every receive step and hands its payload on.
 * ptPktRxProcessPkt drops multicasts meant for others, validates, answers reliable packets with
 * ACK or NAK, filters duplicates and then dispatches by message class and kind. Handlers forward
 * to the APP_MAIN queue, queue echo replies for PROT_TX, update retransmissions or call the STUN
 * and parameter code. MPPP traffic is accepted only from the address given to
 * set_call_server_address, so that must be set first. The order of steps matters, because the
 * answer sent decides whether the sender repeats a packet.
 */
#include "link/packet_dispatch.h"

#include <arpa/inet.h>
#include <sys/msg.h>

#include <cstring>

#include "link/address_discovery.h"
#include "link/duplicate_store.h"
#include "link/link_integrity.h"
#include "link/link_sockets.h"
#include "link/link_stack.h"
#include "link/message_queue.h"
#include "link/packet_tx.h"
#include "link/param_protocol.h"
#include "link/protocol_timers.h"
#include "link/typed_queue.h"
#include "platform/bytes.h"

namespace cslink {

// Header version of the latest valid unicast packet of type 0x21 (MPPP command); 0 until one
// arrives.
std::atomic<std::uint8_t> g_ucPELXProtVersion{0};

namespace {

// Host-order address, compared with source_addr. While it is 0, from_call_server refuses every
// packet.
std::atomic<std::uint32_t> g_call_server_addr{0};

constexpr std::size_t kHdr = kPtPktHeaderSize;
constexpr std::uint8_t kBundleCode = 28;
// Equals kPtPktMaxDatagram less the header, 1020 - 14. It bounds a whole bundle as well as one
// piece.
constexpr int kMaxPiece = 1006;

std::uint32_t source_addr(const PtPktRxBuf* b) { return ntohl(b->source.sin_addr.s_addr); }

// The call server's system part and unit; bit 7 of the sender type is a flag, not looked at.
bool call_server_type(std::uint8_t sender_type) { return (sender_type & 0x7F) == kPtSenderTypeCallServer; }
std::uint16_t source_port(const PtPktRxBuf* b) { return ntohs(b->source.sin_port); }

// The payload as received (never beyond the bytes that arrived and were held).
MsgView received_payload(const PtPktRxBuf* b) {
    // Usable before validation, since it relies on the bytes held and not on the header's length
    // field.
    const int held = rx_bytes_held(*b);
    if (held <= static_cast<int>(kHdr)) return {};
    return MsgView(b->packet + kHdr, static_cast<std::size_t>(held) - kHdr);
}

// The validated payload: exactly the header's payload length, which validity made equal to
// the bytes received.
MsgView payload_of(const PtPktRxBuf* b, const PtPktHeader& h) { return MsgView(b->packet + kHdr, h.length); }

bool app_main_open() { return ptMsgQCheckRcvMsgQOpened(APP_MAIN) != 0; }

int to_app_main(std::uint8_t code, std::uint32_t sub, MsgView data) {
    return ptMsgQSendType3Msg(g_siPktRxMsgQIDs[APP_MAIN], 5, code, sub, {}, data);
}

// Room left in APP_MAIN's kernel queue, in bytes of message text.
long app_main_room() {
    // Returns -1 when the queue has no identifier or cannot be queried, which app_main_has_room
    // treats as room enough.
    const int id = get_msg_id("/msg/appmain");
    if (id < 0) return -1;
    msqid_ds ds{};
    if (::msgctl(id, IPC_STAT, &ds) != 0) return -1;
    return static_cast<long>(ds.msg_qbytes) - static_cast<long>(ds.__msg_cbytes);
}

// Whether APP_MAIN can take everything this command datagram will put into it.
bool app_main_has_room(MsgView p) {
    // Each message is counted as its data plus 16 bytes. A bundle with pieces of 20, 30 and 40
    // bytes needs 36 + 46 + 56 = 138, while a plain command of 90 bytes needs 106.
    long need = 0;
    if (p.size() > 6 && p[6] == kBundleCode) {
        BundlePiece pieces[kMaxBundlePieces];
        int n = 0;
        // Answering false would bring a NAK and a repeat of a bundle that can never be split.
        if (!bundle_pieces(p, pieces, &n)) return true;  // dropped anyway
        for (int i = 0; i < n; ++i) need += static_cast<long>(16 + pieces[i].len);
    } else {
        need = static_cast<long>(16 + p.size());
    }
    const long room = app_main_room();
    return room < 0 || room >= need;
}

bool from_call_server(const PtPktRxBuf* b, const PtPktHeader& h) {
    // Commands are taken only from the configured call server, not from any sender that
    // computes a valid MAC.
    return call_server_type(h.sender_type) && source_addr(b) == g_call_server_addr.load() &&
           source_addr(b) != 0;
}

// Accepts the kinds that ptPktRxProcessMPPPMsg forwards to APP_MAIN. Keep the two in step, or the
// room check will miss a kind or refuse one that is not queued.
bool is_deliverable_mppp(const PtPktRxBuf* b, const PtPktHeader& h) {
    const std::uint8_t kind = pkt_kind(h.msg_type);
    return pkt_class(h.msg_type) == kPktClassMPPP && (kind == kPktKindCmd || kind == kPktKindReq || kind == kPktKindRep) &&
           from_call_server(b, h);
}

// The discovery key address of a received packet: its source attribute when present.
std::uint32_t discovery_key(const PtPktRxBuf* b) {
    // Runs before the packet is validated, because the address found may be the MAC key. The size
    // test keeps size - 2 from wrapping around.
    const MsgView p = received_payload(b);
    if (p.size() < 2) return source_addr(b);
    const int at = ptPktCmnGetSTUNTLVTypeIndex(p.data() + 2, static_cast<int>(p.size() - 2), kStunSource);
    std::uint32_t addr = 0;
    if (at >= 0 && ptPktCmnGetSTUNAddrTLV(p.data() + 2 + at, static_cast<int>(p.size() - 2 - at), nullptr, &addr) == 0)
        return addr;
    return source_addr(b);
}

int ptPktRxProcessMPPPCmd(const PtPktRxBuf* b, const PtPktHeader& h) {
    if (!from_call_server(b, h) || !app_main_open()) return -1;
    // The sub code tells APP_MAIN how the command came: 4 for multicast, 2 for unicast.
    const std::uint32_t sub = (h.flags & kPktFlagMulticast) ? 4 : 2;
    const MsgView p = payload_of(b, h);
    // Byte 6 holds the message code, so a payload of 6 bytes or fewer has none and is forwarded
    // whole.
    if (p.size() <= 6 || p[6] != kBundleCode) return to_app_main(MPPPCmd, sub, p) == 0 ? 0 : -1;
    BundlePiece pieces[kMaxBundlePieces];
    int n = 0;
    if (!bundle_pieces(p, pieces, &n)) return -1;
    int count = 0;
    for (int i = 0; i < n; ++i) {
        to_app_main(MPPPCmd, sub, p.subspan(pieces[i].at, pieces[i].len));
        // The application takes one message per 10 ms tick: pause after every fourth piece.
        if (++count > 3) {
            // Blocks the calling thread. With nine pieces it pauses after the fourth and the
            // eighth; with exactly four it also pauses after the last.
            ptTmrMSleep(kBundlePauseMs);
            count = 0;
        }
    }
    return 0;
}

int ptPktRxProcessMPPPReqRep(const PtPktRxBuf* b, const PtPktHeader& h) {
    const std::uint8_t kind = pkt_kind(h.msg_type);
    if ((kind != kPktKindReq && kind != kPktKindRep) || !from_call_server(b, h) || !app_main_open()) return -1;
    const std::uint32_t sub = (h.flags & kPktFlagMulticast) ? 4 : 2;
    return to_app_main(kind == kPktKindReq ? MPPPReq : MPPPRep, sub, payload_of(b, h)) == 0 ? 0 : -1;
}

int ptPktRxProcessMPPPMsg(const PtPktRxBuf* b, const PtPktHeader& h) {
    switch (pkt_kind(h.msg_type)) {
        case kPktKindCmd: return ptPktRxProcessMPPPCmd(b, h);
        case kPktKindEvt: return -1;
        case kPktKindReq: case kPktKindRep: return ptPktRxProcessMPPPReqRep(b, h);
        default: return -1;
    }
}

// Only events carry acknowledgements. If both flags are set, ACK wins. An ACK is matched by
// sequence and source address, a NAK by sequence alone.
int ptPktRxProcessControlMsg(const PtPktRxBuf* b, const PtPktHeader& h) {
    if (pkt_kind(h.msg_type) != kPktKindEvt) return -1;
    if (h.flags & kPktFlagAck) return ptTmrKillReTxDrct(h.ack_seq, source_addr(b));
    if (h.flags & kPktFlagNak) return ptTmrPrioReTxDrct(h.ack_seq);
    return -1;
}

int ptPktRxProcessPPPPMsg(const PtPktRxBuf* b, const PtPktHeader& h) {
    if (call_server_type(h.sender_type)) return -1;
    static constexpr std::uint8_t kCodes[] = {GenCmd, GenEvt, GenReq, GenRep};
    static constexpr std::uint32_t kSubs[] = {10, 14, 22, 30};
    const std::uint8_t kind = pkt_kind(h.msg_type);
    // Kinds 1 to 4 index both tables as kind - 1, so a request (3) becomes GenReq with sub code
    // 22. The range test must stay ahead of the lookups.
    if (kind < 1 || kind > 4) return -1;
    if (!app_main_open()) return -1;
    return to_app_main(kCodes[kind - 1], kSubs[kind - 1], payload_of(b, h)) == 0 ? 0 : -1;
}

int ptPktRxProcessGeneralReq(const PtPktRxBuf* b, const PtPktHeader& h) {
    // The echo flag is tested first, so an echo request is answered even if the sub-control flag
    // is also set.
    if (h.flags & kPktFlagEchoReq) return ptPktRxSendEchoReply(b, h);
    if (h.flags & kPktFlagSubCtl) {
        const MsgView p = payload_of(b, h);
        if (p.empty()) return -1;
        if (p[0] == kSubProtoStun) return g_blPtSTUNEnabled ? ptPktRxProcessSubCtlSTUNMsg(b, h) : -1;
        if (p[0] == kSubProtoParam) return ptPktRxProcessSubCtlParamMsg(b, h);
    }
    return -1;
}

int ptPktRxProcessGeneralRep(const PtPktRxBuf* b, const PtPktHeader& h) {
    if (h.flags & kPktFlagEchoRep) return to_app_main(GenRep, 26, payload_of(b, h)) == 0 ? 0 : -1;
    if (h.flags & kPktFlagSubCtl) {
        const MsgView p = payload_of(b, h);
        if (p.empty()) return -1;
        if (p[0] == kSubProtoStun) {
            if (!g_blPtSTUNEnabled) return -1;
            // Stopped before the reply is handled, so that a timer started during handling would
            // not be cancelled here.
            kill_discovery_client_timer();
            return ptPktRxProcessSubCtlSTUNMsg(b, h);
        }
        if (p[0] == kSubProtoParam) return ptPktRxProcessSubCtlParamMsg(b, h);
    }
    return -1;
}

int ptPktRxProcessGeneralMsg(const PtPktRxBuf* b, const PtPktHeader& h) {
    switch (pkt_kind(h.msg_type)) {
        case kPktKindReq: return ptPktRxProcessGeneralReq(b, h);
        case kPktKindRep: return ptPktRxProcessGeneralRep(b, h);
        default: return -1;
    }
}

int ptPktRxProcessMsg(const PtPktRxBuf* b, const PtPktHeader& h) {
    switch (pkt_class(h.msg_type)) {
        case kPktClassControl: return ptPktRxProcessControlMsg(b, h);
        case kPktClassMPPP: return ptPktRxProcessMPPPMsg(b, h);
        case kPktClassPPPP: return ptPktRxProcessPPPPMsg(b, h);
        case kPktClassGeneral: return ptPktRxProcessGeneralMsg(b, h);
        default: return -1;  // class 0 and MPMP are ignored, higher classes unknown
    }
}

}  // namespace

bool bundle_pieces(MsgView p, BundlePiece* pieces, int* count) {
    *count = 0;
    // Bundle and pieces share one shape: a 9-byte head whose big-endian length at offset 7 counts
    // the bytes after the head. With a bundle length of 40 the total is 49; two pieces with length
    // 11 then lie at 9 and 29, 20 bytes each. The caller's array must hold kMaxBundlePieces
    // entries.
    if (p.size() < 9) return false;
    const std::size_t total = bytes::get_be16(p, 7) + 9u;
    // A bundle longer than its datagram is malformed: nothing of it is delivered.
    if (total > static_cast<std::size_t>(kMaxPiece) || total > p.size()) return false;
    std::size_t at = 9;
    while (at < total && *count < kMaxBundlePieces) {
        // Must come before the length read at offset at + 7.
        if (at + 9 > total) break;  // a piece head running past the bundle ends the split
        const std::size_t len = bytes::get_be16(p, at + 7) + 9u;
        if (len > static_cast<std::size_t>(kMaxPiece) || at + len > total) break;
        pieces[(*count)++] = BundlePiece{at, len};
        at += len;
    }
    // True means only that the outer length fits. The pieces found before a bad one are still
    // reported, and the count may be 0. Each accepted piece is at least 9 bytes, so the loop
    // always advances.
    return true;
}

void set_call_server_address(std::uint32_t address) { g_call_server_addr = address; }
std::uint32_t call_server_address() { return g_call_server_addr.load(); }

// out must have room for kPtAddrInfoSize bytes; this is not checked here.
int ptPktRxMakeAddrInfo(std::uint8_t* out, const PtPktRxBuf* buf) {
    return ptPktCmnMakeAddrInfo(std::span<std::uint8_t>(out, kPtAddrInfoSize), source_addr(buf), source_port(buf));
}

// Needs 14 received bytes, which ptPktRxProcessPkt tests first.
PtPktHeader ptPktRxConvHdrNetToHost(const PtPktRxBuf* buf) {
    return decode_header(MsgView(buf->packet, kHdr));
}

int ptPktRxCheckMCPktOwnership(const PtPktRxBuf* buf) {
    const MsgView p = received_payload(buf);
    // Type 0x22 is class 2, kind 2. A multicast can come back to its sender, and the board must
    // not process its own event.
    if (source_addr(buf) == g_ulPtLocalIPAddr && buf->packet[2] == 0x22) return 0;  // our own multicast event
    if (p.size() <= 6 || p[6] != 31) return 1;
    // Code 31 names its board by MAC: the element with tag 1, searched within the bytes received.
    const std::size_t declared = p.size() >= 9 ? bytes::get_be16(p, 7) : 0;
    const std::size_t avail = p.size() >= 9 ? p.size() - 9 : 0;
    // The smaller of the declared and received lengths limits the search, so a too large length
    // field cannot carry it past the received bytes.
    const int len = static_cast<int>(declared < avail ? declared : avail);
    const int at = ptPktTxGetIEFieldIndex(p.data() + 9, len, 1);
    // The element takes 8 bytes: tag, length and a 6-byte address. If it is absent, cut off or of
    // another length, the packet counts as meant for another board.
    if (at < 0 || at + 8 > len || p[9 + at + 1] != 6) return 0;
    return std::memcmp(p.data() + 9 + at + 2, g_aucPtLocalMacAddr, 6) == 0 ? 1 : 0;
}

int ptPktRxCheckPktValidity(const PtPktRxBuf* buf) {
    // Longer than the packet area: cut on receipt, so its length can never be the one its
    // bytes would need.
    if (buf->length > kPktRxMax) return 0;
    // Two candidate key addresses are passed along; mac_key_address decides which one, if either,
    // applies to this packet.
    const MsgView dg(buf->packet, static_cast<std::size_t>(buf->length));
    return check_link_packet(dg, source_addr(buf), discovery_key(buf), link_integrity()) == PacketCheck::kValid ? 1 : 0;
}

int ptPktRxCheckAndSendAckNak(const PtPktRxBuf* buf, const PtPktHeader& h, int ok) {
    // An unreliable packet gets no answer, valid or not.
    if (!(h.flags & kPktFlagReliable)) return -1;
    std::uint8_t addr[kPtAddrInfoSize];
    ptPktRxMakeAddrInfo(addr, buf);
    std::uint8_t seq[2];
    put_host16(seq, 0, h.seq);
    // The answer to a packet from the multicast socket is marked to leave through that socket too.
    std::uint32_t options = buf->socket == g_siPktRxMCSocket ? kTxOptMulticastSocket : 0;
    std::uint8_t flags = ok ? kPktFlagAck : kPktFlagNak;
    if (h.flags & kPktFlagShortMac) {
        // Copying the flag makes mac_key_address choose key_ack for the answer. Such packets skip
        // the STUN lookup below.
        flags |= kPktFlagShortMac;
    } else if (MsgView p = received_payload(buf); g_blPtSTUNEnabled && h.version > 17 && (h.flags & kPktFlagSubCtl) &&
                                                   p.size() >= 2 && p[0] == kSubProtoStun) {
        // The payload may belong to a packet that failed validation, so the search covers the
        // bytes held and not the length the header claims.
        const int at = ptPktCmnGetSTUNTLVTypeIndex(p.data() + 2, static_cast<int>(p.size() - 2), kStunDestination);
        std::uint32_t dst = 0;
        if (at >= 0 && ptPktCmnGetSTUNAddrTLV(p.data() + 2 + at, static_cast<int>(p.size() - 2 - at), nullptr, &dst) == 0) {
            record_discovery_destination(dst);
            // The sender addressed the board by an address other than its local one, and the
            // transmit side is told so through this option.
            if (dst != g_ulPtLocalIPAddr) options |= kTxOptStunOtherAddr;
        }
    }
    return send_type3_now(5, GenEvt, ok ? 14 : 15, addr, seq, flags, options);
}

int ptPktRxSendEchoReply(const PtPktRxBuf* buf, const PtPktHeader& h) {
    std::uint8_t addr[kPtAddrInfoSize];
    ptPktRxMakeAddrInfo(addr, buf);
    // The payload goes back unchanged to the packet's source address and port. The return value
    // reports only whether the message was queued.
    return ptMsgQSendType3Msg(g_siPktRxMsgQIDs[PROT_TX], 5, GenRep, 31, addr, payload_of(buf, h)) == 0 ? 0 : -1;
}

int ptPktRxProcessPkt(PtPktRxBuf* buf) {
    if (buf == nullptr || buf->length < static_cast<int>(kHdr)) return -1;
    const std::uint8_t raw_flags = buf->packet[3];
    // Tested before validity, so a multicast for another board draws no NAK from this one.
    if ((raw_flags & kPktFlagMulticast) && !ptPktRxCheckMCPktOwnership(buf)) return -1;
    const int valid = ptPktRxCheckPktValidity(buf);
    const PtPktHeader h = ptPktRxConvHdrNetToHost(buf);
    if (!valid) {
        // The NAK uses the sequence number as received, although the packet failed its check.
        ptPktRxCheckAndSendAckNak(buf, h, 0);
        return -1;
    }
    buf->passed_validation = true;
    if (h.msg_type == 0x21 && !(h.flags & kPktFlagMulticast)) g_ucPELXProtVersion = h.version;
    const bool reliable = (h.flags & kPktFlagReliable) != 0;
    // A command the open APP_MAIN cannot take whole is refused with a NAK and not recorded,
    // so the call server sends it again instead of losing it after an ACK.
    if (reliable && is_deliverable_mppp(buf, h) && app_main_open() && !app_main_has_room(payload_of(buf, h))) {
        ptPktRxCheckAndSendAckNak(buf, h, 0);
        return -1;
    }
    // Sent before the duplicate test: a repeat often means that the earlier ACK was lost, and
    // without a new one the sender would go on repeating.
    ptPktRxCheckAndSendAckNak(buf, h, 1);
    // Only reliable packets are compared, by source address, port, sequence and checksum. A repeat
    // has been acknowledged again but is not delivered twice.
    if (reliable && ptPktRxCheckDupMsg(buf->source.sin_addr.s_addr, buf->source.sin_port, h.seq, h.checksum) == 1)
        return -1;
    // The ACK has already gone out, so a handler's failure reaches only the caller and not the
    // sender.
    return ptPktRxProcessMsg(buf, h) == 0 ? 0 : -1;
}

}  // namespace cslink
