/*
 * Drives the FTP upload of voice messages from the order command to the closing QUIT. A test
 * writes message files under the fixture's root, sends an order with command(), checks the event
 * that answers it, then runs upload_cycle() until the slot is idle again; one test leaves the
 * cycles to the upload thread. The far end is either the ftp_peer.py script or play_ftp, whose
 * replies an FtpScript sets. Slots, recording channels and board flags are globals, so SetUp and
 * TearDown bring them to a known state around each test.
 */
#include "delivery/upload_slots.h"

#include "app/voice_channel.h"
#include "delivery/ftp_upload.h"
#include "delivery/mail_fixture.h"
#include "sys/g711.h"

namespace {

using namespace mail_test;
using delivery::gsFTPCliSock;

class Upload : public MailFixture {
protected:
    void SetUp() override {
        MailFixture::SetUp();
        // These six bytes come back in two places: as element 14 of the order's event and, written
        // as 0011aabbcc0d, in the arguments of ftp_peer.py.
        const std::uint8_t mac[6] = {0x00, 0x11, 0xAA, 0xBB, 0xCC, 0x0D};
        std::memcpy(g_macaddr, mac, 6);
        {
            std::lock_guard l(g_link_state_lock);
            // The 3 ends up in the uploaded names: message 15 arrives as 15_3.pcm.
            g_wslot = 3;
        }
        tr2_Flag = 1;
        gbFtpCliWorking = 1;
        delivery::set_upload_cycle_ms(0);
        Initialize_SpBackup_FtpCli();
    }
    void TearDown() override {
        // A test that stops at a failed ASSERT can leave a slot busy, so every slot is cleared
        // here, before the base fixture goes. The channel file names are emptied too, because a
        // name left there would keep that message out of the next test's list.
        for (int i = 0; i < delivery::kUploadSlots; ++i) Clear_SpBackup_FtpCli(i);
        for (auto& c : vsf_chan) c.fname[0] = 0;
        tr2_Flag = 0;
        MailFixture::TearDown();
    }
    // Command 170 for station 201's messages to 127.0.0.1 on the port.
    static Bytes upload_order(std::uint16_t port, std::uint8_t kind = 1, std::uint32_t server = 0x7F000001,
                              std::uint16_t request = 0x0A0B) {
        // Address, port and request number go out high byte first: 0x7F000001 becomes 127, 0, 0,
        // 1. The default request 0x0A0B has two different bytes, so a swap would show in the event
        // that echoes it.
        return join({ie(6, Bytes{kind, 0}), ie(1, be16(201)),
                     ie(4, Bytes{static_cast<std::uint8_t>(server >> 24), static_cast<std::uint8_t>(server >> 16),
                                 static_cast<std::uint8_t>(server >> 8), static_cast<std::uint8_t>(server)}),
                     ie(5, be16(port)), ie(15, be16(request))});
    }
    static Bytes join(std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
    // Byte 22 is the last of the 23-byte event and holds the result. The 0 returned for no event
    // or another size is only a fallback, so a test that expects a refusal has to check the size
    // first.
    static std::uint8_t last_result() {
        const auto ev = events();
        return ev.empty() || ev.back().payload.size() != 23 ? 0 : ev.back().payload[22];
    }
    std::vector<std::string> list(int slot) const {
        std::vector<std::string> out;
        for (int i = 0; i < gsFTPCliSock[slot].file_count; ++i) out.emplace_back(gsFTPCliSock[slot].file_list[i]);
        return out;
    }
    // Runs the upload on the calling thread, so it must not be used while the upload thread is
    // started. A slot that is idle from the outset gives true at once; the tests therefore check
    // that the order was accepted, or that the server's script has finished, to know that an
    // upload took place.
    bool until_upload_idle(int slot, std::chrono::milliseconds deadline = 10s) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (upload_slot_state(slot) != delivery::FTPCLI_C_IDLE) {
            if (std::chrono::steady_clock::now() >= until) return false;
            delivery::upload_cycle();
            std::this_thread::yield();
        }
        return true;
    }
};

TEST_F(Upload, ListOfAStationsMessagesAndEvent168) {
    // Message 5, 12 and 100 tell numeric order from text order, which would put 100 first.
    for (const char* n : {"5", "12", "100"}) write(std::string("mnt/nand21/") + n + ".usr", usr_file("empty", pattern(10, 1)));
    // The next three files must stay out of the list: one belongs to station 202, one differs by
    // the last argument 1, and one is named by a recording channel below.
    write("mnt/nand21/8.usr", usr_file("empty", pattern(10, 1), "202"));
    write("mnt/nand21/9.usr", usr_file("empty", pattern(10, 1), "201", 1));
    write("mnt/nand21/11.usr", usr_file("empty", pattern(10, 1)));
    write("mnt/nand22/7.usr", usr_file("empty", pattern(10, 1)));
    std::snprintf(vsf_chan[2].fname, sizeof vsf_chan[2].fname, "/mnt/nand21/11.usr");
    command(kolb_send_msg_to_vp, upload_order(2121), 4);
    // The numbers rise within one store, and the store nand22 follows nand21, so 7 comes last
    // although it is smaller than 12.
    EXPECT_EQ(list(0), (std::vector<std::string>{"5", "12", "100", "7"}));
    // The order only fills the slot. No cycle has run yet, so nothing has tried to reach port
    // 2121, where no server is needed.
    EXPECT_EQ(upload_slot_state(0), static_cast<int>(delivery::FTPCLI_C_CONNECT));
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].channel, 4);
    EXPECT_EQ(ev[0].code, delivery::kEvtUploadOrder);
    // The payload is a row of tag, length and value: 6 the kind, 1 the station 201, 14 the
    // hardware address, 15 the echoed request number and 7 the result. That makes 4 + 4 + 8 + 4 +
    // 3 = 23 bytes.
    EXPECT_EQ(ev[0].payload, (Bytes{6, 2, 1, 0, 1, 2, 0, 201, 14, 6, 0x00, 0x11, 0xAA, 0xBB, 0xCC, 0x0D, 15, 2, 0x0A, 0x0B, 7, 1, 1}));
    EXPECT_NE(log().find("notice!!! /mnt/nand21/11.usr is now being recorded\n"), std::string::npos);
}

TEST_F(Upload, OrdersThatAreRefused) {
    write("mnt/nand21/5.usr", usr_file("empty", pattern(10, 1)));
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Bytes order;
    };
    const Case cases[] = {
        {"kind 2", [] {}, upload_order(21, 2)},
        {"no message of the station", [this] { std::filesystem::remove(root_->dir() / "mnt/nand21/5.usr"); }, upload_order(21)},
        {"auto-attendant board", [] { g_oboard_type = 0; }, upload_order(21)},
        {"same server while its upload runs", [] { command(kolb_send_msg_to_vp, upload_order(21)); }, upload_order(22)},
        {"four busy slots", [] {
             for (std::uint32_t i = 0; i < 4; ++i) command(kolb_send_msg_to_vp, upload_order(21, 1, 0x7F000002 + i));
         }, upload_order(21)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The slots, the board type and the message file are restored on each pass, since an
        // earlier case may have filled, changed or removed them.
        Initialize_SpBackup_FtpCli();
        g_oboard_type = 1;
        write("mnt/nand21/5.usr", usr_file("empty", pattern(10, 1)));
        c.arrange();
        command(kolb_send_msg_to_vp, c.order);
        // Some arrange steps send orders of their own, so the answer to the order under test is
        // the last event, not the first.
        ASSERT_EQ(events().back().payload.size(), 23u);
        EXPECT_EQ(last_result(), delivery::kUploadRefused);
        EXPECT_EQ(events().back().payload[18], 0x0A);
        EXPECT_EQ(events().back().payload[19], 0x0B);
    }
}

TEST_F(Upload, ResetOfOneSlotClosesWhatItHoldsAndKeepsTheOthers) {
    write("mnt/nand21/5.usr", usr_file("empty", pattern(10, 1)));
    command(kolb_send_msg_to_vp, upload_order(2121));
    // A second address is needed to get slot 1, as the first one already has its upload.
    command(kolb_send_msg_to_vp, upload_order(2121, 1, 0x7F000002));
    int control[2], data[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, control), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, data), 0);
    // Slot 0 owns these two ends from here on and the reset must close them; the test keeps the
    // other ends to observe that.
    gsFTPCliSock[0].control_socket = control[0];
    gsFTPCliSock[0].data_socket = data[0];
    SpBackup_Init_FtpCli(0);
    // Numbers just outside the slot range must change nothing, which the checks on slot 1 confirm.
    SpBackup_Init_FtpCli(-1);
    SpBackup_Init_FtpCli(delivery::kUploadSlots);
    char c;
    // read() gives 0 only once the peer end is closed. These sockets block, so a connection left
    // open would hang the test here instead of failing it.
    EXPECT_EQ(::read(control[1], &c, 1), 0) << "the control connection is closed";
    EXPECT_EQ(::read(data[1], &c, 1), 0) << "the data connection is closed";
    ::close(control[1]);
    ::close(data[1]);
    const auto& s = gsFTPCliSock[0];
    // No descriptor is marked by -1, because 0 is a valid descriptor.
    EXPECT_EQ(s.control_socket, -1);
    EXPECT_EQ(s.data_socket, -1);
    EXPECT_EQ(s.fd, -1);
    EXPECT_EQ(s.server_addr, 0u);
    EXPECT_EQ(s.port, 0);
    EXPECT_EQ(s.kind, 0);
    EXPECT_EQ(s.file_count, 0);
    EXPECT_EQ(s.step, -1);
    EXPECT_EQ(upload_slot_state(0), static_cast<int>(delivery::FTPCLI_C_IDLE));
    EXPECT_EQ(upload_slot_state(1), static_cast<int>(delivery::FTPCLI_C_CONNECT)) << "the other order stays";
    EXPECT_EQ(gsFTPCliSock[1].server_addr, 0x7F000002u);
}

TEST(PasvReply, DataPortOfTheReply) {
    // The port is the fifth number times 256 plus the sixth: 19 * 256 + 137 = 5001 and 4 * 256 + 1
    // = 1025. Zeros give port 0, which differs from the -1 of an unreadable reply. A missing
    // parenthesis, a missing number, a value above 255 and a number with too many digits all give
    // -1, the last even though 0000019 is worth 19.
    const std::pair<const char*, int> cases[] = {
        {"227 Entering Passive Mode (10,1,1,5,19,137).", 5001},
        {"227 =(127,0,0,1,4,1)", 1025},
        {"227 (0,0,0,0,0,0)", 0},
        {"227 Entering Passive Mode 10,1,1,5,19,137", -1},
        {"227 (10,1,1,5,19)", -1},
        {"227 (10,1,1,5,256,1)", -1},
        {"227 (10,1,1,5,0000019,137)", -1},
        {"227 (10,1,1,5,19,)", -1},
        {"227 (", -1},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(SpBackup_GetPasvDataPort(text), want) << text;
}

TEST_F(Upload, TwoFilesToTheStockServerConvertedToMuLawAndQuitTrue) {
    ScriptPeer peer("ftp_peer.py", {"0011aabbcc0d", delivery::kUploadPasswordDefault});
    ASSERT_NE(peer.port(), 0) << "pyftpdlib did not start (scripts/setup installs python3-pyftpdlib)";
    g_nation = 0x0052;
    // The three patterns have different seeds, so preamble and audio in the wrong order would not
    // compare equal.
    const Bytes pre = pattern(5000, 3), audio15 = pattern(40000, 4), audio16 = pattern(100, 5);
    write("mnt/nand22/15.pre", pre);
    // The header names the preamble by its full path, here in another store than the message
    // itself. The word "empty" in the second message stands for no preamble.
    const Bytes usr15 = usr_file("/mnt/nand22/15.pre", audio15);
    write("mnt/nand21/15.usr", usr15);
    write("mnt/nand31/16.usr", usr_file("empty", audio16));
    command(kolb_send_msg_to_vp, upload_order(peer.port()));
    ASSERT_EQ(last_result(), delivery::kUploadAccepted);
    ASSERT_TRUE(until_upload_idle(0)) << log();
    // The server notes the QUIT word as the client goes.
    ASSERT_TRUE(cycle_until([&] { return peer.has("quit"); })) << log();
    EXPECT_EQ(peer.file("quit"), "TRUE\n");

    // The expected file is the 132-byte header as stored, then the preamble, then the message
    // audio, 45132 bytes in all. Only the audio bytes go through ConvertAtoUlaw; message 16 has no
    // preamble and comes to 132 + 100 = 232.
    Bytes want(usr15.begin(), usr15.begin() + 132);
    for (std::uint8_t b : pre) want.push_back(static_cast<std::uint8_t>(ConvertAtoUlaw(b)));
    for (std::uint8_t b : audio15) want.push_back(static_cast<std::uint8_t>(ConvertAtoUlaw(b)));
    const std::string got = peer.file("15_3.pcm");
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(Bytes(got.begin(), got.end()) == want) << "header unchanged, audio converted";
    EXPECT_EQ(peer.file("16_3.pcm").size(), 232u);
    EXPECT_EQ(log().find(delivery::kUploadPasswordDefault), std::string::npos) << "the password is never traced";
}

TEST_F(Upload, TheUploadThreadTakesAnOrderOfTheMainThread) {
    ScriptPeer peer("ftp_peer.py", {"0011aabbcc0d", delivery::kUploadPasswordDefault});
    ASSERT_NE(peer.port(), 0);
    write("mnt/nand21/15.usr", usr_file("empty", pattern(70000, 1)));
    delivery::set_upload_cycle_ms(1);
    // From here the thread runs the cycles. The test only watches for the peer's quit file and
    // does not call upload_cycle(), which would work on the same slots at the same time.
    ASSERT_EQ(SpBackupFtpClientStart(), 1);
    command(kolb_send_msg_to_vp, upload_order(peer.port()));
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!peer.has("quit") && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // Stopped before TearDown clears the slots the thread works on.
    SpBackupFtpClientStop();
    EXPECT_EQ(peer.file("quit"), "TRUE\n") << log();
    EXPECT_EQ(peer.file("15_3.pcm").size(), 70132u);
}

// An FTP server that plays the dialogue with a data listener of its own; the script decides
// the replies that matter.
struct FtpScript {
    std::string greeting = "220 scripted\r\n";
    bool pasv_parenthesis = true;
    std::string last_file_reply = "226 done\r\n";
    bool silent = false;
    bool refuse_data = false;  // the data port named in 227 is closed before it is sent
};

// Answers one client and returns its QUIT line, or an empty string if the connection ends without
// one. The count of files tells which transfer is the last and so gets last_file_reply. A silent
// script sends nothing and returns the first line the client sends by itself.
std::string play_ftp(ScriptedServer::Conn& c, const FtpScript& f, int files) {
    if (f.silent) return c.line(30s);
    c.send(f.greeting);
    for (std::string l = c.line(); !l.empty(); l = c.line()) {
        if (l.rfind("QUIT", 0) == 0) return l;
        if (l.rfind("USER", 0) == 0) c.send("331 password\r\n");
        else if (l.rfind("PASS", 0) == 0) c.send("230 in\r\n");
        else if (l.rfind("TYPE", 0) == 0) c.send("200 binary\r\n");
        else if (l == "PASV") {
            // The listener takes a free port from the system and listens before the 227 goes out,
            // so the client can connect as soon as it reads the number.
            const int d = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(d, reinterpret_cast<sockaddr*>(&a), sizeof a);
            ::listen(d, 1);
            socklen_t n = sizeof a;
            ::getsockname(d, reinterpret_cast<sockaddr*>(&a), &n);
            const unsigned port = ntohs(a.sin_port);
            if (f.refuse_data) ::close(d);
            // The address named is not the server's: the client keeps the order's.
            c.send(f.pasv_parenthesis ? "227 Entering Passive Mode (10,9,9,9," + std::to_string(port / 256) + "," +
                                            std::to_string(port % 256) + ")\r\n"
                                      : "227 Entering Passive Mode 127,0,0,1," + std::to_string(port / 256) + "," +
                                            std::to_string(port % 256) + "\r\n");
            // A client that could not read the 227 sends QUIT here instead of STOR, so this line
            // needs the same check as the outer loop. The wait for a data connection starts only
            // after a real STOR.
            const std::string stor = c.line();
            if (f.refuse_data) continue;
            pollfd p{d, POLLIN, 0};
            if (stor.rfind("STOR", 0) != 0 || ::poll(&p, 1, 10000) <= 0) {
                ::close(d);
                if (stor.rfind("QUIT", 0) == 0) return stor;
                continue;
            }
            const int x = ::accept(d, nullptr, nullptr);
            ::close(d);
            c.send("150 go\r\n");
            char b[4096];
            // The client marks the end of a file by closing the data connection, so the final
            // reply is sent only after recv() stops giving bytes.
            while (::recv(x, b, sizeof b, 0) > 0) {
            }
            ::close(x);
            --files;
            c.send(files == 0 ? f.last_file_reply : "226 done\r\n");
        }
    }
    return "";
}

TEST_F(Upload, ScriptedServersDecideTheQuitWord) {
    struct Case {
        const char* name;
        FtpScript script;
        const char* quit;
    };
    // The banner counts as one reply that ends at the line "220 " with a space. The 552 comes
    // after both files have been sent, and still turns the word to FALSE.
    const Case cases[] = {
        {"multi-line banner", FtpScript{"220-welcome\r\nsome text\r\n220 ready\r\n", true, "226 done\r\n", false}, "QUIT TRUE"},
        {"552 on the last file", FtpScript{"220 ok\r\n", true, "552 no room\r\n", false}, "QUIT FALSE"},
        {"227 without a parenthesis", FtpScript{"220 ok\r\n", false, "226 done\r\n", false}, "QUIT FALSE"},
    };
    // Both messages serve all the cases: an order without messages is refused, so a finished
    // upload must leave them in place.
    write("mnt/nand21/5.usr", usr_file("empty", pattern(3000, 1)));
    write("mnt/nand21/6.usr", usr_file("empty", pattern(300, 2)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server's thread writes this string, so it is declared before the server and read
        // only after done().
        std::string quit;
        ScriptedServer server([&](ScriptedServer::Conn& conn) { quit = play_ftp(conn, c.script, 2); });
        Initialize_SpBackup_FtpCli();
        command(kolb_send_msg_to_vp, upload_order(server.port()));
        ASSERT_EQ(last_result(), delivery::kUploadAccepted);
        ASSERT_TRUE(until_upload_idle(0)) << log();
        ASSERT_TRUE(cycle_until([&] { return server.done(); }));
        EXPECT_EQ(quit, c.quit) << log();
    }
}

TEST_F(Upload, ADataPortThatRefusesEndsTheOrderWithoutQuit) {
    write("mnt/nand21/5.usr", usr_file("empty", pattern(300, 1)));
    // The start value "none" tells a script that never ran from one that returned an empty line.
    std::string quit = "none";
    FtpScript script;
    script.refuse_data = true;
    ScriptedServer server([&](ScriptedServer::Conn& conn) { quit = play_ftp(conn, script, 1); });
    command(kolb_send_msg_to_vp, upload_order(server.port()));
    ASSERT_EQ(last_result(), delivery::kUploadAccepted);
    ASSERT_TRUE(until_upload_idle(0)) << log();
    ASSERT_TRUE(cycle_until([&] { return server.done(); }));
    EXPECT_EQ(quit, "") << "the connection closes without QUIT";
    EXPECT_NE(log().find(" 0] bAckMsg 01, Clear_SpBackup_FtpCli\r\n"), std::string::npos) << log();
}

TEST_F(Upload, EachSlotConnectsFromItsOwnPort) {
    write("mnt/nand21/5.usr", usr_file("empty", pattern(30, 1)));
    std::vector<std::unique_ptr<ScriptedServer>> servers;
    // Written by the servers' threads and polled here; 0 means not connected yet.
    std::atomic<int> ports[3] = {};
    for (int i = 0; i < 3; ++i) {
        // One server address each: an address has one upload at a time.
        const std::uint32_t address = 0x7F000001 + static_cast<std::uint32_t>(i);
        servers.push_back(std::make_unique<ScriptedServer>([&ports, i](ScriptedServer::Conn& c) {
            ports[i] = c.peer_port();
            c.line(10s);
        }, 1, address));
        command(kolb_send_msg_to_vp, upload_order(servers.back()->port(), 1, address));
    }
    ASSERT_EQ(upload_slot_state(2), static_cast<int>(delivery::FTPCLI_C_CONNECT));
    ASSERT_TRUE(cycle_until([&] { delivery::upload_cycle(); return ports[0] && ports[1] && ports[2]; }));
    // The local port is 6780 plus the slot number, and the orders took slots 0, 1 and 2 in turn.
    EXPECT_EQ(ports[0], 6780);
    EXPECT_EQ(ports[1], 6781);
    EXPECT_EQ(ports[2], 6782);
    // The servers' scripts end once their clients have gone.
    for (int i = 0; i < delivery::kUploadSlots; ++i) Clear_SpBackup_FtpCli(i);
}

TEST_F(Upload, SilentServerGetsQuitFalseAfterTheReplyTimeOfTheSteppedClock) {
    platform::use_manual_mono_clock(1'000'000'000);
    write("mnt/nand21/5.usr", usr_file("empty", pattern(30, 1)));
    std::string quit;
    ScriptedServer server([&](ScriptedServer::Conn& conn) { quit = play_ftp(conn, FtpScript{"", true, "", true}, 1); });
    command(kolb_send_msg_to_vp, upload_order(server.port()));
    // The helper's deadline runs on real time while the stepped clock stands still, so the upload
    // cannot time out and 100 ms of cycles must leave it waiting for the greeting.
    ASSERT_TRUE(until_upload_idle(0, 100ms) == false);
    ASSERT_EQ(upload_slot_state(0), static_cast<int>(delivery::FTPCLI_C_CONTROL));
    // One unit is 10 ms, so 10000 ms is exactly 1000 units and not yet too long; the further 10 ms
    // makes 1001.
    platform::advance_mono_clock_ms(10000);
    delivery::upload_cycle();
    EXPECT_EQ(upload_slot_state(0), static_cast<int>(delivery::FTPCLI_C_CONTROL)) << "1000 units are not yet past";
    platform::advance_mono_clock_ms(10);
    delivery::upload_cycle();
    EXPECT_EQ(upload_slot_state(0), static_cast<int>(delivery::FTPCLI_C_IDLE));
    ASSERT_TRUE(cycle_until([&] { return server.done(); }));
    EXPECT_EQ(quit, "QUIT FALSE");
}

}  // namespace
