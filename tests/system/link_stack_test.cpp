// The whole link stack in the board's namespace against the call-server emulator in the peer
// namespace: real UDP sockets on the board's ports, real System V queues behind APP_MAIN and
// PROT_TX (reached through the board-side driver's control socket).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "callserver/call_server.h"
#include "link/link_integrity.h"
#include "link/typed_queue.h"
#include "platform/bytes.h"
#include "platform/root.h"
#include "system/board_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace cslink;
using sim::Bytes;
using sim::Datagram;

constexpr std::uint8_t kBoardMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};

// One message the board-side driver took from APP_MAIN.
struct AppMsg {
    std::uint64_t at_ns = 0;
    std::uint8_t sender = 0, code = 0;
    std::uint32_t sub = 0;
    Bytes data2;
};

class LinkStack : public system_test::BoardFixture {
protected:
    void SetUp() override {
        BoardFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        platform::set_root(root());
        reload_link_integrity();
        ctl_path_ = (root().parent_path() / "link.ctl").string();
    }
    void TearDown() override {
        if (cs_) cs_->stop();
        if (ctl_ >= 0) {
            const std::uint8_t x = 'X';
            ::send(ctl_, &x, 1, MSG_NOSIGNAL);
            ::close(ctl_);
        }
        if (driver_.pid > 0) wait_exit(driver_, 3s);
        BoardFixture::TearDown();
    }

    // Starts the board side and the emulator; APP_MAIN opened and drained unless asked not to.
    void start_link(bool open_app_main = true, const char* flags = "0", std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {std::string(VMBOARD_BINARY_DIR) + "/sim/callserver/link_board_driver",
                                         "--root", root().string(), "--control", ctl_path_, "--flags", flags};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (open_app_main) {
            argv.push_back("--open-app-main");
            argv.push_back("--drain");
        }
        driver_ = start_in_board(argv);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (output_of(driver_).find("ready") == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << output_of(driver_);
            std::this_thread::sleep_for(10ms);
        }
        ctl_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un u{};
        u.sun_family = AF_UNIX;
        std::strncpy(u.sun_path, ctl_path_.c_str(), sizeof u.sun_path - 1);
        ASSERT_EQ(::connect(ctl_, reinterpret_cast<sockaddr*>(&u), sizeof u), 0) << std::strerror(errno);
        sim::CallServerConfig cfg;
        cfg.netns = peer_netns();
        cfg.keys = link_integrity();
        cs_ = std::make_unique<sim::CallServer>(cfg);
        ASSERT_TRUE(cs_->start()) << std::strerror(errno);
    }

    // A command's ACK leaves before the command is dispatched: an echo answered after it shows
    // that the receive thread is done with everything sent before the echo.
    bool receive_thread_caught_up() {
        const auto is_reply = [](const Datagram& d) { return d.header().msg_type == 0x54; };
        const std::size_t before = cs_->wait_for(is_reply, 0, 0ms).size();
        sim::SendOptions echo;
        echo.msg_type = 0x53;
        echo.flags = kPktFlagEchoReq;
        cs_->send(echo, Bytes{1});
        return cs_->wait_for(is_reply, before + 1, 10s).size() > before;
    }

    Bytes control(Bytes req) {
        ::send(ctl_, req.data(), req.size(), MSG_NOSIGNAL);
        std::uint8_t buf[2048];
        const ssize_t n = ::recv(ctl_, buf, sizeof buf, 0);
        return n > 0 ? Bytes(buf, buf + n) : Bytes{};
    }

    // Queues an event for the call server on PROT_TX.
    int send_event(const Bytes& zolan) {
        Bytes req = {'S'};
        req.insert(req.end(), zolan.begin(), zolan.end());
        const Bytes ans = control(req);
        int rc = -2;
        if (ans.size() == 5) std::memcpy(&rc, ans.data() + 1, 4);
        return rc;
    }

    // Every message the driver has drained from APP_MAIN so far, waiting until n arrived.
    std::vector<AppMsg> app_messages(std::size_t n, std::chrono::milliseconds deadline) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            const Bytes m = control({'R'});
            if (m.size() > 9 && m[0] == 'M') {
                AppMsg a;
                std::memcpy(&a.at_ns, m.data() + 1, 8);
                const MsgView msg(m.data() + 9, m.size() - 9);
                a.sender = msg[0];
                a.code = msg[1];
                MsgView d1, d2;
                if (ptMsgQGetParamType3(msg, &a.sub, &d1, &d2) == 0) a.data2.assign(d2.begin(), d2.end());
                got_.push_back(a);
                continue;
            }
            if (got_.size() >= n || std::chrono::steady_clock::now() >= until) return got_;
            std::this_thread::sleep_for(5ms);
        }
    }

    static bool is_answer(const Datagram& d, std::uint8_t flag) {
        const PtPktHeader h = d.header();
        return h.msg_type == 0x12 && (h.flags & flag);
    }
    static bool is_event(const Datagram& d) { return d.bytes.size() > 14 && d.header().msg_type == 0x22; }

    std::string ctl_path_;
    int ctl_ = -1;
    system_test::Child driver_;
    std::unique_ptr<sim::CallServer> cs_;
    std::vector<AppMsg> got_;
};

double ms_between(sim::Clock::time_point a, sim::Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

Bytes command(std::uint8_t code, Bytes elements = {0x01, 0x01, 0x05}) {
    return sim::zolan_msg(0xAABBCCDD, code, elements);
}

TEST_F(LinkStack, CommandIsAcknowledgedAndQueuedOnAppMainOnce) {
    start_link();
    const Bytes cmd = command(10);
    const Bytes pkt = cs_->build(sim::SendOptions{}, cmd);
    ASSERT_TRUE(cs_->send_raw(pkt));
    const std::uint16_t seq = bytes::get_be16(pkt, 6);
    const auto ack = cs_->wait_answer(seq, 3s);
    ASSERT_TRUE(ack) << output_of(driver_);
    EXPECT_TRUE(ack->valid);
    EXPECT_EQ(ack->header().flags, kPktFlagAck);
    EXPECT_EQ(ack->bytes[8], pkt[6]);  // the answered sequence, byte for byte
    EXPECT_EQ(ack->bytes[9], pkt[7]);
    EXPECT_EQ(ack->src_port, kLinkUnicastPort);

    // The same datagram again within 3 s: acknowledged again, delivered once.
    ASSERT_TRUE(cs_->send_raw(pkt));
    EXPECT_EQ(cs_->wait_for([&](const Datagram& d) { return is_answer(d, kPktFlagAck); }, 2, 3s).size(), 2u);

    // Bit 7 of the sender type is a flag the board does not look at: still the call server.
    // Taken in the order sent, this command also shows that the repeat above delivered
    // nothing: it is the second message, not the third.
    sim::SendOptions flagged;
    flagged.sender_type = 0x80 | kPtSenderTypeCallServer;
    const Bytes cmd2 = command(11);
    ASSERT_TRUE(cs_->wait_answer(cs_->send(flagged, cmd2), 3s));
    const auto msgs = app_messages(2, 3s);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].sender, 5);
    EXPECT_EQ(msgs[0].code, MPPPCmd);
    EXPECT_EQ(msgs[0].sub, 2u);
    EXPECT_EQ(msgs[0].data2, cmd);
    EXPECT_EQ(msgs[1].data2, cmd2);
}

TEST_F(LinkStack, FaultyDatagramsAreRefusedOrIgnored) {
    start_link();
    const Bytes cmd = command(10);
    struct Case {
        const char* name;
        sim::SendOptions opts;
        int want;  // 1 ACK, 0 NAK, -1 silence
    };
    auto opts = [](auto f) {
        sim::SendOptions s;
        f(s);
        return s;
    };
    const Case cases[] = {
        {"one changed payload byte", opts([](auto& s) { s.flip_payload_byte = 3; }), 0},
        {"wrong checksum", opts([](auto& s) { s.bad_checksum = true; }), 0},
        {"wrong MAC", opts([](auto& s) { s.bad_mac = true; }), 0},
        {"length field one too long", opts([](auto& s) { s.length_delta = 1; }), 0},
        {"13 bytes", opts([](auto& s) { s.truncate_to = 13; }), -1},
        {"over 1,020 bytes", opts([](auto& s) { s.pad_to = 1100; }), 0},
        {"sender type other than the call server's", opts([](auto& s) { s.sender_type = 0x22; }), 1},
        {"valid MAC from another address", opts([](auto& s) { s.from_mgmt = true; }), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes pkt = cs_->build(c.opts, cmd);
        ASSERT_TRUE(cs_->send_raw(pkt, false, c.opts.from_mgmt));
        const std::uint16_t seq = bytes::get_be16(pkt, 6);
        const auto ans = cs_->wait_answer(seq, c.want < 0 ? 300ms : 3s);
        if (c.want < 0) {
            EXPECT_FALSE(ans);
        } else {
            ASSERT_TRUE(ans);
            EXPECT_EQ(ans->header().flags & (kPktFlagAck | kPktFlagNak), c.want ? kPktFlagAck : kPktFlagNak);
        }
    }
    // A valid command behind them, taken in the order sent, is the first thing to arrive.
    const Bytes marker = command(11);
    ASSERT_TRUE(cs_->wait_answer(cs_->send_command(marker), 3s));
    const auto msgs = app_messages(1, 3s);
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs[0].data2, marker) << "nothing of these reaches the application";
}

TEST_F(LinkStack, MulticastCommandsAreDeliveredWithSubMessageFourWhenMeantForThisBoard) {
    start_link();
    sim::SendOptions mc;
    mc.flags = kPktFlagReliable | kPktFlagMulticast;
    mc.to_group = true;
    const Bytes cmd = command(12);
    const std::uint16_t seq = cs_->send(mc, cmd);
    ASSERT_TRUE(cs_->wait_answer(seq, 3s));
    // Code 31 names its board by MAC: another board's MAC, or none, is not for this board.
    const Bytes other = command(31, {0x01, 0x06, 0x02, 0, 0, 0, 0, 0x99});
    const Bytes no_mac = command(31, {0x02, 0x01, 0x00});
    const Bytes mine = command(31, {0x01, 0x06, kBoardMac[0], kBoardMac[1], kBoardMac[2], kBoardMac[3], kBoardMac[4],
                                    kBoardMac[5]});
    const std::uint16_t s_other = cs_->send(mc, other);
    const std::uint16_t s_none = cs_->send(mc, no_mac);
    const std::uint16_t s_mine = cs_->send(mc, mine);
    ASSERT_TRUE(cs_->wait_answer(s_mine, 3s));
    EXPECT_FALSE(cs_->wait_answer(s_other, 0ms));
    EXPECT_FALSE(cs_->wait_answer(s_none, 0ms));
    const auto msgs = app_messages(2, 3s);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].sub, 4u);
    EXPECT_EQ(msgs[0].data2, cmd);
    EXPECT_EQ(msgs[1].data2, mine);
}

TEST_F(LinkStack, BundleOfNineReachesAppMainAsNinePiecesInOrder) {
    start_link();
    Bytes inner;
    for (int i = 0; i < 9; ++i) {
        const Bytes piece = command(static_cast<std::uint8_t>(40 + i), {0x05, 0x01, static_cast<std::uint8_t>(i)});
        inner.insert(inner.end(), piece.begin(), piece.end());
    }
    const Bytes bundle = sim::zolan_msg(0xAABBCCDD, 28, inner);
    // The pauses after the fourth and eighth piece are timed on the stepped clock in the unit
    // tests; here the pieces only have to arrive, in order, behind the receive thread's pauses.
    ASSERT_TRUE(cs_->wait_answer(cs_->send_command(bundle), 3s));
    const auto msgs = app_messages(9, 3s);
    ASSERT_EQ(msgs.size(), 9u);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(msgs[static_cast<std::size_t>(i)].data2[6], 40 + i);
    EXPECT_GT(msgs[8].at_ns, msgs[0].at_ns);
    got_.clear();

    // A bundle whose pieces run past its own length delivers only the pieces that fit.
    Bytes bad = inner;
    bytes::put_be16(bad, 7, 0x0300);  // the first piece claims 768 element bytes
    const Bytes bad_bundle = sim::zolan_msg(0xAABBCCDD, 28, bad);
    ASSERT_TRUE(cs_->wait_answer(cs_->send_command(bad_bundle), 3s));
    EXPECT_TRUE(app_messages(1, 100ms).empty());
}

TEST_F(LinkStack, UnacknowledgedEventIsSentFiveTimesAndHoldsBackTheNext) {
    start_link();
    cs_->set_default_answer({sim::Answer::kDrop, 0});
    const Bytes ev1 = command(164, {0x01, 0x01, 0x01});
    const Bytes ev2 = command(162, {0x01, 0x01, 0x02});
    ASSERT_EQ(send_event(ev1), 0);
    ASSERT_EQ(send_event(ev2), 0);
    const auto copies = cs_->wait_for(is_event, 6, 3s);
    ASSERT_EQ(copies.size(), 6u);
    for (int i = 1; i < 5; ++i) EXPECT_EQ(copies[static_cast<std::size_t>(i)].bytes, copies[0].bytes);
    EXPECT_EQ(Bytes(copies[0].payload().begin(), copies[0].payload().end()), ev1);
    EXPECT_EQ(copies[0].header().flags, kPktFlagReliable);
    // The exact instants (0, 300, 470, 660, 870 ms) are checked on the stepped clock in the
    // unit tests; here only that no copy comes before its time.
    const double nominal[] = {0, 300, 470, 660, 870};
    for (int i = 1; i < 5; ++i) {
        EXPECT_GE(ms_between(copies[0].at, copies[static_cast<std::size_t>(i)].at), nominal[i] - 40) << "copy " << i;
    }
    // The second event leaves only once the first is given up (at 1,100 ms).
    const Datagram& second = copies[5];
    EXPECT_EQ(Bytes(second.payload().begin(), second.payload().end()), ev2);
    EXPECT_GE(ms_between(copies[0].at, second.at), 1000);

    // Then silence: the first is never sent a sixth time, and the second runs the same five
    // copies and is given up in its turn (1,100 ms after its first).
    const auto all = cs_->wait_for(is_event, 10, 5s);
    ASSERT_EQ(all.size(), 10u);
    const auto after = cs_->wait_for(is_event, 11, 600ms);
    EXPECT_EQ(after.size(), 10u) << "no copy after the fifth";
    for (std::size_t i = 5; i < after.size(); ++i) EXPECT_EQ(after[i].bytes, second.bytes) << "copy " << i;
}

TEST_F(LinkStack, AcknowledgedEventsLeaveOneAtATime) {
    start_link();
    cs_->set_default_answer({sim::Answer::kDelayedAck, 120});
    for (int i = 0; i < 3; ++i) ASSERT_EQ(send_event(command(164, {0x01, 0x01, static_cast<std::uint8_t>(i)})), 0);
    const auto evs = cs_->wait_for(is_event, 3, 3s);
    ASSERT_EQ(evs.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(evs[static_cast<std::size_t>(i)].payload()[11], i);
    for (int i = 1; i < 3; ++i) {
        EXPECT_GE(ms_between(evs[static_cast<std::size_t>(i - 1)].at, evs[static_cast<std::size_t>(i)].at), 110)
            << "event " << i << " left before the one ahead of it was acknowledged";
    }
    EXPECT_EQ(cs_->wait_for(is_event, 4, 500ms).size(), 3u) << "acknowledged events are not sent again";
}

TEST_F(LinkStack, EventsCarryTheBoardsHeaderAndANakHastensTheResend) {
    start_link();
    EXPECT_NE(output_of(driver_).find("ZOLAN protocol :: g_ulPtLocalIPAddr = a010107"), std::string::npos)
        << output_of(driver_);
    cs_->push_answer({sim::Answer::kNak, 0});
    ASSERT_EQ(send_event(command(164)), 0);
    const auto two = cs_->wait_for(is_event, 2, 3s);
    ASSERT_EQ(two.size(), 2u);
    const PtPktHeader h = two[0].header();
    EXPECT_TRUE(two[0].valid);
    EXPECT_EQ(h.version, kPtPktVersion);
    EXPECT_EQ(h.sender_type, kPtSenderTypeBoard);
    EXPECT_EQ(h.flags, kPktFlagReliable) << "no short MAC before the call server's version is known";
    EXPECT_EQ(h.ack_seq, kPtNoAckSeq);
    EXPECT_EQ(two[1].bytes, two[0].bytes);
    // That the NAK makes the resend due at once, not at 300 ms, is timed on the stepped clock
    // in the unit tests (Retransmission.AckReleasesTheNextPacketAndNakHastensTheResend).

    // A unicast command of version 18 makes MPPP events whose byte 5 is 2 use the short MAC.
    ASSERT_TRUE(cs_->wait_answer(cs_->send_command(command(10)), 3s));
    cs_->clear_received();
    ASSERT_EQ(send_event(command(162)), 0);
    const auto ev = cs_->wait_for(is_event, 1, 3s);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].header().flags, kPktFlagReliable | kPktFlagShortMac);
    EXPECT_TRUE(ev[0].valid);
}

TEST_F(LinkStack, DisabledDiscoveryMessagesAreCheckedWithTheirSourceAttributeAndIgnored) {
    start_link();
    // Bind request: source attribute 10.9.9.9:5588, destination attribute the board.
    const Bytes bind = {1, 1, 0x01, 8, 0, 1, 0x15, 0xD4, 10, 9, 9, 9, 0x02, 8, 0, 1, 0x15, 0xD4, 10, 1, 1, 7};
    sim::SendOptions req;
    req.msg_type = 0x53;
    req.flags = kPktFlagReliable | kPktFlagSubCtl;
    req.discovery_key = 0x0A090909;
    const auto keyed = cs_->wait_answer(cs_->send(req, bind), 3s);
    ASSERT_TRUE(keyed);
    EXPECT_EQ(keyed->header().flags, kPktFlagAck);
    req.discovery_key = 0;  // keyed with the datagram's own source: not what the board checks
    const auto wrong = cs_->wait_answer(cs_->send(req, bind), 3s);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->header().flags, kPktFlagNak);
    // The echo's reply comes behind anything the board answered to the requests before it.
    ASSERT_TRUE(receive_thread_caught_up());
    EXPECT_EQ(cs_->wait_for([](const Datagram& d) { return d.header().msg_type == 0x54; }, 1, 0ms).size(), 1u)
        << "no bind reply while the exchange is off, only the echo's";
}

TEST_F(LinkStack, EnabledDiscoveryAnswersBindRequestsAsAServer) {
    start_link(true, "1");
    auto reply_of_type = [](std::uint8_t type) {
        return [type](const Datagram& d) {
            return d.header().msg_type == 0x54 && d.payload().size() > 2 && d.payload()[0] == 1 &&
                   d.payload()[1] == type;
        };
    };
    sim::SendOptions req;
    req.msg_type = 0x53;
    req.flags = kPktFlagReliable | kPktFlagSubCtl;
    // Without a source attribute: an error reply with code 2.
    const Bytes no_source = {1, 1, 0x02, 8, 0, 1, 0x15, 0xD4, 10, 1, 1, 7};
    cs_->send(req, no_source);
    const auto err = cs_->wait_for(reply_of_type(3), 1, 3s);
    ASSERT_EQ(err.size(), 1u);
    EXPECT_TRUE(err[0].valid);
    EXPECT_EQ(err[0].header().flags, kPktFlagReliable | kPktFlagSubCtl);
    const auto p = err[0].payload();
    const Bytes code = {0x84, 2, 0, 2};
    EXPECT_NE(std::search(p.begin(), p.end(), code.begin(), code.end()), p.end()) << sim::hex(p);

    // A change of port is answered from the multicast socket's port 6254, with the mapped
    // address the request came from.
    const Bytes change_port = {1, 1, 0x01, 8, 0, 1, 0x15, 0xD4, 10, 1, 1, 1,
                               0x02, 8, 0, 1, 0x15, 0xD4, 10, 1, 1, 7, 0x42, 2, 0, 2};
    cs_->send(req, change_port);
    const auto rep = cs_->wait_for(reply_of_type(2), 1, 3s);
    ASSERT_EQ(rep.size(), 1u);
    EXPECT_TRUE(rep[0].valid);
    EXPECT_EQ(rep[0].src_port, kLinkMulticastPort);
    const Bytes mapped = {0x81, 8, 0, 1, 0x15, 0xD4, 10, 1, 1, 1};
    const auto q = rep[0].payload();
    EXPECT_NE(std::search(q.begin(), q.end(), mapped.begin(), mapped.end()), q.end()) << sim::hex(q);
}

TEST_F(LinkStack, EchoRequestIsAnsweredWithTheSamePayload) {
    start_link();
    sim::SendOptions echo;
    echo.msg_type = 0x53;
    echo.flags = kPktFlagEchoReq;
    const Bytes body = {1, 2, 3, 4, 5};
    cs_->send(echo, body);
    const auto rep = cs_->wait_for([](const Datagram& d) { return d.header().msg_type == 0x54; }, 1, 3s);
    ASSERT_EQ(rep.size(), 1u);
    EXPECT_TRUE(rep[0].valid);
    EXPECT_EQ(rep[0].header().flags, kPktFlagEchoRep);
    EXPECT_EQ(Bytes(rep[0].payload().begin(), rep[0].payload().end()), body);
}

TEST_F(LinkStack, ParameterRepliesGoByUnicastOrMulticastAsTheReplyModeSays) {
    start_link();
    sim::SendOptions req;
    req.msg_type = 0x53;
    req.flags = kPktFlagSubCtl;
    req.from_mgmt = true;
    auto reply_of_type = [](std::uint8_t type, bool mc) {
        return [type, mc](const Datagram& d) {
            return d.header().msg_type == 0x54 && d.on_multicast == mc && d.payload().size() > 2 &&
                   d.payload()[0] == 2 && d.payload()[1] == type;
        };
    };
    sim::ParamRequest presence;  // every destination element zero: any board answers
    cs_->send(req, sim::param_request(presence));
    auto mc = cs_->wait_for(reply_of_type(0x14, true), 1, 3s);
    ASSERT_EQ(mc.size(), 1u);
    EXPECT_EQ(mc[0].header().flags, kPktFlagSubCtl);
    EXPECT_EQ(sim::param_reply_result(mc[0].payload()), 0);

    presence.reply_mode = 1;
    presence.src_ip = 0x0A010102;
    cs_->send(req, sim::param_request(presence));
    auto uni = cs_->wait_for(reply_of_type(0x14, false), 1, 3s);
    ASSERT_EQ(uni.size(), 1u);
    EXPECT_EQ(uni[0].header().flags, kPktFlagSubCtl | kPktFlagReliable);
    EXPECT_EQ(uni[0].local_port, kLinkUnicastPort);
    EXPECT_TRUE(uni[0].valid);

    // A session start from one peer is accepted; from a second peer while it is open, refused.
    sim::ParamRequest start;
    start.type = 0x21;
    start.session_id = 7;
    start.dst_dev_type = 0x0528;
    std::memcpy(start.dst_mac, kBoardMac, 6);
    start.dst_ip = 0x0A010107;
    start.reply_mode = 1;
    cs_->send(req, sim::param_request(start));
    auto first = cs_->wait_for(reply_of_type(0x24, false), 1, 3s);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(sim::param_reply_result(first[0].payload()), 0);
    start.session_id = 9;
    start.src_ip = 0x0A010101;
    start.reply_mode = 0;
    cs_->send(req, sim::param_request(start));
    auto second = cs_->wait_for(reply_of_type(0x24, true), 1, 3s);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(sim::param_reply_result(second[0].payload()), 1);

    // A value set from the partner fails (no settable values) and closes the session; a
    // restart request is ignored; a new session start from the second peer is then accepted.
    sim::ParamRequest set = start;
    set.type = 0x41;
    set.session_id = 7;
    set.src_ip = 0x0A010102;
    set.reply_mode = 1;
    cs_->send(req, sim::param_request(set));
    auto set_rep = cs_->wait_for(reply_of_type(0x44, false), 1, 3s);
    ASSERT_EQ(set_rep.size(), 1u);
    EXPECT_EQ(sim::param_reply_result(set_rep[0].payload()), 1);
    sim::ParamRequest restart = set;
    restart.type = 0x82;
    cs_->send(req, sim::param_request(restart));
    start.session_id = 9;
    start.src_ip = 0x0A010101;
    cs_->send(req, sim::param_request(start));
    auto third = cs_->wait_for(reply_of_type(0x24, true), 2, 3s);
    ASSERT_EQ(third.size(), 2u);
    EXPECT_EQ(sim::param_reply_result(third[1].payload()), 0);
    EXPECT_TRUE(cs_->wait_for(reply_of_type(0x88, false), 1, 0ms).empty());
    EXPECT_TRUE(cs_->wait_for(reply_of_type(0x88, true), 1, 0ms).empty());
}

TEST_F(LinkStack, DataSinkAnswersStopAndCompletesAStartSentWithItsData) {
    start_link();
    {
        sim::DataSinkClient c(peer_netns(), 0x0A010107);
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send(sim::sink_ctl(1, 5, 0, 0)));
        const auto ans = c.read_answer(3s);
        ASSERT_TRUE(ans);
        const std::array<std::uint8_t, 12> want = {0xC0, 0xDE, 0x10, 0x25, 0, 0, 0, 0x01, 0, 0, 0, 0};
        EXPECT_EQ(*ans, want);
        EXPECT_TRUE(c.wait_closed(2s));
    }
    sim::DataSinkClient c(peer_netns(), 0x0A010107);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(sim::sink_ctl(3, 2, 1, 1024)));
    const auto req = c.read_answer(3s);
    ASSERT_TRUE(req);
    EXPECT_EQ((*req)[3], 0x42);
    EXPECT_EQ((*req)[7], 1);
    // The start and all the data in one write.
    Bytes burst;
    const auto start = sim::sink_ctl(1, 2, 1, 1024);
    burst.insert(burst.end(), start.begin(), start.end());
    burst.resize(burst.size() + 1024, 0xA5);
    ASSERT_TRUE(c.send(burst));
    const auto started = c.read_answer(3s);
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)[3], 0x22);
    EXPECT_EQ((*started)[7], 1);
    const auto done = c.read_answer(4s);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)[3], 0x24);
    EXPECT_EQ((*done)[7], 1);
    EXPECT_EQ(bytes::get_be32(*done, 8), 1024u);
}

TEST_F(LinkStack, CommandsBeforeAppMainOpensAreAcknowledgedAndLost) {
    start_link(false);
    ASSERT_TRUE(cs_->wait_answer(cs_->send_command(command(10)), 3s));
    ASSERT_TRUE(receive_thread_caught_up());
    const Bytes opened = control({'O'});
    ASSERT_EQ(opened.size(), 5u);
    ASSERT_TRUE(cs_->wait_answer(cs_->send_command(command(11)), 3s));
    ASSERT_TRUE(receive_thread_caught_up());
    const Bytes m = control({'G'});
    ASSERT_GT(m.size(), 9u);
    MsgView d1, d2;
    std::uint32_t sub = 0;
    ASSERT_EQ(ptMsgQGetParamType3(MsgView(m.data() + 9, m.size() - 9), &sub, &d1, &d2), 0);
    EXPECT_EQ(d2[6], 11) << "only the command sent after the open arrives";
    EXPECT_EQ(control({'G'}), Bytes{'E'});
}

TEST_F(LinkStack, FullAppMainRefusesWithNakUntilThereIsRoom) {
    start_link(false);
    control({'O'});
    int acked = 0;
    Bytes refused;
    for (int i = 0; i < 60 && refused.empty(); ++i) {
        const Bytes pkt = cs_->build(sim::SendOptions{}, command(10, Bytes(900, static_cast<std::uint8_t>(i))));
        ASSERT_TRUE(cs_->send_raw(pkt));
        const auto ans = cs_->wait_answer(bytes::get_be16(pkt, 6), 3s);
        ASSERT_TRUE(ans);
        if (ans->header().flags & kPktFlagAck) ++acked;
        else refused = pkt;
    }
    ASSERT_FALSE(refused.empty()) << "a full queue answers NAK";
    EXPECT_GT(acked, 10);
    // Once the application has taken one, the same datagram sent again is taken: the NAKed
    // copy was not recorded as seen.
    ASSERT_GT(control({'G'}).size(), 9u);
    ASSERT_TRUE(cs_->send_raw(refused));
    const auto again = cs_->wait_for(
        [&](const Datagram& d) { return is_answer(d, kPktFlagAck) && d.header().ack_seq == bytes::get_be16(refused, 6); },
        1, 3s);
    ASSERT_EQ(again.size(), 1u);
    for (int i = 1; i < acked; ++i) ASSERT_GT(control({'G'}).size(), 9u);
    ASSERT_TRUE(receive_thread_caught_up());  // its ACK left before it was queued
    const Bytes last = control({'G'});
    ASSERT_GT(last.size(), 9u);
    EXPECT_EQ(Bytes(last.end() - 900, last.end()), Bytes(refused.end() - 900, refused.end()));
}

std::string hex_of(const Bytes& b) {
    static const char* kDigits = "0123456789abcdef";
    std::string s;
    for (std::uint8_t v : b) {
        s += kDigits[v >> 4];
        s += kDigits[v & 15];
    }
    return s;
}

// A call server that gives the board its MAC gets the board's events straight from eth0 as
// ordinary UDP datagrams: the frame seen on the LAN side carries byte for byte the datagram
// the call server takes, from the board's link address, and the call server's ACK ends it.
TEST_F(LinkStack, EventsToACallServerWithAKnownMacLeaveAsFramesToThatMac) {
    auto link = start_in_peer({"ip", "-o", "link", "show", "dev", "lan0"});
    ASSERT_TRUE(wait_exit(link));
    const std::string shown = output_of(link);
    const auto at = shown.find("link/ether ");
    ASSERT_NE(at, std::string::npos) << shown;
    const std::string lan_mac = shown.substr(at + 11, 17);
    auto cap = start_in_peer({"/usr/bin/python3", std::string(VMBOARD_SOURCE_DIR) + "/tests/system/net_peer.py",
                              "capture-udp", "5588", "1"});
    ASSERT_TRUE(wait_output(cap, "ready")) << output_of(cap);
    start_link(true, "0", {"--server-mac", lan_mac});

    const Bytes ev = command(164, {0x01, 0x01, 0x09});
    ASSERT_EQ(send_event(ev), 0);
    const auto got = cs_->wait_for(is_event, 1, 3s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].valid);
    EXPECT_EQ(Bytes(got[0].payload().begin(), got[0].payload().end()), ev);
    EXPECT_EQ(got[0].src_addr, 0x0A010107u);
    EXPECT_EQ(got[0].src_port, kLinkUnicastPort);

    ASSERT_TRUE(wait_exit(cap, 10s)) << output_of(cap);
    const std::string out = output_of(cap);
    const auto f = out.find("frame=");
    ASSERT_NE(f, std::string::npos) << out;
    const std::string frame = out.substr(f + 6, out.find('\n', f) - f - 6);
    std::string mac_hex = lan_mac;
    std::erase(mac_hex, ':');
    EXPECT_EQ(frame.substr(0, 12), mac_hex) << "to the MAC the call server gave";
    EXPECT_EQ(frame.substr(24, 4), "0800");
    EXPECT_EQ(frame.substr(30 * 2, 8), "0a010101");
    EXPECT_EQ(frame.substr(42 * 2), hex_of(got[0].bytes));
    EXPECT_EQ(cs_->wait_for(is_event, 2, 500ms).size(), 1u) << "acknowledged, so never sent again";
}

}  // namespace
