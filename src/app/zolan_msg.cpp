/*
 * Carries messages between the link queues and the application. Inbound, process_zolan_msg unwraps
 * a queue message, finds the channel by its call id and hands header and payload to
 * process_kolb_cmdevt. Outbound, send_zolan_msg and send_event_to_pelx take a snapshot of the link
 * state, and send_with builds the message from it and queues it for transmission. init_zolanprot
 * has to run first, because it opens the queues. The element helpers read the tagged fields inside
 * a payload.
 */
#include "app/zolan_msg.h"

#include <arpa/inet.h>
#include <errno.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/app_state.h"
#include "app/board_control.h"
#include "app/dispatcher.h"
#include "app/extensions.h"
#include "link/link_stack.h"
#include "link/packet_codec.h"
#include "link/packet_tx.h"
#include "link/typed_queue.h"
#include "platform/bytes.h"
#include "platform/egress.h"
#include "platform/journal.h"
#include "platform/shell.h"
#include "sys/app_services.h"
#include "sys/config_store.h"
#include "sys/logger.h"

namespace app {

// Every tag is followed by a length byte here: 48 02 00 05 yields tag 0x48 with a two-byte value
// and moves on by 4. An element cut short ends the walk for good. The value points into the walked
// buffer, which must outlive it.
bool ElementWalk::next(Element* e) {
    if (at_ + 2 > b_.size()) return false;
    const std::size_t len = b_[at_ + 1];
    if (at_ + 2 + len > b_.size()) {
        at_ = b_.size();
        return false;
    }
    e->tag = b_[at_];
    e->value = b_.subspan(at_ + 2, len);
    at_ += 2 + len;
    return true;
}

// The first of several elements with the same tag wins, and *e is left untouched when none is
// found.
bool find_element(std::span<const std::uint8_t> b, std::uint8_t tag, Element* e) {
    ElementWalk w(b);
    Element x;
    while (w.next(&x)) {
        if (x.tag == tag) {
            *e = x;
            return true;
        }
    }
    return false;
}

// Control characters are dropped and do not count towards max, so 'A', 0x0A, 'B' with max 2 gives
// "AB". A zero byte ends the text; bytes from 0x80 up are kept.
std::string element_text(std::span<const std::uint8_t> value, std::size_t max) {
    std::string s;
    for (std::uint8_t c : value) {
        if (c == 0 || s.size() >= max) break;
        if (c < 0x20 || c == 0x7F) continue;
        s += static_cast<char>(c);
    }
    return s;
}

// The declared length is trusted only up to what arrived: 10 declared with 4 present gives 4, and
// 4 declared with 10 present also gives 4. A message shorter than the header gives an empty span.
std::span<const std::uint8_t> zolan_payload(std::span<const std::uint8_t> msg) {
    if (msg.size() < kZolanHeader) return {};
    const std::size_t declared = bytes::get_be16(msg, 7);
    return msg.subspan(kZolanHeader, std::min(declared, msg.size() - kZolanHeader));
}

namespace {

// "%02x" of every byte, the code and the length set apart, a line break before each byte
// whose offset is a multiple of `wrap`.
std::string trace_bytes(std::span<const std::uint8_t> m, std::size_t wrap) {
    std::string s;
    char t[8];
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (i > 0 && i % wrap == 0) s += "\r\n";
        const char* fmt = "%02x";
        if (i == 6) fmt = " %02x ";
        else if (i == 8) fmt = "%02x ";
        std::snprintf(t, sizeof t, fmt, m[i]);
        s += t;
    }
    return s;
}

// True tells init_zolanprot to give up and return. False means the board's own namespace, where a
// failed open of the application queue goes on to ConfigCommit and reset_gw.
bool link_unavailable(const char* what) {
    if (platform::in_private_netns()) return false;
    // Outside the board's own network namespace the internal plan's address does not exist;
    // restarting would only repeat the failure at every boot.
    mt_printf("link unavailable: %s\r\n", what);
    std::printf("link unavailable: %s (not in the board's network namespace)\n", what);
    platform::journal("link_unavailable", {{"step", what}});
    return true;
}

}  // namespace
}  // namespace app

using namespace app;

// A null or unreadable address becomes 0 and is still encoded, which is what send_with gets for an
// empty server. The caller's buffer must hold kPtAddrInfoSize bytes.
int MakeAddInfo_M(std::uint8_t* out, const char* address, std::uint16_t port) {
    in_addr a{};
    if (!address || ::inet_pton(AF_INET, address, &a) != 1) a.s_addr = 0;
    return cslink::ptPktCmnMakeAddrInfo(std::span<std::uint8_t>(out, cslink::kPtAddrInfoSize), ntohl(a.s_addr),
                                        port);
}

// Unlike ElementWalk, this treats tags from 128 up as single bytes with no length. In 9A 48 02 00
// 05 the search for 0x48 steps over 9A by 1 and returns offset 1. The result points at the tag,
// not at the value.
const std::uint8_t* search_ie(const std::uint8_t* elements, std::uint8_t tag, int length) {
    if (!elements) return nullptr;
    int at = 0;
    while (at < length) {
        const std::uint8_t t = elements[at];
        if (t >= 128) {
            if (t == tag) return elements + at;
            at += 1;
            continue;
        }
        // A two-byte element whose length byte or value lies past the end is no element.
        if (at + 1 >= length || at + 2 + elements[at + 1] > length) return nullptr;
        if (t == tag) return elements + at;
        at += elements[at + 1] + 2;
    }
    return nullptr;
}

// Gives the offset just past the found element, not its size: 0x48 in 9A 48 02 00 05 gives 1 + 2 +
// 2 = 5. 0 means not found.
int search_ie_len(const std::uint8_t* elements, std::uint8_t tag, int length) {
    const std::uint8_t* p = search_ie(elements, tag, length);
    if (!p) return 0;
    const int at = static_cast<int>(p - elements);
    return *p >= 128 ? at + 1 : at + p[1] + 2;
}

int init_zolanprot() {
    const std::uint32_t internal = g_dw2ndLocalIpAddr;
    // The octets are read in memory order, so the stored address must have its first octet in the
    // lowest byte.
    const auto* ip = reinterpret_cast<const std::uint8_t*>(&internal);
    char cmd[160];
    std::snprintf(cmd, sizeof cmd,
                  "/sbin/ifconfig wan0 %ld.%ld.%ld.%ld netmask 255.255.255.0 broadcast %ld.%ld.%ld.255 up",
                  static_cast<long>(ip[0]), static_cast<long>(ip[1]), static_cast<long>(ip[2]),
                  static_cast<long>(ip[3]), static_cast<long>(ip[0]), static_cast<long>(ip[1]),
                  static_cast<long>(ip[2]));
    std::printf("command : %s\n", cmd);
    char addr[20];
    std::snprintf(addr, sizeof addr, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    platform::shell_ifconfig("wan0", addr, "255.255.255.0");

    for (auto& h : g_main_msgq_id) h = -1;
    if (cslink::ptKTSProtInitialize(0) != 0) {
        mt_printf("ptKTSProtInitialize Fail\r\n");
        if (link_unavailable("ptKTSProtInitialize")) return 0;
    }
    {
        std::lock_guard l(g_link_state_lock);
        in_addr a{};
        if (::inet_pton(AF_INET, str_pelq_ipaddr, &a) == 1) cslink::ptKTSProtSetPELXAddr(ntohl(a.s_addr), 0xFFFFFF00u);
    }
    g_main_msgq_id[cslink::APP_MAIN] = cslink::ptMsgQOpen(cslink::APP_MAIN, cslink::kMsgQModeRecvNoWait, 0);
    if (g_main_msgq_id[cslink::APP_MAIN] < 0) {
        if (link_unavailable("APP_MAIN")) return 0;
        mt_printf("init_zolanprot()\r\n");
        ConfigCommit();
        reset_gw("application queue");
    }
    g_main_msgq_id[cslink::PROT_TX] = cslink::ptMsgQOpen(cslink::PROT_TX, cslink::kMsgQModeSend, 0);
    std::memset(g_main_msgq_recvbuf, 0, sizeof g_main_msgq_recvbuf);
    cslink::ptPktTxSetIPToSValue(g_ucRtpDSCPParam);
    mt_printf("\r\n==============================\r\n");
    mt_printf("MsgQ_id[APP_MAIN] : %d\r\n", g_main_msgq_id[cslink::APP_MAIN].load());
    mt_printf("MsgQ_id[PROT_TX]  : %d\r\n", g_main_msgq_id[cslink::PROT_TX].load());
    mt_printf("==============================\r\n\r\n");
    if (extensions().read_prompt_versions) {
        PromptVersions v;
        extensions().read_prompt_versions(&v);
    }
    return 0;
}

void process_zolan_msg(std::span<const std::uint8_t> queue_msg) {
    std::uint8_t sender = 0, code = 0;
    std::uint16_t plen = 0;
    if (cslink::ptMsgQReadHeaderAll(queue_msg, &sender, &code, &plen) <= 0 || code != cslink::MPPPCmd) return;
    std::uint32_t sub = 0;
    cslink::MsgView d1, msg;
    if (cslink::ptMsgQGetParamType3(queue_msg, &sub, &d1, &msg) != 0) return;
    if (msg.size() < kZolanHeader) return;
    const std::uint8_t cmd = msg[6];
    const std::span<const std::uint8_t> payload = zolan_payload(msg);

    int channel = -1;
    if (cmd == 1 || cmd == 30 || cmd == 31 || std::memcmp(msg.data(), kBoardCallId, 4) == 0) {
        channel = 0;
    } else {
        // The lock covers only the lookup. The handler below runs without it and can therefore
        // send, which takes the same lock.
        std::lock_guard l(g_link_state_lock);
        for (int i = 0; i < kChannels; ++i) {
            if (std::memcmp(msg.data(), g_call_id[i], 4) == 0) {
                channel = i;
                break;
            }
        }
    }
    if (channel < 0) return;

    if (tr_bt_Flag && cmd != 30) {
        const auto shown = msg.first(kZolanHeader + payload.size());
        // Unsigned: the u32 tick count stays whole where long is 32 bits.
        mt_printf("\r\n%06lu C> %s\r\n", static_cast<unsigned long>(vm_timer_ticks.load()), trace_bytes(shown, 80).c_str());
    }
    process_kolb_cmdevt(channel, msg.first(kZolanHeader + payload.size()), static_cast<std::uint16_t>(payload.size()));
}

namespace {

int send_with(const LinkSnapshot& s, std::uint8_t code, std::uint16_t length, const std::uint8_t* payload) {
    const std::size_t total = length + (s.wslot ? 4u : 0u) + (s.callid_send ? 6u : 0u);
    // This check also guards the copies into m below, so kZolanQueueMax must not exceed kZolanMax.
    // The total includes the optional elements: 10 payload bytes with both make 20.
    if (kZolanHeader + total > kZolanQueueMax) {
        mt_printf("send_zolan_msg : code %d, %u payload bytes do not fit a queue message\r\n", code,
                  static_cast<unsigned>(total));
        return -1;
    }
    std::uint8_t m[kZolanMax] = {};
    std::memcpy(m, s.call_id, 4);
    m[4] = s.slot;
    m[5] = 2;
    m[6] = code;
    bytes::put_be16(m, 7, static_cast<std::uint16_t>(total));
    std::size_t at = kZolanHeader;
    if (s.wslot) {
        m[at++] = 0x48;
        m[at++] = 2;
        bytes::put_be16(m, at, s.wslot);
        at += 2;
    }
    // With a null payload the length still counts, and the receiver gets that many zero bytes
    // because m starts zeroed.
    if (length && payload) std::memcpy(m + at, payload, length);
    at += length;
    if (s.callid_send) {
        m[at++] = 0x60;
        m[at++] = 4;
        std::memcpy(m + at, s.call_id, 4);
        at += 4;
    }
    std::uint8_t info[cslink::kPtAddrInfoSize];
    MakeAddInfo_M(info, s.server, kCallServerPort);
    const std::span<const std::uint8_t> zolan(m, at);
    int rc = -1;
    // Only a full queue is tried again; other errors end the loop at once. The first attempt has
    // no wait before it, so a limit of 3 would mean four sends and three sleeps.
    for (unsigned waited = 0;; ++waited) {
        rc = cslink::ptMsgQSendType3Msg(g_main_msgq_id[cslink::PROT_TX], 0, cslink::MPPPEvt, 1, info, zolan);
        if (rc >= 0 || errno != EAGAIN) break;
        // The transmit queue is full: give the transmit thread a moment, never the main loop long.
        if (waited >= kTxQueueRetryMs) {
            mt_printf("send_zolan_msg : transmit queue full, code %d dropped\r\n", code);
            break;
        }
        sleep_ms(1);
    }
    if (tr_bt_Flag) {
        mt_printf("\r\n%06lu %s %s\r\n", static_cast<unsigned long>(vm_timer_ticks.load()), s.server[0] ? "E>" : "E]",
                  trace_bytes(zolan, 40).c_str());
    }
    return rc;
}

}  // namespace

int send_zolan_msg(const std::uint8_t* call_id, std::uint8_t code, std::uint16_t length, const std::uint8_t* payload,
                   const char* destination) {
    LinkSnapshot s;
    {
        // The lock is released before send_with, whose retries may sleep, so other users of the
        // link state are not held up by a full queue.
        std::lock_guard l(g_link_state_lock);
        std::memcpy(s.call_id, call_id ? call_id : kRegistrationCallId, 4);
        s.slot = g_oslot;
        s.wslot = g_wslot;
        s.callid_send = g_callid_send != 0;
        std::snprintf(s.server, sizeof s.server, "%s", destination ? destination : "");
    }
    return send_with(s, code, length, payload);
}

void send_event_to_pelx(int channel, std::uint8_t code, std::uint16_t length, const std::uint8_t* payload) {
    if (channel < 0 || channel >= kChannels) return;
    // The channel's prompt start is set back to 0 before the event is queued, whether or not the
    // send then succeeds.
    if (code == kEvtPlayEnded) write_prompt_start(channel, 0);
    send_with(link_snapshot(channel), code, length, payload);
}
