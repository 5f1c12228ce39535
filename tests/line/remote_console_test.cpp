// The remote maintenance console end to end: the console started as the board starts it, its
// serial line on a pty, and raw TCP clients on the listener (127.0.0.1, a free port). Each
// scenario is a script of steps on a fresh console; time-outs run on the stepped clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "line/pty_harness.h"
#include "line/tcp_client.h"
#include "platform/console_secrets.h"
#include "platform/eth_driver.h"
#include "platform/ipc_keys.h"
#include "platform/mono_clock.h"
#include "platform/secret_hash.h"
#include "sys/app_services.h"
#include "sys/line/console_startup.h"
#include "sys/line/line_driver.h"
#include "sys/line/remote_lines.h"
#include "sys/logger.h"

namespace {

using namespace std::chrono_literals;
using test::TcpClient;

// Runs the console through tables of steps, which run() carries out in order against the pty and a
// map of named TCP clients. Both sides consume output through a cursor, so an expectation matches
// what came after the previous match on that side. A script waits for output that shows the
// board's progress before it moves the clock; otherwise the board might not yet have begun the
// wait under test. The last three tests call the pause table, the login step and the secret
// matching directly, without starting a console.
enum class Op {
    kConnect,        // a new client (text: its name, "a" or "b")
    kSend,           // client sends text
    kExpect,         // client receives text
    kExpectNot,      // client has not received text (within a short real wait)
    kExpectClosed,   // the board closes the client (text "silent": nothing unread before the close)
    kHangUp,         // the client closes
    kType,           // typed on the serial terminal
    kExpectPty,      // the serial terminal shows text
    kLog,            // mt_printf(text)
    kLogUntilPty,    // mt_printf(text) again until the serial terminal shows it: after a hang-up
                     // the board gives the console back once it notices, which has no other sign
    kAdvance,        // the stepped clock moves ms
    kNoDialogue,     // no dialogue thread is registered any more
};

// The scripts fill the fields by position, so a step for a client other than "a" has to spell out
// ms as well: {Op::kConnect, "", 0, "b"}.
struct Step {
    Op op;
    std::string text;
    std::int64_t ms = 0;
    std::string client = "a";
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

const std::string kPrompt = "TCP_PASS : ";
const std::string kRefused = "Sorry! You are not permitted. Bye...";
const std::string kAccepted = "OK! You are accepted!";
const std::string kSvcPrompt = "SVC_PASS : ";
const std::string kHalt = "Supervisor console want to connect! Bye...";

// Sends n failing lines and waits for the prompt after each. The first prompt must already be
// consumed, or the first wait would match that one. n is at most 4, as the fifth failure brings
// the refusal instead of a prompt. A word of "" sends an empty line, and "x\r" ends in CR LF.
std::vector<Step> wrong_passwords(int n, const std::string& word = "wrong") {
    std::vector<Step> v;
    for (int i = 0; i < n; ++i) {
        v.push_back({Op::kSend, word + "\n"});
        v.push_back({Op::kExpect, kPrompt});
    }
    return v;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Logging reaches the serial terminal again, and a further session is welcome.
const std::vector<Step> kBackOnSerial = {
    {Op::kLogUntilPty, "log-on-serial\r\n"},
    {Op::kNoDialogue, ""},
};

// Leaves client "a" holding the console and the serial side at the service prompt, so the next
// kType answers that prompt. It copies the strings above during initialisation, so it has to stay
// below them.
const std::vector<Step> kTakeOver = {
    {Op::kConnect, ""},
    {Op::kExpect, "- Welcome to TORB, remote maintenance"},
    {Op::kExpect, kPrompt},
    {Op::kSend, "rvomelk\n"},
    {Op::kExpect, kAccepted},
    {Op::kExpectPty, "### The maintenance console was changed to remote tcp mode!"},
    {Op::kExpectPty, "Enter password to interrupt the remote tcp maintenance..."},
    {Op::kExpectPty, kSvcPrompt},
};

class RemoteConsole : public ::testing::Test {
protected:
    // Device path, listener settings and clock are set before start() brings up the console that
    // uses them. The third setting, 0, is the first pause after a wrong password: with none, the
    // scripts get the next prompt without moving the clock.
    void SetUp() override {
        ASSERT_TRUE(pty_.ok());
        platform::set_ipc_key_base(test::ipc_base_for_this_process());
        line::set_console_device(pty_.slave_path());
        line::set_remote_console_settings({"127.0.0.1", 0, 0});
        platform::set_secret_hash_cost(1);  // the cheapest: the secrets are checked hundreds of times
        std::strcpy(g_ascUtilName, "TORB");
        platform::use_manual_mono_clock(5'000'000);
        start();
    }
    // The console goes down while the stepped clock is still in use, so a running wait does not
    // see the time jump to the real clock.
    void TearDown() override {
        line::console_shutdown();
        platform::use_real_mono_clock();
    }
    void start() {
        ASSERT_EQ(UartInit(), 0);
        // Clients connect to the port reported here, which is 0 until the listener has one, so
        // both conditions are waited for.
        ASSERT_TRUE(test::wait_for([] { return line::console_started() && line::remote_console_port() != 0; }));
    }
    // The cursor goes back to 0 together with take(), which empties the collected text: a cursor
    // left beyond the new, shorter text would find nothing.
    void restart() {
        clients_.clear();
        line::console_shutdown();
        pty_.take();
        pty_cursor_ = 0;
        start();
    }
    // The predicate does the work: read_until() stops once it returns true, so the cursor moves
    // once, past the match. With "SVC_PASS : " (11 characters) found at 40, the cursor becomes 51,
    // and expecting the prompt again needs a new one. found is kept because read_until() returns
    // its text on a time-out as well.
    bool expect_pty(const std::string& text) {
        bool found = false;
        pty_.read_until([&](const std::string& s) {
            const auto at = s.find(text, pty_cursor_);
            if (at == std::string::npos) return false;
            pty_cursor_ = at + text.size();
            found = true;
            return true;
        });
        return found;
    }
    // Prints again after each 100 ms without a match, since a line logged before the board takes
    // the console back does not reach the terminal.
    bool log_until_pty(const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + 5s;
        // Cut at the first CR, so the match does not depend on how the terminal passes the line
        // end: "log-on-serial\r\n" is looked for as "log-on-serial". Without a CR the whole text
        // is kept.
        const std::string shown = text.substr(0, text.find('\r'));
        while (std::chrono::steady_clock::now() < end) {
            mt_printf("%s", text.c_str());
            bool found = false;
            pty_.read_until(
                [&](const std::string& s) {
                    const auto at = s.find(shown, pty_cursor_);
                    if (at == std::string::npos) return false;
                    pty_cursor_ = at + shown.size();
                    found = true;
                    return true;
                },
                100ms);
            if (found) return true;
        }
        return false;
    }
    static bool dialogue_registered() {
        const auto names = platform::eth_thread_names();
        return std::find(names.begin(), names.end(), "TcpLine_Task") != names.end();
    }
    // A failed ASSERT ends this call and drops the remaining steps, yet the test goes on; a caller
    // that must stop checks HasFatalFailure(). Steps on a client need an earlier kConnect with
    // that name, as c is null before it.
    void run(const std::vector<Step>& steps) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step& s = steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + ": " + s.text);
            TcpClient* c = clients_.count(s.client) ? clients_[s.client].get() : nullptr;
            switch (s.op) {
                case Op::kConnect:
                    clients_[s.client] = std::make_unique<TcpClient>(line::remote_console_port());
                    ASSERT_TRUE(clients_[s.client]->connected());
                    break;
                case Op::kSend: c->send(s.text); break;
                case Op::kExpect: ASSERT_TRUE(c->expect(s.text)) << c->all(); break;
                // Waits in real time, as the stepped clock stands still here. Other text that
                // arrives stays unread, since expect() moves the cursor on a match alone.
                case Op::kExpectNot: ASSERT_FALSE(c->expect(s.text, 50ms)) << c->all(); break;
                case Op::kExpectClosed:
                    ASSERT_TRUE(c->expect_closed()) << c->all();
                    // By now the client has read to the end of the stream, so unread() holds
                    // whatever the board sent after the last match. With any other step text that
                    // remainder is not checked.
                    if (s.text == "silent") {
                        EXPECT_EQ(c->unread(), "");
                    }
                    break;
                case Op::kHangUp: c->close(); break;
                case Op::kType: pty_.type(s.text); break;
                case Op::kExpectPty: ASSERT_TRUE(expect_pty(s.text)) << pty_.read_until([](auto&) { return false; }, 0ms); break;
                case Op::kLog: mt_printf("%s", s.text.c_str()); break;
                case Op::kLogUntilPty: ASSERT_TRUE(log_until_pty(s.text)); break;
                case Op::kAdvance: platform::advance_mono_clock_ms(s.ms); break;
                case Op::kNoDialogue: ASSERT_TRUE(test::wait_for([] { return !dialogue_registered(); })); break;
            }
        }
    }

    test::PtyHarness pty_;
    std::size_t pty_cursor_ = 0;
    std::map<std::string, std::unique_ptr<TcpClient>> clients_;
};

TEST_F(RemoteConsole, Scripts) {
    // Four failures still leave a prompt, so the right password is accepted after them, while a
    // fifth failure is refused. In the 60 s script the line must still echo a backspace 59'000 ms
    // after the "*", and must be closed 60'010 ms after that second echo, 10 ms past the limit.
    const Scenario scenarios[] = {
        {"four wrong passwords, then the right one; the stop word gives the console back",
         std::vector<Step>{{Op::kConnect, ""}, {Op::kExpect, kPrompt}} + wrong_passwords(4) +
             std::vector<Step>{{Op::kSend, "rvomelk\n"},
                               {Op::kExpect, kAccepted},
                               {Op::kExpectPty, kSvcPrompt},
                               {Op::kLog, "log-on-tcp\r\n"},
                               {Op::kExpect, "log-on-tcp"},
                               {Op::kType, "nothalt\n"},
                               {Op::kExpectPty, kSvcPrompt},
                               {Op::kType, "rhalt\n"},
                               {Op::kExpectPty, "OK! TCP maintenance has been halted!"},
                               {Op::kExpect, kHalt},
                               {Op::kExpectClosed, ""}} +
             kBackOnSerial},
        {"five wrong passwords: refused and closed",
         std::vector<Step>{{Op::kConnect, ""}, {Op::kExpect, kPrompt}} + wrong_passwords(4) +
             std::vector<Step>{{Op::kSend, "wrong\n"}, {Op::kExpect, kRefused}, {Op::kExpectClosed, "silent"}} +
             kBackOnSerial},
        {"an empty line counts as a failure",
         std::vector<Step>{{Op::kConnect, ""}, {Op::kExpect, kPrompt}} + wrong_passwords(4, "") +
             std::vector<Step>{{Op::kSend, "\r\n"}, {Op::kExpect, kRefused}, {Op::kExpectClosed, "silent"}}},
        {"CR LF from a telnet client is one line end",
         std::vector<Step>{{Op::kConnect, ""}, {Op::kExpect, kPrompt}} + wrong_passwords(4, "x\r") +
             std::vector<Step>{{Op::kSend, "rvomelk\r\n"}, {Op::kExpect, kAccepted}, {Op::kHangUp, ""}} +
             kBackOnSerial},
        {"a connection asking for the password gives way to a new one",
         {{Op::kConnect, ""},
          {Op::kExpect, kPrompt},
          {Op::kSend, "rvome"},  // half typed: still asking
          {Op::kConnect, "", 0, "b"},
          {Op::kExpectClosed, ""},
          {Op::kExpect, kPrompt, 0, "b"},
          {Op::kSend, "ruxilavomelk\n", 0, "b"},
          {Op::kExpect, kAccepted, 0, "b"},
          {Op::kExpectPty, kSvcPrompt},
          {Op::kType, "ruxilahalt\n"},
          {Op::kExpectClosed, "", 0, "b"}}},
        {"a connection while a session holds the console is closed at once; the session goes on",
         kTakeOver + std::vector<Step>{{Op::kConnect, "", 0, "b"},
                                       {Op::kExpectClosed, "silent", 0, "b"},
                                       {Op::kLog, "still-on-tcp\r\n"},
                                       {Op::kExpect, "still-on-tcp"},
                                       {Op::kType, "rhalt\n"},
                                       {Op::kExpect, kHalt},
                                       {Op::kExpectClosed, ""}}},
        {"60 s of silence at the prompt: closed without a word",
         {{Op::kConnect, ""},
          {Op::kExpect, kPrompt},
          // A typed character restarts the silence and shows the reader is waiting.
          {Op::kSend, "x"},
          {Op::kExpect, "*"},
          {Op::kAdvance, "", 59'000},
          {Op::kSend, "\b"},
          {Op::kExpect, "\b \b"},
          {Op::kAdvance, "", 60'010},
          {Op::kExpectClosed, "silent"}}},
        {"the peer hanging up after the take-over gives the console back",
         kTakeOver + std::vector<Step>{{Op::kLog, "on-tcp\r\n"}, {Op::kExpect, "on-tcp"}, {Op::kHangUp, ""}} +
             kBackOnSerial +
             std::vector<Step>{{Op::kConnect, "", 0, "b"}, {Op::kExpect, kPrompt, 0, "b"}}},
    };
    for (const auto& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        run(sc.steps);
        restart();
    }
}

// One console serves all the rounds, without restart(), so a round that failed to give something
// back would show in a later one. The serial text keeps growing and pty_cursor_ moves on with it,
// so a round cannot pass on the notices of the one before.
TEST_F(RemoteConsole, FiveHundredTakeOverRoundsLeaveLoggingOnTheSerialLine) {
    for (int round = 0; round < 500; ++round) {
        SCOPED_TRACE(round);
        run(kTakeOver + std::vector<Step>{{Op::kType, "rhalt\n"}, {Op::kExpect, kHalt}, {Op::kExpectClosed, ""}});
        clients_.clear();
        // run() comes back here even after a failed step; going on would let the remaining rounds
        // wait out their deadlines.
        if (HasFatalFailure()) return;
    }
    run(kBackOnSerial);
}

// A wrong password's pause grows per address and outlives the connection: hanging up and
// calling again does not shorten it. A success starts the count again.
TEST_F(RemoteConsole, WrongPasswordsPauseGrowsPerAddressAcrossReconnects) {
    line::set_remote_console_settings({"127.0.0.1", 0, 500, 8000});
    // Logged once the failure is counted: the clock moves only after that.
    const std::string kWrongLogged = "remote console: wrong password from 127.0.0.1";
    // Pauses are tested from both sides: no prompt at 490 ms, the prompt at 490 + 10 = 500. The
    // next two failures double it, to 990 + 10 and 1990 + 10. The hang-up comes before the clock
    // moves, so "b" meets the whole 1000 ms. kNoDialogue precedes "c" because a connection made
    // while a session holds the console is closed at once.
    const std::vector<Step> script = {
        {Op::kConnect, ""},
        {Op::kExpect, kPrompt},
        {Op::kSend, "wrong\n"},
        {Op::kExpectPty, kWrongLogged},
        {Op::kAdvance, "", 490},
        {Op::kExpectNot, kPrompt},
        {Op::kAdvance, "", 10},
        {Op::kExpect, kPrompt},
        {Op::kSend, "wrong\n"},
        {Op::kExpectPty, kWrongLogged},
        {Op::kHangUp, ""},
        // Calling again: the 1 s of the second failure is still running.
        {Op::kConnect, "", 0, "b"},
        {Op::kExpect, "- Welcome to TORB, remote maintenance", 0, "b"},
        {Op::kAdvance, "", 990},
        {Op::kExpectNot, kPrompt, 0, "b"},
        {Op::kAdvance, "", 10},
        {Op::kExpect, kPrompt, 0, "b"},
        {Op::kSend, "wrong\n", 0, "b"},
        {Op::kExpectPty, kWrongLogged},
        {Op::kAdvance, "", 1990},
        {Op::kExpectNot, kPrompt, 0, "b"},
        {Op::kAdvance, "", 10},
        {Op::kExpect, kPrompt, 0, "b"},
        {Op::kSend, "rvomelk\n", 0, "b"},
        {Op::kExpect, kAccepted, 0, "b"},
        {Op::kExpectPty, kSvcPrompt},
        {Op::kType, "rhalt\n"},
        {Op::kExpectClosed, "", 0, "b"},
        // The success started the row again: the next wrong password costs 0.5 s.
        {Op::kNoDialogue, ""},
        {Op::kConnect, "", 0, "c"},
        {Op::kExpect, kPrompt, 0, "c"},
        {Op::kSend, "wrong\n", 0, "c"},
        {Op::kExpectPty, kWrongLogged},
        {Op::kAdvance, "", 490},
        {Op::kExpectNot, kPrompt, 0, "c"},
        {Op::kAdvance, "", 10},
        {Op::kExpect, kPrompt, 0, "c"},
    };
    run(script);
}

TEST(RemotePasswordPause, DoublesToItsCeilingPerAddressAndRotationGainsNothing) {
    platform::use_manual_mono_clock(5'000'000);
    line::set_remote_console_settings({"127.0.0.1", 0, 500, 8000});
    // Doubling from 500 reaches 8000 at the fifth failure; the sixth would be 16000 and is held at
    // the ceiling.
    const int want[] = {500, 1000, 2000, 4000, 8000, 8000};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(line::remote_password_failed(0x0A000001), want[i]) << i + 1;
    // The clock has not moved, yet the six pauses are not added up to 23500 ms: what is left is
    // the last one, counted from the last failure.
    EXPECT_EQ(line::remote_pause_left_ms(0x0A000001), 8000);
    platform::advance_mono_clock_ms(3000);
    EXPECT_EQ(line::remote_pause_left_ms(0x0A000001), 5000);
    EXPECT_EQ(line::remote_pause_left_ms(0x0A000002), 0);  // another address owes nothing
    // Filling the table with other addresses evicts the oldest, and the newcomer takes over its
    // count: a guesser rotating through more addresses than the table holds starts no row afresh.
    for (std::uint32_t a = 0; a + 1 < kTcpGuessAddresses; ++a) EXPECT_EQ(line::remote_password_failed(0x0B000000 + a), 500);
    // Together with 0x0A000001, the loop's kTcpGuessAddresses - 1 addresses fill the table, so
    // this one evicts that oldest row. It inherits six failures, making this the seventh, which
    // costs 8000 rather than 500.
    EXPECT_EQ(line::remote_password_failed(0x0C000000), 8000);
    line::remote_password_accepted(0x0C000000);
    EXPECT_EQ(line::remote_pause_left_ms(0x0C000000), 0);
    EXPECT_EQ(line::remote_password_failed(0x0C000000), 500);
    platform::use_real_mono_clock();
}

// Calls the login step on hand-made records, without a reader or a socket. A line matches when it
// begins with a password: "rvomelkxyz" passes, "rvomel" is too short, and "xrvomelk" has it in the
// wrong place.
TEST(TcpLogin, PasswordMatchingRule) {
    struct Case {
        const char* typed;
        int want;
    };
    const Case cases[] = {
        {"rvomelk", kEvtTakeOver},       {"RVOMELK", kEvtTakeOver},  // lowercased by the reader
        {"rvomelkxyz", kEvtTakeOver},    {"ruxilavomelk", kEvtTakeOver},
        {"rvomel", 0},                   {"", 0},
        {"rhalt", 0},                    {"xrvomelk", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        ParArgs rec;
        par_clear(&rec);
        std::string lowered = c.typed;
        std::transform(lowered.begin(), lowered.end(), lowered.begin(), ::tolower);
        std::strcpy(rec.line, lowered.c_str());
        par_parse(&rec);
        int failures = 0;
        EXPECT_EQ(line::tcp_login_step(0, rec, &failures), c.want);
        // A mismatch returns 0 and adds one to the caller's count; a match leaves the count alone.
        EXPECT_EQ(failures, c.want == 0 ? 1 : 0);
    }
    ParArgs rec;
    par_clear(&rec);
    // With four failures behind it, the empty line is the fifth and ends the login. In the calls
    // after it the read status decides: a closed line and a time-out have their own events, and -1
    // gives none.
    int failures = 4;
    EXPECT_EQ(line::tcp_login_step(0, rec, &failures), kEvtPermitError);
    EXPECT_EQ(line::tcp_login_step(kParLineClosed, rec, &failures), kEvtReadFailed);
    EXPECT_EQ(line::tcp_login_step(kParTimedOut, rec, &failures), kEvtTimeOut);
    EXPECT_EQ(line::tcp_login_step(-1, rec, &failures), 0);
}

// As many typed characters as the secret is long are compared: the first 7 of "abcdefgh" match,
// "abcdef" has 6 and fails, and "abcdefx" differs in the seventh.
TEST(ConsoleSecrets, HashedLengthPrefixMatching) {
    const auto s = platform::make_console_secrets({"abcdefg", "abcdefghijkl", "stop", "stopstopst"});
    EXPECT_TRUE(platform::console_secret_matches(s, platform::kPasswordShort, "abcdefg"));
    EXPECT_TRUE(platform::console_secret_matches(s, platform::kPasswordShort, "abcdefgh"));
    EXPECT_FALSE(platform::console_secret_matches(s, platform::kPasswordShort, "abcdef"));
    EXPECT_FALSE(platform::console_secret_matches(s, platform::kPasswordShort, "abcdefx"));
    EXPECT_TRUE(platform::console_secret_matches(s, platform::kStopWordShort, "stop"));
    // Secrets that were not filled in must not match; an empty one treated as a prefix would fit
    // any line.
    EXPECT_FALSE(platform::console_secret_matches(platform::ConsoleSecrets{}, platform::kStopWordShort, "stop"));
}

}  // namespace
