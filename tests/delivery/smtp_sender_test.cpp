/*
 * Runs whole mail dialogues over real sockets, against an aiosmtpd process (SmtpPeer) or a server
 * that follows a script in the test (ScriptedServer). An order fills a slot, and the mail cycle
 * then takes it from SUMS_READY through the SMTP states back to SUMS_IDLE, stepped by the test or,
 * in one case, by the mail thread. The tests compare what the server received with the trace, the
 * message files and the delete events. The rule behind many of them is that a message is deleted
 * after its attachment went out completely and the server accepted it.
 */
#include "delivery/smtp_sender.h"

#include <netinet/tcp.h>

#include "delivery/mail_fixture.h"
#include "sys/wav_header.h"

namespace {

using namespace mail_test;
using delivery::SUMS_HELLO;
using delivery::SUMS_IDLE;
using delivery::SUMS_READY;
using delivery::SUMS_SND_MAIL_HDR;

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Ready-made elements for the orders below: physical number 201 (0, 201 with the high byte first)
// with its logical number, the request to delete after sending, and a sender whose domain also
// serves as the EHLO name.
const Bytes kCallee201 = ie(1, Bytes{0, 201, 0x2A, 0x10, 0, 0});
const Bytes kDelete = ie(26, Bytes{1});
const Bytes kSender = ie(52, std::string("board@site.test"));

class MailDialogue : public MailFixture {
protected:
    std::vector<Event> deleted_events() const {
        std::vector<Event> out;
        for (const auto& e : events())
            if (e.code == delivery::kEvtMailDeleted) out.push_back(e);
        return out;
    }
};

TEST_F(MailDialogue, SixtySecondMessageWithPreambleReachesTheStockServerWholeAndIsDeleted) {
    SmtpPeer peer;
    ASSERT_NE(peer.port(), 0) << "aiosmtpd did not start (scripts/setup installs python3-aiosmtpd)";
    // Different seeds give preamble and audio different contents, so a swapped or repeated part
    // shows up in the comparison.
    const Bytes pre = pattern(8000, 7), audio = pattern(480000, 8);
    write("mnt/nand22/15.pre", pre);
    // The order names no directory, just message 15, so the sender has to find the file itself;
    // other tests keep theirs in nand21. The file names its preamble, and "empty" elsewhere stands
    // for none.
    write("mnt/nand31/15.usr", usr_file("/mnt/nand22/15.pre", audio));
    command(kolb_ums_send_msg, order(15, peer.port(), "owner@corp.test", join({kCallee201, kDelete, kSender})), 3);
    ASSERT_EQ(state(0), SUMS_READY);
    ASSERT_TRUE(until_idle(0, 60s)) << log();

    ASSERT_TRUE(peer.has("1.wav")) << log();
    Bytes want(kVoiceWavHeaderSize);
    // The header has to announce preamble and audio together: 8000 + 480000 = 488000 bytes.
    make_voice_wav_header(want, 488000, 0x1FFF);
    want.insert(want.end(), pre.begin(), pre.end());
    want.insert(want.end(), audio.begin(), audio.end());
    const std::string wav = peer.file("1.wav");
    EXPECT_TRUE(Bytes(wav.begin(), wav.end()) == want) << "the attachment decodes to header, preamble and audio";
    // The envelope holds the sender from element 52, then the recipient.
    EXPECT_EQ(peer.file("1.env"), "board@site.test\nowner@corp.test\n");
    const std::string eml = peer.file("1.eml");
    std::size_t longest = 0, start = 0;
    // Finds the longest line by walking from LF to LF. The LF is not counted but a CR before it
    // is, hence 77 for 76 characters of text.
    for (std::size_t lf; (lf = eml.find('\n', start)) != std::string::npos; start = lf + 1)
        longest = std::max(longest, lf - start);
    EXPECT_LE(longest, 77u) << "lines of at most 76 characters and CR";

    EXPECT_FALSE(exists("mnt/nand31/15.usr"));
    EXPECT_FALSE(exists("mnt/nand22/15.pre"));
    const auto del = deleted_events();
    ASSERT_EQ(del.size(), 1u);
    EXPECT_EQ(del[0].channel, 3);
    // After the leading 1 come the message number and the physical number, two bytes each with the
    // high byte first: 0, 15 and 0, 201. The channel is that of the order.
    EXPECT_EQ(del[0].payload, (Bytes{1, 0, 15, 0, 201}));
}

TEST_F(MailDialogue, TheMailThreadTakesOrdersOfTheMainThread) {
    SmtpPeer peer;
    ASSERT_NE(peer.port(), 0);
    delivery::set_mail_cycle_ms(1);
    // From here on the thread steps the slots, so this test must not call the cycle itself; the
    // orders still come from the main thread.
    ASSERT_EQ(SUmsThreadStart(), 1);
    for (std::uint16_t n : {21, 22}) {
        write("mnt/nand21/" + std::to_string(n) + ".usr", usr_file("empty", pattern(7000, n)));
        command(kolb_ums_send_msg, order(n, peer.port(), "owner@corp.test", join({kCallee201, kDelete})));
    }
    // The deadline turns a mail that never arrives into a failed count below instead of an endless
    // wait.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (deleted_events().size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // The thread is stopped before the results are compared and before the peer goes out of scope.
    SUmsThreadStop();
    EXPECT_EQ(deleted_events().size(), 2u) << log();
    EXPECT_TRUE(peer.has("2.wav"));
}

TEST_F(MailDialogue, AuthLoginWithTheStockServerAndAMailWithoutAttachment) {
    SmtpPeer peer({"--auth", "user1:s3cret"});
    ASSERT_NE(peer.port(), 0);
    write("mnt/nand21/15.usr", usr_file("empty", pattern(100, 1)));
    // Element 20 with 0 switches the attachment off, and that also cancels the delete request of
    // kDelete, so the file must survive a successful mail.
    command(kolb_ums_send_msg, order(15, peer.port(), "owner@corp.test",
                                     join({ie(18, std::string("user1")), ie(19, std::string("s3cret")), ie(20, Bytes{0}), kDelete})));
    ASSERT_TRUE(until_idle(0)) << log();
    ASSERT_TRUE(peer.has("1.eml")) << log();
    EXPECT_EQ(peer.file("auth"), "user1:s3cret");
    EXPECT_FALSE(peer.has("1.wav"));
    EXPECT_NE(peer.file("1.eml").find("Site Name:"), std::string::npos);
    EXPECT_TRUE(exists("mnt/nand21/15.usr")) << "no attachment, nothing deleted";
    const std::string traced = log();
    EXPECT_EQ(traced.find("s3cret"), std::string::npos);
    // AUTH LOGIN sends the password in base64, which anyone can decode, so this form may not
    // appear in the trace either. The length 6 leaves out the NUL, which would change the encoded
    // text.
    EXPECT_EQ(traced.find(base64_encode(std::span(reinterpret_cast<const std::uint8_t*>("s3cret"), 6))), std::string::npos);
    // Without this check the two searches above would also pass if the password step had never
    // been reached.
    EXPECT_NE(traced.find("SUMS_PASSWORD"), std::string::npos) << "the dialogue went through AUTH LOGIN";
}

TEST_F(MailDialogue, RefusedEndOfDataKeepsTheMessage) {
    SmtpPeer peer({"--reject-data"});
    ASSERT_NE(peer.port(), 0);
    write("mnt/nand21/15.usr", usr_file("empty", pattern(20000, 1)));
    command(kolb_ums_send_msg, order(15, peer.port(), "owner@corp.test", join({kCallee201, kDelete})));
    ASSERT_TRUE(until_idle(0)) << log();
    // send_flag[2] stands in the trace once the whole attachment is sent. The refusal comes after
    // that, so the sent data alone must not lead to deletion.
    EXPECT_NE(log().find("send_flag[2]"), std::string::npos) << "the whole attachment went out";
    EXPECT_NE(log().find("SUMS_SND_QUIT : false"), std::string::npos) << log();
    EXPECT_TRUE(exists("mnt/nand21/15.usr"));
    EXPECT_TRUE(deleted_events().empty());
}

TEST_F(MailDialogue, ControlBytesInTheRecipientGiveOneRcpt) {
    std::vector<std::string> lines;
    ScriptedServer server([&](ScriptedServer::Conn& c) {
        c.send("220 scripted\r\n");
        for (std::string l = c.line(); !l.empty() && l != "QUIT"; l = c.line()) {
            lines.push_back(l);
            c.send(l == "DATA" ? "354 go\r\n" : "250 ok\r\n");
            if (l == "DATA") c.until("\r\n.\r\n");
        }
    });
    // The angle bracket makes the handler drop this order at once, so the server sees nothing of
    // it and its script is still unused for the next one.
    command(kolb_ums_send_msg, order(15, server.port(), "a@b.test\r\nRCPT TO: <evil@x.test", ie(20, Bytes{0})));
    EXPECT_EQ(state(0), SUMS_IDLE) << "an address with angle brackets is refused";
    command(kolb_ums_send_msg, order(15, server.port(), "a@b.test\r\nRCPT TO: evil@x.test\r\n", ie(20, Bytes{0})));
    ASSERT_TRUE(until_idle(0)) << log();
    // The script fills lines while the client is being stepped, so they are read after it has
    // finished.
    ASSERT_TRUE(cycle_until([&] { return server.done(); }));
    const auto rcpts = std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("RCPT", 0) == 0; });
    EXPECT_EQ(rcpts, 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "RCPT TO: <a@b.testRCPT TO: evil@x.test>"), lines.end());
}

TEST_F(MailDialogue, GreetingsThatAreNot220EndTheDialogueWithQuit) {
    // The second greeting is a success code but not the 220 that is required. The third begins
    // with 220, yet its last line decides and says 554.
    const char* greetings[] = {"554 no service here\r\n", "250 this is no 220 greeting\r\n", "220-wait\r\n554 changed my mind\r\n"};
    for (const char* greeting : greetings) {
        SCOPED_TRACE(greeting);
        std::string got;
        ScriptedServer server([&](ScriptedServer::Conn& c) {
            c.send(greeting);
            got = c.line();
        });
        SUms_Reset_All();
        log();
        // Drops the trace of the previous greeting, whose identical SUMS_HELLO line would
        // otherwise satisfy the check below.
        log_text_.clear();
        command(kolb_ums_send_msg, order(15, server.port(), "owner@corp.test"));
        ASSERT_TRUE(until_idle(0));
        ASSERT_TRUE(cycle_until([&] { return server.done(); }));
        EXPECT_EQ(got, "QUIT");
        EXPECT_NE(log().find("00> SUMS_HELLO : false\r\n"), std::string::npos) << log();
    }
}

TEST_F(MailDialogue, RepliesSplitAnywhereAnd504ToAuthLogin) {
    std::vector<std::string> seen;
    ScriptedServer server([&](ScriptedServer::Conn& c) {
        // The pieces go out one by one, each read by the client on its own.
        auto pieces = [&](std::initializer_list<const char*> ps) {
            for (const char* p : ps) c.send_alone(p);
        };
        pieces({"2", "20 scripted", " ESMTP\r", "\n"});
        seen.push_back(c.line());
        pieces({"250-scripted\r\n250-AU", "TH LOGIN\r\n", "250 SIZE 1000000\r\n"});
        seen.push_back(c.line());
        // 504 means that the server does not implement this login. The client then goes on without
        // it: the next line expected is MAIL FROM, and neither user name nor password is sent.
        pieces({"504 5.7.4 not ", "here\r\n"});
        seen.push_back(c.line());
        c.send("250 ok\r\n");
        seen.push_back(c.line());
        c.send("250 ok\r\n");
        seen.push_back(c.line());
        c.send("354 go ahead\r\n");
        c.until("\r\n.\r\n");
        pieces({"250 2.0.0 ", "queued\r\n"});
        seen.push_back(c.line());
    });
    write("mnt/nand21/15.usr", usr_file("empty", pattern(9000, 1)));
    command(kolb_ums_send_msg, order(15, server.port(), "owner@corp.test",
                                     join({ie(18, std::string("u")), ie(19, std::string("p")), kSender, kDelete})));
    ASSERT_TRUE(until_idle(0)) << log();
    ASSERT_TRUE(cycle_until([&] { return server.done(); }));
    const std::vector<std::string> want = {"EHLO site.test", "AUTH LOGIN", "MAIL FROM: <board@site.test>",
                                           "RCPT TO: <owner@corp.test>", "DATA", "QUIT"};
    EXPECT_EQ(seen, want);
    EXPECT_FALSE(exists("mnt/nand21/15.usr")) << "accepted after the whole attachment";
    EXPECT_EQ(deleted_events().size(), 1u);
}

TEST_F(MailDialogue, SilenceAfterDataTimesOutAfterFiveSecondsOfTheSteppedClock) {
    platform::use_manual_mono_clock(1'000'000'000);
    std::string after;
    ScriptedServer server([&](ScriptedServer::Conn& c) {
        c.send("220 scripted\r\n");
        c.line();
        c.send("250 scripted\r\n");
        c.line();
        c.send("250 ok\r\n");
        c.line();
        c.send("250 ok\r\n");
        c.line();  // DATA, then nothing
        after = c.line(30s);
    });
    command(kolb_ums_send_msg, order(15, server.port(), "owner@corp.test"));
    ASSERT_TRUE(cycle_until([] { return state(0) == SUMS_SND_MAIL_HDR; })) << log();
    // The clock stands still during these cycles, so they can neither cause a timeout nor shorten
    // the one measured next.
    for (int i = 0; i < 5; ++i) delivery::sums_cycle();
    platform::advance_mono_clock_ms(5000);
    delivery::sums_cycle();
    EXPECT_EQ(state(0), SUMS_SND_MAIL_HDR) << "500 units are not yet past";
    // The limit is 500 units of 10 ms and has to be exceeded: 5000 ms still wait, 5010 ms end the
    // dialogue. The client says QUIT before it leaves, which the script catches in its last line.
    platform::advance_mono_clock_ms(10);
    delivery::sums_cycle();
    EXPECT_EQ(state(0), SUMS_IDLE);
    EXPECT_NE(log().find("00> time out!! (SUMS_SND_MAIL_HDR)\r\n"), std::string::npos) << log();
    ASSERT_TRUE(cycle_until([&] { return server.done(); }));
    EXPECT_EQ(after, "QUIT");
}

TEST_F(MailDialogue, ConnectionLostDuringTheAttachmentDeletesNothing) {
    ScriptedServer server([](ScriptedServer::Conn& c) {
        play_until_data(c);
        // The server goes away after 20000 bytes, while 300000 bytes of audio make 400000
        // characters in base64, so the loss falls in the middle of the attachment.
        c.take(20000);
    });
    write("mnt/nand21/15.usr", usr_file("empty", pattern(300000, 1)));
    command(kolb_ums_send_msg, order(15, server.port(), "owner@corp.test", join({kCallee201, kDelete})));
    ASSERT_TRUE(until_idle(0, 6s)) << log();
    EXPECT_EQ(log().find("send_flag[2]"), std::string::npos);
    EXPECT_TRUE(exists("mnt/nand21/15.usr"));
    EXPECT_TRUE(deleted_events().empty());
    EXPECT_EQ(delivery::SUms_Chan[0].socket, -1);
}

TEST_F(MailDialogue, AtMostThreeDialoguesAndOnlyWithFiveIdleVoiceChannels) {
    // The script never sends a greeting, so connected slots stay in SUMS_HELLO and keep their
    // place among the running dialogues.
    ScriptedServer server([](ScriptedServer::Conn& c) { c.closed(); }, 8);
    for (int i = 0; i < 4; ++i) command(kolb_ums_send_msg, order(static_cast<std::uint16_t>(i), server.port(), "owner@corp.test"));

    g_busy_channels = 4;
    delivery::sums_cycle();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(state(i), SUMS_READY) << "4 idle channels: no slot connects";

    // One busy channel less gives the five idle ones that are required. A single cycle then starts
    // three of the four waiting orders; the fourth is not lost but stays ready.
    g_busy_channels = 3;
    delivery::sums_cycle();
    EXPECT_EQ(state(0), SUMS_HELLO);
    EXPECT_EQ(state(1), SUMS_HELLO);
    EXPECT_EQ(state(2), SUMS_HELLO);
    EXPECT_EQ(state(3), SUMS_READY) << "three dialogues at a time";
}

TEST_F(MailDialogue, RefusedConnectDropsTheOrder) {
    std::uint16_t port = 0;
    {
        // The server exists just long enough to obtain a port number. At the end of the block
        // nothing listens there any more, so the connect is refused.
        ScriptedServer closed_soon([](ScriptedServer::Conn&) {});
        port = closed_soon.port();
    }
    command(kolb_ums_send_msg, order(15, port, "owner@corp.test"));
    delivery::sums_cycle();
    // One cycle is enough to free the slot: the order is not kept for another try.
    EXPECT_EQ(state(0), SUMS_IDLE);
    EXPECT_NE(log().find("close socket and init structure"), std::string::npos);
}

}  // namespace
