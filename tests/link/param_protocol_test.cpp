// Parameter sub-protocol handlers, driven directly with received packets (no sockets: the
// replies' sends fail quietly, the handler's result says whether the board answered).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "link/link_stack.h"
#include "link/param_protocol.h"
#include "link/retransmit_store.h"
#include "platform/bytes.h"

namespace {

using namespace cslink;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kBoard = 0x0A010107;
constexpr std::uint8_t kMac[6] = {0x02, 0, 0, 0, 0, 0x07};
constexpr std::uint8_t kOtherMac[6] = {0x02, 0, 0, 0, 0, 0x99};

// Untouched defaults make a type 0x11 request with every destination element zero. A reply_mode of
// -1 leaves its element out.
struct Req {
    std::uint8_t type = 0x11;
    std::uint16_t session = 0;
    std::uint16_t dst_dev = 0;
    const std::uint8_t* dst_mac = nullptr;
    std::uint32_t dst_ip = 0;
    std::uint32_t src_ip = 0x0A010102;
    int reply_mode = -1;
};

// An element is a type byte, a length byte and the value, so the length always agrees with what
// was written. Tests that need a wrong length patch the bytes afterwards.
void el(Bytes& b, std::uint8_t t, std::initializer_list<std::uint8_t> v) {
    b.push_back(t);
    b.push_back(static_cast<std::uint8_t>(v.size()));
    b.insert(b.end(), v);
}

// The element order is fixed because the malformed cases patch by position: the session element
// sits at bytes 2 to 5, with its length at byte 3, and the reply mode, if present, comes last.
Bytes payload(const Req& r) {
    Bytes b = {2, r.type};
    el(b, 0x31, {static_cast<std::uint8_t>(r.session >> 8), static_cast<std::uint8_t>(r.session)});
    el(b, 0x32, {static_cast<std::uint8_t>(r.dst_dev >> 8), static_cast<std::uint8_t>(r.dst_dev)});
    static constexpr std::uint8_t kZero[6] = {};
    const std::uint8_t* m = r.dst_mac ? r.dst_mac : kZero;
    el(b, 0x33, {m[0], m[1], m[2], m[3], m[4], m[5]});
    std::uint8_t ip[4];
    bytes::put_be32(ip, 0, r.dst_ip);
    el(b, 0x34, {ip[0], ip[1], ip[2], ip[3]});
    el(b, 0x35, {0x01, 0x00});
    el(b, 0x36, {2, 0, 0, 0, 0, 2});
    bytes::put_be32(ip, 0, r.src_ip);
    el(b, 0x37, {ip[0], ip[1], ip[2], ip[3]});
    if (r.reply_mode >= 0) el(b, 0x11, {static_cast<std::uint8_t>(r.reply_mode)});
    return b;
}

// The header's length is taken from the payload, so a shortened payload still arrives with a
// matching header. The result is 0 when the board answered and -1 when it ignored the message.
int deliver(const Bytes& p) {
    PtPktRxBuf buf;
    PtPktHeader h;
    h.msg_type = 0x53;
    h.flags = kPktFlagSubCtl;
    h.length = static_cast<std::uint16_t>(p.size());
    encode_header(h, std::span<std::uint8_t>(buf.packet, kPtPktHeaderSize));
    std::memcpy(buf.packet + kPtPktHeaderSize, p.data(), p.size());
    buf.length = static_cast<int>(kPtPktHeaderSize + p.size());
    return ptPktRxProcessSubCtlParamMsg(&buf, h);
}

class ParamProtocol : public ::testing::Test {
protected:
    // The session is kept in globals that outlive a test, and one test ends with session 6 open,
    // so the parameter state is set up afresh before each.
    void SetUp() override {
        g_ulPtLocalIPAddr = kBoard;
        std::memcpy(g_aucPtLocalMacAddr, kMac, 6);
        ptPktTxInitRBuf();
        ptPktCmnInitParamVars();
    }
    // Names the board in full by device type, MAC and address, which a session start needs.
    Req strict(std::uint8_t type, std::uint16_t session) {
        Req r;
        r.type = type;
        r.session = session;
        r.dst_dev = 0x0528;
        r.dst_mac = kMac;
        r.dst_ip = kBoard;
        return r;
    }
};

TEST_F(ParamProtocol, PresenceIsAnsweredByBoardsTheDestinationMatches) {
    struct Case {
        const char* name;
        Req req;
        bool answered;
    };
    // A zero element leaves that property open. The device type works in parts: 0x0028 suits a
    // board of type 0x0528 because its upper byte is zero, while 0x0828 has upper bits set that
    // differ.
    const Case cases[] = {
        {"all destination elements zero", Req{}, true},
        {"device type 0x0028", Req{.dst_dev = 0x0028}, true},
        {"device type 0x0029", Req{.dst_dev = 0x0029}, false},
        {"the board's own device type", Req{.dst_dev = 0x0528}, true},
        {"CPU configuration bits of another board", Req{.dst_dev = 0x0828}, false},
        {"another board's MAC", Req{.dst_mac = kOtherMac}, false},
        {"another address", Req{.dst_ip = 0x0A010108}, false},
        {"the board's MAC and address", Req{.dst_mac = kMac, .dst_ip = kBoard}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(deliver(payload(c.req)) == 0, c.answered);
    }
}

TEST_F(ParamProtocol, MalformedRequestsAreIgnored) {
    const Bytes good = payload(Req{});
    Bytes wide_session = good;  // session id of 3 bytes
    // Session length goes from 2 to 3, and a byte is inserted at index 6, right after the old
    // value. The following elements stay aligned, so the width is the only thing wrong.
    wide_session[3] = 3;
    wide_session.insert(wide_session.begin() + 6, 0);
    Bytes past_end = good;  // last element runs past the bytes received
    // The last element still claims four address bytes, but only two remain.
    past_end.resize(past_end.size() - 2);
    Bytes wide_mode = payload(Req{.reply_mode = 1});
    // The payload ends in 0x11, 1, 1. Its length becomes 2 and one more byte follows, so the
    // element is too wide yet still inside the payload.
    wide_mode[wide_mode.size() - 2] = 2;
    wide_mode.push_back(0);
    Bytes unknown = good;
    unknown[1] = 0x99;
    const std::pair<const char*, Bytes> cases[] = {
        {"header element wider than its field", wide_session},
        {"element running past the payload", past_end},
        {"reply mode of two bytes", wide_mode},
        {"unknown message type", unknown},
        {"type byte missing", Bytes{2}},
    };
    // The unmodified request must be answered first, or the failures below would prove nothing
    // about the changes made.
    EXPECT_EQ(deliver(good), 0);
    for (const auto& [name, p] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(deliver(p), -1);
    }
}

TEST_F(ParamProtocol, OneSessionAtATimeAndValueRequestsOnlyFromItsPartner) {
    // The same zero destination that a type 0x11 request may carry is ignored here.
    EXPECT_EQ(deliver(payload(Req{.type = 0x21, .session = 5})), -1) << "session start is strict";
    Req a = strict(0x21, 5);
    ASSERT_EQ(deliver(payload(a)), 0);
    EXPECT_EQ(g_usParamSessionID, 5);
    EXPECT_EQ(g_ulParamDstIPAddr, a.src_ip);

    Req b = strict(0x21, 6);
    b.src_ip = 0x0A010101;
    // A result of 0 covers refusals too, so only the session id shows who holds the session.
    EXPECT_EQ(deliver(payload(b)), 0) << "refused, with an answer";
    EXPECT_EQ(g_usParamSessionID, 5) << "a second peer cannot take the session over";

    Req get_outside = strict(0x42, 6);
    get_outside.src_ip = 0x0A010101;
    EXPECT_EQ(deliver(payload(get_outside)), -1);
    EXPECT_EQ(deliver(payload(strict(0x42, 5))), 0);
    EXPECT_EQ(deliver(payload(strict(0x82, 5))), -1) << "restart is ignored";

    Req set_outside = strict(0x41, 6);
    set_outside.src_ip = 0x0A010101;
    EXPECT_EQ(deliver(payload(set_outside)), -1);
    // Answered, yet the set failed: the result alone does not tell, the cleared session id does.
    EXPECT_EQ(deliver(payload(strict(0x41, 5))), 0);
    EXPECT_EQ(g_usParamSessionID, 0) << "a failed value set closes the session";
    // The start refused earlier is now accepted, because the session is free again.
    EXPECT_EQ(deliver(payload(b)), 0);
    EXPECT_EQ(g_usParamSessionID, 6);
}

}  // namespace
