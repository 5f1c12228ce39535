/*
 * Checks where the link's masks, keys and stop guards come from: a provisioned file, the built-in
 * defaults, or substitute values when the file is unusable. Each test works in a temporary board
 * root, writes or provisions the file there, and calls reload_link_integrity before reading
 * link_integrity(), because the values in force are kept between reads. Captured standard output
 * shows that no value is printed.
 */
#include "link/link_integrity.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "link_queue_env.h"
#include "platform/root.h"
#include "platform/temp_board_root.h"

namespace {

using namespace cslink;

// Mapped anew on each call, since the path depends on the board root the running test has set up.
std::string file_path() { return platform::map_path(kLinkIntegrityBoardPath); }

TEST(LinkIntegrity, ProvisionedFileIsOwnerOnlyAndReadBack) {
    testing_support::TempBoardRoot root;
    std::string error;
    std::string out = link_test::captured_stdout([&] { ASSERT_TRUE(provision_link_integrity(&error)) << error; });
    EXPECT_EQ(out, "");  // the values are never printed
    struct stat st{};
    ASSERT_EQ(::stat(file_path().c_str(), &st), 0);
    // 0600 means read and write for the owner and nothing for group or others, as the file holds
    // keys.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    LinkIntegrity k;
    ASSERT_TRUE(load_link_integrity_file(file_path(), &k, &error)) << error;
    EXPECT_EQ(k, default_link_integrity());

    // A provisioned file wins over the defaults; provisioning again keeps it.
    LinkIntegrity mine = default_link_integrity();
    // Two fields are changed so that a provisioning that overwrote the file with the defaults
    // would show in the final comparison.
    mine.key_ack = 0x01020304;
    mine.stop_guard2 = 0x0BADF00D;
    ASSERT_TRUE(write_link_integrity_file(file_path(), mine, &error));
    ASSERT_TRUE(provision_link_integrity(&error));
    reload_link_integrity();
    EXPECT_EQ(link_integrity(), mine);
}

// The built-in values stand in for an absent file only: a file that is there but unusable
// must not bring the built-in secret in. The link then runs on values nobody else holds.
TEST(LinkIntegrity, OnlyAnAbsentFileGivesTheDefaults) {
    testing_support::TempBoardRoot root;
    std::string out = link_test::captured_stdout([] { reload_link_integrity(); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(link_integrity(), default_link_integrity());
    const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"missing field", "mask_a 0x1\n"},
        {"unknown field", "mask_a 0x2041\nmask_b 0x0812\nmask_c 0xbfef\nmask_d 0x7dfe\nkey_pppp 0x5a3c96e1\n"
                          "key_mpmp 0xc3a5178e\nkey_ack 0x6b2df419\nstop_guard1 1\nstop_guard2 2\nextra 3\n"},
        {"mask out of range", "mask_a 0x12041\nmask_b 0x0812\nmask_c 0xbfef\nmask_d 0x7dfe\nkey_pppp 0x5a3c96e1\n"
                              "key_mpmp 0xc3a5178e\nkey_ack 0x6b2df419\nstop_guard1 1\nstop_guard2 2\n"},
        {"C lacks a bit of A", "mask_a 0x2041\nmask_b 0x0812\nmask_c 0x0040\nmask_d 0x7dfe\nkey_pppp 0x5a3c96e1\n"
                               "key_mpmp 0xc3a5178e\nkey_ack 0x6b2df419\nstop_guard1 1\nstop_guard2 2\n"},
        {"not a number", "mask_a zz\n"},
    };
    // Each text replaces the previous file whole. The loader must refuse it, and the reload must
    // print the same reason once, then settle on sound values other than the defaults.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(file_path(), std::ios::trunc) << c.text;
        LinkIntegrity k;
        std::string error;
        EXPECT_FALSE(load_link_integrity_file(file_path(), &k, &error));
        EXPECT_EQ(error.find("0x"), std::string::npos);  // reasons carry no value
        out = link_test::captured_stdout([] { reload_link_integrity(); });
        EXPECT_EQ(out, error + ": link not authenticated\n");
        const LinkIntegrity in_force = link_integrity();
        EXPECT_NE(in_force, default_link_integrity());
        EXPECT_TRUE(link_integrity_is_sound(in_force));
        EXPECT_EQ(link_integrity(), in_force);  // read once, not on every use
    }
    // With the file gone the defaults return, so an earlier unusable file leaves no lasting
    // effect.
    std::remove(file_path().c_str());
    reload_link_integrity();
    EXPECT_EQ(link_integrity(), default_link_integrity());
}

}  // namespace
