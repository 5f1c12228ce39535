/*
 * Checks the texts and the attachment data that a mail slot produces, without running the mail
 * thread's cycles. A test places an order through the command handler, which fills slot 0, then
 * either compares the header texts or puts a socket pair in the slot, opens the attachment and
 * calls SUMS_SendData until it no longer returns 1. Message files are written under the fixture's
 * temporary root before the attachment is opened.
 */
#include "delivery/mail_body.h"

#include <sys/socket.h>

#include "delivery/base64_decode.h"
#include "delivery/mail_fixture.h"

namespace {

using namespace mail_test;
using delivery::SUms_Chan;


// The century turns between 89 and 90: 89 gives 2089, 90 gives 1990.
TEST(MailTexts, FourDigitYears) {
    const std::pair<int, const char*> years[] = {{6, "2006"}, {9, "2009"}, {0, "2000"}, {10, "2010"}, {11, "2011"},
                                                 {89, "2089"}, {90, "1990"}, {95, "1995"}};
    for (const auto& [y, want] : years) EXPECT_EQ(delivery::four_digit_year(static_cast<std::uint8_t>(y)), want) << y;
}

class MailBody : public MailFixture {
protected:
    // Orders message 15 and returns slot 0's record. The slots must be idle beforehand, so a test
    // that orders twice calls SUms_Reset_All in between; both references then name the same
    // record.
    delivery::SUmsChanRec& ready(const Bytes& extra = {}) {
        command(kolb_ums_send_msg, order(15, 25, "owner@corp.test", extra));
        return SUms_Chan[0];
    }
    // A connected socket for slot 0; what the slot sends is read from peer_.
    void connect_pair() {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        SUms_Chan[0].socket = sv[0];
        peer_ = sv[1];
    }
    void TearDown() override {
        if (peer_ >= 0) ::close(peer_);
        MailFixture::TearDown();
    }
    // Takes what is waiting and returns at once when the socket is empty, so it must follow the
    // SUMS_SendData call whose output is wanted.
    std::string drain() {
        std::string got;
        char b[65536];
        for (;;) {
            const ssize_t n = ::recv(peer_, b, sizeof b, MSG_DONTWAIT);
            if (n <= 0) return got;
            got.append(b, static_cast<std::size_t>(n));
        }
    }
    int peer_ = -1;
};

TEST_F(MailBody, MailHeaderOfAnOrderWithoutDateNorSender) {
    const auto& s = ready();
    EXPECT_EQ(delivery::mail_header_text(s, app::mail_sender()),
              "Date: 1 JUN 06 01:06:06 +0000\r\n"
              "From: <voicemail@vmboard-us.local>\r\n"
              "To: <owner@corp.test>\r\n"
              "Subject: Voice Message From  voicemail@vmboard-us.local\r\n"
              "Content-Type: Multipart/Mixed;\r\n"
              "\tboundary=\"=Quarn_KOLB_QDZ\"\r\n"
              "MIME-Version: 1.0\r\n\r\n");
}

// The caller's 0x34 prints as 34, not 52, and time 9, 5, 0 prints without leading zeros. The first
// order has no element 20 and gets the attachment headers; the second sets it to 0 and gets none.
TEST_F(MailBody, TextPartOfAStationAndOfATrunkCaller) {
    Bytes station = ie(1, Bytes{0, 201, 0x2A, 0x10, 0, 0});
    for (const Bytes& e : {ie(2, Bytes{0, 0, 0x34, 0, 0, 0}), ie(50, std::string("Ann")), ie(51, std::string("Bob")),
                           ie(11, Bytes{4, 7, 9, 2}), ie(12, Bytes{9, 5, 0}), ie(49, std::string("Head office")),
                           ie(48, std::string("Leeds"))})
        station.insert(station.end(), e.begin(), e.end());
    const auto& s = ready(station);
    EXPECT_EQ(delivery::sub_mail_header_text(s, "Leeds"),
              "\r\n--=Quarn_KOLB_QDZ\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n"
              "\r\n System: Head office  \r\n Site Name: Leeds  \r\n\r\n Date JUL/4/2009, Time 9:5:0 \r\n"
              " From [STA 34 (Ann)] To [STA 201 (Bob)]"
              "\r\n--=Quarn_KOLB_QDZ\r\nContent-Type: audio/x-wav;\r\n\tname=\"msg_15.wav\"\r\n"
              "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"msg_15.wav\"\r\n\r\n");

    SUms_Reset_All();
    Bytes trunk = ie(2, Bytes{0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
    for (const Bytes& e : {ie(3, std::string("0113 496 0000") + '\0'), ie(20, Bytes{0}), ie(11, Bytes{1, 13, 95, 1})})
        trunk.insert(trunk.end(), e.begin(), e.end());
    const auto& t = ready(trunk);
    const std::string text = delivery::sub_mail_header_text(t, "");
    EXPECT_NE(text.find(" Date ?\?\?/1/1995,"), std::string::npos) << text;
    EXPECT_NE(text.find(" From [CO 0113 496 0000 ] To [STA  ]"), std::string::npos) << text;
    EXPECT_EQ(text.find("audio/x-wav"), std::string::npos) << "no attachment headers without the attach flag";
}

TEST_F(MailBody, ChunksTakeThePreambleFirstThenTheMessage) {
    const Bytes pre = pattern(10000, 1), audio = pattern(5000, 2);
    write("mnt/nand22/15.pre", pre);
    write("mnt/nand31/15.usr", usr_file("/mnt/nand22/15.pre", audio));
    g_nation = 0x0052;
    auto& s = ready();
    connect_pair();
    ASSERT_TRUE(delivery::open_attachment(0));
    EXPECT_STREQ(s.msg_path, "/mnt/nand31/15.usr");
    EXPECT_EQ(s.total_size, 15058);

    // The image is a 58-byte WAV header, 10000 bytes of preamble and 5000 of audio. Chunk one
    // holds 58 + 6086, chunk two the other 3914 and 2230 of audio, chunk three the last 2770. As
    // 6144 is a multiple of 3, no padding falls between chunks and each decodes by itself.
    std::vector<Bytes> chunks;
    while (SUMS_SendData(0) == 1) chunks.push_back(mail_test::decode_base64(drain()));
    ASSERT_EQ(chunks.size(), 3u);
    ASSERT_EQ(chunks[0].size(), 6144u);
    EXPECT_EQ(chunks[0][20], 6) << "A-law for this nation";
    EXPECT_EQ(bytes::get_le32(chunks[0], 54), 15000u);
    EXPECT_EQ(Bytes(chunks[0].begin() + 58, chunks[0].end()), Bytes(pre.begin(), pre.begin() + 6086));
    Bytes second(pre.begin() + 6086, pre.end());
    second.insert(second.end(), audio.begin(), audio.begin() + 2230);
    EXPECT_EQ(chunks[1], second);
    EXPECT_EQ(chunks[2], Bytes(audio.begin() + 2230, audio.end()));
    EXPECT_EQ(s.send_result, 2);
    EXPECT_EQ(s.msg_fd, -1);
    EXPECT_EQ(s.pre_fd, -1);
    EXPECT_NE(log().find("00> ss[15058], fs[15058], send_flag[2]\r\n\r\n"), std::string::npos);
}

TEST_F(MailBody, TextLengthsAndPadding) {
    struct Case {
        const char* name;
        std::size_t audio;
        std::size_t characters;
        std::size_t pads;
    };
    // The 58-byte header counts too: 6086 + 58 = 6144 bytes give 8192 characters, and 158 bytes
    // are 52 groups of 3 and 2 over, so 53 * 4 = 212 with one pad.
    const Case cases[] = {
        {"6086 bytes fill one chunk of 6144", 6086, 8192, 0},
        {"100 bytes give a 158-byte image", 100, 212, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SUms_Reset_All();
        write("mnt/nand21/15.usr", usr_file("empty", pattern(c.audio, 3)));
        ready();
        connect_pair();
        ASSERT_TRUE(delivery::open_attachment(0));
        ASSERT_EQ(SUMS_SendData(0), 1);
        std::string text = drain();
        EXPECT_EQ(SUMS_SendData(0), 0);
        std::erase(text, '\r');
        std::erase(text, '\n');
        EXPECT_EQ(text.size(), c.characters);
        EXPECT_EQ(std::count(text.begin(), text.end(), '='), static_cast<long>(c.pads));
        ::close(peer_);
        // Keeps TearDown from closing the same descriptor again.
        peer_ = -1;
    }
}

TEST_F(MailBody, AFailedReadEndsTheAttachmentWithoutTheSendResult) {
    write("mnt/nand21/15.usr", usr_file("empty", pattern(20000, 4)));
    auto& s = ready();
    connect_pair();
    ASSERT_TRUE(delivery::open_attachment(0));
    ASSERT_EQ(SUMS_SendData(0), 1);
    // The first chunk took 6086 bytes of audio, so 914 remain where the second needs 6144. The
    // slot's open descriptor sees the shortened file.
    std::filesystem::resize_file(root_->dir() / "mnt/nand21/15.usr", 132 + 7000);
    EXPECT_EQ(SUMS_SendData(0), 0);
    EXPECT_EQ(s.send_result, 0);
    EXPECT_EQ(s.msg_fd, -1);
}

TEST_F(MailBody, NothingToAttach) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    // A named preamble that can't be found refuses the whole attachment, whereas "empty" in the
    // other cases means there is none.
    const Case cases[] = {
        {"no message file", [] {}},
        {"auto-attendant board", [this] { write("mnt/nand21/15.usr", usr_file("empty", pattern(10, 5))); g_oboard_type = 0; }},
        {"preamble missing", [this] { write("mnt/nand21/15.usr", usr_file("/mnt/nand21/15.pre", pattern(10, 5))); }},
        {"file shorter than its header", [this] { write("mnt/nand21/15.usr", Bytes(100, 0)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SUms_Reset_All();
        // Undoes the previous case, its message file and the board type of 0, before arrange()
        // sets up the next; otherwise a case could fail to open for an earlier case's reason.
        std::filesystem::remove(root_->dir() / "mnt/nand21/15.usr");
        g_oboard_type = 1;
        c.arrange();
        ready();
        EXPECT_FALSE(delivery::open_attachment(0));
        EXPECT_EQ(SUms_Chan[0].msg_fd, -1);
        EXPECT_EQ(SUms_Chan[0].pre_fd, -1);
    }
}

}  // namespace
