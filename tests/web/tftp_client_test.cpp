/*
 * Runs the TFTP client against a scripted server on the loopback address and checks the data read,
 * the packets the server received and the times they arrived. Each test fills a script, starts a
 * server, opens a transfer through the fixture and then reads block by block. Client and server
 * share one manual clock that only the client's waits move, so timeouts can be checked exactly.
 * The packets are decoded into operation, number and time, which the tests compare with the
 * expected exchange.
 */
#include "web/tftp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/bytes.h"
#include "sys/log_capture.h"
#include "platform/mono_clock.h"
#include "tftpd/tftp_server.h"

namespace {

// The board's monotonic clock, stepped: every wait of the reader moves it on by the wait's length while taking at
// most 1 ms of real time, so 7.5 s of silence pass in under a second. The server stamps what
// it receives on its own thread, so a step waits until it has taken in what the reader sent:
// a loaded machine may run that thread late, and the stamps are to show the reader's timing.
const sim::TftpServer* g_server = nullptr;  // the server of the open transfer
// Handed to each server as its time source, so that its stamps can be compared with times taken in
// the tests.
std::int64_t virtual_now() { return platform::mono_now_us(); }
void stepped_wait(int fd, int ms) {
    // A negative descriptor means there is nothing to poll, and the call then only lets time pass.
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 1);
    }
    // This limit runs on the real clock, since the manual one stands still here. It keeps a stuck
    // server thread from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_server != nullptr && !g_server->caught_up() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    // The clock moves only after the server has caught up. Moved earlier, it would give packets
    // already sent a stamp that is too late by the length of the wait.
    platform::advance_mono_clock_ms(ms);
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    // The bytes run 1, 14, 27 and so on, wrapping at 256: index 19 gives 248 and index 20 gives 5.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + 1);
    return s;
}

// Holds the first two 16-bit fields of a packet. In a read request the second field is not a
// number but the first two characters of the file name.
struct Packet {
    std::uint16_t op;
    std::uint16_t number;
    std::int64_t at_us;
    bool to_listener;
};

std::vector<Packet> decoded(const std::vector<sim::TftpPacket>& packets) {
    std::vector<Packet> out;
    for (const auto& p : packets) {
        // Both fields together take 4 bytes, so a shorter packet cannot be decoded and is left
        // out.
        if (p.bytes.size() < 4) continue;
        out.push_back({bytes::get_be16(p.bytes, 0), bytes::get_be16(p.bytes, 2), p.at_us, p.to_listener});
    }
    return out;
}

std::vector<Packet> decoded(const sim::TftpServer& s) { return decoded(s.received()); }

// The data ACKs (not the upgrade-done packets) in the order received.
std::vector<std::uint16_t> acks(const std::vector<sim::TftpPacket>& packets) {
    std::vector<std::uint16_t> out;
    for (const auto& p : decoded(packets)) {
        // The upgrade-done packet is also an ACK, but with number 0, while data blocks count from
        // 1.
        if (p.op == web::kTftpAck && p.number != 0) out.push_back(p.number);
    }
    return out;
}

// The ACKs the server has received once it holds at least n of them (the last one may still
// be on its way when the read returns).
std::vector<std::uint16_t> acks_after(const sim::TftpServer& s, std::size_t n) {
    // The result of the wait is not checked: after 5 s the list is returned as it is, and the
    // caller's comparison shows which ACKs are absent.
    s.wait_for([&](const auto& packets) { return acks(packets).size() >= n; }, 5000);
    return acks(s.received());
}

// Puts the manual clock and the stepped wait in place before a transfer is opened, and restores
// the real ones afterwards. At most one transfer is open at a time, and the fixture owns it
// through x_.
class TftpClientTest : public ::testing::Test {
protected:
    TftpClientTest() {
        platform::use_manual_mono_clock(1'000'000);
        web::install_tftp_wait(stepped_wait);
    }
    ~TftpClientTest() override {
        // The server is a local variable of the test body and is already gone here, so a wait
        // during the close must not reach it.
        g_server = nullptr;
        if (x_ != nullptr) TftpClose(x_);
        web::install_tftp_wait(nullptr);
        platform::use_real_mono_clock();
    }

    void open(sim::TftpServer& server, const char* name = "image.rom") {
        // Set before the open, so that a wait made while opening already keeps step with this
        // server.
        g_server = &server;
        x_ = web::tftp_open_at(htonl(INADDR_LOOPBACK), server.port(), name);
        ASSERT_NE(x_, nullptr);
    }
    int read(bool crc) { return crc ? TftpReadWithCRC(x_, buf_.data(), 2048) : TftpRead(x_, buf_.data(), 2048); }
    // Reads to the end; the bytes received.
    std::string read_all(bool crc) {
        std::string got;
        for (;;) {
            const int n = read(crc);
            got.append(reinterpret_cast<const char*>(buf_.data()), static_cast<std::size_t>(n));
            // A block shorter than 512 bytes is the last one. A failed read returns 0 and ends the
            // loop too, with the bytes received so far.
            if (n < web::kTftpBlock) return got;
        }
    }

    TftpXfer* x_ = nullptr;
    std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(2048);
    test::LogCapture log_;
};

// The usual zlib CRC-32 of these nine digits is 0xCBF43926, so a library crc32 cannot stand in for
// this function. A length of 0 returns the starting value unchanged, and a block may be summed in
// pieces by passing on the previous result.
TEST(EccCrc32, KnownValues) {
    const auto* digits = reinterpret_cast<const std::uint8_t*>("123456789");
    EXPECT_EQ(EccCrc32(0, digits, 9), 0x89A1897FU);
    EXPECT_EQ(EccCrc32(0, reinterpret_cast<const std::uint8_t*>("abc"), 3), 0x2C17398CU);
    EXPECT_EQ(EccCrc32(0x12345678, digits, 0), 0x12345678U);
    EXPECT_EQ(EccCrc32(EccCrc32(0, digits, 4), digits + 4, 5), 0x89A1897FU) << "continues from crc";
    const std::string big = pattern(5000);
    const auto* p = reinterpret_cast<const std::uint8_t*>(big.data());
    EXPECT_EQ(EccCrc32(0, p, big.size()), sim::tftp_crc32(p, big.size())) << "table and bitwise forms agree";
}

// 1024 bytes fill two blocks exactly, so only a third, empty block can tell the client that the
// data has ended. That block is acknowledged as well, which makes three ACKs.
TEST_F(TftpClientTest, ExactMultipleOfTheBlockEndsWithAnEmptyBlock) {
    for (const bool crc : {true, false}) {
        SCOPED_TRACE(crc ? "CRC variant" : "standard");
        sim::TftpScript script;
        script.crc = crc;
        script.files["image.rom"] = pattern(1024);
        sim::TftpServer server(script, 0, "127.0.0.1", virtual_now);
        open(server);
        EXPECT_EQ(read(crc), 512);
        EXPECT_EQ(std::string(buf_.begin(), buf_.begin() + 512), pattern(1024).substr(0, 512));
        EXPECT_EQ(read(crc), 512);
        EXPECT_EQ(read(crc), 0);
        // The upper 16 bits of the status hold the state and the lower 16 an error code, here 0.
        EXPECT_EQ(TftpStatus(x_), web::kTftpLastReceived * 65536U);
        EXPECT_EQ(read(crc), 0) << "nothing after the last block";
        EXPECT_EQ(acks_after(server, 3), (std::vector<std::uint16_t>{1, 2, 3}));
        for (const auto& p : decoded(server)) {
            if (p.op == web::kTftpAck) {
                EXPECT_FALSE(p.to_listener) << "ACKs go to the port the data came from";
            }
        }
        TftpClose(x_);
        // Cleared because the fixture's destructor closes whatever x_ still points to.
        x_ = nullptr;
    }
}

TEST_F(TftpClientTest, RequestIsOctetMode) {
    sim::TftpScript script;
    script.answer_requests = false;
    sim::TftpServer server(script, 0, "127.0.0.1", virtual_now);
    open(server, "app.rom");
    // No read has been made yet, so the request must have been sent by the open call itself.
    ASSERT_TRUE(server.wait_for([](const auto& p) { return !p.empty(); }, 5000));
    const auto first = server.received()[0].bytes;
    // The length is given because the text contains zero bytes: 2 for the operation, 7 + 1 for the
    // name and 5 + 1 for the mode make 16.
    EXPECT_EQ(std::string(first.begin(), first.end()), std::string("\0\1app.rom\0octet\0", 16));
    // A name of 64 characters, the addresses 0 and 0xFFFFFFFF and a null name are refused with a
    // null handle.
    EXPECT_EQ(web::tftp_open_at(htonl(INADDR_LOOPBACK), 1, std::string(64, 'n').c_str()), nullptr);
    EXPECT_EQ(TftpOpen(0, "a"), nullptr);
    EXPECT_EQ(TftpOpen(0xFFFFFFFFU, "a"), nullptr);
    EXPECT_EQ(TftpOpen(htonl(INADDR_LOOPBACK), nullptr), nullptr);
}

// The file makes blocks of 512, 512 and 476 bytes, and the second arrives damaged once. The client
// stays silent until the resend time has passed and then repeats ACK 1, which makes the server
// send block 2 again. That gives the ACKs 1, 1, 2, 3.
TEST_F(TftpClientTest, BadCrcIsNotAcknowledgedAndThePreviousAckRepeats) {
    sim::TftpScript script;
    script.crc = true;
    script.files["image.rom"] = pattern(1500);
    script.bad_crc_once = {2};
    sim::TftpServer server(script, 0, "127.0.0.1", virtual_now);
    open(server);
    EXPECT_EQ(read(true), 512);
    const std::int64_t read_started = virtual_now();
    EXPECT_EQ(read(true), 512);
    EXPECT_EQ(read_all(true), pattern(1500).substr(1024));
    EXPECT_EQ(acks_after(server, 4), (std::vector<std::uint16_t>{1, 1, 2, 3}));
    const auto p = decoded(server);
    std::vector<std::int64_t> ack1;
    for (const auto& q : p) {
        if (q.op == web::kTftpAck && q.number == 1) ack1.push_back(q.at_us);
    }
    ASSERT_EQ(ack1.size(), 2U);
    EXPECT_GE(ack1[1] - read_started, web::kTftpResendUs);
    // The clock moves in steps of one wait, so the resend may come a little after its due time;
    // 100 ms of slack covers that.
    EXPECT_LT(ack1[1] - read_started, web::kTftpResendUs + 100'000);
    bool logged = false;
    for (const auto& t : log_.take()) logged = logged || t == "Tftp - bad CRC data received #2 \r\n";
    EXPECT_TRUE(logged);
}

TEST_F(TftpClientTest, DuplicateBlockIsAcknowledgedAgain) {
    sim::TftpScript script;
    // Five full blocks and one of 10 bytes make six, and block 4 comes a second time before block
    // 5. Its repeated ACK brings the count to seven.
    script.files["image.rom"] = pattern(5 * 512 + 10);
    script.duplicate_before = {5};
    // If the server answered the second ACK 4 with another block, further duplicates and ACKs
    // would follow and the exact list would not hold.
    script.resend_on_duplicate_ack = false;
    sim::TftpServer server(script, 0, "127.0.0.1", virtual_now);
    open(server);
    EXPECT_EQ(read_all(false), pattern(5 * 512 + 10));
    EXPECT_EQ(acks_after(server, 7), (std::vector<std::uint16_t>{1, 2, 3, 4, 4, 5, 6}));
}

TEST_F(TftpClientTest, UnansweredRequestIsRepeatedThenGivenUp) {
    sim::TftpScript script;
    script.answer_requests = false;
    sim::TftpServer server(script, 0, "127.0.0.1", virtual_now);
    open(server);
    const std::int64_t start = virtual_now();
    EXPECT_EQ(read(true), 0);
    EXPECT_EQ(TftpStatus(x_), web::kTftpFailed * 65536U + web::kTftpTimedOut);
    // The error packet leaves just as the read gives up, so the server may receive it only after
    // the read has returned.
    ASSERT_TRUE(server.wait_for([](const auto& p) { return p.size() >= 5; }, 5000));
    const auto p = decoded(server);
    ASSERT_EQ(p.size(), 5U);
    // The request goes out at 0, 1, 2 and 3 times the resend interval. The fifth packet is the
    // error that tells the server the client has given up.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p[i].op, web::kTftpRrq);
        EXPECT_GE(p[i].at_us - start, i * web::kTftpResendUs - 1);
        EXPECT_LT(p[i].at_us - start, i * web::kTftpResendUs + 100'000);
    }
    EXPECT_EQ(p[4].op, web::kTftpError);
    EXPECT_EQ(p[4].number, 0);
    EXPECT_GE(p[4].at_us - start, web::kTftpGiveUpUs);
}

// The give-up time counts from the last new block, not from the last packet. If repeats of an old
// block restarted it, this read would never end.
TEST_F(TftpClientTest, StreamOfDuplicatesDoesNotPostponeTheFailure) {
    sim::TftpScript script;
    script.crc = true;
    script.files["image.rom"] = pattern(2000);
    script.flood_instead_of = 2;
    sim::TftpServer server(script, 0, "127.0.0.1", virtual_now);
    open(server);
    ASSERT_EQ(read(true), 512);
    const std::int64_t start = virtual_now();
    EXPECT_EQ(read(true), 0);
    EXPECT_EQ(TftpStatus(x_), web::kTftpFailed * 65536U + web::kTftpTimedOut);
    EXPECT_GE(virtual_now() - start, web::kTftpGiveUpUs);
    EXPECT_LT(virtual_now() - start, web::kTftpGiveUpUs + 100'000);
}

TEST_F(TftpClientTest, ErrorFromTheServerEndsTheRead) {
    sim::TftpScript script;
    script.error_code = 1;
    sim::TftpServer server(script, 0, "127.0.0.1", virtual_now);
    open(server);
    EXPECT_EQ(read(true), 0);
    // The error code sent by the server becomes the lower half of the status, here 1.
    EXPECT_EQ(TftpStatus(x_), web::kTftpFailed * 65536U + 1);
    bool logged = false;
    for (const auto& t : log_.take()) logged = logged || t == "Tftp - file not found\r\n";
    EXPECT_TRUE(logged);
    EXPECT_EQ(read(true), 0);
}

// Once data has come from the transfer port, a block from the listening port does not belong to
// the transfer. It is neither stored nor acknowledged: 512 + 188 bytes give exactly the ACKs 1 and
// 2.
TEST_F(TftpClientTest, StrayBlockFromAnotherPortIsIgnored) {
    sim::TftpScript script;
    script.files["image.rom"] = pattern(700);
    script.stray_from_listener = {2};
    sim::TftpServer server(script, 0, "127.0.0.1", virtual_now);
    open(server);
    EXPECT_EQ(read_all(false), pattern(700));
    EXPECT_EQ(acks_after(server, 2), (std::vector<std::uint16_t>{1, 2}));
}

TEST_F(TftpClientTest, UpgradeDoneIsSentFiveTimes) {
    sim::TftpScript script;
    script.crc = true;
    script.files["image.rom"] = pattern(100);
    sim::TftpServer server(script, 0, "127.0.0.1", virtual_now);
    open(server);
    EXPECT_EQ(read(true), 100);
    const std::int64_t before = virtual_now();
    TftpUpgradeOK(x_);
    EXPECT_EQ(virtual_now() - before, 5 * 10'000) << "10 ms after each";
    // An ACK of block 0 followed by two bytes of 0xFF. The two extra bytes and the number 0 set it
    // apart from the ACK of a data block.
    const auto done = [](const sim::TftpPacket& p) {
        return p.bytes == std::vector<std::uint8_t>{0, 4, 0, 0, 0xFF, 0xFF};
    };
    ASSERT_TRUE(server.wait_for(
        [&](const auto& ps) { return std::count_if(ps.begin(), ps.end(), done) == 5; }, 5000));
    for (const auto& p : server.received()) {
        if (done(p)) {
            EXPECT_FALSE(p.to_listener) << "to the port the data came from";
        }
    }
}

// A refused call returns 0, as the end of the data does, so the status is checked to show that the
// transfer has not moved. The last read shows that it can still be used after all the refusals.
TEST_F(TftpClientTest, RefusedHandlesAndBuffers) {
    sim::TftpScript script;
    script.files["image.rom"] = pattern(100);
    sim::TftpServer server(script, 0, "127.0.0.1", virtual_now);
    open(server);
    EXPECT_EQ(TftpRead(x_, buf_.data(), 1500), 0);
    EXPECT_EQ(TftpRead(x_, buf_.data(), 65535), 0);
    EXPECT_EQ(TftpStatus(x_), web::kTftpRequestSent * 65536U) << "a refused buffer changes nothing";
    // A zeroed object that did not come from an open call is refused, and its status reads 0.
    TftpXfer forged{};
    EXPECT_EQ(TftpRead(&forged, buf_.data(), 2048), 0);
    EXPECT_EQ(TftpStatus(&forged), 0U);
    EXPECT_EQ(TftpRead(nullptr, buf_.data(), 2048), 0);
    EXPECT_EQ(TftpRead(x_, buf_.data(), 2048), 100);
}

}  // namespace
