/*
 * Turns typed messages into link packets, sends them, and repeats reliable ones from the
 * retransmit store until they are acknowledged or given up. The transmit thread takes messages
 * from PROT_TX and looks up their route, which gives the flags for the build. Direct senders skip
 * the queue and enter the same build on their own thread, while retransmissions come from the
 * timer pass of the receive thread. These paths meet at the transmit lock, which guards the
 * sequence number, the store and the sending. The receive side must be initialized first, because
 * both sockets used here are borrowed from it.
 */
#include "link/packet_tx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "link/address_discovery.h"
#include "link/link_integrity.h"
#include "link/link_sockets.h"
#include "link/packet_dispatch.h"
#include "link/link_stack.h"
#include "link/link_threads.h"
#include "link/retransmit_store.h"
#include "link/protocol_timers.h"
#include "platform/bytes.h"
#include "platform/egress.h"
#include "sys/app_services.h"
#include "sys/raw_udp.h"

namespace cslink {

// Set by the transmit thread itself when it starts; cleared by a valid stop message or by
// ptPktTxTerminate. The thread's loop runs while it is nonzero.
std::atomic<std::uint8_t> g_blPktTxThreadActive{0};
int g_siPktTxMsgQIDs[kMsgQCount] = {-1, -1, -1, -1, -1, -1, -1};
// Sequence number of the last packet built, advanced under the transmit lock. ptPktTxInitialize
// does not reset it.
std::uint16_t g_usPktTxMsgSeqNo = 0;
// The transmit lock: held for a whole build-and-send and a whole retransmission.
std::mutex g_tPktTxSema;

namespace {

// The first timer of a reliable packet waits this much longer than its step.
constexpr std::uint32_t kFirstWaitExtraMs = 150;

pthread_t g_tx_thread{};
// Tells whether g_tx_thread names a thread still to be joined, since a pthread_t has no portable
// empty value. It also keeps a second ptPktTxTerminate from joining twice.
bool g_tx_thread_started = false;

// The class goes into the high four bits and the kind into the low four: class 3 with kind 2 gives
// 0x32.
constexpr std::uint8_t type_of(std::uint8_t cls, std::uint8_t kind) {
    return static_cast<std::uint8_t>(cls << 4 | kind);
}

// Link message types.
constexpr std::uint8_t kCtlCmd = type_of(kPktClassControl, kPktKindCmd);
constexpr std::uint8_t kCtlEvt = type_of(kPktClassControl, kPktKindEvt);
constexpr std::uint8_t kCtlReq = type_of(kPktClassControl, kPktKindReq);
constexpr std::uint8_t kCtlRep = type_of(kPktClassControl, kPktKindRep);
constexpr std::uint8_t kMpppEvt = type_of(kPktClassMPPP, kPktKindEvt);
constexpr std::uint8_t kMpppReq = type_of(kPktClassMPPP, kPktKindReq);
constexpr std::uint8_t kMpppRep = type_of(kPktClassMPPP, kPktKindRep);
constexpr std::uint8_t kPpppCmd = type_of(kPktClassPPPP, kPktKindCmd);
constexpr std::uint8_t kPpppEvt = type_of(kPktClassPPPP, kPktKindEvt);
constexpr std::uint8_t kPpppReq = type_of(kPktClassPPPP, kPktKindReq);
constexpr std::uint8_t kPpppRep = type_of(kPktClassPPPP, kPktKindRep);
constexpr std::uint8_t kGenReq = type_of(kPktClassGeneral, kPktKindReq);
constexpr std::uint8_t kGenRep = type_of(kPktClassGeneral, kPktKindRep);
// Flags.
constexpr std::uint8_t kRel = kPktFlagReliable, kMc = kPktFlagMulticast, kSub = kPktFlagSubCtl;
// Senders: the application's ids, its main queue alone, the two link threads, any other.
constexpr std::uint8_t kApp = APP_MAIN, kAppLast = APP_SUB3, kMain = APP_MAIN, kTx = PROT_TX, kRx = PROT_RX;
// Starts just above the application's ids, so the rows for other senders cannot overlap the kApp
// to kAppLast rows of the same code, which routes_sound would reject.
constexpr std::uint8_t kOther = APP_SUB3 + 1, kAnyLast = 0xFF;

// What each message becomes: one row per (code, senders, sub-messages). A queued row is taken
// from PROT_TX with its flags; a row that is not queued only gives the message type of a
// message built directly (ACK, NAK, sub-protocol replies) or of one that nothing queues.
constexpr TxRoute kTxRoutes[] = {
    // code   senders          sub-messages                              type     queued  flags
    {GenCmd, kApp, kAppLast, kTxSubPpppCmd, kTxSubPpppCmdB,             kPpppCmd, true,  kRel},
    {GenEvt, kApp, kAppLast, kTxSubPpppEvt, kTxSubPpppEvtB,             kPpppEvt, true,  kRel},
    {GenEvt, kRx, kRx,       kTxSubAck, kTxSubAckB,                     kCtlEvt,  true,  kPktFlagAck},
    {GenEvt, kRx, kRx,       kTxSubNak, kTxSubNakB,                     kCtlEvt,  true,  kPktFlagNak},
    {GenReq, kMain, kMain,   kTxSubEchoReq, kTxSubEchoReq,              kGenReq,  true,  kPktFlagEchoReq},
    {GenReq, kMain, kMain,   kTxSubDiscoveryReq, kTxSubParamReq,        kGenReq,  true,  kRel | kSub},
    {GenReq, kMain, kMain,   kTxSubParamReqGroup, kTxSubParamReqGroup,  kGenReq,  true,  kMc | kSub},
    {GenReq, kRx, kRx,       kTxSubParamReq, kTxSubParamReqGroup,       kGenReq,  false, 0},
    {GenReq, kApp, kAppLast, kTxSubPpppReq, kTxSubPpppReqB,             kPpppReq, true,  0},
    {GenRep, kMain, kMain,   kTxSubParamRep, kTxSubParamRep,            kGenRep,  true,  kRel | kSub},
    {GenRep, kRx, kRx,       kTxSubParamRep, kTxSubParamRep,            kGenRep,  true,  kRel | kSub},
    {GenRep, kMain, kMain,   kTxSubParamRepGroup, kTxSubParamRepGroup,  kGenRep,  true,  kMc | kSub},
    {GenRep, kRx, kRx,       kTxSubParamRepGroup, kTxSubParamRepGroup,  kGenRep,  true,  kMc | kSub},
    {GenRep, kApp, kAppLast, kTxSubPpppRep, kTxSubPpppRepB,             kPpppRep, true,  0},
    {GenRep, kRx, kRx,       kTxSubEchoRep, kTxSubEchoRep,              kGenRep,  true,  kPktFlagEchoRep},
    {GenRep, kRx, kRx,       kTxSubDiscoveryRep, kTxSubDiscoveryRep,    kGenRep,  false, 0},
    // Control packets to an address or the group: nothing on the board sends them.
    {GenCmd, kTx, kRx,       kTxSubToAddress, kTxSubToGroup,            kCtlCmd,  false, 0},
    {GenEvt, kTx, kRx,       kTxSubToAddress, kTxSubToGroup,            kCtlEvt,  false, 0},
    {GenReq, kTx, kRx,       kTxSubToAddress, kTxSubToGroup,            kCtlReq,  false, 0},
    {GenRep, kTx, kRx,       kTxSubToAddress, kTxSubToGroup,            kCtlRep,  false, 0},
    {MPPPEvt, kApp, kAppLast, kTxSubToAddress, kTxSubToAddress,         kMpppEvt, true,  kRel},
    {MPPPEvt, kApp, kAppLast, kTxSubToGroup, kTxSubToGroup,             kMpppEvt, true,  kMc},
    {MPPPEvt, kOther, kAnyLast, kTxSubToAddress, kTxSubToGroup,         kMpppEvt, false, 0},
    {MPPPReq, kApp, kAppLast, kTxSubToAddress, kTxSubToAddress,         kMpppReq, true,  0},
    {MPPPReq, kApp, kAppLast, kTxSubToGroup, kTxSubToGroup,             kMpppReq, true,  kMc},
    {MPPPReq, kOther, kAnyLast, kTxSubToAddress, kTxSubToGroup,         kMpppReq, false, 0},
    {MPPPRep, kApp, kAppLast, kTxSubToAddress, kTxSubToAddress,         kMpppRep, true,  0},
    {MPPPRep, kApp, kAppLast, kTxSubToGroup, kTxSubToGroup,             kMpppRep, true,  kMc},
    {MPPPRep, kOther, kAnyLast, kTxSubToAddress, kTxSubToGroup,         kMpppRep, false, 0},
};

// The senders are an inclusive range, but sub_a and sub_b are two single values and nothing
// between them matches. A row with one sub-message names it twice.
constexpr bool matches(const TxRoute& r, std::uint8_t code, std::uint8_t sender, std::uint32_t sub) {
    return r.code == code && sender >= r.sender_first && sender <= r.sender_last && (sub == r.sub_a || sub == r.sub_b);
}

// The first hit is the only one, because routes_sound rules out overlapping rows; the order of the
// table therefore has no effect.
constexpr const TxRoute* find_route(std::uint8_t code, std::uint8_t sender, std::uint32_t sub) {
    for (const TxRoute& r : kTxRoutes) {
        if (matches(r, code, sender, sub)) return &r;
    }
    return nullptr;
}

// No message fits two rows, and every row gives a type the header build accepts.
constexpr bool routes_sound() {
    for (const TxRoute& r : kTxRoutes) {
        if (pkt_class(r.msg_type) == 0 || pkt_kind(r.msg_type) == 0 || r.sender_first > r.sender_last) return false;
        for (const TxRoute& o : kTxRoutes) {
            // Two inclusive ranges meet when each starts no later than the other ends: 1 to 4 and
            // 4 to 6 meet, 1 to 4 and 5 to 6 do not.
            const bool senders_meet = o.sender_first <= r.sender_last && r.sender_first <= o.sender_last;
            // A row is told from its equals by address, so a row entered twice by mistake is still
            // compared with its copy and rejected.
            if (&o == &r || o.code != r.code || !senders_meet) continue;
            for (std::uint32_t sub : {r.sub_a, r.sub_b}) {
                if (sub == o.sub_a || sub == o.sub_b) return false;
            }
        }
    }
    return true;
}
// A new row that clashes with an existing one stops the build here instead of being shadowed at
// run time.
static_assert(routes_sound());

}  // namespace

// Also returns rows that are not queued, so a caller must look at the queued field before treating
// the message as one PROT_TX accepts. Null when no row fits.
const TxRoute* tx_route(std::uint8_t code, std::uint8_t sender, std::uint32_t sub) {
    return find_route(code, sender, sub);
}

// 0 means no row fits. It cannot be mistaken for a real type, since routes_sound demands a nonzero
// class and kind in each row.
std::uint8_t tx_message_type(std::uint8_t code, std::uint8_t sender, std::uint32_t sub) {
    const TxRoute* r = find_route(code, sender, sub);
    return r != nullptr ? r->msg_type : 0;
}

namespace {

// Sends one built packet to its destination: straight to a known MAC on interface 0 unless
// it goes to the multicast group, else through the link socket. A failed send is repaired
// only by retransmission.
void ptPktTxSendPkt(const TxBufFields& f, std::span<const std::uint8_t> pkt) {
    // The fields hold address and port in host order; they are turned to network order here. The
    // length also comes from the fields, because pkt may span a whole build buffer that is larger
    // than the packet.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(f.dest_port);
    to.sin_addr.s_addr = htonl(f.dest_addr);
    if ((f.send_flags & kTxSendFlagMac) && !(f.send_flags & kTxSendFlagMulticast)) {
        sendtomac(f.socket, 0, pkt.data(), static_cast<int>(f.packet_length), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to, f.dest_mac.data());
        return;
    }
    platform::guarded_sendto(f.socket, pkt.data(), f.packet_length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Destination from the address elements; false without an address element.
bool ptPktTxSetDestAddr(MsgView info, std::uint8_t flags, TxBufFields* f) {
    const std::uint8_t* d = info.data();
    const int n = static_cast<int>(info.size());
    const int a = ptPktTxGetIEFieldIndex(d, n, kAddrInfoIPv4);
    // The index search vouches for the type, the length and one data byte, so d[a + 1] can be
    // read, but the end of the four address bytes has to be checked here.
    if (a < 0 || d[a + 1] != 4 || a + 6 > n) return false;
    f->dest_addr = bytes::get_host32(info, static_cast<std::size_t>(a + 2));
    const int port = ptPktTxGetIEFieldIndex(d, n, kAddrInfoPort);
    // A port element that is missing, cut short or of the wrong length does not fail the packet;
    // the default port for the kind of sending is used instead.
    if (port >= 0 && d[port + 1] == 2 && port + 4 <= n) {
        f->dest_port = get_host16(info, static_cast<std::size_t>(port + 2));
    } else {
        f->dest_port = (flags & kPktFlagMulticast) ? kLinkMulticastPort : kLinkUnicastPort;
    }
    f->send_flags = 0;
    const int mac = ptPktTxGetIEFieldIndex(d, n, kAddrInfoMac);
    if (mac >= 0 && d[mac + 1] == 6 && mac + 8 <= n) {
        std::memcpy(f->dest_mac.data(), d + mac + 2, 6);
        f->send_flags |= kTxSendFlagMac;
    } else {
        // Without a usable MAC element the address is looked up. If that finds nothing, the MAC
        // flag stays clear and the packet goes through the socket.
        const std::uint32_t addr = f->dest_addr;
        if (GetPelx_MacSearch(&addr, f->dest_mac.data()) == 1) f->send_flags |= kTxSendFlagMac;
    }
    // Taken from the packet's flags, not from the address: it makes ptPktTxSendPkt use the socket
    // even when a MAC was found above.
    if (flags & kPktFlagMulticast) f->send_flags |= kTxSendFlagMulticast;
    return true;
}

}  // namespace

// Builds one packet and sends it, on whichever thread calls. Returns 0 once the packet was handed
// to the send call or left to its timer, and -1 when it was refused before sending; a failed send
// still gives 0. It takes the transmit lock, which is not recursive, so a caller must not hold it.
int ptPktTxMakeAndSendPkt(MsgView msg, std::uint8_t flags, std::uint32_t options) {
    std::uint8_t sender = 0, code = 0;
    std::uint16_t plen = 0;
    if (ptMsgQReadHeaderAll(msg, &sender, &code, &plen) <= 0) return -1;
    std::uint32_t sub = 0;
    MsgView info, payload;
    if (ptMsgQGetParamType3(msg, &sub, &info, &payload) != 0) return -1;

    PtPktHeader h;
    h.ack_seq = kPtNoAckSeq;
    // The two payload bytes of an ACK or NAK message are the sequence number being answered. They
    // move into the header field and the payload is emptied, so the packet is a bare header with
    // length 0.
    if (sub >= kTxSubAck && sub <= kTxSubNakB && payload.size() == 2) {
        h.ack_seq = get_host16(payload, 0);
        payload = {};
    }
    // This limit is what makes the stack buffer below large enough for an unreliable packet.
    if (payload.size() > kTxMaxPayload) return -1;
    const bool reliable = (flags & kPktFlagReliable) != 0;
    h.msg_type = tx_message_type(code, sender, sub);
    // The short MAC flag has to be settled before the flags are copied into the header and the
    // packet is built.
    if (pkt_class(h.msg_type) == kPktClassPPPP) flags |= kPktFlagShortMac;
    // The size test guards the read of payload[5]. The version is 0 until the first valid unicast
    // command from the call server, so until then this rule does not add the flag.
    if (pkt_class(h.msg_type) == kPktClassMPPP && payload.size() > 5 && payload[5] == 2 &&
        g_ucPELXProtVersion >= 18)
        flags |= kPktFlagShortMac;

    // Held from here to the return, so that two threads cannot take the same sequence number, and
    // a retransmission timer that expires early waits until the first send is done.
    std::lock_guard lock(g_tPktTxSema);
    std::uint8_t small[kPtPktHeaderSize + kTxMaxPayload];  // unreliable packets are built here
    std::span<std::uint8_t> pkt(small, sizeof small);
    TxBufHandle handle = kNoTxBuf;
    // A reliable packet is built straight into its place in the store, so retransmissions send the
    // same bytes, sequence number included.
    if (reliable) {
        handle = ptPktTxRBufReserveSpace(static_cast<int>(payload.size()));
        if (handle == kNoTxBuf) return -1;
        pkt = tx_store().packet(handle);
    }
    TxBufFields f;
    f.packet_length = static_cast<std::uint16_t>(payload.size() + kPtPktHeaderSize);
    f.socket = (options & kTxOptMulticastSocket) ? g_siPktTxMCSocket : g_siPktTxSocket;
    const bool header_ok = pkt_class(h.msg_type) != 0 && pkt_kind(h.msg_type) != 0;
    // The checks that can fail after the reservation are gathered here: the reserved space must be
    // given back, and no sequence number has been used up yet. A message without a route arrives
    // with type 0 and ends here too.
    if (!ptPktTxSetDestAddr(info, flags, &f) || !header_ok || pkt.size() < f.packet_length) {
        if (reliable) ptPktTxRBufCancelReservedSpace(handle);
        return -1;
    }
    h.version = kPtPktVersion;
    h.sender_type = (sender >= APP_SUB1 && sender <= APP_SUB3) ? 0x00 : kPtSenderTypeBoard;
    h.flags = flags;
    h.length = static_cast<std::uint16_t>(payload.size());
    g_usPktTxMsgSeqNo = next_sequence(g_usPktTxMsgSeqNo);
    h.seq = g_usPktTxMsgSeqNo;
    const std::uint32_t own = g_ulPtLocalIPAddr;
    // The key address is the local one unless STUN is enabled. Then ptPktCmnSTUNTxKeyAddr chooses
    // it, told whether this is a discovery message and whether the other address was asked for.
    // The local address is still passed to the build separately.
    std::uint32_t key = own;
    if (g_blPtSTUNEnabled) {
        const bool discovery = pkt_class(h.msg_type) == kPktClassGeneral && (flags & kPktFlagSubCtl) &&
                               !payload.empty() && payload[0] == 1;
        key = ptPktCmnSTUNTxKeyAddr(discovery, (options & kTxOptStunOtherAddr) != 0);
    }
    // The span is cut to the exact packet length, since the stack buffer has room for the longest
    // payload.
    build_link_packet(pkt.first(f.packet_length), h, payload, key, own, link_integrity());

    if (!reliable) {
        ptPktTxSendPkt(f, pkt);
        return 0;
    }
    // The fields must be in the store before the buffer is registered and its timer started,
    // because the timer callback reads destination, retries and step from there.
    f.retries_left = kTxRetries;
    f.step = kTxFirstStep;
    tx_store().set_fields(handle, f);
    ptPktTxRBufRegisterWithReservedSpace(handle);
    int status = 0;
    // The timer is registered before the send because its status decides whether to send now. With
    // a step of 200 the first wait would be 350 ms; later waits use the raised step without the
    // extra.
    ptTmrRegisterDrct(f.step + kFirstWaitExtraMs, retx_tag(h.seq), handle, -1, ptPktTxReTxTmrCB, kTmrModeReTxFirst,
                      &status);
    // Queued behind an unacknowledged packet to the same address: its timer sends it.
    if (status != kTmrStatusGrouped) ptPktTxSendPkt(f, pkt);
    return 0;
}

// Sends at once on the caller's thread, without the queue. Flags and options are the caller's, so
// this also serves routes that are not queued; the route table still supplies the message type.
// The transmit lock must not be held by the caller.
int send_type3_now(std::uint8_t sender, std::uint8_t code, std::uint32_t sub, MsgView data1, MsgView data2,
                   std::uint8_t flags, std::uint32_t options) {
    std::uint8_t q[kMsgQMaxMsgSize];
    // The parameters take 12 bytes besides the two data blocks, and the header takes 4 more:
    // blocks of 8 and 20 bytes give plen 40 and a message of 44. The limit is checked before the
    // value is narrowed to 16 bits and before anything is written to q.
    const std::size_t plen = 12 + data1.size() + data2.size();
    if (plen > kMsgQMaxParamLen || ptMsgQWriteHeaderAll(q, sender, code, static_cast<std::uint16_t>(plen)) != 0)
        return -1;
    // Here 0 means failure, the opposite of ptMsgQWriteHeaderAll above.
    if (ptMsgQWriteParamType3(q, sub, data1, data2) == 0) return -1;
    return ptPktTxMakeAndSendPkt(MsgView(q, 4 + plen), flags, options);
}

// Each resend moves the packet to a fresh copy with one retry less and a longer step, then removes
// the old buffer. With 3 retries left, the timer sends at 3, 2 and 1, and the expiry at 0 gives
// the packet up.
void ptPktTxReTxTmrCB(std::uint32_t id, std::uint32_t tag, std::uint32_t buffer) {
    std::lock_guard lock(g_tPktTxSema);
    RetransmitStore& store = tx_store();
    TxBufFields f;
    // A stale handle: acknowledged meanwhile, or wiped by the store's repair; given up.
    if (store.state(buffer) != TxBufState::kRegistered || !store.get_fields(buffer, &f)) return;
    const std::span<const std::uint8_t> pkt = store.packet(buffer);
    // Marks of the overload rule (off on the board): drop, send once more, or send with none left.
    if (id == kTmrMarkDrop) {
        ptPktTxRBufRemoveNode(buffer);
        return;
    }
    if (id == kTmrMarkSendDrop) {
        ptPktTxSendPkt(f, pkt);
        ptPktTxRBufRemoveNode(buffer);
        return;
    }
    // Setting 1 leads into the normal resend below: the packet goes out now, its copy has 0 left,
    // and the next expiry gives it up.
    if (id == kTmrMarkSendLast) f.retries_left = 1;
    if (f.retries_left != 0) {
        ptPktTxSendPkt(f, pkt);
        const TxBufHandle copy = ptPktTxRBufInsertNode(buffer);
        // If the store has no room for a copy, no new timer is started and the send just made was
        // the last one.
        if (copy != kNoTxBuf) {
            f.retries_left = static_cast<std::uint16_t>(f.retries_left - 1);
            f.step = static_cast<std::uint16_t>(f.step + kTxStepRise);
            store.set_fields(copy, f);
            ptTmrRegisterDrct(f.step, tag, copy, -1, ptPktTxReTxTmrCB, kTmrModeReTxAgain, nullptr);
        }
        // Removed only now, because both the send and the copy read the packet from this buffer.
        ptPktTxRBufRemoveNode(buffer);
        return;
    }
    // No retries left: given up, whatever its size or step, so that no spent buffer stays
    // registered and holds the ring's drain pointer.
    const bool discovery_req = pkt.size() >= kPtPktHeaderSize + 2 && pkt[2] == kGenReq && (pkt[3] & kPktFlagSubCtl) &&
                               pkt[kPtPktHeaderSize] == kSubProtoStun && pkt[kPtPktHeaderSize + 1] == kStunBindReq;
    // pkt points into this buffer, so discovery_req had to be worked out before the removal.
    ptPktTxRBufRemoveNode(buffer);
    // Called with the transmit lock still held, so it must not send through ptPktTxMakeAndSendPkt
    // on this thread.
    if (discovery_req) ptPktCmnSTUNReqGivenUp();
}

// Returns 1 for a valid stop message, 0 for a packet built, and -1 for a message refused.
int ptPktTxProcessMsg(MsgView msg) {
    std::uint8_t sender = 0, code = 0;
    std::uint16_t plen = 0;
    if (ptMsgQReadHeaderAll(msg, &sender, &code, &plen) <= 0) return -1;
    std::uint32_t sub = 0;
    // This pair of code and sender is reserved for the stop message and does not reach the route
    // table. Both guard values must match those of link_integrity; otherwise the message is
    // refused and the thread runs on.
    if (code == GenCmd && sender == PROT_TX) {
        std::uint32_t g1 = 0, g2 = 0;
        if (ptMsgQReadParamType2(msg, &sub, &g1, &g2) != 0 || sub != kTxSubStop) return -1;
        const LinkIntegrity k = link_integrity();
        if (g1 == k.stop_guard1 && g2 == k.stop_guard2) {
            g_blPktTxThreadActive = 0;
            return 1;
        }
        return -1;
    }
    if (ptMsgQReadParamSubMsg(msg, &sub) != 0) return -1;
    const TxRoute* route = find_route(code, sender, sub);
    // A row that is not queued is refused here although its type is known, so such messages can
    // only be sent by a direct call.
    if (route == nullptr || !route->queued) return -1;
    // Options 0 selects the unicast socket, also for routes that carry the multicast flag.
    return ptPktTxMakeAndSendPkt(msg, route->flags, 0);
}

namespace {

void* ptPktTxThread(void*) {
    register_thread_name("ptPktTxThread");
    g_blPktTxThreadActive = 1;
    std::uint8_t buf[kMsgQMaxMsgSize];
    while (g_blPktTxThreadActive) {
        const int n = ptMsgQReceive(g_siPktTxMsgQIDs[PROT_TX], buf);
        if (n <= 0) {
            // Keeps the loop from spinning when the receive call returns without a message or
            // fails.
            ptTmrMSleep(2);
            continue;
        }
        // The result is not used: a refused message is dropped, and a stop message takes effect
        // through the flag tested at the top of the loop.
        ptPktTxProcessMsg(MsgView(buf, static_cast<std::size_t>(n)));
    }
    return nullptr;
}

void open_tx_queues() {
    for (int& h : g_siPktTxMsgQIDs) h = -1;
    g_siPktTxMsgQIDs[PROT_TX] = ptMsgQOpen(PROT_TX, kMsgQModeRecv, 1);
    g_siPktTxMsgQIDs[PROT_RX] = ptMsgQOpen(PROT_RX, kMsgQModeSend, 0);
    g_siPktTxMsgQIDs[APP_MAIN] = ptMsgQOpen(APP_MAIN, kMsgQModeSend, 0);
    g_siPktTxMsgQIDs[APP_SUB1] = ptMsgQOpen(APP_SUB1, kMsgQModeSend, 0);
}

}  // namespace

int ptPktTxInitialize(void* arg) {
    if (g_siPktRxSocket < 0) return -1;
    // Sending from the receive sockets makes packets leave from the port the link listens on. The
    // receive side keeps ownership and closes them.
    g_siPktTxSocket = g_siPktRxSocket;
    g_siPktTxMCSocket = g_siPktRxMCSocket;
    open_tx_queues();
    ptPktTxInitRBuf();
    // Cleared before the thread exists; clearing it after the start could wipe the value the
    // thread has just set and end its loop.
    g_blPktTxThreadActive = 0;
    if (start_thread(&g_tx_thread, "ptPktTxThread", 0x40000, kLinkThreadPriority, ptPktTxThread, arg) != 0) return -1;
    g_tx_thread_started = true;
    // Waits about 10 ms at most for the thread to report itself. Success is returned even if it
    // has not done so by then.
    for (int i = 0; i < 10 && !g_blPktTxThreadActive; ++i) ptTmrMSleep(1);
    return 0;
}

int ptPktTxSendTermThread() {
    const LinkIntegrity k = link_integrity();
    // The send handle of PROT_TX is shared by every sender of that mode.
    return ptMsgQSendType2Msg(ptMsgQOpen(PROT_TX, kMsgQModeSend, 0), 4, GenCmd, 0, k.stop_guard1, k.stop_guard2);
}

int ptPktTxTerminate() {
    ptPktTxSendTermThread();
    for (int i = 0; i < 10 && g_blPktTxThreadActive; ++i) ptTmrMSleep(5);
    if (g_tx_thread_started) {
        // The stop message ends the loop; a thread still running after the waits is told again.
        g_blPktTxThreadActive = 0;
        // The join comes before the handles are closed, because the thread receives on the PROT_TX
        // handle until its loop ends.
        pthread_join(g_tx_thread, nullptr);
        g_tx_thread_started = false;
    }
    for (int& h : g_siPktTxMsgQIDs) {
        if (h >= 0) ptMsgQClose(h);
        h = -1;
    }
    // Under the transmit lock: the receive thread may be in a retransmission or a reply,
    // sending from a stored buffer that the store's teardown frees.
    std::lock_guard lock(g_tPktTxSema);
    // The sockets are only forgotten, not closed, since they belong to the receive side.
    g_siPktTxSocket = -1;
    g_siPktTxMCSocket = -1;
    ptPktTxTermRBuf();
    return 0;
}

// Closed sockets are skipped and setsockopt results are ignored, so the return value is 0 in all
// cases. As the sockets are shared, the option is set on the receive sockets themselves.
int ptPktTxSetIPToSValue(int tos) {
    for (int fd : {g_siPktTxSocket, g_siPktTxMCSocket}) {
        if (fd >= 0) ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    }
    return 0;
}

// The type of service is one byte in the IP header, so higher bits are cut off: 0x1B8 becomes
// 0xB8.
int ptPktTxSetIPToSValueAll(int tos) { return ptPktTxSetIPToSValue(tos & 0xFF); }

int ptPktTxMakeAddrInfoMC(std::span<std::uint8_t> out) {
    return ptPktCmnMakeAddrInfo(out, kLinkMulticastGroup, kLinkMulticastPort);
}

// Walks elements made of a type byte, a length byte and that many data bytes. If the first element
// has length 4, the next starts at 4 + 2 = 6. A zero length still advances by 2, so the walk ends.
// A hit guarantees three readable bytes, not the whole element, so callers check its length
// themselves. Null data or a length below 3 gives -1.
int ptPktTxGetIEFieldIndex(const std::uint8_t* data, int length, std::uint8_t type) {
    int at = 0;
    while (data != nullptr && length - at >= 3) {
        if (data[at] == type) return at;
        at += data[at + 1] + 2;
    }
    return -1;
}

const std::uint8_t* ptPktTxGetIEFieldPtr(const std::uint8_t* data, int length, std::uint8_t type) {
    const int at = ptPktTxGetIEFieldIndex(data, length, type);
    return at < 0 ? nullptr : data + at;
}

// The port is in network order, as getsockname delivers it; 0xFFFF when the socket is closed or
// the query fails.
std::uint16_t ptPktTxGetSigPort() {
    if (g_siPktTxSocket < 0) return 0xFFFF;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(g_siPktTxSocket, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0xFFFF;
    return a.sin_port;
}

std::uint16_t ptPktTxGetCurMsgSeqNo() { return g_usPktTxMsgSeqNo; }

namespace {
// Sends exactly 7 bytes, the length of both texts used below without their terminator; a text
// passed here must have at least that many. The bytes go out bare, without link header or sequence
// number.
int send_text(int socket, const char* text, std::uint32_t addr, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(addr);
    return static_cast<int>(platform::guarded_sendto(socket, text, 7, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
}
}  // namespace

int ptPktTxSendDummyMultiCastPkt(int socket) { return send_text(socket, "init_mc", kLinkMulticastGroup, kLinkMulticastPort); }
int ptPktTxSendDummyLoopBackPkt(int socket) { return send_text(socket, "init_lb", INADDR_LOOPBACK, kLinkUnicastPort); }

}  // namespace cslink
