// The maintenance console end to end: the console started as the board starts it, its serial
// line on a pty, the remote line on a loopback TCP client; time-outs and the pauses after a
// wrong password run on the stepped clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "line/pty_harness.h"
#include "line/tcp_client.h"
#include "mnt/maint_task.h"
#include "platform/ipc_keys.h"
#include "platform/mono_clock.h"
#include "platform/secret_hash.h"
#include "sys/app_services.h"
#include "sys/line/console_startup.h"
#include "sys/line/line_driver.h"
#include "sys/line/line_multiplexer.h"
#include "sys/line/remote_lines.h"

namespace {

using namespace std::chrono_literals;

constexpr int kDelayMs = 1000;
const std::string kPassword = "Enter Password: ";
const std::string kPrompt = "\n\rmain> ";
const std::string kWrong = "maintenance console: wrong password";
const std::string kGreeting = "\n\n\n\r Quarn-JW System, TORB Maintenance Utility\n\r";

class MaintConsole : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.ok());
        platform::set_ipc_key_base(test::ipc_base_for_this_process());
        line::set_console_device(pty_.slave_path());
        line::set_remote_console_settings({"127.0.0.1", 0, 0});
        platform::set_secret_hash_cost(1);  // the cheapest: the secrets are checked hundreds of times
        std::strcpy(g_ascUtilName, "TORB");
        platform::use_manual_mono_clock(5'000'000);
        mnt::set_login_delay({kDelayMs, 8 * kDelayMs});
        mnt::install_console();
        ASSERT_EQ(UartInit(), 0);
        ASSERT_TRUE(test::wait_for([] { return line::console_started() && line::remote_console_port() != 0; }));
        ASSERT_TRUE(expect("Quarn-JW System, TORB Maintenance Utility \n\r version ")) << unread();
    }
    void TearDown() override {
        line::console_shutdown();
        install_console_services({});
        platform::use_real_mono_clock();
    }
    // The serial line writes every line feed as CR LF (its terminal's output setting).
    bool expect(const std::string& typed_text, std::chrono::milliseconds deadline = 5s) {
        std::string text;
        for (char c : typed_text) {
            if (c == '\n') text += '\r';
            text += c;
        }
        bool found = false;
        pty_.read_until(
            [&](const std::string& s) {
                const auto at = s.find(text, cursor_);
                if (at == std::string::npos) return false;
                cursor_ = at + text.size();
                found = true;
                return true;
            },
            deadline);
        return found;
    }
    std::string unread() { return pty_.read_until([](auto&) { return false; }, 0ms).substr(cursor_); }
    void type(const std::string& s) { pty_.type(s); }
    void login() {
        type("k");
        ASSERT_TRUE(expect(kPassword));
        type("zulmo\r");
        ASSERT_TRUE(expect(kPrompt)) << unread();
        ASSERT_EQ(mnt_getInMaintenance(), 1);
    }
    // A wrong word's pause: nothing before its time, the prompt again once it has passed.
    void sit_out_pause(int ms) {
        platform::advance_mono_clock_ms(ms - 10);
        type("z");  // typed during the pause: waits for the next prompt
        EXPECT_FALSE(expect(kPassword, 50ms));
        platform::advance_mono_clock_ms(10);
        ASSERT_TRUE(expect(kPassword));
        ASSERT_TRUE(expect("*"));  // the waiting key is the first character of the next try
        type("\b");
    }

    test::PtyHarness pty_;
    std::size_t cursor_ = 0;
};

TEST_F(MaintConsole, LoginRules) {
    // Typed while idle: the first key starts the login, the rest is read as the password.
    type("zulmo\r");
    ASSERT_TRUE(expect(kPassword));
    ASSERT_TRUE(expect("****")) << unread();
    ASSERT_TRUE(expect(kWrong)) << unread();
    EXPECT_EQ(mnt_IsLogState(), 1);
    sit_out_pause(kDelayMs);
    // Prefix rule: four letters are not enough; the pause grows with each failure in a row.
    type("zulm\r");
    ASSERT_TRUE(expect(kWrong));
    sit_out_pause(2 * kDelayMs);
    type("ZULMO\r");  // echoed masked, lowercased, accepted
    ASSERT_TRUE(expect("*****"));
    ASSERT_TRUE(expect("\r\n" + kPrompt)) << unread();
    type("exit\r");
    ASSERT_TRUE(expect(kGreeting));
    EXPECT_EQ(mnt_getInMaintenance(), 0);
    // A success starts the row again; a longer word that begins with the password is accepted.
    type("k");
    ASSERT_TRUE(expect(kPassword));
    type("nope\r");
    ASSERT_TRUE(expect(kWrong));
    sit_out_pause(kDelayMs);
    type("zulmoX more\r");
    ASSERT_TRUE(expect(kPrompt));
    type("x\r");
    ASSERT_TRUE(expect(kGreeting));
    // An empty line at the password prompt returns to idle.
    type("k");
    ASSERT_TRUE(expect(kPassword));
    type("\r");
    ASSERT_TRUE(expect("\n\r"));
    ASSERT_TRUE(test::wait_for([] { return mnt_IsLogState() == 0; }));
    EXPECT_EQ(unread().find(kPassword), std::string::npos);
}

TEST_F(MaintConsole, CommandsAndHistoryAcrossSessions) {
    login();
    type("VER\r");
    ASSERT_TRUE(expect(" ArmBoot version : N/A\r\n"));
    ASSERT_TRUE(expect(" PLD version : 0x"));
    ASSERT_TRUE(expect(kPrompt));
    type("\r");  // an empty line: the prompt again
    ASSERT_TRUE(expect(kPrompt));
    type("q\r");
    ASSERT_TRUE(expect("\r\n\x07\x07\t Bad input!\n\r" + kPrompt));
    type("help\r");
    ASSERT_TRUE(expect("   exit(or x)                   - exit monitor mode\r\n\r\n" + kPrompt));
    type("exit\r");
    ASSERT_TRUE(expect(kGreeting));
    // The next session's up arrow recalls the previous session's lines, newest first.
    login();
    type("\x1b[A");
    ASSERT_TRUE(expect("exit"));
    type("\x1b[A");
    ASSERT_TRUE(expect("help"));
    type("\x1b[A\x1b[A");
    ASSERT_TRUE(expect("VER"));
    type("\r");
    ASSERT_TRUE(expect(" ArmBoot version"));
    ASSERT_TRUE(expect(kPrompt));
}

TEST_F(MaintConsole, AnHourWithoutAKeystrokeEndsTheSession) {
    login();
    type("v");
    ASSERT_TRUE(expect("v"));
    platform::advance_mono_clock_ms(3'599'000);
    type("\b");
    ASSERT_TRUE(expect("\b \b"));  // the hour counts from the last keystroke
    EXPECT_EQ(mnt_getInMaintenance(), 1);
    platform::advance_mono_clock_ms(3'600'010);
    ASSERT_TRUE(expect(kGreeting));
    EXPECT_EQ(mnt_getInMaintenance(), 0);
    // The login prompt has the same hour.
    type("k");
    ASSERT_TRUE(expect(kPassword));
    type("z");
    ASSERT_TRUE(expect("*"));
    platform::advance_mono_clock_ms(3'600'010);
    ASSERT_TRUE(expect("\n\r"));
    ASSERT_TRUE(test::wait_for([] { return mnt_IsLogState() == 0; }));
}

TEST_F(MaintConsole, RemoteTakeOverAnswersCommands) {
    test::TcpClient tcp(line::remote_console_port());
    ASSERT_TRUE(tcp.connected());
    ASSERT_TRUE(tcp.expect("TCP_PASS : "));
    tcp.send("rvomelk\r\n");
    ASSERT_TRUE(tcp.expect("OK! You are accepted!"));
    ASSERT_TRUE(expect("SVC_PASS : "));
    // The console's login starts on the take-over itself, without a key.
    ASSERT_TRUE(tcp.expect(kPassword)) << tcp.all();
    tcp.send("zulmo\r\n");
    ASSERT_TRUE(tcp.expect(kPrompt)) << testing::PrintToString(tcp.all());
    tcp.send("ver\r\n");
    ASSERT_TRUE(tcp.expect(" ArmBoot version : N/A\r\n")) << tcp.all();
    ASSERT_TRUE(tcp.expect(kPrompt)) << testing::PrintToString(tcp.all());
    tcp.send("tr mt on\r\n");
    ASSERT_TRUE(tcp.expect("\r\n mt trace enabled -\r\n"));
    tcp.send("exit\r\n");
    ASSERT_TRUE(tcp.expect(kGreeting));
    EXPECT_EQ(unread().find(kPassword), std::string::npos);  // nothing of it on the serial line
}

// An operator accepted on the remote line gets the password prompt there, whatever line end or
// further text the segment with the remote password carried.
TEST_F(MaintConsole, EveryAcceptedRemoteOperatorGetsThePasswordPrompt) {
    struct Case {
        const char* name;
        std::string segment;   // the remote password's segment
        bool password_in_it;  // the console password came in the same segment
    };
    const Case cases[] = {
        {"CR LF", "rvomelk\r\n", false},
        {"CR alone", "rvomelk\r", false},
        {"LF alone", "rvomelk\n", false},
        {"CR NUL", std::string("rvomelk\r\0", 9), false},
        {"the console password in the same segment", "rvomelk\r\nzulmo\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TcpClient tcp(line::remote_console_port());
        ASSERT_TRUE(tcp.expect("TCP_PASS : "));
        tcp.send(c.segment);
        ASSERT_TRUE(tcp.expect("OK! You are accepted!"));
        ASSERT_TRUE(tcp.expect(kPassword)) << testing::PrintToString(tcp.all());
        if (!c.password_in_it) tcp.send("zulmo\r\n");
        ASSERT_TRUE(tcp.expect(kPrompt)) << testing::PrintToString(tcp.all());
        EXPECT_EQ(tcp.unread().find(kPassword), std::string::npos);  // one prompt, one login
        tcp.send("exit\r\n");
        ASSERT_TRUE(tcp.expect(kGreeting));
        tcp.close();
        ASSERT_TRUE(test::wait_for([] { return LI_GetIputLine(0) == kCommSerialLine && mnt_IsLogState() == 0; }));
    }
}

// Whoever has the console after a hand-over logs in afresh: a session does not outlive the
// operator who opened it, whether the remote peer hangs up, the serial line takes the console
// back, or a remote session takes it from a serial operator.
TEST_F(MaintConsole, AHandOverLogsTheConsoleOut) {
    auto remote_login = [&](test::TcpClient& tcp) {
        ASSERT_TRUE(tcp.expect("TCP_PASS : "));
        tcp.send("rvomelk\r\n");
        ASSERT_TRUE(tcp.expect(kPassword)) << tcp.all();
        tcp.send("zulmo\r\n");
        ASSERT_TRUE(tcp.expect(kPrompt)) << testing::PrintToString(tcp.all());
        ASSERT_EQ(mnt_getInMaintenance(), 1);
    };
    {
        SCOPED_TRACE("the remote peer hangs up without exit");
        test::TcpClient a(line::remote_console_port());
        remote_login(a);
        a.close();
        ASSERT_TRUE(expect(kGreeting)) << unread();  // logged out on the serial line
        ASSERT_TRUE(test::wait_for([] { return mnt_getInMaintenance() == 0 && mnt_IsLogState() == 0; }));
        // The next remote operator, who knows only the remote password, meets the console's.
        test::TcpClient b(line::remote_console_port());
        ASSERT_TRUE(b.expect("TCP_PASS : "));
        b.send("rvomelk\r\n");
        ASSERT_TRUE(b.expect(kPassword)) << b.all();
        EXPECT_EQ(b.unread().find("main> "), std::string::npos);
        b.send("zulmo\r\n");
        ASSERT_TRUE(b.expect(kPrompt));
        b.send("exit\r\n");
        ASSERT_TRUE(b.expect(kGreeting));
        b.close();
        ASSERT_TRUE(test::wait_for([] { return LI_GetIputLine(0) == kCommSerialLine; }));
    }
    {
        SCOPED_TRACE("the serial line takes the console back");
        test::TcpClient a(line::remote_console_port());
        remote_login(a);
        type("rhalt\r");
        ASSERT_TRUE(a.expect_closed());
        ASSERT_TRUE(expect(kGreeting)) << unread();
        ASSERT_TRUE(test::wait_for([] { return mnt_getInMaintenance() == 0 && mnt_IsLogState() == 0; }));
        // The serial operator starts a login of their own with a key.
        type("k");
        ASSERT_TRUE(expect(kPassword)) << unread();
        type("\r");
        ASSERT_TRUE(test::wait_for([] { return mnt_IsLogState() == 0; }));
    }
    {
        SCOPED_TRACE("a remote session takes the console from a serial operator");
        login();
        test::TcpClient a(line::remote_console_port());
        ASSERT_TRUE(a.expect("TCP_PASS : "));
        a.send("rvomelk\r\n");
        ASSERT_TRUE(a.expect(kPassword)) << testing::PrintToString(a.all());
        EXPECT_EQ(a.all().find("main> "), std::string::npos);
        a.send("ver\r\n");  // not a password: no command runs
        ASSERT_TRUE(a.expect(kWrong));
        platform::advance_mono_clock_ms(kDelayMs);
        ASSERT_TRUE(a.expect(kPassword));
        EXPECT_EQ(a.all().find("ArmBoot version"), std::string::npos);
    }
}

TEST(LoginDelay, GrowsToItsCeiling) {
    mnt::set_login_delay({500, 3000});
    const int want[] = {500, 1000, 2000, 3000, 3000};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(mnt::login_delay_ms(i + 1), want[i]) << i + 1;
}

}  // namespace
