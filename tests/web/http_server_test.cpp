/*
 * Runs the web server on a loopback port and checks its answers byte by byte: page variables and
 * padding, refused requests, login and logout, greeting downloads, connection slots and deadlines.
 * A test lays out its files, calls start() and then talks to the server through the fixture's
 * requests or a raw socket. The server works in passes beside the test, so a test waits for the
 * pass counter to move before it concludes that nothing was sent. Time is webtest::g_now, which
 * the tests push forward by hand. A session hangs on both peer address and cookie, so requests can
 * name a source address, and cookies are kept per address.
 */
#include "web/http_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app_state.h"
#include "web/web_fixture.h"

namespace {

using webtest::Response;
using webtest::WebServerTest;

// Page variables of these tests: VAR20 adds 20 bytes to its 9-byte mark.
int test_subst(SubstRecord* r) {
    // Names unknown here go on to the default callback, so the shipped pages still get their other
    // variables.
    const std::string name = r->name;
    std::string v;
    if (name == "VAR20") v = std::string(29, 'v');
    else if (name == "WIDE") v = "[" + std::string(100, 'w') + "]";
    else if (name == "IF0IPADDRESS") v = "192.0.2.9";
    else if (name == ".PASSWORD") v = "Y";
    else return DefaultWebSubstCallback(r);
    // The value field has a fixed size; a longer text is cut to fit and stays terminated.
    std::snprintf(r->value, sizeof r->value, "%s", v.c_str());
    return 1;
}

// Puts test_subst in place for the length of a test. The earlier callback is kept and comes back
// after the base class has torn down, so other tests do not inherit these values.
class HttpServer : public WebServerTest {
protected:
    void SetUp() override {
        WebServerTest::SetUp();
        previous_ = HttpSubstRegister(test_subst);
    }
    void TearDown() override {
        WebServerTest::TearDown();
        HttpSubstRegister(previous_);
    }
    HttpSubstCallback previous_ = nullptr;
};

TEST_F(HttpServer, RootAndQueryServeTheDefaultPage) {
    root_.write_file("home/http/index.htm", "<p>home</p>");
    start();
    for (const char* path : {"/", "/?x=1", "/index.htm"}) {
        SCOPED_TRACE(path);
        const Response r = get(path);
        EXPECT_TRUE(r.closed);
        EXPECT_TRUE(r.head.starts_with("HTTP/1.0 200 OK\r\n"));
        EXPECT_EQ(r.content_type, "text/html");
        // Compares just the 11 bytes of the page, since padding may follow them; the next check
        // holds the full body to the announced length.
        EXPECT_EQ(r.body.substr(0, 11), "<p>home</p>");
        EXPECT_EQ(static_cast<long>(r.body.size()), r.content_length);
    }
}

// 100 bytes with one variable that grows by 20: announced as 612, sent as 120 bytes of text
// and 492 carriage returns.
TEST_F(HttpServer, SubstitutedPageIsPaddedToItsAnnouncedLength) {
    std::string page = "$$VAR20$$" + std::string(91, 'p');
    ASSERT_EQ(page.size(), 100u);
    root_.write_file("home/http/p100.htm", page);
    start();
    const Response r = get("/p100.htm");
    EXPECT_EQ(r.content_length, 612);
    ASSERT_EQ(r.body.size(), 612u);
    EXPECT_EQ(r.body.substr(0, 120), std::string(29, 'v') + std::string(91, 'p'));
    EXPECT_EQ(r.body.substr(120), std::string(492, '\r'));
}

// A page larger than one read: the variable cut by the end of the first 1,536 bytes is read
// again whole with the next.
TEST_F(HttpServer, VariableStraddlingAReadIsSubstitutedWhole) {
    // The 16-byte mark starts at 1,530, so the first read ends after "$$IF0I", six bytes into it.
    std::string page = std::string(1530, 'a') + "$$IF0IPADDRESS$$" + std::string(1000, 'b');
    root_.write_file("home/http/big.htm", page);
    start();
    const Response r = get("/big.htm");
    EXPECT_EQ(r.content_length, static_cast<long>(page.size()) + 512);
    EXPECT_EQ(static_cast<long>(r.body.size()), r.content_length);
    const std::string want = std::string(1530, 'a') + "192.0.2.9" + std::string(1000, 'b');
    EXPECT_EQ(r.body.substr(0, want.size()), want);
    // The value is 7 bytes shorter than its mark, so 512 + 7 = 519 carriage returns fill the rest.
    EXPECT_EQ(r.body.find_first_not_of('\r', want.size()), std::string::npos);
}

TEST_F(HttpServer, HeldBackTextAtTheEndIsSent) {
    // An open mark or a lone $ could be the start of a variable, so it is held back until more
    // text arrives. At the end of the file nothing more comes, and it has to go out as plain text.
    root_.write_file("home/http/open.htm", "a $$NOCLOSE");
    root_.write_file("home/http/dollar.js", "price 5$");
    start();
    EXPECT_EQ(get("/open.htm").body.substr(0, 11), "a $$NOCLOSE");
    const Response js = get("/dollar.js");
    EXPECT_EQ(js.content_type, "application/x-javascript");
    EXPECT_EQ(js.body.substr(0, 8), "price 5$");
}

// Expansion beyond the 512 bytes allowed: the page is cut, the length stays exact.
TEST_F(HttpServer, ExpansionBeyondTheAllowanceIsCutAtTheAnnouncedLength) {
    // Eight marks of 8 bytes make a 64-byte file. Expanded they would be 8 * 102 = 816 bytes, but
    // 64 + 512 = 576 were announced, so the text is cut there and leaves no room for padding.
    std::string page;
    for (int i = 0; i < 8; ++i) page += "$$WIDE$$";
    root_.write_file("home/http/wide.htm", page);
    start();
    const Response r = get("/wide.htm");
    EXPECT_EQ(r.content_length, 64 + 512);
    EXPECT_EQ(r.body.size(), 576u);
    EXPECT_EQ(r.body.find('\r'), std::string::npos);
}

TEST_F(HttpServer, RefusedRequestsAreClosedWithoutAnswer) {
    // Both files exist, so the empty answers come from the path that climbs out of the web
    // directory and from the name without an extension, not from a missing file.
    root_.write_file("etc/secret.htm", "secret");
    root_.write_file("home/http/README", "x");
    start();
    const std::string long_name = "/" + std::string(124, 'a') + ".htm";
    for (const char* text : {"GET /../../etc/secret.htm HTTP/1.0\r\n\r\n", "GET /README HTTP/1.0\r\n\r\n",
                             "PUT / HTTP/1.0\r\n\r\n", "GET /missing.htm HTTP/1.0\r\n\r\n", "\r\n\r\n"}) {
        SCOPED_TRACE(text);
        const Response r = request(text);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.raw, "");
    }
    // A path of 129 characters gets the same silent close.
    EXPECT_EQ(request("GET " + long_name + " HTTP/1.0\r\n\r\n").raw, "");
}

TEST_F(HttpServer, HeadOverTheLimitIsClosed) {
    root_.write_file("home/http/index.htm", "x");
    start();
    // A POST head that never completes its body: nine receives, then the limit.
    const int fd = webtest::connect_to(port_);
    // Announces 5,000 bytes and sends 1,900 while the socket stays open. The clock is not moved
    // either, so the close comes from the limit and not from a deadline.
    std::string head = "POST / HTTP/1.0\r\nContent-Length: 5000\r\n\r\n";
    webtest::send_all(fd, head + std::string(1900, 'x'));
    bool closed = false;
    EXPECT_EQ(webtest::read_to_close(fd, &closed), "");
    EXPECT_TRUE(closed);
    ::close(fd);
}

TEST_F(HttpServer, RequestLineInPiecesIsWaitedFor) {
    root_.write_file("home/http/index.htm", "<p>home</p>");
    start();
    const int fd = webtest::connect_to(port_);
    webtest::send_all(fd, "GET /ind");
    // Lets the server look at the half request line a few times first. Without the wait both
    // pieces could arrive in one receive and the test would prove nothing.
    const auto passes = web::server_passes();
    ASSERT_TRUE(webtest::wait_for([&] { return web::server_passes() > passes + 3; }));
    webtest::send_all(fd, "ex.htm HTTP/1.0\r\n\r\n");
    bool closed = false;
    const std::string raw = webtest::read_to_close(fd, &closed);
    const Response r = webtest::parse(raw, closed);
    EXPECT_EQ(r.body.substr(0, 11), "<p>home</p>");
    ::close(fd);
}

TEST_F(HttpServer, StrangerGetsThePasswordPageButTheStyleSheet) {
    set_password("secret");
    start();
    const Response page = get("/settings.htm", "127.0.0.2");
    EXPECT_EQ(page.content_type, "text/html");
    EXPECT_NE(page.body.find("name=\".PASSWORD\""), std::string::npos);
    EXPECT_EQ(page.body.find("IF0IPADDRESS"), std::string::npos);
    const Response css = get("/style.css", "127.0.0.2");
    EXPECT_EQ(css.content_type, "text/css");
    // The style sheet goes out unchanged and without padding, because the password page needs it
    // before any login.
    EXPECT_EQ(css.body, web_file("style.css"));
    // Generated pages are held back as well: their own field names must not show up.
    EXPECT_EQ(get("/sg_ind_down.htm", "127.0.0.2").body.find("SGDELLIST"), std::string::npos);
    EXPECT_EQ(get("/log.htm", "127.0.0.2").body.find("LOGVIEW"), std::string::npos);
}

TEST_F(HttpServer, LoginLastsWhileUsedAndEndsAtLogout) {
    set_password("secret");
    start();
    // A wrong password is answered with the same kind of redirect page; that the login failed
    // shows in the next request.
    const Response wrong = post("/", ".PASSWORD=nope&.REDIRECT=settings.htm");
    EXPECT_NE(wrong.body.find("URL=settings.htm"), std::string::npos);
    EXPECT_NE(get("/settings.htm").body.find(".PASSWORD"), std::string::npos);

    // A stranger's key beside the password is not applied.
    post("/", ".PASSWORD=secret&IF0IPGATEWAY=203.0.113.1");
    char buf[100] = "";
    // The key sent along with the password must not have reached the configuration.
    EXPECT_EQ(ConfigGetParam("IF0IPGATEWAY", buf, sizeof buf), kConfigNotFound);
    EXPECT_NE(get("/settings.htm").body.find("value=\"192.0.2.9\""), std::string::npos);
    EXPECT_NE(get("/settings.htm", "127.0.0.2").body.find(".PASSWORD"), std::string::npos);

    // Each request renews the 300 s; a quiet peer is dropped after them.
    webtest::g_now += 299;
    EXPECT_NE(get("/settings.htm").body.find("IF0IPNETMASK"), std::string::npos);
    // 299 + 299 = 598 seconds since the login, well past 300, so this passes only if the request
    // in between renewed the session.
    webtest::g_now += 299;
    EXPECT_NE(get("/settings.htm").body.find("IF0IPNETMASK"), std::string::npos);
    webtest::g_now += 301;
    get("/style.css");  // the pass that sees the expiry
    EXPECT_NE(get("/settings.htm").body.find(".PASSWORD"), std::string::npos);

    post("/", ".PASSWORD=secret");
    // The answer to the logout is already the password page, and the session stays ended
    // afterwards.
    EXPECT_NE(get("/logout.htm").body.find(".PASSWORD"), std::string::npos);
    EXPECT_NE(get("/settings.htm").body.find(".PASSWORD"), std::string::npos);
}

TEST_F(HttpServer, PageVariablesForAStrangerComeFromTheShortList) {
    set_password("secret");
    ConfigSetParam("IF0IPADDRESS", "192.0.2.1");
    ConfigCommit();
    // test_subst would answer IF0IPADDRESS by itself, so the default callback is registered to
    // test its own rules.
    HttpSubstRegister(DefaultWebSubstCallback);
    root_.write_file("home/http/password.htm", "[$$.PASSWORD$$][$$IF0IPADDRESS$$][$$$PWVAL$$]");
    start();
    // The stranger sees .PASSWORD filled in, but the address and $PWVAL come out empty. The page
    // asked for does not exist, and password.htm is served in its place.
    EXPECT_EQ(get("/x.htm", "127.0.0.2").body.substr(0, 7), "[Y][][]");
    post("/", ".PASSWORD=secret");
    root_.write_file("home/http/vars.htm", "[$$IF0IPADDRESS$$][$$$PWVAL$$]");
    // Logging in opens the address; $PWVAL stays empty even then.
    EXPECT_EQ(get("/vars.htm").body.substr(0, 13), "[192.0.2.1][]");
}

TEST_F(HttpServer, GreetingDownloadIsAWavFile) {
    root_.write_file("mnt/nand1/stg/1_5.sys", std::string(1000, '\x55'));
    start();
    const Response r = get("/1_5.wav");
    EXPECT_EQ(r.content_type, "audio/wave");
    // 58 bytes of header and 1,000 of stored sound, with no padding as on pages.
    EXPECT_EQ(r.content_length, 1058);
    ASSERT_EQ(r.body.size(), 1058u);
    EXPECT_EQ(r.body.substr(0, 4), "RIFF");
    EXPECT_EQ(static_cast<unsigned char>(r.body[20]), 7);  // mu-law at start-up
    EXPECT_EQ(r.body.substr(58), std::string(1000, '\x55'));
}

TEST_F(HttpServer, OnlyTheLoggedInSessionLogsItselfOut) {
    set_password("secret");
    start();
    post("/", ".PASSWORD=secret");
    const std::string cookie = cookies_["127.0.0.1"];
    struct Case {
        const char* name;
        const char* from;
        std::string cookie;
    };
    // Address and cookie must both match the session. Each row gets at least one of them wrong.
    const Case kCases[] = {
        {"a stranger elsewhere", "127.0.0.2", ""},
        {"a stranger elsewhere with the session's cookie", "127.0.0.2", cookie},
        {"the same address without the cookie (an image on another site)", "127.0.0.1", ""},
        {"the same address with another cookie", "127.0.0.1", std::string(32, 'f')},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        cookies_[c.from] = c.cookie;
        // The answer is the password page whether or not the logout took effect, so the settings
        // request below is the real check.
        EXPECT_NE(get("/logout.htm", c.from).body.find(".PASSWORD"), std::string::npos);
        // Puts back the session's cookie, which the rows for the same address have replaced.
        cookies_["127.0.0.1"] = cookie;
        EXPECT_NE(get("/settings.htm").body.find("IF0IPNETMASK"), std::string::npos);
    }
    get("/logout.htm");
    // The cookie is set again so that the refusal comes from the ended session and not from a
    // cookie the client has lost.
    cookies_["127.0.0.1"] = cookie;
    EXPECT_NE(get("/settings.htm").body.find(".PASSWORD"), std::string::npos);
}

TEST_F(HttpServer, GreetingsNeedTheLogInAndAMissingOneIsAnyMissingFile) {
    set_password("secret");
    root_.write_file("mnt/nand1/stg/1_72.sys", std::string(800, 'g'));
    start();
    // A stranger cannot tell a stored greeting from a missing one: both are pages.
    const Response page = get("/nothing.htm", "127.0.0.2");
    EXPECT_NE(page.body.find(".PASSWORD"), std::string::npos);
    for (const char* path : {"/1_72.wav", "/1_72.x.wav", "/1_71.wav", "/9_9.wav"}) {
        SCOPED_TRACE(path);
        const Response r = get(path, "127.0.0.2");
        EXPECT_EQ(r.content_type, "text/html");
        // The whole answer is compared, headers included, so not even a length gives away which
        // greetings are stored.
        EXPECT_EQ(r.raw, page.raw);
    }
    post("/", ".PASSWORD=secret");
    // Text between the greeting number and .wav is ignored, so this serves 1_72.
    const Response there = get("/1_72.x.wav");
    EXPECT_EQ(there.content_type, "audio/wave");
    EXPECT_EQ(there.body.substr(58), std::string(800, 'g'));
    const Response missing = get("/1_71.wav");
    EXPECT_TRUE(missing.closed);
    EXPECT_EQ(missing.raw, get("/missing.htm").raw);
}

TEST(WebWavHeader, LawOfTheNationAndTheDataLength) {
    struct Case {
        std::uint16_t nation;
        std::uint8_t tag;
    };
    // Format tag 7 is mu-law and 6 is A-law; the nation decides between them.
    for (const Case c : {Case{0x1FFF, 7}, Case{0x0082, 6}}) {
        g_nation = c.nation;
        std::uint8_t h[kVoiceWavHeaderSize];
        kolb_web_make_wav_header(h, 1000);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(h), 4), "RIFF");
        // The RIFF length leaves out its own first 8 bytes: 58 + 1,000 - 8 = 1,050. Numbers in the
        // header are little-endian, and two bytes are enough for these values.
        EXPECT_EQ(h[4] | h[5] << 8, 1050);
        EXPECT_EQ(h[20], c.tag);
        EXPECT_EQ(h[54] | h[55] << 8, 1000);
    }
    // The nation is a global, so it is set back for the tests that follow.
    g_nation = app::kNationAmerica;
}

TEST_F(HttpServer, GreetingPackExportNeedsLoginAndLeavesNoFileBehind) {
    set_password("secret");
    root_.write_file("mnt/nand1/stg/1_1.sys", "greeting");
    root_.write_file("home/_main_app2.rom", "image");
    start();
    // For a .rom file a stranger gets no bytes at all, not the password page.
    EXPECT_EQ(get("/SGTYPE1.rom", "127.0.0.2").raw, "");
    EXPECT_FALSE(std::filesystem::exists(root_.dir() / "home/http/SGTYPE1.rom")) << "nothing exported before the login";
    post("/", ".PASSWORD=secret");
    // The image lies one directory above the web files. Neither path may serve it, and since an
    // exported pack is deleted after sending, the file must also still be there.
    EXPECT_EQ(get("/_main_app2.rom").raw, "");
    EXPECT_EQ(get("/../_main_app2.rom").raw, "");
    EXPECT_TRUE(std::filesystem::exists(root_.dir() / "home/_main_app2.rom"));
    const Response pack = get("/SGTYPE1.rom");
    EXPECT_EQ(pack.content_type, "xxx");
    ASSERT_GE(pack.body.size(), 2u);
    // The pack opens with a two-byte count, high byte first. The length 2 is spelled out because
    // the string starts with a zero byte.
    EXPECT_EQ(pack.body.substr(0, 2), std::string("\0\x01", 2)) << "one greeting in the pack";
    EXPECT_NE(pack.body.find("1.sys"), std::string::npos);
    EXPECT_NE(pack.body.find("greeting"), std::string::npos);
    // The file is removed on the server's side and may outlive the client's read by a moment,
    // hence the wait.
    EXPECT_TRUE(webtest::wait_for([&] { return !std::filesystem::exists(root_.dir() / "home/http/SGTYPE1.rom"); }));
    // Set 2 has no greetings, so nothing is exported and the error page comes back. The older file
    // of that name must survive, because this request did not make it.
    root_.write_file("home/http/SGTYPE2.rom", "old");
    const Response none = get("/SGTYPE2.rom");
    EXPECT_NE(none.body.find("TYPE 2] No System Greetings!!"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(root_.dir() / "home/http/SGTYPE2.rom"));  // not this request's file
}

TEST_F(HttpServer, FourthConnectionWaitsForAFreeSlot) {
    root_.write_file("home/http/index.htm", "<p>home</p>");
    start();
    int idle[3];
    for (int& fd : idle) fd = webtest::connect_to(port_);
    // Connecting works even with all three slots taken, as the kernel queues the connection; the
    // server just does not serve it yet.
    const int fourth = webtest::connect_to(port_);
    webtest::send_all(fourth, "GET / HTTP/1.0\r\n\r\n");
    const auto passes = web::server_passes();
    // Twenty passes give the server ample chance to answer if it wrongly took a fourth connection.
    ASSERT_TRUE(webtest::wait_for([&] { return web::server_passes() > passes + 20; }));
    pollfd p{fourth, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);  // nothing yet
    ::close(idle[0]);  // its slot frees at the next pass
    bool closed = false;
    const std::string raw = webtest::read_to_close(fourth, &closed);
    EXPECT_EQ(webtest::parse(raw, closed).body.substr(0, 11), "<p>home</p>");
    ::close(fourth);
    ::close(idle[1]);
    ::close(idle[2]);
}

TEST_F(HttpServer, SilentConnectionIsClosedAfterFiveSecondsOnTheNextActivity) {
    root_.write_file("home/http/index.htm", "x");
    start();
    const int quiet = webtest::connect_to(port_);
    // Waits for a first pass before other requests are made.
    ASSERT_TRUE(webtest::wait_for([] { return web::server_passes() > 0; }));
    get("/");
    // An ordinary request at the same time must not close the quiet connection early.
    pollfd p{quiet, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    // One second past the five allowed; the next request brings the pass that closes it.
    webtest::g_now += 6;
    get("/");
    bool closed = false;
    EXPECT_EQ(webtest::read_to_close(quiet, &closed), "");
    EXPECT_TRUE(closed);
    ::close(quiet);
}

// Deadlines of slow peers, checked on a quiet server too.
TEST_F(HttpServer, SlowHeadsAndBodiesAreClosedWithoutOtherActivity) {
    start();
    struct Case {
        const char* name;
        std::string first;  // sent at once
        std::string drip;   // then one byte of it every two seconds
        int most_seconds;   // by then the connection is closed
    };
    const std::string multipart_head =
        "POST / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 100000\r\n\r\n";
    // The first row sends nothing more and meets the idle limit. The other two send a byte every
    // two seconds, so they are never idle that long and need a limit on the whole head or body.
    // The slack covers the two-second steps of the clock.
    const Case kCases[] = {
        {"a head that stops", "GET /ind", "", kHttpIdleSeconds + 1},
        {"a head sent a byte at a time", "G", "ET /index.htm HTTP/1.0\r\nX: " + std::string(100, 'x'),
         kHttpHeadSeconds + 2},
        {"a body sent a byte at a time", multipart_head + "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n",
         std::string(100, 'v'), kHttpBodyGraceSeconds + 2},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const int fd = webtest::connect_to(port_);
        webtest::send_all(fd, c.first);
        const std::uint32_t start = webtest::g_now.load();
        bool closed = false;
        for (std::size_t i = 0; !closed && webtest::g_now.load() - start <= static_cast<std::uint32_t>(c.most_seconds); ++i) {
            if (i < c.drip.size()) webtest::send_all(fd, c.drip.substr(i, 1));
            const auto passes = web::server_passes();
            // The server must have handled the byte at the present time before the clock moves, or
            // several steps could melt into one.
            ASSERT_TRUE(webtest::wait_for([&] { return web::server_passes() > passes + 2; }));
            pollfd p{fd, POLLIN, 0};
            // poll reports 1 for data as well as for a close; the empty read after the loop shows
            // that it was a close without an answer.
            closed = ::poll(&p, 1, 0) == 1;
            if (!closed) webtest::g_now += 2;
        }
        EXPECT_TRUE(closed);
        EXPECT_EQ(webtest::read_to_close(fd), "");
        ::close(fd);
    }
}

TEST_F(HttpServer, ThreeSlowConnectionsGiveWayToAnOrdinaryGet) {
    root_.write_file("home/http/index.htm", "<p>home</p>");
    start();
    // An upload that goes on well is not given up; requests that stall are.
    const int upload = webtest::connect_to(port_);
    const std::string body = "--b\r\nContent-Disposition: form-data; name=\"A\"\r\n\r\n1\r\n--b--\r\n";
    // The upload takes the first of the three slots with its head and ten bytes of body, and the
    // two stalled requests take the others.
    webtest::send_all(upload, "POST / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10));
    int slow[2];
    for (int& fd : slow) {
        fd = webtest::connect_to(port_);
        webtest::send_all(fd, "GET /index.htm HTTP/1.0\r\nX: ");
    }
    const auto passes = web::server_passes();
    ASSERT_TRUE(webtest::wait_for([&] { return web::server_passes() > passes + 3; }));
    const int fourth = webtest::connect_to(port_);
    webtest::send_all(fourth, "GET / HTTP/1.0\r\n\r\n");
    // Two seconds of stalling are enough to lose a slot when somebody waits, though a silent
    // connection is otherwise left open for five.
    webtest::g_now += 2;
    bool closed = false;
    EXPECT_EQ(webtest::parse(webtest::read_to_close(fourth, &closed), closed).body.substr(0, 11), "<p>home</p>");
    ::close(fourth);
    // The upload finishes only now, after the fourth request was served, so it kept its slot
    // throughout.
    webtest::send_all(upload, body.substr(10));
    const Response done = webtest::parse(webtest::read_to_close(upload, &closed), closed);
    EXPECT_NE(done.body.find("URL="), std::string::npos) << done.raw;
    ::close(upload);
    int given_way = 0;
    for (int fd : slow) {
        pollfd p{fd, POLLIN, 0};
        given_way += ::poll(&p, 1, 0) == 1 ? 1 : 0;
        ::close(fd);
    }
    // One free slot is all the fourth connection needs, so the other stalled request may live on;
    // which of them goes is left open.
    EXPECT_GE(given_way, 1);
}

TEST_F(HttpServer, AbortedDownloadsLeaveTheServerAnswering) {
    // Far more than the 64 bytes the client reads, so the reset strikes in the middle of a
    // download.
    root_.write_file("home/http/large.css", std::string(200000, 'c'));
    root_.write_file("home/http/index.htm", "<p>home</p>");
    start();
    for (int i = 0; i < 50; ++i) {
        const int fd = webtest::connect_to(port_);
        webtest::send_all(fd, "GET /large.css HTTP/1.0\r\n\r\n");
        char b[64];
        // Waits until the answer has begun, so that the reset meets a server already sending.
        ASSERT_GT(::recv(fd, b, sizeof b, 0), 0);
        linger l{1, 0};  // a reset, not a clean close
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd);
    }
    // With three slots, a slot lost to any of the fifty resets would soon leave none for this
    // request.
    EXPECT_EQ(get("/").body.substr(0, 11), "<p>home</p>");
}

TEST_F(HttpServer, StartTwiceKeepsOneServerAndShutdownEndsIt) {
    start();
    // The second start reports success and leaves the running server on its port.
    EXPECT_EQ(HttpWebserverStart(), 1u);
    EXPECT_EQ(web::listening_port(), port_);
    EXPECT_EQ(HttpWebserverShutdown(), 0);
    EXPECT_EQ(g_bWebserverRunning.load(), 0u);
    // After the shutdown the port no longer accepts connections, and the start below shows that
    // the server can come up again in the same process.
    EXPECT_EQ(webtest::connect_to(port_), -1);
    start();
}

}  // namespace
