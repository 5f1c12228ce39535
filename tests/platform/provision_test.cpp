/*
 * Checks that provisioning fills in what a board root lacks and leaves alone what is already
 * there. Both tests start from an unprovisioned root, provision it, put content of their own in
 * place and provision again. The second follows the console password through a file without its
 * entry, the entry that provisioning adds, and a file that already has another password.
 */
#include "platform/provision.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "platform/board_conf.h"
#include "platform/console_secrets.h"
#include "platform/temp_board_root.h"

namespace {

using testing_support::TempBoardRoot;

TEST(Provision, LaysOutTheBoardTreeAndKeepsWhatExists) {
    TempBoardRoot root(/*provision=*/false);
    EXPECT_FALSE(platform::root_is_provisioned());
    std::string error;
    ASSERT_TRUE(platform::provision_root(&error)) << error;
    EXPECT_TRUE(platform::root_is_provisioned());
    for (const char* d : {"home/http", "mnt/nand1/msg", "mnt/nand1/ppt", "mnt/nand1/stg", "mnt/nand21", "mnt/nand22",
                          "mnt/nand31", "mnt/nand32", "mnt/usb", "etc", "tmp", "sim"}) {
        EXPECT_TRUE(std::filesystem::is_directory(root.dir() / d)) << d;
    }
    // The fallback of -1 lies outside the range 0 to 1, so a result of 1 has to come from the
    // provisioned file.
    EXPECT_EQ(platform::board_conf_int("board_type", -1, 0, 1), 1);
    const std::string env = root.read_file("sim/bootenv");
    for (const char* v : {"var.board_name=torb", "var.format=", "var.board_version=", "var.bootcmd=",
                          "ident.internal_address=10.1.1.7", "ident.lan_mac=", "ident.internal_mac="}) {
        EXPECT_NE(env.find(v), std::string::npos) << v;
    }

    // Provisioning again (every scripts/run start may) never overwrites the board's own state.
    root.write_file("sim/board.conf", "board_type = 0\n");
    root.write_file("sim/bootenv", "var.board_name=zert\n");
    ASSERT_TRUE(platform::provision_root(&error)) << error;
    EXPECT_EQ(platform::board_conf_int("board_type", -1, 0, 1), 0);
    // The whole text is compared, so provisioning may not even add back the variables this short
    // file lacks.
    EXPECT_EQ(root.read_file("sim/bootenv"), "var.board_name=zert\n");
}

}  // namespace

namespace {

// A secrets file from before the console password was kept there: the remote words keep
// working, the console password is the factory word until provisioning adds its own entry,
// and that entry, once there, is never replaced.
TEST(Provision, ConsolePasswordJoinsAnOlderSecretsFile) {
    TempBoardRoot root(/*provision=*/false);
    const std::string path = (root.dir() / "etc/consoleauth").string();
    auto secrets = platform::make_console_secrets({"alpha", "alphabeta", "stop", "stopstop", "pw"});
    std::string error;
    // The unprovisioned root has no etc directory yet, so this write has to create it.
    ASSERT_TRUE(platform::write_console_secrets_file(path, secrets, &error)) << error;
    std::string older, line;
    for (std::istringstream in(root.read_file("etc/consoleauth")); std::getline(in, line);) {
        // rfind with position 0 tests for a prefix. getline drops the newline, so it is put back
        // on the lines kept.
        if (line.rfind("console_password ", 0) != 0) older += line + "\n";
    }
    root.write_file("etc/consoleauth", older);

    auto loaded = platform::console_secrets();
    EXPECT_TRUE(platform::console_secret_matches(loaded, platform::kPasswordShort, "alpha"));
    EXPECT_TRUE(platform::console_secret_matches(loaded, platform::kConsolePassword, "zulmo"));
    ASSERT_TRUE(platform::provision_console_secrets(&error)) << error;
    // The factory word matched before this entry existed too, so only the file's text shows that
    // provisioning wrote it.
    EXPECT_NE(root.read_file("etc/consoleauth").find("console_password 5 "), std::string::npos);
    loaded = platform::console_secrets();
    EXPECT_TRUE(platform::console_secret_matches(loaded, platform::kPasswordLong, "alphabeta"));
    EXPECT_TRUE(platform::console_secret_matches(loaded, platform::kConsolePassword, "zulmo"));

    ASSERT_TRUE(platform::write_console_secrets_file(path, secrets, &error));
    ASSERT_TRUE(platform::provision_console_secrets(&error));
    loaded = platform::console_secrets();
    EXPECT_TRUE(platform::console_secret_matches(loaded, platform::kConsolePassword, "pw"));
    // Checking the file's own password is not enough: the factory word must also stop matching
    // once the file holds another one.
    EXPECT_FALSE(platform::console_secret_matches(loaded, platform::kConsolePassword, "zulmo"));
}

}  // namespace
