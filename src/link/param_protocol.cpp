/*
 * Answers a management peer's parameter requests and builds and sends the messages of that
 * exchange. A received message is bounded and parsed into a ParamRequest, then passed by type to a
 * handler that checks addressing and, where needed, the session before it replies or hands the
 * payload to the application. Session replies are built from the session id and partner address
 * kept in globals, so a handler must store them before building a reply and clear them only
 * afterwards. Refusals and presence replies take the requester's address from the request instead,
 * leaving the session untouched. Outgoing messages end in ptPktTxSendParamFormatedMsg, which
 * selects the transmit sub-message and flags from the type and destination.
 */
#include "link/param_protocol.h"

#include <arpa/inet.h>

#include <cstring>

#include "link/link_sockets.h"
#include "link/link_stack.h"
#include "link/packet_tx.h"
#include "platform/bytes.h"

namespace cslink {

// Zero means that no session is open; session_start accepts a new partner only then.
std::uint16_t g_usParamSessionID = 0;
std::uint16_t g_usParamDstDevType = 0;
std::uint8_t g_aucParamDstMACAddr[6] = {};
// Host order. Besides being the destination written into session messages, it identifies the
// partner: belongs_to_session compares it with the source address of a request.
std::uint32_t g_ulParamDstIPAddr = 0;
// Copied from g_aucPtLocalMacAddr by ptPktCmnInitParamVars and sent as the source MAC, while the
// address checks on received requests compare with g_aucPtLocalMacAddr itself.
std::uint8_t g_aucParamLocalMacAddr[6] = {};
std::uint16_t g_usParamSessionSeqNum = 1;
// When nonzero, value set, value get and restart requests go to the application instead of being
// handled here.
std::uint8_t g_blParamTAReqNotifyMode = 0;

namespace {

// These three make up the device type: configuration in bits 10-12, number in bits 8-9,
// application type in the low byte.
constexpr std::uint8_t kCpuConfig = 1;
constexpr std::uint8_t kCpuNumber = 1;
constexpr std::uint8_t kAppType = 40;
constexpr std::uint8_t kZeroMac[6] = {};

// Gate for both directions: a type outside this list is neither dispatched on receipt nor sent.
bool known_type(std::uint8_t t) {
    switch (t) {
        case 0x11: case 0x14: case 0x21: case 0x24: case 0x22: case 0x28:
        case 0x41: case 0x44: case 0x42: case 0x48: case 0x82: case 0x88:
            return true;
        default:
            return false;
    }
}

// Requests end in hex digit 1 or 2 and replies in 4 or 8, so the low two bits tell them apart:
// 0x42 & 3 is 2, 0x48 & 3 is 0.
bool is_request_type(std::uint8_t t) { return (t & 0x03) != 0; }

bool is_multicast(std::uint32_t host_addr) { return (host_addr >> 28) == 0xE; }

// One parsed request: its header, where the rest begins, and the reply mode.
struct ParamRequest {
    ParamHeader hdr;
    const std::uint8_t* rest = nullptr;  // behind the header elements
    int rest_len = 0;
    bool unicast_reply = false;
};

// Parses the header elements and the reply-mode element; false when the message is
// malformed (an element running past the bytes received or too long for its field).
bool parse_request(const std::uint8_t* payload, int length, ParamRequest* r) {
    if (length < 2) return false;
    // The first two payload bytes, sub-protocol and type, come before the elements and are not
    // part of the header's byte count.
    const int used = ptPktCmnGetParamHeader(payload + 2, length - 2, &r->hdr);
    if (used < 0) return false;
    r->rest = payload + 2 + used;
    r->rest_len = length - 2 - used;
    std::uint8_t mode_len = 0;
    std::uint8_t mode = 0;
    // The limit of 1 keeps a longer element from overrunning mode, while mode_len still reports
    // its full length for the check below. A negative result leaves the multicast reply in place.
    const int at = ptPktCmnFindAndGetParamTLV(r->rest, r->rest_len, kParamReplyMode, &mode_len, &mode, 1);
    if (at >= 0) {
        // The reply mode is one byte; a longer element is not a request of this protocol.
        if (mode_len > 1) return false;
        // An empty element or a zero byte keeps the reply on the multicast group; a nonzero byte
        // asks for unicast.
        r->unicast_reply = mode_len == 1 && mode != 0;
    }
    return true;
}

bool same_mac(const std::uint8_t* a, const std::uint8_t* b) { return std::memcmp(a, b, 6) == 0; }

// Used for everything except presence: address, MAC and device type must all match exactly, so
// zero is no wildcard here.
bool addressed_strictly(const ParamHeader& h) {
    return h.dst_ip == g_ulPtLocalIPAddr && same_mac(h.dst_mac, g_aucPtLocalMacAddr) &&
           h.dst_dev_type == kParamMyDevType;
}

bool shares_bits_or_zero(unsigned field, unsigned mine) { return field == 0 || (field & mine) != 0; }

// A peer looking for boards may not know their addresses, so a zero field matches any board. In
// the device type each part may be zero on its own: 0x0400 passes, as its configuration bits are 1
// and the rest is zero, but 0x0200 fails, because number 2 shares no bit with 1.
bool addressed_leniently(const ParamHeader& h) {
    if (h.dst_ip != 0 && h.dst_ip != g_ulPtLocalIPAddr) return false;
    if (!same_mac(h.dst_mac, kZeroMac) && !same_mac(h.dst_mac, g_aucPtLocalMacAddr)) return false;
    const std::uint16_t d = h.dst_dev_type;
    if (d == 0 || d == kParamMyDevType) return true;
    const unsigned low = d & 0xFF;
    return (low == 0 || low == kAppType) && shares_bits_or_zero((d >> 10) & 7, kCpuConfig) &&
           shares_bits_or_zero((d >> 8) & 3, kCpuNumber);
}

// The id alone is not enough: another peer using the same number is told apart by its source
// address.
bool belongs_to_session(const ParamHeader& h) {
    return h.session_id == g_usParamSessionID && h.src_ip == g_ulParamDstIPAddr;
}

// A null MAC zeroes the stored one, so the whole partner record returns to its initial state.
void clear_session() {
    g_usParamSessionID = 0;
    ptPktCmnSetParamDstHdrValue(0, nullptr, 0);
}

// Unicast goes to the address in the request's source IP element and the fixed link port, not to a
// port taken from the request.
int send_reply(const std::uint8_t* msg, int len, const ParamRequest& r) {
    if (r.unicast_reply) return ptPktTxSendParamFormatedMsg(msg, len, r.hdr.src_ip, kLinkUnicastPort, 0);
    return ptPktTxSendParamFormatedMsg(msg, len, kLinkMulticastGroup, kLinkMulticastPort, 0);
}

// Reply addressed to the requester, outside the board's session state.
int reply_to_requester(std::uint8_t type, std::uint16_t session, const ParamRequest& r, bool ok) {
    // A general message takes 45 bytes: 2 for sub-protocol and type, 40 for the header and 3 for
    // the result element.
    std::uint8_t out[64];
    const int n = ptPktCmnMakeParamGeneralMsg(out, 0, type, session, r.hdr.src_dev_type, r.hdr.src_mac,
                                              r.hdr.src_ip, ok ? 1 : 0);
    return send_reply(out, n, r);
}

// Passes on the whole payload, including the sub-protocol and type bytes, so the application
// parses the elements itself. Fails with -1 when the receive queue check says it is not open.
int hand_to_application(const PtPktRxBuf* buf, const PtPktHeader& h, bool request) {
    if (!ptMsgQCheckRcvMsgQOpened(0)) return -1;
    const bool mc = (h.flags & 0x08) != 0;
    const std::uint32_t sub = request ? (mc ? 21 : 20) : (mc ? 29 : 28);
    return ptMsgQSendType3Msg(g_siPktRxMsgQIDs[APP_MAIN], 5, request ? GenReq : GenRep, sub, {},
                              MsgView(buf->packet + kPtPktHeaderSize, h.length));
}

int presence(const ParamRequest& r) {
    if (!addressed_leniently(r.hdr)) return -1;
    // Success means the peer's view of the session agrees with the board's. With none open, a
    // request carrying id 0 gets result 0; with session 7 open, that same request gets result 1.
    const bool ok = r.hdr.session_id == g_usParamSessionID &&
                    (g_usParamSessionID == 0 || r.hdr.src_ip == g_ulParamDstIPAddr);
    return reply_to_requester(kParamPresenceRep, 0, r, ok);
}

int session_start(const ParamRequest& r) {
    if (!addressed_strictly(r.hdr)) return -1;
    // A repeated start from the current partner with the same id is accepted again, so a peer that
    // missed the reply can simply ask once more.
    if (g_usParamSessionID == 0 || belongs_to_session(r.hdr)) {
        g_usParamSessionID = r.hdr.session_id;
        // Must come before the reply is built, because the session start message reads its id and
        // destination from the globals.
        ptPktCmnSetParamDstHdrValue(r.hdr.src_dev_type, r.hdr.src_mac, r.hdr.src_ip);
        std::uint8_t out[64];
        const int n = ptPktCmnMakeParamSessionStartMsg(out, 1, 0);
        return send_reply(out, n, r);
    }
    // Another session is open. The refusal echoes the requester's own id and address, and the open
    // session stays as it is.
    return reply_to_requester(kParamSessionStartRep, r.hdr.session_id, r, false);
}

int session_end(const ParamRequest& r) {
    if (!addressed_strictly(r.hdr)) return -1;
    if (belongs_to_session(r.hdr)) {
        std::uint8_t out[64];
        const int n = ptPktCmnMakeParamSessionEndMsg(out, 1, 0);
        const int rc = send_reply(out, n, r);
        // Only after the reply is built: clearing first would put session 0 and a zero destination
        // into it. The session closes even if sending failed.
        clear_session();
        return rc;
    }
    return reply_to_requester(kParamSessionEndRep, r.hdr.session_id, r, false);
}

int value_set(const PtPktRxBuf* buf, const PtPktHeader& h, const ParamRequest& r) {
    if (!addressed_strictly(r.hdr)) return -1;
    // Comes before the session test, so in this mode the application also receives requests from
    // outside the board's session and has to judge them itself.
    if (g_blParamTAReqNotifyMode) return hand_to_application(buf, h, true);
    if (!belongs_to_session(r.hdr)) return -1;
    const bool ok = ptPktCmnWriteParamFromMsgData(r.rest, r.rest_len) == 0;
    std::uint8_t out[64];
    const int n = ptPktCmnMakeParamCommonValueSetMsg(out, ok ? 1 : 0, 0);
    const int rc = send_reply(out, n, r);
    // One set request ends the session, whether the write succeeded or not; a value get leaves it
    // open.
    clear_session();
    return rc;
}

int value_get(const PtPktRxBuf* buf, const PtPktHeader& h, const ParamRequest& r) {
    if (!addressed_strictly(r.hdr)) return -1;
    if (g_blParamTAReqNotifyMode) return hand_to_application(buf, h, true);
    // Answered for the session partner, like a value set; a request from outside the session
    // gets nothing.
    if (!belongs_to_session(r.hdr)) return -1;
    std::uint8_t out[128];
    int n = ptPktCmnMakeParamCommonValueGetMsg(out, 1, 0);
    // Values are appended behind the result element, so the offset n must already include the 45
    // bytes of the general message.
    n += ptPktCmnReadParamIntoMsgBuf(r.rest, r.rest_len, out + n);
    return send_reply(out, n, r);
}

}  // namespace

void ptPktCmnInitParamVars() {
    g_usParamSessionID = 0;
    ptPktCmnSetParamDstHdrValue(0, nullptr, 0);
    std::memcpy(g_aucParamLocalMacAddr, g_aucPtLocalMacAddr, 6);
    g_usParamSessionSeqNum = 1;
    g_blParamTAReqNotifyMode = 0;
}

// Computes (1 * 4 + 1) << 8 | 40 = 0x0528, the same value as kParamMyDevType, which the address
// checks use.
std::uint16_t ptPktCmnGetParamMyDevType() {
    const unsigned cpu = (kCpuConfig & 7u) * 4u + (kCpuNumber & 3u);
    return static_cast<std::uint16_t>((cpu << 8) | kAppType);
}

int ptPktRxProcessSubCtlParamMsg(const PtPktRxBuf* buf, const PtPktHeader& h) {
    const int len = h.length;
    // The length in the header must fit within the bytes really received behind the 14 header
    // bytes; the parsing that follows relies on this bound.
    if (buf == nullptr || len < 2 || len + 14 > rx_bytes_held(*buf)) return -1;
    const std::uint8_t* payload = buf->packet + 14;
    const std::uint8_t type = payload[1];
    if (!known_type(type)) return -1;
    ParamRequest r;
    if (!parse_request(payload, len, &r)) return -1;
    switch (type) {
        case kParamPresenceReq: return presence(r);
        case kParamSessionStartReq: return session_start(r);
        case kParamSessionEndReq: return session_end(r);
        case kParamValueSetReq: return value_set(buf, h, r);
        case kParamValueGetReq: return value_get(buf, h, r);
        case kParamRestartReq:
            // The board does not restart by itself: without notify mode the request is dropped
            // unanswered.
            return g_blParamTAReqNotifyMode ? hand_to_application(buf, h, true) : -1;
        case kParamPresenceRep: case kParamSessionStartRep: case kParamSessionEndRep:
        case kParamValueSetRep: case kParamValueGetRep: case kParamRestartRep:
            // Replies concern a session run by the application, so they are passed on without
            // looking at the board's own session or the notify mode.
            if (!addressed_strictly(r.hdr)) return -1;
            return hand_to_application(buf, h, false);
        default:
            return -1;
    }
}

// Writes 40 bytes in a fixed element order, numbers big-endian; session 0x1234 becomes 31 02 12
// 34. The scratch buffer v can be reused because each element is copied out at once.
int ptPktCmnSetParamHeader(std::uint8_t* out, const ParamHeader& h) {
    std::uint8_t v[6];
    int n = 0;
    bytes::put_be16(v, 0, h.session_id);
    n += ptPktCmnSetParamTLV(out + n, kParamSessionId, 2, v);
    bytes::put_be16(v, 0, h.dst_dev_type);
    n += ptPktCmnSetParamTLV(out + n, kParamDstDevType, 2, v);
    n += ptPktCmnSetParamTLV(out + n, kParamDstMac, 6, h.dst_mac);
    bytes::put_be32(v, 0, h.dst_ip);
    n += ptPktCmnSetParamTLV(out + n, kParamDstIp, 4, v);
    bytes::put_be16(v, 0, h.src_dev_type);
    n += ptPktCmnSetParamTLV(out + n, kParamSrcDevType, 2, v);
    n += ptPktCmnSetParamTLV(out + n, kParamSrcMac, 6, h.src_mac);
    bytes::put_be32(v, 0, h.src_ip);
    n += ptPktCmnSetParamTLV(out + n, kParamSrcIp, 4, v);
    return n;
}

int ptPktCmnGetParamHeader(const std::uint8_t* data, int length, ParamHeader* out) {
    *out = ParamHeader{};
    int at = 0;
    // Elements may come in any order and may be missing, in which case the field stays zero; of a
    // repeated one the last counts. The first other type ends the header and is left for the
    // caller.
    for (int i = 0; i < 7 && at + 2 <= length; ++i) {
        const std::uint8_t type = data[at];
        if (type < kParamSessionId || type > kParamSrcIp) break;
        const int vlen = data[at + 1];
        if (at + 2 + vlen > length) return -1;
        const std::span<const std::uint8_t> v(data + at + 2, static_cast<std::size_t>(vlen));
        const int want = (type == kParamDstMac || type == kParamSrcMac) ? 6
                         : (type == kParamDstIp || type == kParamSrcIp) ? 4 : 2;
        // The fields have fixed widths: an element of another length is refused, never copied.
        if (vlen != want) return -1;
        switch (type) {
            case kParamSessionId: out->session_id = bytes::get_be16(v, 0); break;
            case kParamDstDevType: out->dst_dev_type = bytes::get_be16(v, 0); break;
            case kParamDstMac: std::memcpy(out->dst_mac, v.data(), 6); break;
            case kParamDstIp: out->dst_ip = bytes::get_be32(v, 0); break;
            case kParamSrcDevType: out->src_dev_type = bytes::get_be16(v, 0); break;
            case kParamSrcMac: std::memcpy(out->src_mac, v.data(), 6); break;
            case kParamSrcIp: out->src_ip = bytes::get_be32(v, 0); break;
        }
        at += 2 + vlen;
    }
    return at;
}

// The caller must provide length + 2 bytes. A null value with a nonzero length writes nothing and
// returns 0, so a running offset stays put.
int ptPktCmnSetParamTLV(std::uint8_t* out, std::uint8_t type, std::uint8_t length, const std::uint8_t* value) {
    if (length != 0 && value == nullptr) return 0;
    out[0] = type;
    out[1] = length;
    if (length != 0) std::memcpy(out + 2, value, length);
    return length + 2;
}

// Copies nothing: value points into data and lives only as long as that buffer. On failure the
// outputs are left unchanged.
int ptPktCmnGetParamTLV(const std::uint8_t* data, int length, std::uint8_t* type, std::uint8_t* value_length,
                        const std::uint8_t** value) {
    if (data == nullptr || length < 2 || 2 + data[1] > length) return -1;
    if (type) *type = data[0];
    if (value_length) *value_length = data[1];
    if (value) *value = data + 2;
    return 2 + data[1];
}

int ptPktCmnFindAndGetParamTLV(const std::uint8_t* data, int length, std::uint8_t type, std::uint8_t* value_length,
                               std::uint8_t* value, int max) {
    int at = 0;
    while (data != nullptr && at + 2 <= length) {
        const int vlen = data[at + 1];
        // Checked before the type is compared, so a matching element that is cut short is not
        // reported as found.
        if (at + 2 + vlen > length) return -1;
        if (data[at] == type) {
            if (value_length) *value_length = static_cast<std::uint8_t>(vlen);
            if (value) std::memcpy(value, data + at + 2, static_cast<std::size_t>(vlen < max ? vlen : max));
            return at;
        }
        at += 2 + vlen;
    }
    return -1;
}

// The out buffer needs 45 bytes. A null dst_mac leaves the destination MAC zero, and the source
// fields are filled from the board's own identity.
int ptPktCmnMakeParamGeneralMsg(std::uint8_t* out, int is_request, std::uint8_t type, std::uint16_t session_id,
                                std::uint16_t dst_dev_type, const std::uint8_t* dst_mac, std::uint32_t dst_ip,
                                int flag) {
    out[0] = kSubProtoParam;
    out[1] = type;
    ParamHeader h;
    h.session_id = session_id;
    h.dst_dev_type = dst_dev_type;
    if (dst_mac) std::memcpy(h.dst_mac, dst_mac, 6);
    h.dst_ip = dst_ip;
    h.src_dev_type = ptPktCmnGetParamMyDevType();
    std::memcpy(h.src_mac, g_aucParamLocalMacAddr, 6);
    h.src_ip = g_ulPtLocalIPAddr;
    int n = 2 + ptPktCmnSetParamHeader(out + 2, h);
    // The flag is inverted on the wire: 1 becomes 0, which is success in a reply and a multicast
    // answer in a request; other values become 1.
    const std::uint8_t v = flag == 1 ? 0 : 1;
    n += ptPktCmnSetParamTLV(out + n, is_request == 1 ? kParamReplyMode : kParamResult, 1, &v);
    return n;
}

namespace {
// The session id is a parameter because presence messages carry 0 even while a session is open;
// the destination comes from the stored partner in either case.
int make_from_session(std::uint8_t* out, int flag, int is_request, std::uint8_t req, std::uint8_t rep,
                      std::uint16_t session) {
    return ptPktCmnMakeParamGeneralMsg(out, is_request, is_request == 1 ? req : rep, session, g_usParamDstDevType,
                                       g_aucParamDstMACAddr, g_ulParamDstIPAddr, flag);
}
}  // namespace

int ptPktCmnMakeParamPresenceMsg(std::uint8_t* out, int flag, int is_request) {
    return make_from_session(out, flag, is_request, 0x11, 0x14, 0);
}
int ptPktCmnMakeParamSessionStartMsg(std::uint8_t* out, int flag, int is_request) {
    return make_from_session(out, flag, is_request, 0x21, 0x24, g_usParamSessionID);
}
int ptPktCmnMakeParamSessionEndMsg(std::uint8_t* out, int flag, int is_request) {
    return make_from_session(out, flag, is_request, 0x22, 0x28, g_usParamSessionID);
}
int ptPktCmnMakeParamRestartMsg(std::uint8_t* out, int flag, int is_request) {
    return make_from_session(out, flag, is_request, 0x82, 0x88, g_usParamSessionID);
}
int ptPktCmnMakeParamCommonValueSetMsg(std::uint8_t* out, int flag, int is_request) {
    return make_from_session(out, flag, is_request, 0x41, 0x44, g_usParamSessionID);
}
int ptPktCmnMakeParamCommonValueGetMsg(std::uint8_t* out, int flag, int is_request) {
    return make_from_session(out, flag, is_request, 0x42, 0x48, g_usParamSessionID);
}

int ptPktTxSendParamFormatedMsg(const std::uint8_t* msg, int length, std::uint32_t dst_ip, std::uint16_t dst_port,
                                int from_application) {
    if (msg == nullptr || length < 2 || msg[0] != kSubProtoParam || !known_type(msg[1])) return -1;
    const bool mc = is_multicast(dst_ip);
    const bool req = is_request_type(msg[1]);
    // A request uses sub-message 25, or 26 to a group; a reply uses 33, or 34 to a group.
    const std::uint32_t sub = req ? (mc ? 26 : 25) : (mc ? 34 : 33);
    std::uint8_t addr[kPtAddrInfoSize];
    ptPktCmnMakeAddrInfo(addr, dst_ip, dst_port);
    // A multicast destination gets neither the reliable nor the multicast flag.
    const std::uint8_t flags = static_cast<std::uint8_t>(kPktFlagSubCtl | (mc ? 0 : kPktFlagReliable));
    return send_type3_now(from_application ? 0 : 5, req ? GenReq : GenRep, sub, addr,
                          MsgView(msg, static_cast<std::size_t>(length)), flags, 0);
}

void ptPktCmnSetParamSessionID(std::uint16_t id) { g_usParamSessionID = id; }
std::uint16_t ptPktCmnGetParamSessionID() { return g_usParamSessionID; }

void ptPktCmnSetParamDstHdrValue(std::uint16_t dev_type, const std::uint8_t* mac, std::uint32_t address) {
    g_usParamDstDevType = dev_type;
    ptPktCmnSetParamDstMACAddr(mac);
    g_ulParamDstIPAddr = address;
}

void ptPktCmnGetParamDstHdrValue(std::uint16_t* dev_type, std::uint8_t* mac, std::uint32_t* address) {
    if (dev_type) *dev_type = g_usParamDstDevType;
    if (mac) std::memcpy(mac, g_aucParamDstMACAddr, 6);
    if (address) *address = g_ulParamDstIPAddr;
}

void ptPktCmnSetParamDstDevType(std::uint16_t v) { g_usParamDstDevType = v; }
std::uint16_t ptPktCmnGetParamDstDevType() { return g_usParamDstDevType; }
void ptPktCmnSetParamDstIPAddr(std::uint32_t v) { g_ulParamDstIPAddr = v; }
std::uint32_t ptPktCmnGetParamDstIPAddr() { return g_ulParamDstIPAddr; }
// Null clears the address instead of leaving the old one.
void ptPktCmnSetParamDstMACAddr(const std::uint8_t* mac) {
    if (mac) std::memcpy(g_aucParamDstMACAddr, mac, 6);
    else std::memset(g_aucParamDstMACAddr, 0, 6);
}
const std::uint8_t* ptPktCmnGetParamDstMACAddrPtr() { return g_aucParamDstMACAddr; }
void ptPktCmnSetParamTAReqNotifyMode(std::uint8_t on) { g_blParamTAReqNotifyMode = on; }
std::uint8_t ptPktCmnGetParamTAReqNotifyMode() { return g_blParamTAReqNotifyMode; }

// Runs from 1 to 65520 and then back to 1, skipping 0, which would read as no session. After
// initialization the first id returned is 2.
std::uint16_t ptPktCmnGetParamNextSessionSeqNum() {
    g_usParamSessionSeqNum = g_usParamSessionSeqNum >= 65520 ? 1 : static_cast<std::uint16_t>(g_usParamSessionSeqNum + 1);
    return g_usParamSessionSeqNum;
}
std::uint16_t ptPktCmnGetParamCurSessionSeqNum() { return g_usParamSessionSeqNum; }
// Changes only the id; the partner's address has to be set separately.
void ptPktCmnInstallParamNewSessionID() { g_usParamSessionID = ptPktCmnGetParamNextSessionSeqNum(); }

// The constant failure makes value_set answer with result 1.
int ptPktCmnWriteParamFromMsgData(const std::uint8_t*, int) {
    // The board has no settable values.
    return -1;
}

// Returns the number of bytes added to the reply; with 0, a value get is answered by the header
// and result alone.
int ptPktCmnReadParamIntoMsgBuf(const std::uint8_t*, int, std::uint8_t*) { return 0; }

}  // namespace cslink
