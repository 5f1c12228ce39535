/*
 * Runs both ends of a small address-discovery exchange: the client asks a server which address and
 * port its packets appear to come from, and the server end answers or forwards such requests. A
 * started procedure sends a bind request and arms a client timer; a reply, an error reply, a
 * timeout or a request given up then moves it on or ends it. Received messages are split into
 * attributes once and handed to the handler for their kind. Procedure state sits behind one lock,
 * so handlers decide under the lock, note what remains in a Followup, and run() carries that out
 * after release.
 */
#include "link/address_discovery.h"

#include <cstring>
#include <mutex>

#include "link/link_sockets.h"
#include "link/link_stack.h"
#include "link/message_queue.h"
#include "link/packet_tx.h"
#include "link/protocol_timers.h"
#include "platform/bytes.h"

namespace cslink {

namespace {

// The value a failed timer registration gives also stands for "no timer", so a failed registration
// can be stored as it is and is not killed later.
constexpr std::uint32_t kNoTimer = kTmrFail;
constexpr int kOverall = 5;
// Equals kOverall, so a step number must be tested against kNoStep before it indexes the state
// table; otherwise the idle value would overwrite the state of the whole procedure.
constexpr std::uint8_t kNoStep = 5;

// One peer seen two ways: claimed comes from the source attribute inside the message, real from
// the sender address of the packet that carried it. They differ when something on the way rewrote
// the address.
struct PeerPair {
    std::uint32_t claimed = 0, real = 0;
    std::uint16_t claimed_port = 0, real_port = 0;
};

// The discovery lock guards every variable below. It is taken last and held for no send, no
// timer call and no queue write: the transmit path asks for the key address under the
// transmit lock, and a bind request given up reports from under that lock.
std::mutex g_stun_mu;
// Entries 0 to 4 hold the steps, entry 5 (kOverall) the whole procedure; the initial 1 is
// kStunDisabled.
std::uint32_t g_auiPtSTUNTestState[6] = {1, 1, 1, 1, 1, 1};
std::uint8_t g_ucSTUNProcType = 0;
std::uint8_t g_ucPtSTUNCurTestStep = 5;
// Host order; 0 means no mapped address is known, and ptPktCmnSTUNTxKeyAddr then falls back to the
// local address.
std::uint32_t g_ulPtMappedSigIPAddr = 0;
std::uint16_t g_usPtMappedSigPort = 0;
std::uint32_t g_ulPtSTUNMsgTLVDstIPAddr = 0;
std::uint32_t g_uiSTUNClientTmrID = kTmrFail;
std::uint8_t g_blSTUNReportByMsgQEnabled = 0;
// 0 means there is no second server; requests that ask for a changed address are then refused with
// error bit 8.
std::uint32_t g_second_server = 0;
std::uint16_t g_second_port = 0;
std::uint32_t g_server = 0;
std::uint16_t g_server_port = 0;
PeerPair g_last_req, g_last_rep;
std::uint16_t g_last_error = 0;

bool enabled() { return g_blPtSTUNEnabled.load() != 0; }

// The overall state ends as succeeded or no-address; kStunFailed is given to single steps, so it
// needs no test here.
bool finished_locked() {
    const std::uint32_t s = g_auiPtSTUNTestState[kOverall];
    return s == kStunSucceeded || s == kStunNoAddress;
}

// What a change of the procedure leaves to do once the lock is released.
struct Followup {
    std::uint32_t kill_timer = kNoTimer;
    bool report = false;
    // Selects the queue: a timeout or a request given up reports through the transmit queue, a
    // received message through the receive queue.
    bool report_from_timer = false;
    // Copied while the lock is held, so the report carries the result of this procedure even if
    // another thread changes the globals before run() sends it.
    std::uint32_t mapped = 0;
    std::uint16_t mapped_port = 0;
};

// Must be called with the discovery lock released, since it ends timers and writes queues. The
// report is dropped when the message queue is not open; a procedure that found no address reports
// address 0 and port 0.
void run(const Followup& f) {
    if (f.kill_timer != kNoTimer) ptTmrKillDrct(f.kill_timer);
    if (!f.report || !ptMsgQCheckRcvMsgQOpened(0)) return;
    std::uint8_t addr[kPtAddrInfoSize];
    ptPktCmnMakeAddrInfo(addr, f.mapped, f.mapped_port);
    if (f.report_from_timer) ptMsgQSendType3Msg(g_siPktTxMsgQIDs[APP_MAIN], 4, GenRep, 32, addr, {});
    else ptMsgQSendType3Msg(g_siPktRxMsgQIDs[APP_MAIN], 5, GenRep, 27, addr, {});
}

// Takes the id out of the shared state, so of several threads ending the procedure just one gets
// it to kill. The caller puts it in a Followup and kills it after unlocking.
std::uint32_t take_client_timer_locked() {
    const std::uint32_t id = g_uiSTUNClientTmrID;
    g_uiSTUNClientTmrID = kNoTimer;
    return id;
}

// The order matters: the step's state is written before the step number goes idle, and the mapped
// address is copied to the Followup after any clearing. Example: type 1 timing out in step 4 sets
// step 4 to no-address and the whole to succeeded, and still reports the address found in step 0.
void end_procedure_locked(std::uint32_t step_state, std::uint32_t overall, bool clear_mapped, bool from_timer,
                          Followup* f) {
    if (g_ucPtSTUNCurTestStep < kNoStep) g_auiPtSTUNTestState[g_ucPtSTUNCurTestStep] = step_state;
    g_ucPtSTUNCurTestStep = kNoStep;
    g_auiPtSTUNTestState[kOverall] = overall;
    if (clear_mapped) {
        g_ulPtMappedSigIPAddr = 0;
        g_usPtMappedSigPort = 0;
    }
    f->report = g_blSTUNReportByMsgQEnabled != 0;
    f->report_from_timer = from_timer;
    f->mapped = g_ulPtMappedSigIPAddr;
    f->mapped_port = g_usPtMappedSigPort;
}

// Attributes of one discovery message, each found at most once.
struct StunAttrs {
    bool has_source = false, has_dest = false, has_resp = false, has_change = false;
    bool has_mapped = false, has_changed = false, has_error = false;
    std::uint32_t source = 0, dest = 0, resp = 0, mapped = 0, changed = 0;
    std::uint16_t source_port = 0, dest_port = 0, resp_port = 0, mapped_port = 0, changed_port = 0;
    std::uint16_t change = 0, error = 0;
};

// False when the attribute is missing or malformed; the outputs are then untouched, so the fields
// of StunAttrs keep their 0.
bool read_addr(const std::uint8_t* a, int len, std::uint8_t type, std::uint32_t* addr, std::uint16_t* port) {
    const int at = ptPktCmnGetSTUNTLVTypeIndex(a, len, type);
    return at >= 0 && ptPktCmnGetSTUNAddrTLV(a + at, len - at, port, addr) == 0;
}

StunAttrs parse_attrs(const std::uint8_t* a, int len) {
    StunAttrs s;
    s.has_source = read_addr(a, len, kStunSource, &s.source, &s.source_port);
    s.has_dest = read_addr(a, len, kStunDestination, &s.dest, &s.dest_port);
    s.has_resp = read_addr(a, len, kStunResponseAddr, &s.resp, &s.resp_port);
    s.has_mapped = read_addr(a, len, kStunMapped, &s.mapped, &s.mapped_port);
    s.has_changed = read_addr(a, len, kStunChanged, &s.changed, &s.changed_port);
    int at = ptPktCmnGetSTUNTLVTypeIndex(a, len, kStunChangeReq);
    s.has_change = at >= 0 && ptPktCmnGetSTUNChangeReqTLV(a + at, len - at, &s.change) == 0;
    at = ptPktCmnGetSTUNTLVTypeIndex(a, len, kStunErrorCode);
    s.has_error = at >= 0 && ptPktCmnGetSTUNErrCodeTLV(a + at, len - at, &s.error) == 0;
    return s;
}

// Converted to host order, as attribute values are, so the two can be compared directly.
std::uint32_t src_addr(const PtPktRxBuf* b) { return ntohl(b->source.sin_addr.s_addr); }
std::uint16_t src_port(const PtPktRxBuf* b) { return ntohs(b->source.sin_port); }

// Must be called without the discovery lock: the transmit path asks for the key address, which
// takes that lock again.
int send_discovery(const std::uint8_t* msg, int len, bool request, std::uint32_t dst, std::uint16_t port,
                   bool from_mc_socket) {
    std::uint8_t addr[kPtAddrInfoSize];
    ptPktCmnMakeAddrInfo(addr, dst, port);
    return send_type3_now(request ? 0 : 5, request ? GenReq : GenRep, request ? 24 : 32, addr,
                          MsgView(msg, static_cast<std::size_t>(len)), kPktFlagReliable | kPktFlagSubCtl,
                          from_mc_socket ? kTxOptMulticastSocket : 0);
}

// Server side. Objections are collected as bits and answered together: 2 for no source attribute,
// 4 for unusable addresses or flags, 8 for no second server. A request without a source that asks
// for a changed address when no second server is set gets 2 | 8 = 10.
int bind_request(const PtPktRxBuf* buf, const StunAttrs& s) {
    std::uint16_t err = 0;
    std::uint32_t second_server = 0;
    std::uint16_t second_port = 0;
    {
        std::lock_guard lock(g_stun_mu);
        // Cleared first, so a request without a source leaves claimed and real both 0 rather than
        // the values of an earlier peer.
        g_last_req = PeerPair{};
        if (s.has_source) {
            g_last_req.claimed = s.source;
            g_last_req.claimed_port = s.source_port;
            g_last_req.real = src_addr(buf);
            g_last_req.real_port = src_port(buf);
        }
        g_ulPtSTUNMsgTLVDstIPAddr = s.dest;
        second_server = g_second_server;
        second_port = g_second_port;
    }
    if (!s.has_source) err |= 2;
    // A request sent from the board's own address, or wanting its answer sent there, is refused,
    // as the board would be answering itself.
    if ((s.has_resp && s.resp != 0 && s.resp == g_ulPtLocalIPAddr) || src_addr(buf) == g_ulPtLocalIPAddr) err |= 4;
    // Bit 0 asks for an answer from another address, bit 1 from another port; other bits are
    // refused.
    if (s.has_change && (s.change & ~3u) != 0) err |= 4;
    const bool change_addr = s.has_change && (s.change & 1) != 0;
    const bool change_port = s.has_change && (s.change & 2) != 0;
    if (change_addr && second_server == 0) err |= 8;
    if (s.has_resp && s.resp != 0 && change_addr) err |= 4;
    if (err != 0) return ptPktTxMakeAndSendSTUNBindErrRepMsg(src_addr(buf), src_port(buf), err);
    if (!s.has_resp || s.resp == 0) {
        if (change_addr) {
            // The second server is asked to answer the requester, named as the response address.
            // Bit 0 is cleared (3 becomes 2): the request builder refuses it together with a
            // response address, and the second server would otherwise try to pass the request on
            // again.
            return ptPktTxMakeAndSendSTUNBindReqMsg(second_server, second_port, src_addr(buf), src_port(buf),
                                                    static_cast<std::uint16_t>(s.change & ~1u));
        }
        // The mapped address is the sender as seen from here, which is what the client wants to
        // learn. The reflected address 0 leaves that attribute out, and a changed port is had by
        // sending from the multicast socket.
        return ptPktTxMakeAndSendSTUNBindRepMsg(src_addr(buf), src_port(buf), src_addr(buf), src_port(buf), 0, 0,
                                                change_port);
    }
    // The answer goes to the response address rather than to the packet's sender; that address is
    // repeated in the reflected attribute.
    return ptPktTxMakeAndSendSTUNBindRepMsg(s.resp, s.resp_port, src_addr(buf), src_port(buf), s.resp, s.resp_port,
                                            change_port);
}

// Client side. Type 0 is finished by a complete reply to step 0; type 1 goes on from step 0 to
// step 4, which asks for an answer from another port. The next request is sent after the lock is
// released.
int bind_reply(const PtPktRxBuf* buf, const StunAttrs& s) {
    Followup f;
    bool test_port_change = false;
    {
        std::lock_guard lock(g_stun_mu);
        f.kill_timer = take_client_timer_locked();
        // Recorded even when the reply is incomplete. Without a source attribute claimed is 0,
        // which ptPktCmnCheckSTUNRepPeerNATEnv then sees as differing from the real address.
        g_last_rep = PeerPair{s.source, src_addr(buf), s.source_port, src_port(buf)};
        if (g_auiPtSTUNTestState[kOverall] == kStunRunning && g_ucSTUNProcType != 2) {
            const bool complete = s.has_source && s.has_mapped && s.has_changed;
            const std::uint8_t step = g_ucPtSTUNCurTestStep;
            if (complete && step == 0 && g_ucSTUNProcType == 0) {
                g_ulPtMappedSigIPAddr = s.mapped;
                g_usPtMappedSigPort = s.mapped_port;
                end_procedure_locked(kStunSucceeded, kStunSucceeded, false, false, &f);
            } else if (complete && step == 0 && g_ucSTUNProcType == 1) {
                g_ulPtMappedSigIPAddr = s.mapped;
                g_usPtMappedSigPort = s.mapped_port;
                g_auiPtSTUNTestState[0] = kStunSucceeded;
                g_auiPtSTUNTestState[4] = kStunRunning;
                // Set before the next request is sent, because the sender builds its timer tag
                // from the current step.
                g_ucPtSTUNCurTestStep = 4;
                test_port_change = true;
            } else if (complete && step == 4 && g_ucSTUNProcType == 1) {
                end_procedure_locked(kStunSucceeded, kStunSucceeded, false, false, &f);
            } else {
                // An incomplete reply discards the mapped address, even one taken in step 0; a
                // timeout of step 4 keeps it.
                end_procedure_locked(kStunFailed, kStunNoAddress, true, false, &f);
            }
        }
    }
    run(f);
    // Comes after run(), so the timer of step 0 is ended before this request arms its own. Flag 2
    // asks for a changed port only.
    if (test_port_change) ptPktTxMakeAndSendSTUNBindReqMsg(s.source, s.source_port, 0, 0, 2);
    return 0;
}

// Returns -1 when the source or the error code is missing. The code is kept even if no procedure
// runs, but only a running one is ended by it.
int bind_error_reply(const StunAttrs& s) {
    Followup f;
    int rc = -1;
    {
        std::lock_guard lock(g_stun_mu);
        f.kill_timer = take_client_timer_locked();
        if (s.has_source && s.has_error) {
            g_last_error = s.error;
            if (g_auiPtSTUNTestState[kOverall] == kStunRunning)
                end_procedure_locked(kStunFailed, kStunNoAddress, true, false, &f);
            rc = 0;
        }
    }
    run(f);
    return rc;
}

}  // namespace

// The enable flag is read, not set, so it decides here between ready and disabled. The timer id is
// forgotten without ending the timer; where one may still run, kill_discovery_client_timer belongs
// first.
void ptPktCmnInitSTUNVars() {
    std::lock_guard lock(g_stun_mu);
    for (int i = 0; i < 5; ++i) g_auiPtSTUNTestState[i] = kStunDisabled;
    g_auiPtSTUNTestState[kOverall] = enabled() ? kStunReady : kStunDisabled;
    g_ucSTUNProcType = 0;
    g_ucPtSTUNCurTestStep = kNoStep;
    g_ulPtMappedSigIPAddr = 0;
    g_usPtMappedSigPort = 0;
    g_second_server = 0;
    g_second_port = 0;
    g_last_req = g_last_rep = PeerPair{};
    g_ulPtSTUNMsgTLVDstIPAddr = 0;
    g_last_error = 0;
    g_blSTUNReportByMsgQEnabled = 0;
    g_uiSTUNClientTmrID = kNoTimer;
}

// Type 0 uses step 0 alone, type 1 steps 0 and 4. A start is refused while disabled, while a
// procedure runs, or for a type above 2. A result of 0 means the request was sent; the outcome
// comes later through the state or the report.
int ptPktCmnStartSTUNProc(std::uint8_t type, std::uint32_t server, std::uint16_t port) {
    {
        std::lock_guard lock(g_stun_mu);
        const std::uint32_t overall = g_auiPtSTUNTestState[kOverall];
        if (!enabled() || type > 2 ||
            (overall != kStunReady && overall != kStunSucceeded && overall != kStunNoAddress))
            return -1;
        g_ucSTUNProcType = type;
        for (int i = 0; i < 5; ++i) g_auiPtSTUNTestState[i] = type == 2 ? kStunReady : kStunUnused;
        if (type == 1) g_auiPtSTUNTestState[4] = kStunReady;
        g_server = server;
        g_server_port = port;
        g_ucPtSTUNCurTestStep = 0;
        g_auiPtSTUNTestState[0] = kStunRunning;
        g_auiPtSTUNTestState[kOverall] = kStunRunning;
        g_last_error = 0;
    }
    // Sent without the lock; nothing answers a request that has not left yet, and a second
    // start is refused while this one runs.
    if (ptPktTxMakeAndSendSTUNBindReqMsg(server, port, 0, 0, 0) != 0) {
        // The sender fails before it arms a timer, so nothing else would end this procedure.
        // Setting no-address here lets a new start be accepted; no report is sent, the caller has
        // the -1.
        std::lock_guard lock(g_stun_mu);
        g_auiPtSTUNTestState[0] = kStunFailed;
        g_auiPtSTUNTestState[kOverall] = kStunNoAddress;
        g_ucPtSTUNCurTestStep = kNoStep;
        return -1;
    }
    return 0;
}

int ptPktCmnCheckSTUNEnabled() { return g_blPtSTUNEnabled.load(); }

// Only a real change touches the overall state, so enabling again does not disturb a procedure
// that runs.
void ptPktCmnEnableSTUN(int on) {
    const std::uint8_t v = on ? 1 : 0;
    std::lock_guard lock(g_stun_mu);
    if (v != g_blPtSTUNEnabled.load()) g_auiPtSTUNTestState[kOverall] = v ? kStunReady : kStunDisabled;
    g_blPtSTUNEnabled = v;
}

void ptPktCmnEnableSTUNReportByMsgQ(int on) {
    std::lock_guard lock(g_stun_mu);
    g_blSTUNReportByMsgQEnabled = on ? 1 : 0;
}

// A result of 0 says that a procedure has finished, not that it found an address: no-address
// counts as finished too. Null outputs are skipped.
int ptPktCmnGetSTUNCurMappedAddr(std::uint32_t* address, std::uint16_t* port) {
    std::lock_guard lock(g_stun_mu);
    if (!enabled() || !finished_locked()) return -1;
    if (address) *address = g_ulPtMappedSigIPAddr;
    if (port) *port = g_usPtMappedSigPort;
    return 0;
}

// Used by ptPktCmnSTUNTxKeyAddr at once, whereas ptPktCmnGetSTUNCurMappedAddr hands it out only
// when enabled and after a procedure has finished.
void ptPktCmnForceSTUNMappedAddr(std::uint32_t address, std::uint16_t port) {
    std::lock_guard lock(g_stun_mu);
    g_ulPtMappedSigIPAddr = address;
    g_usPtMappedSigPort = port;
}

void ptPktCmnSet2ndSTUNServerInfo(std::uint32_t address, std::uint16_t port) {
    std::lock_guard lock(g_stun_mu);
    g_second_server = address;
    g_second_port = port;
}

namespace {
// Takes the pair by reference, so its fields are read under the lock and not copied by the caller
// beforehand.
int peer_addr(const PeerPair& p, std::uint32_t* c, std::uint16_t* cp, std::uint32_t* r, std::uint16_t* rp) {
    std::lock_guard lock(g_stun_mu);
    if (!enabled() || !finished_locked()) return -1;
    if (c) *c = p.claimed;
    if (cp) *cp = p.claimed_port;
    if (r) *r = p.real;
    if (rp) *rp = p.real_port;
    return 0;
}
}  // namespace

int ptPktCmnGetSTUNReqPeerAddr(std::uint32_t* c, std::uint16_t* cp, std::uint32_t* r, std::uint16_t* rp) {
    return peer_addr(g_last_req, c, cp, r, rp);
}
int ptPktCmnGetSTUNRepPeerAddr(std::uint32_t* c, std::uint16_t* cp, std::uint32_t* r, std::uint16_t* rp) {
    return peer_addr(g_last_rep, c, cp, r, rp);
}
// Compares addresses only, so a peer whose port alone was changed gives 0, as does the state
// before the first request.
int ptPktCmnCheckSTUNReqPeerNATEnv() {
    std::lock_guard lock(g_stun_mu);
    return g_last_req.claimed != g_last_req.real ? 1 : 0;
}
int ptPktCmnCheckSTUNRepPeerNATEnv() {
    std::lock_guard lock(g_stun_mu);
    return g_last_rep.claimed != g_last_rep.real ? 1 : 0;
}
std::uint8_t ptPktCmnGetSTUNProcType() {
    std::lock_guard lock(g_stun_mu);
    return g_ucSTUNProcType;
}
std::uint32_t ptPktCmnGetSTUNProcState() {
    std::lock_guard lock(g_stun_mu);
    return enabled() ? g_auiPtSTUNTestState[kOverall] : kStunDisabled;
}
// Steps 0 to 4, or 5 for the whole procedure. Unlike ptPktCmnGetSTUNProcState it does not look at
// the enable flag.
std::uint32_t ptPktCmnGetSTUNStepState(int step) {
    std::lock_guard lock(g_stun_mu);
    return step < 0 || step > 5 ? kStunDisabled : g_auiPtSTUNTestState[step];
}

int ptPktCmnSetSTUNAddrTLV(std::uint8_t* out, std::uint8_t type, std::uint8_t family, std::uint16_t port,
                           std::uint32_t address) {
    // The setters return the bytes written, so a refused attribute adds 0 to the message length
    // and leaves no gap.
    if (family != 1) return 0;
    std::span<std::uint8_t> b(out, kStunAddrTlvSize);
    b[0] = type;
    // Counts the value without the two bytes of type and length: 10 - 2 = 8.
    b[1] = 8;
    b[2] = 0;
    b[3] = family;
    bytes::put_be16(b, 4, port);
    bytes::put_be32(b, 6, address);
    return kStunAddrTlvSize;
}

int ptPktCmnGetSTUNAddrTLV(const std::uint8_t* data, int length, std::uint16_t* port, std::uint32_t* address) {
    // The type byte is not checked; the caller has located the attribute by type. Outputs are
    // written only after these tests pass.
    if (data == nullptr || length < kStunAddrTlvSize || data[1] != 8 || data[3] != 1) return -1;
    std::span<const std::uint8_t> b(data, kStunAddrTlvSize);
    if (port) *port = bytes::get_be16(b, 4);
    if (address) *address = bytes::get_be32(b, 6);
    return 0;
}

int ptPktCmnSetSTUNChangeReqTLV(std::uint8_t* out, std::uint16_t flags) {
    if ((flags & ~3u) != 0) return 0;
    std::span<std::uint8_t> b(out, 4);
    b[0] = kStunChangeReq;
    b[1] = 2;
    bytes::put_be16(b, 2, flags);
    return 4;
}

int ptPktCmnGetSTUNChangeReqTLV(const std::uint8_t* data, int length, std::uint16_t* flags) {
    if (data == nullptr || length < 4 || data[1] != 2) return -1;
    if (flags) *flags = bytes::get_be16(std::span<const std::uint8_t>(data, 4), 2);
    return 0;
}

int ptPktCmnSetSTUNErrCodeTLV(std::uint8_t* out, std::uint16_t code) {
    std::span<std::uint8_t> b(out, 4);
    b[0] = kStunErrorCode;
    b[1] = 2;
    bytes::put_be16(b, 2, code);
    return 4;
}

int ptPktCmnGetSTUNErrCodeTLV(const std::uint8_t* data, int length, std::uint16_t* code) {
    if (data == nullptr || length < 4 || data[1] != 2) return -1;
    if (code) *code = bytes::get_be16(std::span<const std::uint8_t>(data, 4), 2);
    return 0;
}

// Each attribute is a type byte, a length byte and the value. With a 10-byte address attribute
// followed by a 4-byte change request in 14 bytes, the search for the latter steps from 0 to 10
// and returns 10.
int ptPktCmnGetSTUNTLVTypeIndex(const std::uint8_t* data, int length, std::uint8_t type) {
    int at = 0;
    while (data != nullptr && at + 2 <= length) {
        const int vlen = data[at + 1];
        // Tested before the type, so an offset returned belongs to an attribute that lies wholly
        // within length. A cut-off attribute ends the search, though earlier ones can still be
        // found.
        if (at + 2 + vlen > length) return -1;
        if (data[at] == type) return at;
        // Moves on by at least 2, so an attribute with an empty value cannot stall the loop.
        at += 2 + vlen;
    }
    return -1;
}

// The output has no size check: the longest request is 2 + 3 * 10 + 4 = 36 bytes, and the caller
// must provide that room.
int ptPktCmnMakeSTUNBindReqMsg(std::uint8_t* out, std::uint32_t server, std::uint16_t server_port, std::uint32_t resp,
                               std::uint16_t resp_port, std::uint16_t change) {
    out[0] = kSubProtoStun;
    out[1] = kStunBindReq;
    int n = 2;
    n += ptPktCmnSetSTUNAddrTLV(out + n, kStunSource, 1, ntohs(ptPktTxGetSigPort()), g_ulPtLocalIPAddr);
    n += ptPktCmnSetSTUNAddrTLV(out + n, kStunDestination, 1, server_port, server);
    if (resp != 0) n += ptPktCmnSetSTUNAddrTLV(out + n, kStunResponseAddr, 1, resp_port, resp);
    if (change != 0) n += ptPktCmnSetSTUNChangeReqTLV(out + n, change);
    return n;
}

// Needs up to 2 + 5 * 10 = 52 bytes in the output.
int ptPktCmnMakeSTUNBindRepMsg(std::uint8_t* out, std::uint32_t dst, std::uint16_t dst_port, std::uint32_t mapped,
                               std::uint16_t mapped_port, std::uint32_t reflected, std::uint16_t reflected_port) {
    out[0] = kSubProtoStun;
    out[1] = kStunBindRep;
    int n = 2;
    n += ptPktCmnSetSTUNAddrTLV(out + n, kStunSource, 1, ntohs(ptPktTxGetSigPort()), g_ulPtLocalIPAddr);
    n += ptPktCmnSetSTUNAddrTLV(out + n, kStunDestination, 1, dst_port, dst);
    n += ptPktCmnSetSTUNAddrTLV(out + n, kStunMapped, 1, mapped_port, mapped);
    std::uint32_t second_server = 0;
    {
        std::lock_guard lock(g_stun_mu);
        second_server = g_second_server;
    }
    // Written even when no second server is set (address 0), because the client counts a reply
    // without this attribute as incomplete.
    n += ptPktCmnSetSTUNAddrTLV(out + n, kStunChanged, 1, kLinkMulticastPort, second_server);
    if (reflected != 0) n += ptPktCmnSetSTUNAddrTLV(out + n, kStunReflected, 1, reflected_port, reflected);
    return n;
}

int ptPktCmnMakeSTUNBindErrRepMsg(std::uint8_t* out, std::uint32_t dst, std::uint16_t dst_port, std::uint16_t code) {
    out[0] = kSubProtoStun;
    out[1] = kStunBindErrRep;
    int n = 2;
    n += ptPktCmnSetSTUNAddrTLV(out + n, kStunSource, 1, ntohs(ptPktTxGetSigPort()), g_ulPtLocalIPAddr);
    n += ptPktCmnSetSTUNAddrTLV(out + n, kStunDestination, 1, dst_port, dst);
    n += ptPktCmnSetSTUNErrCodeTLV(out + n, code);
    return n;
}

// Sends a request and, when it is the board's own, arms the client timer. A request with a
// response address is one forwarded for another client, whose answer does not come back here, so
// it gets no timer.
int ptPktTxMakeAndSendSTUNBindReqMsg(std::uint32_t server, std::uint16_t port, std::uint32_t resp,
                                     std::uint16_t resp_port, std::uint16_t change) {
    if ((change & ~3u) != 0 || ((change & 1) != 0 && resp != 0)) return -1;
    std::uint8_t msg[64];
    const int n = ptPktCmnMakeSTUNBindReqMsg(msg, server, port, resp, resp_port, change);
    if (send_discovery(msg, n, true, server, port, false) != 0) return -1;
    if (resp == 0) {
        std::uint32_t tag = 0;
        Followup f;
        {
            std::lock_guard lock(g_stun_mu);
            f.kill_timer = take_client_timer_locked();
            // Ties the timer to the procedure type and step it was armed for: type 1 in step 4
            // gives 65536 + 4 = 65540.
            tag = g_ucSTUNProcType * 65536u + g_ucPtSTUNCurTestStep;
        }
        run(f);
        const std::uint32_t id =
            ptTmrRegisterDrct((change & 1) ? 5000 : 4000, tag, 0, -1, ptPktTxSTUNTmrCB, 0, nullptr);
        {
            std::lock_guard lock(g_stun_mu);
            f.kill_timer = g_uiSTUNClientTmrID;  // one started meanwhile gives way to this one
            g_uiSTUNClientTmrID = id;
        }
        run(f);
    }
    return 0;
}

int ptPktTxMakeAndSendSTUNBindRepMsg(std::uint32_t dst, std::uint16_t port, std::uint32_t mapped,
                                     std::uint16_t mapped_port, std::uint32_t reflected,
                                     std::uint16_t reflected_port, int from_mc_socket) {
    std::uint8_t msg[80];
    const int n = ptPktCmnMakeSTUNBindRepMsg(msg, dst, port, mapped, mapped_port, reflected, reflected_port);
    return send_discovery(msg, n, false, dst, port, from_mc_socket != 0);
}

int ptPktTxMakeAndSendSTUNBindErrRepMsg(std::uint32_t dst, std::uint16_t port, std::uint16_t code) {
    std::uint8_t msg[64];
    const int n = ptPktCmnMakeSTUNBindErrRepMsg(msg, dst, port, code);
    return send_discovery(msg, n, false, dst, port, false);
}

// The payload starts 14 bytes into the packet, so both its stated length and the bytes really
// received are checked before parsing. Byte 1 selects the handler and the attributes begin at byte
// 2; a payload of exactly 2 bytes has none.
int ptPktRxProcessSubCtlSTUNMsg(const PtPktRxBuf* buf, const PtPktHeader& h) {
    const int len = h.length;
    if (!enabled() || buf == nullptr || len < 2 || len + 14 > rx_bytes_held(*buf)) return -1;
    const std::uint8_t* p = buf->packet + 14;
    const StunAttrs s = parse_attrs(p + 2, len - 2);
    switch (p[1]) {
        case kStunBindReq: return bind_request(buf, s);
        case kStunBindRep: return bind_reply(buf, s);
        case kStunBindErrRep: return bind_error_reply(s);
        default: return -1;
    }
}

void record_discovery_destination(std::uint32_t address) {
    std::lock_guard lock(g_stun_mu);
    g_ulPtSTUNMsgTLVDstIPAddr = address;
}

void kill_discovery_client_timer() {
    Followup f;
    {
        std::lock_guard lock(g_stun_mu);
        f.kill_timer = take_client_timer_locked();
    }
    run(f);
}

// In step 0 nothing was learnt, so the procedure ends without an address. In step 4 of type 1 the
// address from step 0 stands, and the whole counts as succeeded although the step failed.
void ptPktCmnSTUNReqGivenUp() {
    Followup f;
    {
        std::lock_guard lock(g_stun_mu);
        if (g_ucPtSTUNCurTestStep >= kNoStep || g_auiPtSTUNTestState[kOverall] != kStunRunning) return;
        f.kill_timer = take_client_timer_locked();
        if (g_ucPtSTUNCurTestStep == 0) end_procedure_locked(kStunNoAddress, kStunNoAddress, true, true, &f);
        else if (g_ucSTUNProcType == 1 && g_ucPtSTUNCurTestStep == 4)
            end_procedure_locked(kStunFailed, kStunSucceeded, false, true, &f);
    }
    run(f);
}

void ptPktTxSTUNTmrCB(std::uint32_t, std::uint32_t tag, std::uint32_t) {
    Followup f;
    {
        std::lock_guard lock(g_stun_mu);
        g_uiSTUNClientTmrID = kNoTimer;
        // Ignores a timer whose step is over: one armed in step 0 of type 1 carries 65536, while
        // step 4 expects 65540 and an ended procedure 65541.
        if (tag != g_ucSTUNProcType * 65536u + g_ucPtSTUNCurTestStep) return;
        if (g_ucPtSTUNCurTestStep == 0) end_procedure_locked(kStunNoAddress, kStunNoAddress, true, true, &f);
        else if (g_ucSTUNProcType == 1 && g_ucPtSTUNCurTestStep == 4)
            end_procedure_locked(kStunNoAddress, kStunSucceeded, false, true, &f);
    }
    run(f);
}

// Discovery messages use the local address, an acknowledgement flagged as being for discovery
// elsewhere uses the last recorded destination, and other packets use the mapped address once one
// is known.
std::uint32_t ptPktCmnSTUNTxKeyAddr(bool is_discovery_msg, bool is_ack_for_discovery_elsewhere) {
    if (is_discovery_msg) return g_ulPtLocalIPAddr;
    std::lock_guard lock(g_stun_mu);
    if (is_ack_for_discovery_elsewhere) return g_ulPtSTUNMsgTLVDstIPAddr;
    return g_ulPtMappedSigIPAddr != 0 ? g_ulPtMappedSigIPAddr : g_ulPtLocalIPAddr;
}

// Needs two readable characters. "a5" gives 165; a character that is no hex digit counts as 0, so
// "4G" gives 64 and bad input cannot be told from a real value.
std::uint8_t ptPktCmnGetByteValueFromByteHexString(const char* two) {
    auto nib = [](char c) -> unsigned {
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
        return 0;
    };
    return static_cast<std::uint8_t>((nib(two[0]) << 4) | nib(two[1]));
}

}  // namespace cslink
