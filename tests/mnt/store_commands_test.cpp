// "show", "dir", "cat", "rm" and "remove files" on a provisioned board root with greetings,
// prompts and messages laid out as the voice-mail engine stores them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/app_state.h"
#include "mnt/console_fixture.h"
#include "mnt/store_commands.h"
#include "platform/bytes.h"
#include "sys/boot_env.h"
#include "sys/config_store.h"
#include "vsf/message_header.h"

namespace {

namespace fs = std::filesystem;
using mnt_test::ConsoleTest;

// Fixture for commands that work on board files. Tests name files by board path, such as
// /mnt/nand21/7.usr; board() maps the path under the root's host directory, put() and exists()
// prepare and check files there, and run() issues the command line.
class StoreCommands : public ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        // Two tests switch this to 0 partway and leave it so, which is why SetUp has to choose 1
        // again. With 1 the messages are looked up on drives such as nand21 and nand22, with 0 in
        // /mnt/nand2.
        g_oboard_type = 1;
        mnt::install_store_commands();
    }
    // The greeting sets whose presence (event 33) went to the call server since the last call.
    std::vector<int> reported_sets() {
        std::vector<int> sets;
        for (const auto& m : sent_code(33)) sets.push_back(m.size() > 9 ? m[9] : -1);
        return sets;
    }
    // relative_path() drops the leading slash. Joining an absolute path with / would discard the
    // root and yield the path itself, so /mnt/nand21/5.usr would name a file of the host.
    fs::path board(const std::string& p) const { return root_.dir() / fs::path(p).relative_path(); }
    void put(const std::string& p, const std::string& content) {
        fs::create_directories(board(p).parent_path());
        // The temporary stream closes at the end of this statement, so the content is written out
        // before the next command reads it. Binary mode keeps encoded headers byte for byte.
        std::ofstream(board(p), std::ios::binary) << content;
    }
    bool exists(const std::string& p) const { return fs::exists(board(p)); }
};

// Builds a message file: an encoded header of 132 bytes and the five bytes "voice", 137 in all,
// which is the size cat prints. The year is a single byte, so callers can test how it falls into a
// century.
std::string message(std::uint8_t year) {
    vsf::UsrMsgHeader h;
    std::memcpy(h.callee_str, "201", 3);
    h.callee = 0x201;
    std::memcpy(h.caller_str, "305", 3);
    // The number has one digit more than the string, 305A against 305, so the expected text
    // [caller:305A(305)] shows which of the two is printed first and that the number is printed in
    // hexadecimal.
    h.caller = 0x305A;
    std::memcpy(h.cli_info, "Alice", 5);
    std::memcpy(h.preamble, "/mnt/nand22/7.pre", 17);
    h.day = 3;
    h.month = 11;
    h.year = year;
    h.week = 4;
    h.hour = 9;
    h.min = 5;
    h.sec = 7;
    const auto b = vsf::encode_msg_header(h);
    return std::string(b.begin(), b.end()) + "voice";
}

TEST_F(StoreCommands, ShowListsConfigurationGreetingsAndMessages) {
    EXPECT_EQ(run("show"), "");
    EXPECT_EQ(run("show x"), "");
    // Two secrets of different length, five and six characters, both have to appear as eight
    // asterisks, so the listing doesn't give away the length. The address shows that an ordinary
    // value is printed as it is.
    ConfigSetParam("$PWVAL", "12345");
    ConfigSetParam("SMTPPASS", "secret");
    ConfigSetParam("IF0IPADDRESS", "192.168.100.7");
    const std::string c = run("show c");
    EXPECT_EQ(c.rfind("\r\n #### ConfigPara Table List ###\r\n [001] ", 0), 0u) << c;
    EXPECT_NE(c.find(" $PWVAL = ********\r\n"), std::string::npos) << c;
    EXPECT_NE(c.find(" SMTPPASS = ********\r\n"), std::string::npos) << c;
    EXPECT_EQ(c.find("12345"), std::string::npos);
    EXPECT_EQ(c.find("secret"), std::string::npos);
    EXPECT_NE(c.find(" = 192.168.100.7\r\n"), std::string::npos) << c;

    put("/mnt/nand1/stg/2_5.sys", "g");
    // Numbers up to 100 are listed, in the order of the number: 5 comes before 100, where an order
    // by name would put 2_100.sys first.
    put("/mnt/nand1/stg/2_100.sys", "g");
    put("/mnt/nand1/stg/3_101.sys", "g");  // past the set's numbers
    const std::string s = run("show s");
    EXPECT_NE(s.find("\r\n[S/G TYPE #2]\r\n/mnt/nand1/stg/2_5.sys\r\n/mnt/nand1/stg/2_100.sys\r\n\r\n[S/G TYPE #3]\r\n\r\n"),
              std::string::npos)
        << s;

    put("/mnt/nand22/7.usr", message(5));
    put("/mnt/nand21/7.usr", message(5));  // the first drive that has it is listed
    put("/mnt/nand32/2000.usr", message(5));
    put("/mnt/nand31/0.usr", message(5));  // number 0 is not listed
    const std::string u = run("show u");
    EXPECT_EQ(u.rfind("\r\n[USER MESSAGE LISTS : MAX 2000]\r\n/mnt/nand21/7.usr\r\n/mnt/nand32/2000.usr\r\n", 0), 0u) << u;
    g_oboard_type = 0;
    EXPECT_EQ(run("show u").find(".usr"), std::string::npos);
}

TEST_F(StoreCommands, DirListsInReverseOrderWithSizesAndFreeSpace) {
    EXPECT_EQ(run("dir /dev"), "");
    EXPECT_EQ(run("dir /proc"), "");
    EXPECT_EQ(run("dir"), "");
    put("/mnt/nand1/stg/1_1.sys", std::string(300, 'x'));
    put("/mnt/nand1/stg/2_1.sys", "ab");
    const std::string out = run("dir /mnt/nand1/stg");
    // The size is right-aligned in 9 columns and the name in 23: the seven characters of 2_1.sys
    // leave 16 spaces, and the eleven of consoleauth in a later test leave 12.
    const std::size_t second = out.find("        2" + std::string(16, ' ') + "2_1.sys\r\n");
    const std::size_t first = out.find("      300" + std::string(16, ' ') + "1_1.sys\r\n");
    ASSERT_NE(second, std::string::npos) << out;
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_LT(second, first);
    EXPECT_LT(first, out.find("                   ..\r\n"));
    EXPECT_NE(out.find("\r\n/mnt/nand1/stg   free disk ["), std::string::npos) << out;
    EXPECT_EQ(run("dir /no/such"), "\r\n\r\n");
}

TEST_F(StoreCommands, CatShowsTextHexadecimalAndDecodedHeaders) {
    put("/home/http/page.htm", "<html>\n<body>\n</body>");
    EXPECT_EQ(run("cat /home/http/page.htm"), "\r\n/home/http/page.htm  21\r\n<html>\n<body>\n</body>\r\n");
    put("/home/data.bin", std::string(45, '\x01'));
    EXPECT_EQ(run("cat /home/data.bin"),
              "\r\n/home/data.bin  45\r\n" + [] {
                  std::string s;
                  for (int i = 0; i < 40; ++i) s += "01";
                  return s + "\r\n0101010101\r\n";
              }());
    put("/home/empty.js", "");
    EXPECT_EQ(run("cat /home/empty.js"), "\r\n/home/empty.js  0\r\n");
    EXPECT_EQ(run("cat /home/missing"), "");

    put("/mnt/nand22/7.usr", message(5));
    const std::string ui = run("cat ui 7");
    // Drive nand21 has no 7.usr, so the copy on nand22 is found. The hexadecimal rows cover the
    // 132 header bytes only, not the five after them.
    EXPECT_EQ(ui.rfind("\r\n/mnt/nand22/7.usr  137\r\n2005/11/03 (4), 09:05:07\r\n"
                       "[callee:201(201)], [caller:305A(305)], [cli_info:Alice], [preamble memo:/mnt/nand22/7.pre]\r\n"
                       + std::string(80, '=') + "\r\n",
                       0),
              0u)
        << ui;
    EXPECT_TRUE(ui.ends_with("\r\n00000000030B050409050700\r\n\r\n")) << ui;  // 40, 40, 40 and 12 bytes
    EXPECT_EQ(std::count(ui.begin(), ui.end(), '\n'), 10);
    // Together with year 5 above, the values 99 and 42 bracket the change of century: 5 and 42
    // count from 2000, and 99 counts from 1900.
    put("/mnt/nand21/8.usr", message(99));
    EXPECT_NE(run("cat ui 8").find("1999/11/03"), std::string::npos);
    put("/mnt/nand21/9.usr", message(42));
    EXPECT_NE(run("cat ui 9").find("2042/11/03"), std::string::npos);
    // Five bytes can't hold a header, so the decoded lines and the row of equals signs drop out
    // and the bytes are dumped alone.
    put("/mnt/nand21/10.usr", "short");
    EXPECT_EQ(run("cat ui 10"), "\r\n/mnt/nand21/10.usr  5\r\n73686F7274\r\n\r\n");
    // The auto-attendant board has only the legacy store.
    g_oboard_type = 0;
    EXPECT_EQ(run("cat um 7"), "");
    put("/mnt/nand2/7.usr", message(5));
    EXPECT_EQ(run("cat ui 7").rfind("\r\n/mnt/nand2/7.usr  137\r\n", 0), 0u);

    put("/mnt/nand1/msg/2/prompt.ver", "V1");
    EXPECT_EQ(run("cat p2 0"), "\r\n/mnt/nand1/msg/2/prompt.ver  2\r\n5631\r\n");
    put("/mnt/nand1/stg/3_4.sys", "A");
    EXPECT_EQ(run("cat s3 4"), "\r\n/mnt/nand1/stg/3_4.sys  1\r\n41\r\n");
    EXPECT_EQ(run("cat x1 3"), "");
    // 3_4.sys exists here, so a reading that stopped at the x would have printed it.
    EXPECT_EQ(run("cat s3 4x"), " invalid message number\r\n\r\n");  // number 0: no greeting 0
}

TEST_F(StoreCommands, RmRemovesSingleFilesAndWholeSets) {
    struct Case {
        const char* line;
        const char* printed;
    };
    put("/mnt/nand21/5.usr", "m");
    put("/mnt/nand1/msg/1/3.ppt", "p");
    put("/home/http/calldiff.htm", "h");
    // The rows run in order and share the files: the second rm of 5.usr must come after the first
    // to find it gone. Number 0 prints nothing, "all" is a parameter error for p1 and h, and h 9
    // stands for calldiff.htm.
    const Case cases[] = {
        {"rm /mnt/nand21/5.usr", "\r\n/mnt/nand21/5.usr deleted\r\n\r\n"},
        {"rm /mnt/nand21/5.usr", "\r\n/mnt/nand21/5.usr does not exist\r\n\r\n"},
        {"rm /home/config1", "\r\n/home/config1 can not be deleted\r\n\r\n"},
        {"rm /mnt/nand21/5.wav", "\r\n/mnt/nand21/5.wav can not be deleted\r\n\r\n"},
        {"rm .gi", "\r\n.gi can not be deleted\r\n\r\n"},
        {"rm p1 all", "parameter error\r\n\r\n"},
        {"rm p1 0", ""},
        {"rm u 0", ""},
        {"rm p1 3", "/mnt/nand1/msg/1/3.ppt deleted\r\n\r\n"},
        {"rm h all", "parameter error\r\n\r\n"},
        {"rm h 9", "/home/http/calldiff.htm deleted\r\n\r\n"},
        {"rm q 1", "\r\n"},
        {"rm u 4", "/mnt/nand2/4.inf does not exist\r\n/mnt/nand2/4.pre does not exist\r\n"
                   "/mnt/nand2/4.usr does not exist\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.line), c.printed);
    }

    // A message is three files, each looked up by itself. One that is found is named by its real
    // place, here /mnt/nand1/msg, and a missing one by its /mnt/nand2 path.
    put("/mnt/nand1/msg/4.pre", "x");
    EXPECT_EQ(run("rm u 4"), "/mnt/nand2/4.inf does not exist\r\n/mnt/nand1/msg/4.pre deleted\r\n"
                             "/mnt/nand2/4.usr does not exist\r\n\r\n");

    put("/mnt/nand1/stg/2_1.sys", "g");
    put("/mnt/nand1/stg/2_9.sys", "g");
    put("/mnt/nand1/stg/1_1.sys", "g");
    const std::string s2 = run("rm s2 all");
    EXPECT_TRUE(s2.ends_with("SG TYPE #2 : all system greeting deleted\r\n\r\n")) << s2;
    EXPECT_FALSE(exists("/mnt/nand1/stg/2_9.sys"));
    EXPECT_TRUE(exists("/mnt/nand1/stg/1_1.sys"));
    // Two files went, but the set is reported once.
    EXPECT_EQ(reported_sets(), std::vector<int>{2});

    // A greeting missing from stg is also sought in /mnt/nand2, and that path is the one named
    // when the greeting isn't found.
    put("/mnt/nand2/3_4.sys", "legacy");
    EXPECT_EQ(run("rm s3 4"), "/mnt/nand2/3_4.sys deleted\r\n\r\n");
    EXPECT_EQ(run("rm s3 4"), "/mnt/nand2/3_4.sys does not exist\r\n\r\n");
    EXPECT_EQ(run("rm s1 1"), "/mnt/nand1/stg/1_1.sys deleted\r\n\r\n");

    put("/mnt/nand1/stg/3_1.sys", "g");
    // Throws away what the single removals above may have reported, so that the comparison below
    // sees only the reports of "rm sall".
    reported_sets();
    EXPECT_TRUE(run("rm sall").ends_with("all system greeting deleted!!\r\n\r\n"));
    EXPECT_FALSE(exists("/mnt/nand1/stg/3_1.sys"));
    // Set 2 was emptied earlier and is reported all the same.
    EXPECT_EQ(reported_sets(), (std::vector<int>{1, 2, 3}));

    put("/mnt/nand21/1.usr", "m");
    put("/mnt/nand32/2.pre", "m");
    put("/mnt/nand31/1_1.sys", "kept");
    // The engine's delete logs the line, then the console does.
    EXPECT_EQ(run("rm u all"), "all user messages : deleted\r\nall user messages : deleted\r\n\r\n");
    EXPECT_FALSE(exists("/mnt/nand21/1.usr"));
    EXPECT_FALSE(exists("/mnt/nand32/2.pre"));
    EXPECT_TRUE(exists("/mnt/nand31/1_1.sys"));

    // Once the call server's configuration is done, the engine only asks for a format at the
    // next start: the console no longer removes the messages itself.
    put("/mnt/nand22/6.usr", "m");
    g_bset_cadence = 1;
    EXPECT_EQ(run("rm u all"), "all user messages : deleted\r\n\r\n");
    g_bset_cadence = 0;
    EXPECT_TRUE(exists("/mnt/nand22/6.usr"));
    char name[kBootEnvText] = "format", value[kBootEnvText] = {};
    getbootenv(name, value, -1);
    EXPECT_STREQ(value, "start");
}

TEST_F(StoreCommands, RemoveFilesEmptiesStoreDirectories) {
    for (const char* line : {"remove", "remove files", "remove file ppt", "remove files x", "remove files ppt x"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(run(line), "<-- wrong command \r\n");
    }
    put("/mnt/nand1/msg/1/prompt.ver", "v");
    put("/mnt/nand1/msg/3/7.ppt", "p");
    put("/mnt/nand1/msg/3/sub/8.ppt", "p");  // a directory's contents stay
    put("/mnt/nand1/stg/1_1.sys", "g");
    std::string pulses_off;  // one switch-off for each directory
    for (int i = 0; i < 3; ++i) pulses_off += "watchdog_disable\r\nwatchdog_enable\r\n";
    // The exact comparison also shows that no file name is printed. The kind selects directories,
    // not extensions: prompt.ver goes along with 7.ppt.
    EXPECT_EQ(run("remove files ppt"), pulses_off);
    EXPECT_FALSE(exists("/mnt/nand1/msg/1/prompt.ver"));
    EXPECT_FALSE(exists("/mnt/nand1/msg/3/7.ppt"));
    EXPECT_TRUE(exists("/mnt/nand1/msg/3/sub/8.ppt"));
    EXPECT_TRUE(exists("/mnt/nand1/stg/1_1.sys"));
    put("/mnt/nand22/3.usr", "m");
    run("remove files all");
    EXPECT_FALSE(exists("/mnt/nand1/stg/1_1.sys"));
    EXPECT_FALSE(exists("/mnt/nand22/3.usr"));
}

TEST(StoreWords, KindsOfPaths) {
    EXPECT_TRUE(mnt::cat_as_text("/a/b.js"));
    EXPECT_TRUE(mnt::cat_as_text("x.txt"));
    EXPECT_FALSE(mnt::cat_as_text("x.html"));  // the last three: "tml"
    EXPECT_FALSE(mnt::cat_as_text("js"));
    EXPECT_TRUE(mnt::removable_path("/mnt/nand21/5.usr"));
    EXPECT_FALSE(mnt::removable_path("/home/config1"));
    // The path's ending decides: /mnt/dev and a bare proc are refused, while ev is too short to
    // end in dev.
    EXPECT_FALSE(mnt::listable_dir("/mnt/dev"));
    EXPECT_FALSE(mnt::listable_dir("proc"));
    EXPECT_TRUE(mnt::listable_dir("ev"));
    EXPECT_TRUE(mnt::is_password_key("$PWVAL"));
    EXPECT_TRUE(mnt::is_password_key("ftpPassword"));
    EXPECT_FALSE(mnt::is_password_key("IF0IPADDRESS"));
}

}  // namespace

namespace {

// A host directory beside the board root, as a link in the root could lead to.
class HostDir {
public:
    // mkdtemp writes the final name over the X's, so the template has to be an array that can be
    // changed. If it fails, dir_ stays empty and the test stops at its own check.
    HostDir() {
        char tmpl[] = "/tmp/vmboard-host.XXXXXX";
        if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    }
    ~HostDir() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
};

// The console's file commands reach over TCP: they stay off the secrets file and the
// simulation's own files, and never follow a link out of the root, while links inside it (the
// mounted USB stick) keep working.
TEST_F(StoreCommands, FileCommandsStayOffTheSecretsTheSimulationAndLinksOutOfTheRoot) {
    HostDir host;
    // With an empty path the next lines would write host.txt and 9.usr into the working directory.
    ASSERT_FALSE(host.dir().empty());
    std::ofstream(host.dir() / "host.txt") << "HOSTFILE";
    std::ofstream(host.dir() / "9.usr") << "HOSTMSG";
    fs::create_symlink(host.dir(), board("/home/http/out"));
    fs::create_symlink(host.dir() / "host.txt", board("/home/http/out.txt"));
    // Link text is resolved from the link's own directory: two steps up from /home/http is the
    // root, so this reaches /etc/consoleauth without leaving it.
    fs::create_symlink("../../etc/consoleauth", board("/home/http/auth.txt"));
    // A link can't be created over an existing name, so the drive's directory goes first.
    // Afterwards the whole drive leads to the host directory.
    fs::remove_all(board("/mnt/nand32"));
    fs::create_symlink(host.dir(), board("/mnt/nand32"));
    ASSERT_TRUE(exists("/etc/consoleauth"));
    struct Case {
        const char* line;
        std::string want;
    };
    const Case refused[] = {
        {"cat /etc/consoleauth", ""},
        {"cat /etc/../etc/consoleauth", ""},
        {"cat /home/http/auth.txt", ""},  // a link inside the root to it
        {"cat /sim/board.conf", ""},
        {"cat /home/../sim/bootenv", ""},
        {"cat /home/http/out.txt", ""},
        {"cat /home/http/out/host.txt", ""},
        {"dir /home/http/out", "\r\n\r\n"},
        {"dir /sim", "\r\n\r\n"},
        {"rm /mnt/nand32/9.usr", "\r\n/mnt/nand32/9.usr can not be deleted\r\n\r\n"},
        {"rm /sim/usb/1.usr", "\r\n/sim/usb/1.usr can not be deleted\r\n\r\n"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.line), c.want);
    }
    run("remove files msg");
    EXPECT_TRUE(fs::exists(host.dir() / "9.usr"));
    EXPECT_TRUE(fs::exists(host.dir() / "host.txt"));
    // "dir" of a directory holding the secrets lists it without opening it.
    EXPECT_NE(run("dir /etc").find("       -1            consoleauth\r\n"), std::string::npos);

    // Links that stay inside the root are followed, the mounted stick's too.
    put("/home/http/in.htm", "inside");
    fs::create_symlink("in.htm", board("/home/http/alias.htm"));
    EXPECT_EQ(run("cat /home/http/alias.htm"), "\r\n/home/http/alias.htm  6\r\ninside\r\n");
    put("/sim/usb/note.txt", "stick");
    fs::remove_all(board("/mnt/usb"));
    // The path as typed matters: 7.usr can be removed as /mnt/usb/7.usr through this link,
    // although rm of a path under /sim/usb is refused above.
    fs::create_directory_symlink("../sim/usb", board("/mnt/usb"));
    EXPECT_EQ(run("cat /mnt/usb/note.txt"), "\r\n/mnt/usb/note.txt  5\r\nstick\r\n");
    put("/mnt/usb/7.usr", "m");
    EXPECT_EQ(run("rm /mnt/usb/7.usr"), "\r\n/mnt/usb/7.usr deleted\r\n\r\n");
}

}  // namespace
