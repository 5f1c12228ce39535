#include "platform/provision.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/board_conf.h"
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
    EXPECT_EQ(root.read_file("sim/bootenv"), "var.board_name=zert\n");
}

}  // namespace
