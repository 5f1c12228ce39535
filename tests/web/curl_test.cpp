// The server against curl, the client a person uses from a shell.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "web/web_fixture.h"

namespace {

using webtest::Response;

// status is the raw wait status: 0 means success, but an exit code has to be taken out with
// WEXITSTATUS, since exit 52 arrives as 13312.
struct Outcome {
    int status;
    std::string out;
};
Outcome run(const std::string& cmd) {
    Outcome r;
    r.out = webtest::run_command(cmd, &r.status);
    return r;
}

std::mutex g_upload_lock;
std::string g_uploaded;  // guarded by g_upload_lock
int g_pieces = 0;        // guarded by g_upload_lock
// Ignores the piece flags and just appends, so a test must clear the globals before each upload.
int collect_upload(int, int, const char*, int, const std::uint8_t* data, int length) {
    std::lock_guard g(g_upload_lock);
    g_uploaded.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    ++g_pieces;
    return 1;
}

bool have_curl() { return run("command -v curl >/dev/null 2>&1").status == 0; }

class Curl : public webtest::WebServerTest {
protected:
    void SetUp() override {
        if (!have_curl()) GTEST_SKIP() << "curl is not installed (scripts/setup installs it)";
        WebServerTest::SetUp();
    }
    // The cookie jar of this test's curl, as a browser keeps its cookies.
    std::string jar() const {
        // -b reads the jar and -c writes it back, which carries a login from one curl process to
        // the next.
        const std::string f = (root_.dir() / "tmp/curl.jar").string();
        return "-b " + f + " -c " + f;
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // curl -i: the head and the body; an empty answer gives curl's exit status 52.
    Outcome curl(const std::string& args, const std::string& path) {
        // The URL is in single quotes so that the shell leaves ? alone; a path must not contain
        // such a quote itself.
        return run("curl -s -i --max-time 20 " + jar() + " " + args + " '" + url(path) + "'");
    }
    Response fetch(const std::string& path, const std::string& args = "") {
        return webtest::parse(curl(args, path).out, true);
    }
};

TEST_F(Curl, RootAndQueryServeTheIndexPage) {
    start();
    for (const char* path : {"/", "/?x=1"}) {
        SCOPED_TRACE(path);
        const Response r = fetch(path);
        EXPECT_TRUE(r.head.starts_with("HTTP/1.0 200 OK"));
        EXPECT_EQ(r.content_type, "text/html");
        EXPECT_NE(r.body.find("<table id=status>"), std::string::npos);
        EXPECT_EQ(static_cast<long>(r.body.size()), r.content_length);
    }
}

TEST_F(Curl, StrangerGetsThePasswordPageButTheStyleSheetUnchanged) {
    set_password("secret");
    start();
    // Comes from another loopback address, so the server sees a second peer.
    const Response page = fetch("/settings.htm", "--interface 127.0.0.2");
    EXPECT_NE(page.body.find("name=\".PASSWORD\""), std::string::npos);
    const Response css = fetch("/style.css", "--interface 127.0.0.2");
    EXPECT_EQ(css.content_type, "text/css");
    EXPECT_EQ(css.body, web_file("style.css"));
    // The peer that logs in sees the page itself.
    run("curl -s --max-time 20 " + jar() + " -d '.PASSWORD=secret' '" + url("/") + "' >/dev/null");
    EXPECT_NE(fetch("/settings.htm").body.find("name=IF0IPADDRESS"), std::string::npos);
    // The same cookie jar is in use, yet the password page comes back: the login holds for the
    // address that made it, not for the cookies alone.
    EXPECT_NE(fetch("/settings.htm", "--interface 127.0.0.2").body.find(".PASSWORD"), std::string::npos);
}

TEST_F(Curl, PathThatClimbsOutGetsNothing) {
    // Two steps up from home/http is the board root, so this file is what the path would reach if
    // it were followed.
    root_.write_file("etc/passwd.htm", "secret");
    start();
    // Without --path-as-is curl would fold the /../ itself and the server would not see it.
    const Outcome r = curl("--path-as-is", "/../../etc/passwd.htm");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(WEXITSTATUS(r.status), 52);  // empty reply from server
    // %2e is an encoded dot, so this is the same path once decoded.
    EXPECT_EQ(curl("--path-as-is", "/%2e%2e/%2e%2e/etc/passwd.htm").out, "");
}

TEST_F(Curl, SmallPageGrowingByTwentyBytes) {
    ConfigSetParam("VAR20", std::string(29, 'v').c_str());
    ConfigCommit();
    // Nine bytes of variable and 91 of text make 100; the 29-byte value makes that 120, and
    // carriage returns fill the other 492 of the 612.
    root_.write_file("home/http/p100.htm", "$$VAR20$$" + std::string(91, 'p'));
    start();
    const Response r = fetch("/p100.htm");
    EXPECT_EQ(r.content_length, 612);
    ASSERT_EQ(r.body.size(), 612u);
    EXPECT_EQ(r.body.substr(0, 120), std::string(29, 'v') + std::string(91, 'p'));
    EXPECT_EQ(r.body.substr(120), std::string(492, '\r'));
}

TEST_F(Curl, VariableStraddlingTheFirstReadIsSubstitutedWhole) {
    ConfigSetParam("IF0IPADDRESS", "192.0.2.7");
    ConfigCommit();
    start();
    for (int at : {1530, 1533, 1535}) {
        SCOPED_TRACE(at);
        const std::string lead(static_cast<std::size_t>(at), 'a');
        root_.write_file("home/http/big.htm", lead + "$$IF0IPADDRESS$$tail");
        const Response r = fetch("/big.htm");
        // 13 is the nine-byte address plus the four of tail; only this much is compared because
        // the body may go on after it.
        EXPECT_EQ(r.body.substr(0, lead.size() + 13), lead + "192.0.2.7tail");
        EXPECT_EQ(static_cast<long>(r.body.size()), r.content_length);
    }
}

TEST_F(Curl, FiftyAbortedDownloadsAndTheServerStillAnswers) {
    root_.write_file("home/http/large.css", std::string(300000, 'c'));
    start();
    for (int i = 0; i < 50; ++i) {
        // head closes the pipe after 100 bytes; curl then gives up on the transfer.
        run("curl -s --max-time 20 '" + url("/large.css") + "' | head -c 100 >/dev/null");
    }
    // Three open connections fill the server, as the next test shows, so slots not given back
    // after the aborts would leave this request unanswered.
    EXPECT_NE(fetch("/").body.find("<table id=status>"), std::string::npos);
}

TEST_F(Curl, FourthConnectionWaitsUntilASlotFrees) {
    start();
    int idle[3];
    for (int& fd : idle) fd = webtest::connect_to(port_);
    FILE* p = ::popen(("curl -s --max-time 20 '" + url("/style.css") + "'").c_str(), "r");
    const auto passes = web::server_passes();
    // Lets the server go round more than 20 times, so that curl's silence is not just that of a
    // server that has not run yet.
    ASSERT_TRUE(webtest::wait_for([&] { return web::server_passes() > passes + 20; }));
    pollfd pf{fileno(p), POLLIN, 0};
    EXPECT_EQ(::poll(&pf, 1, 0), 0);  // curl has nothing yet
    ::close(idle[0]);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(out, web_file("style.css"));
    ::close(idle[1]);
    ::close(idle[2]);
}

TEST_F(Curl, FormUploadsOfOneKilobyteAndFiveMegabytes) {
    const HttpFileUploadCallback previous = HttpFileUploadRegister(collect_upload);
    start();
    std::mt19937 gen(7);
    for (std::size_t size : {std::size_t{1024}, std::size_t{5} << 20}) {
        SCOPED_TRACE(size);
        std::string data(size, '\0');
        for (char& c : data) c = static_cast<char>(gen());
        root_.write_file("tmp/upload.wav", data);
        {
            // Released before curl runs: collect_upload takes the same lock and would hold up the
            // upload if the test still had it.
            std::lock_guard g(g_upload_lock);
            g_uploaded.clear();
            g_pieces = 0;
        }
        const Outcome r = run("curl -s -i --max-time 120 " + jar() + " -F VSFPT_UPLOAD=42 -F 'uploadfile=@" +
                              (root_.dir() / "tmp/upload.wav").string() + "' '" + url("/") + "'");
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("URL=upsuccess_no_reset.htm"), std::string::npos) << r.out.substr(0, 400);
        std::lock_guard g(g_upload_lock);
        EXPECT_EQ(g_uploaded.size(), data.size());
        // Compared as a plain bool, so a mismatch does not print five megabytes.
        EXPECT_TRUE(g_uploaded == data);
        if (size > 4096) {
            // 5,242,880 bytes in pieces of 1,024 make 5,120 calls.
            EXPECT_GT(g_pieces, 5000);  // 1,024-byte pieces, not the whole file at once
        }
    }
    HttpWebserverShutdown();
    HttpFileUploadRegister(previous);
}

}  // namespace
