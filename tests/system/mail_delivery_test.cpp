// The whole board mails a message: vmboard in its namespace, registered by the call-server
// emulator (in this process, its sockets in the peer namespace), and the stock SMTP server
// (aiosmtpd) on the LAN router's address. The call server orders the mail with delete after
// sending; the server keeps the mail, its attachment decoded by Python's MIME parser.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "callserver/call_server.h"
#include "link/link_integrity.h"
#include "platform/root.h"
#include "system/board_fixture.h"

namespace {

using namespace std::chrono_literals;
using sim::Bytes;
using system_test::BoardFixture;

// Each of the two tests writes a .usr message file under the board's root, starts a Python server
// in the peer namespace, then starts and registers the board and sends it one order. The server
// comes first because the order must carry the port it printed. Orders are byte strings of tagged
// elements built by ie and text. The verdict comes from the board's events and from comparing the
// files the server stored with the bytes written at the start. register_board must run before
// wait_event or any command, since it creates the emulator they share.
constexpr std::uint32_t kFirstCallId = 0x10000000;

// Layout is tag, one length byte, value, so ie(26, {1}) gives 26, 1, 1. The length is cast to a
// byte, so v must not exceed 255 bytes.
Bytes ie(std::uint8_t tag, const Bytes& v) {
    Bytes b{tag, static_cast<std::uint8_t>(v.size())};
    b.insert(b.end(), v.begin(), v.end());
    return b;
}
// The closing zero counts towards the element's length: "Leeds" becomes 6 bytes.
Bytes text(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// A file that can't be opened yields an empty string, so a missing result shows up as a failed
// comparison in the test.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class BoardMail : public BoardFixture {
protected:
    void SetUp() override {
        BoardFixture::SetUp();
        // A fatal assertion or skip in the base SetUp returns only from that function, so it has
        // to be checked again here.
        if (IsSkipped() || HasFatalFailure()) return;
        // The root must be set before the reload, whose result register_board passes to the
        // emulator as its keys.
        platform::set_root(root());
        cslink::reload_link_integrity();
    }
    void TearDown() override {
        // cs_ is still null when a test ends before register_board.
        if (cs_) cs_->stop();
        BoardFixture::TearDown();
    }
    // Registers the board as the emulator's serve mode does.
    void register_board() {
        sim::CallServerConfig cfg;
        cfg.netns = peer_netns();
        cfg.keys = cslink::link_integrity();
        cs_ = std::make_unique<sim::CallServer>(cfg);
        ASSERT_TRUE(cs_->start()) << std::strerror(errno);
        const auto reg = cs_->wait_for([](const sim::Datagram& d) {
            const auto ev = sim::board_event(d);
            return ev && ev->code == 31;
        }, 1, 30s);
        ASSERT_EQ(reg.size(), 1u);
        const auto ev = sim::board_event(reg[0]);
        // The answer is built from the payload of the board's own event 31 and hands out
        // kFirstCallId, the base of the call ids in the later orders.
        cs_->send_command(sim::registration_answer(ev->payload, kFirstCallId, cfg.own_addr));
        cs_->send_command(sim::zolan_msg(0xAABBCCDD, 33, {}));
    }
    // Returns nullopt when no board event with this code arrives in time; datagrams that don't
    // parse as board events are passed over.
    std::optional<sim::BoardEvent> wait_event(std::uint8_t code, std::chrono::milliseconds deadline) {
        const auto got = cs_->wait_for([code](const sim::Datagram& d) {
            const auto ev = sim::board_event(d);
            return ev && ev->code == code;
        }, 1, deadline);
        if (got.empty()) return std::nullopt;
        return sim::board_event(got[0]);
    }
    std::unique_ptr<sim::CallServer> cs_;
};

TEST_F(BoardMail, CallServerOrdersAMailTheStockServerTakesItAndTheMessageIsDeleted) {
    // Message 42 of station 201: header (preamble "empty"), then 16,000 bytes of audio.
    Bytes usr(132, 0);
    std::memcpy(usr.data(), "201", 4);
    std::memcpy(usr.data() + 44, "empty", 6);
    std::fill(usr.begin() + 84, usr.begin() + 124, 0xFF);
    Bytes audio(16000);
    // i * 7 alone repeats every 256 bytes; the i / 251 term shifts the pattern, so byte 0 is 0 but
    // byte 256 is 1, and a displaced block is noticed.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    usr.insert(usr.end(), audio.begin(), audio.end());
    const auto msg = root() / "mnt/nand21/42.usr";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // board starts.
    std::ofstream(msg, std::ios::binary).write(reinterpret_cast<const char*>(usr.data()), static_cast<std::streamsize>(usr.size()));

    const auto mails = root() / "sim/smtp";
    std::filesystem::create_directories(mails);
    auto smtp = start_in_peer({"/usr/bin/python3", std::string(VMBOARD_SOURCE_DIR) + "/tests/delivery/smtp_peer.py",
                               mails.string(), "--listen", "192.168.100.1"});
    ASSERT_TRUE(wait_output(smtp, "port ", 20s)) << output_of(smtp);
    const std::string out = output_of(smtp);
    const int port = std::stoi(out.substr(out.find("port ") + 5));

    auto board = start_board();
    register_board();
    ASSERT_TRUE(wait_event(0, 20s)) << "the board's status after the answer\n" << output_of(board);

    Bytes order{0, 0, 42};
    for (const Bytes& e : {ie(1, {0, 201, 0x2A, 0x10, 0, 0}), ie(8, {192, 168, 100, 1}),
                           ie(24, {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}),
                           ie(9, text("owner@corp.test")), ie(52, text("board@site.test")), ie(26, {1}),
                           ie(48, text("Leeds"))})
        order.insert(order.end(), e.begin(), e.end());
    cs_->send_command(sim::zolan_msg(kFirstCallId + 2, 173, order));

    const auto deleted = wait_event(169, 60s);
    ASSERT_TRUE(deleted) << output_of(board) << output_of(smtp);
    EXPECT_EQ(deleted->call_id, kFirstCallId + 2);
    // The min keeps a payload under five bytes from being read past its end; it then simply
    // compares unequal.
    EXPECT_EQ(Bytes(deleted->payload.begin(), deleted->payload.begin() + std::min<std::size_t>(5, deleted->payload.size())),
              (Bytes{1, 0, 42, 0, 201}));
    EXPECT_FALSE(std::filesystem::exists(msg));
    EXPECT_EQ(slurp(mails / "1.env"), "board@site.test\nowner@corp.test\n");
    const std::string wav = slurp(mails / "1.wav");
    // 58 bytes of WAV header plus the 16,000 of audio; the 132-byte message header is left out. It
    // is fatal because the checks below index into wav.
    ASSERT_EQ(wav.size(), 16058u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(static_cast<unsigned char>(wav[20]), 7) << "mu-law until the call server sends a nation";
    EXPECT_TRUE(Bytes(wav.begin() + 58, wav.end()) == audio);
    EXPECT_NE(slurp(mails / "1.eml").find(" Site Name: Leeds  "), std::string::npos);
    stop(board);
    stop(smtp);
}

TEST_F(BoardMail, CallServerOrdersAnUploadTheStockFtpServerTakesItWhole) {
    Bytes usr(132, 0);
    std::memcpy(usr.data(), "201", 4);
    std::memcpy(usr.data() + 44, "empty", 6);
    std::fill(usr.begin() + 84, usr.begin() + 124, 0xFF);
    for (std::size_t i = 0; i < 40000; ++i) usr.push_back(static_cast<std::uint8_t>(i * 13 + i / 7));
    std::ofstream(root() / "mnt/nand21/15.usr", std::ios::binary)
        .write(reinterpret_cast<const char*>(usr.data()), static_cast<std::streamsize>(usr.size()));

    // The board's user name is "user" and its LAN MAC (the boot environment's).
    const std::string env = slurp(root() / "sim/bootenv");
    // 14 is the length of "ident.lan_mac=". The 17 characters after it are six hex pairs with five
    // colons, which leaves 12 once the colons are dropped.
    const auto at = env.find("ident.lan_mac=") + 14;
    std::string mac;
    for (char c : env.substr(at, 17))
        if (c != ':') mac += c;
    const auto uploads = root() / "sim/ftp";
    std::filesystem::create_directories(uploads);
    auto ftp = start_in_peer({"/usr/bin/python3", std::string(VMBOARD_SOURCE_DIR) + "/tests/delivery/ftp_peer.py",
                              uploads.string(), mac, "tulmvexo", "--listen", "192.168.100.1"});
    ASSERT_TRUE(wait_output(ftp, "port ", 20s)) << output_of(ftp);
    const std::string out = output_of(ftp);
    const int port = std::stoi(out.substr(out.find("port ") + 5));

    auto board = start_board();
    register_board();
    ASSERT_TRUE(wait_event(0, 20s)) << output_of(board);
    Bytes order;
    // Unlike the mail order, this one starts directly with its elements, without three leading
    // bytes.
    for (const Bytes& e : {ie(6, {1, 0}), ie(1, {0, 201}), ie(4, {192, 168, 100, 1}),
                           ie(5, {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}), ie(15, {0, 9})})
        order.insert(order.end(), e.begin(), e.end());
    cs_->send_command(sim::zolan_msg(kFirstCallId, 170, order));
    const auto answer = wait_event(168, 20s);
    ASSERT_TRUE(answer) << output_of(board);
    ASSERT_GE(answer->payload.size(), 23u);
    EXPECT_EQ(answer->payload[22], 1) << "accepted";

    // Event 168 only accepts the order, and the transfer runs on after it, so the test polls for
    // the server's quit file. On a timeout the read below gives an empty string and the check
    // fails with the server's output.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(uploads / "quit") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(slurp(uploads / "quit"), "TRUE\n") << output_of(ftp);
    const std::string got = slurp(uploads / "15_0.pcm");
    EXPECT_TRUE(Bytes(got.begin(), got.end()) == usr) << "mu-law is sent as stored, header included";
    stop(board);
    stop(ftp);
}

}  // namespace
