// The log-in: the form callback's password variables, the hashed check value, the session
// cookie, the throttle, the origin check of posts and the redirect target.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "web/form_post.h"
#include "web/http_strings.h"
#include "web/web_fixture.h"
#include "web/web_session.h"

namespace {

using webtest::Response;

// A failed lookup gives "(absent)", which keeps a removed key apart from one that is stored empty.
std::string pwval() {
    char buf[200] = "";
    return ConfigGetParam("$PWVAL", buf, sizeof buf) == kConfigOk ? buf : "(absent)";
}

// Calls the board's post callback on a list of variables, without a connection.
int post_callback(std::vector<std::pair<std::string, std::string>> pairs, std::string* redirect = nullptr) {
    web::FormVars form;
    for (auto& [n, v] : pairs) form.add(n, v);
    const int rc = DefaultWebPostCallback(nullptr, &form.vars);
    if (redirect) *redirect = form.vars.redirect;
    return rc;
}

class WebLogin : public webtest::WebServerTest {};

// NEWPASSWORD stops the processing of the form, so the IF0IPADDRESS behind it must not reach the
// settings. The result is kPostAuthOn, or kPostAuthOff when the new password is empty.
TEST_F(WebLogin, NewPasswordIsHashedAndEndsTheForm) {
    EXPECT_EQ(post_callback({{"NEWPASSWORD", "s3cret"}, {"IF0IPADDRESS", "192.0.2.5"}}), kPostAuthOn);
    const std::string stored = pwval();
    // These are the crypt prefixes of yescrypt and SHA-256. The limit of 99 leaves room for the
    // closing null in a 100-byte buffer.
    EXPECT_TRUE(stored.starts_with("$y$") || stored.starts_with("$5$")) << stored;
    EXPECT_LE(stored.size(), 99u);
    char buf[100];
    EXPECT_EQ(ConfigGetParam("IF0IPADDRESS", buf, sizeof buf), kConfigNotFound);
    // Starts as true, so the false expected below shows that password_matches set it.
    bool legacy = true;
    EXPECT_TRUE(web::password_matches("s3cret", stored.c_str(), &legacy));
    EXPECT_FALSE(legacy);
    EXPECT_FALSE(web::password_matches("s3creT", stored.c_str(), &legacy));
    EXPECT_EQ(post_callback({{".PASSWORD", "s3cret"}}), kPostAuthenticated);
    EXPECT_EQ(post_callback({{".PASSWORD", "wrong"}}), kPostNone);

    // An empty one removes the key; a log-in then authenticates nobody.
    EXPECT_EQ(post_callback({{"NEWPASSWORD", ""}, {"IF0IPADDRESS", "192.0.2.5"}}), kPostAuthOff);
    EXPECT_EQ(pwval(), "(absent)");
    EXPECT_EQ(post_callback({{".PASSWORD", "s3cret"}}), kPostNone);
}

TEST_F(WebLogin, OlderCrcCheckValueStillLogsInAndIsReplacedByAHash) {
    set_password("old pw");  // the CRC-16 form
    const std::string crc = pwval();
    EXPECT_EQ(crc.find('$'), std::string::npos);
    EXPECT_EQ(post_callback({{".PASSWORD", "wrong"}}), kPostNone);
    EXPECT_EQ(pwval(), crc);
    EXPECT_EQ(post_callback({{".PASSWORD", "old pw"}}), kPostAuthenticated);
    // The plain password is at hand during a log-in, so a match against the CRC can replace it
    // with a hash. A wrong password leaves the old value, and the second log-in is checked against
    // the new hash.
    EXPECT_TRUE(pwval().starts_with("$")) << pwval();
    EXPECT_EQ(post_callback({{".PASSWORD", "old pw"}}), kPostAuthenticated);
    // A value in hexadecimal, as an older board may have stored it.
    ConfigSetParam("$PWVAL", ("0x" + [] {
                                  char b[8];
                                  std::snprintf(b, sizeof b, "%x",
                                                EccCrc16(0, reinterpret_cast<const std::uint8_t*>("hx"), 2));
                                  return std::string(b);
                              }()).c_str());
    EXPECT_EQ(post_callback({{".PASSWORD", "hx"}}), kPostAuthenticated);
}

TEST_F(WebLogin, FormMayNotSetTheCheckValueNorRedirectOffTheBoard) {
    set_password("pw");
    const std::string before = pwval();
    std::string redirect;
    post_callback({{"$PWVAL", "1234"}}, &redirect);
    EXPECT_EQ(pwval(), before);
    struct Case {
        const char* value;
        const char* want;
    };
    const Case kCases[] = {
        {"settings.htm", "settings.htm"},
        {"http://example.org/x.htm", "index.htm"},
        {"//example.org/", "index.htm"},
        {"x.htm\"><script>alert(1)</script>", "index.htm"},
        {"../etc/x.htm", "index.htm"},
        {".hidden.htm", "index.htm"},
        {"javascript:alert(1)", "index.htm"},
        {"", "index.htm"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.value);
        post_callback({{".REDIRECT", c.value}}, &redirect);
        EXPECT_EQ(redirect, c.want);
    }
    EXPECT_EQ(web::html_escape("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d&#39;");
}

// Writes the target straight into the buffer, past the filter of the default callback, so that the
// page's own escaping is tested by itself.
int quoting_post(HttpSocket*, PostVars* vars) {
    std::snprintf(vars->redirect, sizeof vars->redirect, "%s", "x\"><script>alert(1)</script>");
    return kPostNone;
}

TEST_F(WebLogin, RedirectTargetIsEscapedInThePage) {
    HttpPostCallback previous = HttpPostRegister(quoting_post);
    start();
    const Response r = post("/", "A=1");
    // The server stops before the earlier callback is put back, so no request is served during the
    // change. TearDown calls the shutdown a second time, so it has to accept that.
    HttpWebserverShutdown();
    HttpPostRegister(previous);
    EXPECT_NE(r.body.find("URL=x&quot;&gt;&lt;script&gt;"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("<script>"), std::string::npos);
}

TEST_F(WebLogin, SessionNeedsAddressAndCookie) {
    set_password("secret");
    start();
    const Response login = post("/", ".PASSWORD=secret&.REDIRECT=settings.htm");
    EXPECT_NE(login.head.find("Set-Cookie: vmsession="), std::string::npos);
    EXPECT_NE(login.head.find("; HttpOnly"), std::string::npos);
    EXPECT_NE(login.head.find("; SameSite=Strict"), std::string::npos);
    const std::string cookie = cookies_["127.0.0.1"];
    ASSERT_EQ(cookie.size(), 32u);
    // The page text tells the state: a logged-in client gets the settings form with IF0IPADDRESS,
    // a stranger gets a page with the .PASSWORD field.
    EXPECT_NE(get("/settings.htm").body.find("name=IF0IPADDRESS"), std::string::npos);

    // The same address without the cookie, or with another, is a stranger; so is the cookie
    // from another address.
    cookies_["127.0.0.1"] = "";
    EXPECT_NE(get("/settings.htm").body.find(".PASSWORD"), std::string::npos);
    cookies_["127.0.0.1"] = std::string(32, '0');
    EXPECT_NE(get("/settings.htm").body.find(".PASSWORD"), std::string::npos);
    cookies_["127.0.0.2"] = cookie;
    EXPECT_NE(get("/settings.htm", "127.0.0.2").body.find(".PASSWORD"), std::string::npos);
    cookies_["127.0.0.1"] = cookie;
    EXPECT_NE(get("/settings.htm").body.find("name=IF0IPADDRESS"), std::string::npos);

    // A wrong password leaves the log-in as it is; a new log-in gives a new cookie.
    post("/", ".PASSWORD=nope");
    EXPECT_NE(get("/settings.htm").body.find("name=IF0IPADDRESS"), std::string::npos);
    post("/", ".PASSWORD=secret");
    EXPECT_NE(cookies_["127.0.0.1"], cookie);
    // Log-out ends the session for good.
    const std::string last = cookies_["127.0.0.1"];
    get("/logout.htm");
    // request() stores whichever cookie the log-out answer sets, so the old one is put back to
    // prove that the server itself has dropped it.
    cookies_["127.0.0.1"] = last;
    EXPECT_NE(get("/settings.htm").body.find(".PASSWORD"), std::string::npos);
}

TEST_F(WebLogin, FailedLogInsAreThrottledPerAddressAndInAll) {
    set_password("secret");
    start();
    for (int i = 0; i < web::kLoginFreeFailures; ++i) post("/", ".PASSWORD=guess" + std::to_string(i));
    // Now even the right password waits, from this address and from any other.
    post("/", ".PASSWORD=secret");
    EXPECT_NE(get("/settings.htm").body.find(".PASSWORD"), std::string::npos);
    post("/", ".PASSWORD=secret", "127.0.0.3");
    EXPECT_NE(get("/settings.htm", "127.0.0.3").body.find(".PASSWORD"), std::string::npos);
    // Every failure of this address in its wait doubles its own wait; once it has passed, the
    // right password works.
    webtest::g_now += 10;
    post("/", ".PASSWORD=secret");
    EXPECT_NE(get("/settings.htm").body.find("name=IF0IPADDRESS"), std::string::npos);
    post("/", ".PASSWORD=secret", "127.0.0.3");
    EXPECT_NE(get("/settings.htm", "127.0.0.3").body.find("name=IF0IPADDRESS"), std::string::npos);
}

// The throttle alone, on a stepped clock: how many guesses a pattern of sources gets compared
// within an hour, against one address that guesses whenever it may.
int compared_guesses(int seconds, int per_second, std::uint32_t (*address_of)(int attempt)) {
    // Starts from an empty throttle. The attempt number runs on across the seconds, so the address
    // pattern continues where it stopped. Refused attempts are reported too, with allowed false,
    // but only those let through count as compared.
    web::login_throttle_reset();
    int compared = 0, attempt = 0;
    for (int t = 0; t < seconds; ++t) {
        for (int i = 0; i < per_second; ++i, ++attempt) {
            const std::uint32_t a = address_of(attempt);
            const bool allowed = web::login_allowed(a, 1'000'000 + t);
            compared += allowed ? 1 : 0;
            web::login_failed(a, 1'000'000 + t, allowed);
        }
    }
    return compared;
}

// Guesses as often as it may, several in a second too.
int best_single_address(int seconds) {
    web::login_throttle_reset();
    int compared = 0;
    for (int t = 0; t < seconds; ++t) {
        // Ends because each failure is reported: the throttle must refuse at some point within the
        // same second, or the loop would not finish.
        while (web::login_allowed(0x0A000001, 1'000'000 + t)) {
            ++compared;
            web::login_failed(0x0A000001, 1'000'000 + t, true);
        }
    }
    return compared;
}

// The limit is measured, not written down: what one persistent address achieves in an hour is the
// most that a pattern may achieve.
TEST(LoginThrottle, NoPatternOfAddressesGuessesFasterThanOneAddress) {
    constexpr int kHour = 3600;
    const int single = best_single_address(kHour);
    EXPECT_LT(single, 30);
    struct Case {
        const char* name;
        int per_second;
        std::uint32_t (*address_of)(int attempt);
    };
    // (n / 3) % 18 gives attempts 0 to 2 the first address, 3 to 5 the second, and the first again
    // at 54, after 5.4 seconds at 10 a second. The case with new addresses makes 18000 attempts,
    // which limits per address alone would not hold back.
    const Case kCases[] = {
        {"18 addresses, 3 guesses each in turn, 10 a second", 10,
         [](int n) { return 0x0A000100u + static_cast<std::uint32_t>((n / 3) % 18); }},
        {"as many addresses as the table holds, one a second", 1,
         [](int n) { return 0x0A000200u + static_cast<std::uint32_t>(n % web::kLoginThrottleEntries); }},
        {"a new address for every guess", 5, [](int n) { return 0x0B000000u + static_cast<std::uint32_t>(n); }},
        {"one address guessing every second", 1, [](int) { return 0x0A000001u; }},
        {"two addresses, 3 guesses each", 2, [](int n) { return 0x0A000300u + static_cast<std::uint32_t>((n / 3) % 2); }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_LE(compared_guesses(kHour, c.per_second, c.address_of), single);
    }
    web::login_throttle_reset();
}

TEST(LoginThrottle, FullTableDoesNotEndAWaitAndQuietTimeForgets) {
    web::login_throttle_reset();
    constexpr std::uint32_t kA = 0x0A000001, t0 = 1'000'000;
    for (int i = 0; i < web::kLoginFreeFailures; ++i) web::login_failed(kA, t0, true);
    // Refused attempts in the wait lengthen this address's wait only.
    for (int i = 0; i < 6; ++i) web::login_failed(kA, t0, false);
    // At t0 the shared wait holds an address that never failed; two seconds later it is free and
    // kA is not. Had the six refused attempts lengthened the shared wait as well, it could outlast
    // the second check.
    EXPECT_FALSE(web::login_allowed(0x0A000002, t0));
    EXPECT_TRUE(web::login_allowed(0x0A000002, t0 + 2));
    EXPECT_FALSE(web::login_allowed(kA, t0 + 2));
    // Many other addresses take the table; the waiting address keeps its wait.
    for (std::uint32_t a = 0; a < 3 * web::kLoginThrottleEntries; ++a) web::login_failed(0x0C000000 + a, t0 + 2, false);
    // The loop above reports failures from three times as many addresses as the table has entries,
    // yet the entry of kA must not be pushed out while it waits. Its wait ends somewhere between
    // 30 and 70 seconds after t0.
    EXPECT_FALSE(web::login_allowed(kA, t0 + 30));
    EXPECT_TRUE(web::login_allowed(kA, t0 + 70));
    // A long wait of all addresses ends, and an hour without failures forgets them.
    std::uint32_t t = t0 + 100;
    // These failures are reported as compared, so they lengthen the shared wait. The loop adds one
    // step after the last of them, which the next line takes back.
    for (int i = 0; i < 20; ++i, t += web::kLoginMaxWait) web::login_failed(0x0D000000, t, true);
    t -= web::kLoginMaxWait;  // the last failure
    EXPECT_FALSE(web::login_allowed(0x0D000001, t));
    EXPECT_TRUE(web::login_allowed(0x0D000001, t + web::kLoginMaxWait));
    t += web::kLoginForgetSeconds;
    // One failure short of the free number leaves other addresses unhindered only if the earlier
    // twenty are forgotten.
    for (int i = 0; i < web::kLoginFreeFailures - 1; ++i) web::login_failed(0x0D000001, t, true);
    EXPECT_TRUE(web::login_allowed(0x0D000002, t));
    web::login_throttle_reset();
}

// No password is set, so the origin check alone decides whether a post is applied. A post with
// neither Origin nor Referer passes.
TEST_F(WebLogin, PostFromAnotherSiteIsRefused) {
    start();
    struct Case {
        const char* name;
        std::string lines;
        bool applied;
    };
    // The host is compared without regard to case and as a whole: board:8080 begins with board:80
    // but is another origin, and the refused referer has the name board only in its path.
    const Case kCases[] = {
        {"no origin", "Host: 127.0.0.1\r\n", true},
        {"same origin", "Host: board:80\r\nOrigin: http://Board:80\r\n", true},
        {"same referer", "Host: board\r\nReferer: http://board/settings.htm\r\n", true},
        {"other origin", "Host: board\r\nOrigin: http://evil.example\r\n", false},
        {"null origin", "Host: board\r\nOrigin: null\r\n", false},
        {"other referer", "Host: board\r\nReferer: https://evil.example/board/\r\n", false},
        {"other port", "Host: board:80\r\nOrigin: http://board:8080\r\n", false},
        {"origin without a host line", "Origin: http://board\r\n", false},
    };
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Gives each case its own key, so a setting stored by an earlier case cannot pass for this
        // one's.
        const std::string key = "K" + std::to_string(n++);
        const std::string body = key + "=1";
        const Response r = request("POST / HTTP/1.0\r\n" + c.lines + "Content-Length: " + std::to_string(body.size()) +
                                   "\r\n\r\n" + body);
        char buf[10];
        EXPECT_EQ(ConfigGetParam(key.c_str(), buf, sizeof buf) == kConfigOk, c.applied);
        EXPECT_EQ(r.raw.empty(), !c.applied);
    }
}

TEST(HeadFields, CookiesAndFields) {
    // Holds the awkward forms: blanks around values, a lower-case field name, and a cookie line
    // behind the blank line, which belongs to the body and must not be read.
    const char* head =
        "GET / HTTP/1.0\r\nHost:  board \r\ncookie: a=1; vmsession=abc ; b=2\r\nX: y\r\n\r\nCookie: vmsession=body\r\n";
    std::string v;
    EXPECT_TRUE(web::head_field(head, "HOST", &v));
    EXPECT_EQ(v, "board");
    EXPECT_EQ(web::head_cookie(head, "vmsession"), "abc");
    EXPECT_EQ(web::head_cookie(head, "b"), "2");
    // The whole name has to match; "session" is only the tail of vmsession.
    EXPECT_EQ(web::head_cookie(head, "session"), "");
    EXPECT_FALSE(web::head_field("GET / HTTP/1.0\r\n\r\nHost: x\r\n", "Host", &v));  // after the blank line
    EXPECT_TRUE(web::same_secret("abc", "abc"));
    EXPECT_FALSE(web::same_secret("abc", "abd"));
    EXPECT_FALSE(web::same_secret("abc", "abcd"));
    EXPECT_FALSE(web::same_secret("", "a"));
    EXPECT_NE(web::new_session_token(), web::new_session_token());
}

}  // namespace
