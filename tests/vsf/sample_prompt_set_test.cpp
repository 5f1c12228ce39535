// The sample prompt set the build speaks, as provisioning lays it and start-up takes it up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>
#include <set>
#include <sstream>
#include <string>

#include "platform/provision.h"
#include "prompt_command_bytes.h"
#include "platform/temp_board_root.h"
#include "sys/log_capture.h"
#include "vsf/prompt_command.h"
#include "vsf/prompt_sets.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempBoardRoot;

constexpr int kLastPrompt = 314;

// A file that cannot be opened gives an empty string, just as an empty file does, so equal
// contents mean nothing until empty is ruled out.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The prompt numbers the words table gives words of their own.
std::set<int> worded_prompts() {
    std::set<int> out;
    // The table comes from the source tree, not the board root; if it cannot be opened the loop
    // does not run and the set stays empty.
    std::ifstream in(std::string(VMBOARD_SOURCE_DIR) + "/data/prompts/words.tsv");
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // std::stoi reads the number at the start of the line and stops at the first character
        // that is no digit; a line without a leading number throws and fails the test.
        out.insert(std::stoi(line));
    }
    return out;
}

class SamplePromptSet : public ::testing::Test {
protected:
    TempBoardRoot root_;
    test::LogCapture logs_;
};

TEST_F(SamplePromptSet, ProvisionedSetsAreTakenUpAtStartUp) {
    std::string error;
    ASSERT_TRUE(platform::provision_prompt_sets(&error)) << error;
    check_pptdir();
    check_pptdir_2nd();
    check_ppt_versions();

    EXPECT_STREQ(g_str_ppt1, "QJ010-_001");
    EXPECT_EQ(get_nation_id(1), 1);  // English(US): the default grammar
    EXPECT_EQ(get_nation_id(2), 85);
    EXPECT_EQ(get_nation_id(3), 3);
    EXPECT_EQ(g_ppt_ncode1.load(), 0x1FFF);

    const std::set<int> worded = worded_prompts();
    EXPECT_TRUE(worded.count(19) && worded.count(84) && worded.count(104) && worded.count(113));
    // Declared outside both loops, so a prompt must differ from the others in its own set and from
    // those in the other two, 942 files in all.
    std::map<std::string, std::string> seen;  // bytes -> file
    for (int set = 1; set <= 3; ++set) {
        for (int n = 1; n <= kLastPrompt; ++n) {
            const std::string rel = std::to_string(set) + "/" + std::to_string(n) + ".ppt";
            const fs::path working = root_.dir() / "mnt/nand1/msg" / rel;
            const std::string bytes = read_all(working);
            // Stops at the first missing file: two missing files would both read as empty and pass
            // the comparison below.
            ASSERT_FALSE(bytes.empty()) << rel;
            EXPECT_EQ(bytes, read_all(root_.dir() / "mnt/nand1/ppt" / rel)) << rel;
            // One byte per sample at 8 kHz: a word or a short sentence lasts 0.1 s to 4 s.
            EXPECT_GE(bytes.size(), 800u) << rel;
            EXPECT_LE(bytes.size(), 32000u) << rel;
            // emplace leaves an existing entry alone, so on a repeat the iterator points at the
            // earlier file with the same bytes.
            const auto [it, fresh] = seen.emplace(bytes, rel);
            EXPECT_TRUE(fresh) << rel << " has the bytes of " << it->second;
        }
    }
}

TEST_F(SamplePromptSet, ProvisioningKeepsALaidSetAndCompletesAnUnfinishedOne) {
    std::string error;
    ASSERT_TRUE(platform::provision_prompt_sets(&error)) << error;
    const fs::path ppt = root_.dir() / "mnt/nand1/ppt";
    // Set 1 still has its prompt.ver, so the second run must take it as laid and leave this
    // changed file alone.
    root_.write_file("mnt/nand1/ppt/1/84.ppt", "own recording");
    // Set 2 as an interrupted run leaves it: no prompt.ver yet, a file missing.
    fs::remove(ppt / "2/prompt.ver");
    // One file gone and one replaced in the same set: the second run has to fill the gap without
    // laying the sample over the file that is there.
    fs::remove(ppt / "2/85.ppt");
    root_.write_file("mnt/nand1/ppt/2/84.ppt", "own recording 2");

    ASSERT_TRUE(platform::provision_prompt_sets(&error)) << error;
    EXPECT_EQ(root_.read_file("mnt/nand1/ppt/1/84.ppt"), "own recording");
    EXPECT_EQ(root_.read_file("mnt/nand1/ppt/2/84.ppt"), "own recording 2");
    EXPECT_FALSE(read_all(ppt / "2/85.ppt").empty());
    EXPECT_EQ(root_.read_file("mnt/nand1/ppt/2/prompt.ver"), "UK0100_001");
}

TEST_F(SamplePromptSet, MissingSampleSetFailsProvisioning) {
    const char* old = std::getenv("VMBOARD_PROMPT_SET_DIR");
    // Copied before setenv, which may invalidate the pointer getenv returned; after that, old only
    // tells whether the variable was set.
    const std::string kept = old ? old : "";
    ::setenv("VMBOARD_PROMPT_SET_DIR", (root_.dir() / "no-such-set").c_str(), 1);
    std::string error;
    // EXPECT rather than ASSERT, so a failure still reaches the lines that restore the environment
    // for later tests.
    EXPECT_FALSE(platform::provision_prompt_sets(&error));
    EXPECT_NE(error.find("no sample prompt set"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_empty(root_.dir() / "mnt/nand1/ppt"));
    if (old) ::setenv("VMBOARD_PROMPT_SET_DIR", kept.c_str(), 1);
    else ::unsetenv("VMBOARD_PROMPT_SET_DIR");
}

}  // namespace

namespace {

// Every prompt the default grammar's phrases queue in an English set has words of its own,
// apart from the requested prompt itself where a phrase opens or closes with it.
TEST(SamplePromptWords, CoverEveryPromptOfTheDefaultGrammar) {
    const std::set<int> worded = worded_prompts();
    std::map<int, int> unworded;  // prompt -> a requested prompt that queued it
    // Plans one command and notes the wordless prompts it queues, keeping the first request that
    // led to each; the check waits until the end so that one run lists them all.
    auto run = [&](std::uint16_t p, const std::vector<std::uint8_t>& params) {
        const auto plan = vsf::plan_prompt_command(vsf_test::prompt_command(p, params, 1), [](int) -> std::uint8_t { return 1; });
        for (std::uint16_t q : plan.phrase.prompts)
            if (!worded.count(q) && q != plan.phrase.number) unworded.emplace(q, p);
    };
    // Three counts of two bytes each, high byte first: 12345 is 0x3039 and goes in as 0x30, 0x39.
    // The 15 values give 3,375 combinations.
    const std::uint16_t counts[] = {0, 1, 2, 9, 13, 20, 21, 99, 100, 101, 999, 1000, 1010, 12345, 65535};
    for (std::uint16_t a : counts)
        for (std::uint16_t b : counts)
            for (std::uint16_t c : counts)
                run(19, {static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b >> 8),
                         static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)});
    // v is an int because a std::uint8_t would wrap to 0 after 255 and the loop would not end.
    for (int v = 0; v < 256; ++v) {
        const auto b = static_cast<std::uint8_t>(v);
        for (std::uint16_t p : {31, 33, 177, 264}) run(p, {b, b});
        for (std::uint16_t p : {29, 30, 133, 209, 211, 218, 219, 242, 269, 271, 292}) run(p, {b, 0x12, b});
        run(62, {b, 0, b, 9});
        run(63, {b, 0, b, 0xAB, 0xCD, b});
        run(309, {b, 0, b});
    }
    // Hours and minutes run past 23 and 59 so that out-of-range times are planned too, with
    // neither, one or both bytes given.
    for (int h = 0; h <= 30; ++h) {
        for (int m = 0; m <= 70; ++m) {
            const auto hb = static_cast<std::uint8_t>(h), mb = static_cast<std::uint8_t>(m);
            for (std::uint16_t p : {27, 131, 213, 215, 220}) {
                run(p, {});
                run(p, {hb});
                run(p, {hb, mb});
            }
            for (int month = 0; month <= 14; ++month) run(297, {hb, mb, static_cast<std::uint8_t>(month), hb});
        }
    }
    for (int month = 0; month <= 14; ++month)
        for (int day = 0; day <= 33; ++day)
            for (std::uint16_t p : {132, 214, 216}) run(p, {static_cast<std::uint8_t>(month), static_cast<std::uint8_t>(day)});
    for (std::uint16_t p : {9, 10, 212, 236, 241, 244, 245, 246, 247, 248, 249, 255}) run(p, {0, 0, 0, 0});
    std::string missing;
    for (const auto& [q, p] : unworded) missing += " " + std::to_string(q) + " (in " + std::to_string(p) + ")";
    EXPECT_TRUE(unworded.empty()) << "prompts without words:" << missing;
}

}  // namespace
