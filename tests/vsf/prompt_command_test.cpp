/*
 * Checks how the bytes of command 160 become a play plan: which prompts are spoken, under which
 * number, and from which set. Most tests pass a command and nation_of to plan_prompt_command,
 * which asks for the nation of a set while it plans. That answer comes from the shared
 * g_other_nation, so it has to be stored before the planner runs; check() does this for each table
 * row, and tests that call the planner directly set it themselves where it matters. The last two
 * tests go below the planner, to the field reader and to the routing by prompt number and nation.
 */
#include "vsf/prompt_command.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "prompt_command_bytes.h"
#include "vsf/dispatch_table.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Prompts = std::vector<std::uint16_t>;
using Kind = vsf::PhraseOutcome::Kind;

using vsf_test::prompt_command;

// Set 1 speaks English(US); every other set byte the nation a case names.
std::uint8_t g_other_nation = 255;
// Set 1 answers 1 whatever the row's nation says, so a row that names another nation affects the
// plan only if the set looked up is not 1.
std::uint8_t nation_of(int set) { return set == 1 ? 1 : g_other_nation; }

// One command with the plan expected from it. The first three members are the label and the input,
// the rest the expected result.
struct Case {
    const char* name;
    Bytes command;
    std::uint8_t nation;  // of the command's set, when it is not 1
    Kind kind;
    Prompts prompts;
    // The number the plan reports, which may differ from the one sent: 244 is reported as 19,
    // while 255 in an unknown nation stays 255 although prompt 10 is spoken.
    std::uint16_t number;
    // Not compared for kReject, so the value in those rows has no effect.
    std::uint8_t set;
};

// Uses EXPECT throughout, so one run shows every field that differs, and the trace gives the row's
// name. Play-all must be false for each row; that plan has its own assertions further down.
void check(const Case& c) {
    SCOPED_TRACE(c.name);
    g_other_nation = c.nation;
    const vsf::PromptPlan plan = vsf::plan_prompt_command(c.command, nation_of);
    EXPECT_FALSE(plan.play_all);
    EXPECT_EQ(plan.phrase.kind, c.kind);
    EXPECT_EQ(plan.phrase.prompts, c.prompts);
    EXPECT_EQ(plan.phrase.number, c.number);
    // A rejected command may be too short to hold a set byte at all, as with L = 0 or an empty
    // message, so the set is left open.
    if (c.kind != Kind::kReject) {
        EXPECT_EQ(plan.set, c.set);
    }
}

// Nation ids, not dialling codes. 255 is also what get_nation_id reports for a set without a
// usable version file.
constexpr std::uint8_t kKorean = 47, kChinese = 13, kSwedish = 79, kEnglish = 1, kUnknown = 255;

TEST(PromptCommandPlan, DispatchByPromptNumberAndNation) {
    const Case cases[] = {
        {"prompt 10 alone", prompt_command(10, {}, 1), kEnglish, Kind::kPlay, {10}, 10, 1},
        {"parameters do not matter to a single prompt", prompt_command(10, {0, 0}, 2), kKorean, Kind::kPlay, {10}, 10, 2},
        {"310 is outside the table", prompt_command(310, {}, 1), kEnglish, Kind::kPlay, {310}, 310, 1},
        {"0 plays prompt 0", prompt_command(0, {}, 1), kEnglish, Kind::kPlay, {0}, 0, 1},
        {"9 in a Chinese set", prompt_command(9, {}, 2), kChinese, Kind::kPlay, {9, 233}, 9, 2},
        {"9 elsewhere", prompt_command(9, {}, 2), kKorean, Kind::kPlay, {9}, 9, 2},
        {"14 in a Chinese set", prompt_command(14, {}, 2), kChinese, Kind::kPlay, {36, 14}, 14, 2},
        {"212 in a Korean set", prompt_command(212, {}, 3), kKorean, Kind::kPlay, {223, 226, 227, 212}, 212, 3},
        {"212 in a Chinese set", prompt_command(212, {}, 3), kChinese, Kind::kPlay, {36, 212}, 212, 3},
        {"212 elsewhere", prompt_command(212, {}, 1), kEnglish, Kind::kPlay, {212}, 212, 1},
        {"217 in a Korean set", prompt_command(217, {}, 2), kKorean, Kind::kPlay, {223, 227, 217, 230}, 217, 2},
        {"221 in a Chinese set", prompt_command(221, {}, 2), kChinese, Kind::kPlay, {36, 221}, 221, 2},
        {"210 only Korean", prompt_command(210, {}, 2), kChinese, Kind::kPlay, {210}, 210, 2},
        {"255 in a Swedish set", prompt_command(255, {}, 2), kSwedish, Kind::kPlay, {255}, 255, 2},
        {"255 elsewhere says 10", prompt_command(255, {}, 2), kUnknown, Kind::kPlay, {10}, 255, 2},
        {"you have 21 new", prompt_command(19, {0, 21, 0, 0}, 1), kEnglish, Kind::kPlay, {19, 104, 85, 136, 130}, 19, 1},
        {"the time without parameters", prompt_command(131, {}, 1), kEnglish, Kind::kPlay, {131, 96, 126}, 131, 1},
        {"IP address", prompt_command(62, {10, 0, 100, 255}, 1), kEnglish, Kind::kPlay,
         {62, 85, 84, 138, 84, 138, 85, 84, 84, 138, 86, 89, 89}, 62, 1},
        {"call from in a Korean set", prompt_command(241, {0x01, 0x20}, 2), kKorean, Kind::kPlay, {85, 86, 241}, 241, 2},
        {"call from in an English set", prompt_command(241, {0x01, 0x20}, 1), kEnglish, Kind::kReject, {}, 241, 1},
        {"extension with an invalid byte", prompt_command(133, {0xD0}, 1), kEnglish, Kind::kReject, {}, 133, 1},
        {"position in a nation without the phrase", prompt_command(177, {5}, 2), 2, Kind::kEndOnly, {}, 177, 2},
    };
    for (const auto& c : cases) check(c);
}

// The demonstration prompts speak fixed values in set 1, whatever set the command names.
TEST(PromptCommandPlan, DemonstrationsSpeakFixedValuesInSetOne) {
    // Number and set are those of the phrase spoken, not of the command: 244 sent for set 3 is
    // planned as 19 in set 1. Its counts 5, 4 and 3 show as 89, 88 and 87. The four parameter
    // bytes given with 248 leave its phrase unchanged.
    const Case cases[] = {
        {"244", prompt_command(244, {}, 3), kKorean, Kind::kPlay, {19, 89, 136, 130, 19, 88, 137, 130, 19, 87, 277, 130}, 19, 1},
        {"245", prompt_command(245, {}, 3), kKorean, Kind::kPlay, {264, 93}, 264, 1},
        {"246", prompt_command(246, {}, 3), kKorean, Kind::kPlay, {269, 88, 93}, 269, 1},
        {"247", prompt_command(247, {}, 3), kKorean, Kind::kPlay, {292, 85, 86, 87, 88, 89, 90, 91, 92}, 292, 1},
        {"248", prompt_command(248, {7, 7, 7, 7}, 2), kKorean, Kind::kPlay, {297, 95, 107, 93, 127, 114, 105, 148}, 297, 1},
        {"249", prompt_command(249, {}, 9), kKorean, Kind::kPlay,
         {309, 84, 84, 314, 84, 93, 314, 85, 86, 314, 85, 92, 314}, 309, 1},
    };
    for (const auto& c : cases) check(c);
}

TEST(PromptCommandPlan, CommandsTooShortForWhatTheyAskAreRefused) {
    // L counts the two number bytes, the parameters and the set byte. Prompt 19 needs four
    // parameter bytes, so L = 7 is its minimum and the row with three, L = 6, is refused. A
    // refusal still reports the prompt number as far as its bytes are present: 10 after L = 1, or
    // 264 from the bytes 1 and 8, but 0 for an empty message.
    const Case cases[] = {
        {"L = 1", Bytes{160, 0, 1, 0}, kEnglish, Kind::kReject, {}, 0, 0},
        {"L = 1 with a whole prompt number after it", Bytes{160, 0, 1, 0, 10}, kEnglish, Kind::kReject, {}, 10, 0},
        {"L = 0", Bytes{160, 0, 0}, kEnglish, Kind::kReject, {}, 0, 0},
        {"no length", Bytes{160}, kEnglish, Kind::kReject, {}, 0, 0},
        {"empty", Bytes{}, kEnglish, Kind::kReject, {}, 0, 0},
        {"length past the message", prompt_command(19, {0, 1, 0, 0}, 1, 10), kEnglish, Kind::kReject, {}, 19, 0},
        {"counts cut short", prompt_command(19, {0, 1, 0}, 1), kEnglish, Kind::kReject, {}, 19, 0},
        {"MAC address of five bytes", prompt_command(63, {1, 2, 3, 4, 5}, 1), kEnglish, Kind::kReject, {}, 63, 0},
        {"queue count without its second byte", prompt_command(31, {0}, 1), kEnglish, Kind::kReject, {}, 31, 0},
        {"date without the day", prompt_command(132, {3}, 1), kEnglish, Kind::kReject, {}, 132, 0},
        {"received time of three bytes", prompt_command(236, {1, 2, 3}, 2), kKorean, Kind::kReject, {}, 236, 0},
        {"press key without a key", prompt_command(264, {}, 1), kEnglish, Kind::kReject, {}, 264, 0},
        {"press key with L = 2", Bytes{160, 0, 2, 1, 8}, kEnglish, Kind::kReject, {}, 264, 0},
        {"position without its byte where the phrase exists", prompt_command(177, {}, 1), kEnglish, Kind::kReject, {},
         177, 0},
        {"vertical time of three bytes", prompt_command(297, {1, 2, 3}, 1), kEnglish, Kind::kReject, {}, 297, 0},
    };
    for (const auto& c : cases) check(c);
    // Enough bytes, and more than enough, are served.
    g_other_nation = kEnglish;
    // Each address byte is spoken as two hex digits, leading zero included. 0 to 9 are 84 plus the
    // digit, while A, B and E are 139, 140 and 143, so 0xAB gives 139, 140 and 0x3E gives 87, 143.
    EXPECT_EQ(vsf::plan_prompt_command(prompt_command(63, {2, 0xAB, 0x3E, 0, 0, 1}, 1), nation_of).phrase.prompts,
              (Prompts{63, 84, 86, 139, 140, 87, 143, 84, 84, 84, 84, 84, 85}));
    // The first two bytes form the count, 0x0064 = 100, spoken as 85, 84, 84. The extra 9 is
    // ignored.
    EXPECT_EQ(vsf::plan_prompt_command(prompt_command(31, {0, 100, 9}, 1), nation_of).phrase.prompts,
              (Prompts{31, 85, 84, 84}));
    // Bytes after the command's length are not the command's.
    Bytes longer = prompt_command(10, {}, 2);
    // L stays 3, so the set is still the 2 inside the command and not this last byte of the
    // message.
    longer.push_back(3);
    const auto plan = vsf::plan_prompt_command(longer, nation_of);
    EXPECT_EQ(plan.set, 2);
    EXPECT_EQ(plan.phrase.prompts, Prompts{10});
}

// L = 2: no parameter part, and the set byte is the prompt number's low byte.
TEST(PromptCommandPlan, WithoutParametersTheSetIsThePromptsLowByte) {
    constexpr std::uint8_t kRussian = 89, kArgentina = 2;
    // With 10 as low byte the set is 10 too. The demonstration 245 is the exception: it speaks set
    // 1, not set 245.
    const Case cases[] = {
        {"prompt 1 plays in set 1", Bytes{160, 0, 2, 0, 1}, kEnglish, Kind::kPlay, {1}, 1, 1},
        {"prompt 10 plays in set 10", Bytes{160, 0, 2, 0, 10}, kKorean, Kind::kPlay, {10}, 10, 10},
        {"a demonstration speaks set 1", Bytes{160, 0, 2, 0, 245}, kKorean, Kind::kPlay, {264, 93}, 264, 1},
        {"a Russian received time reads no byte", Bytes{160, 0, 2, 0, 236}, kRussian, Kind::kPlay, {236}, 236, 236},
        {"a position where there is none", Bytes{160, 0, 2, 0, 177}, kArgentina, Kind::kEndOnly, {}, 177, 177},
    };
    for (const auto& c : cases) check(c);

    g_other_nation = kEnglish;
    // L = 2 is what turns 241 into play-all; the low byte, 241, then also names the set to play.
    const vsf::PromptPlan all = vsf::plan_prompt_command(Bytes{160, 0, 2, 0, 241}, nation_of);
    EXPECT_TRUE(all.play_all);
    EXPECT_EQ(all.set, 241);
    EXPECT_EQ(all.phrase.number, 241);
    // With a set byte there is a parameter length: the call-from phrase.
    EXPECT_FALSE(vsf::plan_prompt_command(prompt_command(241, {}, 1), nation_of).play_all);
}

// A builder that reads no fixed byte in the set's nation needs none.
TEST(PromptCommandPlan, FixedBytesAreThoseOfTheNationsBuilder) {
    constexpr std::uint8_t kRussian = 89, kArgentina = 2;
    // The same empty parameter part for 236 plays in Russian and is refused in English, so the
    // minimum length cannot be fixed by prompt number alone.
    const Case cases[] = {
        {"Russian received time", prompt_command(236, {}, 2), kRussian, Kind::kPlay, {236}, 236, 2},
        {"English received time fails as it would", prompt_command(236, {}, 2), kEnglish, Kind::kReject, {}, 236, 2},
        {"Korean received time needs its four bytes", prompt_command(236, {1, 2, 3}, 2), kKorean, Kind::kReject, {}, 236,
         2},
        {"position without the phrase", prompt_command(177, {}, 2), kArgentina, Kind::kEndOnly, {}, 177, 2},
    };
    for (const auto& c : cases) check(c);
}

TEST(PromptCommandRead, FieldsAndTheSetByteAtTheEnd) {
    // One object serves all four reads, so the later checks also show what a failed read leaves in
    // it.
    vsf::PromptCommand c;
    const Bytes command = prompt_command(0x0131, {7, 8}, 3);
    ASSERT_TRUE(vsf::read_prompt_command(command, &c));
    EXPECT_EQ(c.length, 5);
    EXPECT_EQ(c.prompt, 0x0131);
    EXPECT_EQ(c.set, 3);
    // The parameter view runs on through the set byte, so code that walks it to the end meets the
    // 3 as well.
    EXPECT_EQ(Bytes(c.params.begin(), c.params.end()), (Bytes{7, 8, 3}));
    ASSERT_TRUE(vsf::read_prompt_command(Bytes{160, 0, 2, 0x01, 0x31}, &c));
    EXPECT_EQ(c.prompt, 0x0131);
    EXPECT_EQ(c.set, 0x31);
    EXPECT_TRUE(c.params.empty());
    EXPECT_FALSE(vsf::read_prompt_command(Bytes{160, 0, 1, 0x01, 0x31}, &c));
    EXPECT_EQ(c.prompt, 0x0131);
    // Only the high byte of the number is there. The missing low byte counts as 0, giving 0x0100,
    // so the fields are written even when the read fails.
    EXPECT_FALSE(vsf::read_prompt_command(Bytes{160, 0, 9, 0x01}, &c));
    EXPECT_EQ(c.prompt, 0x0100);
}

TEST(PromptRoute, PlayAllOnlyWithoutAnyParameterLength) {
    // The arguments are prompt number, nation and parameter length. Play-all has a null build, so
    // a caller must test it before calling through it.
    EXPECT_EQ(vsf::route_prompt(241, 1, 0).build, nullptr);
    EXPECT_STREQ(vsf::route_prompt(241, 1, 0).name, "ppt_PLAY_ALL");
    EXPECT_STREQ(vsf::route_prompt(241, 1, 1).name, "ppt_CALL_FROM_XXXX");
    EXPECT_STREQ(vsf::route_prompt(212, 47, 1).name, "ppt_USER_ISNOT_AVAILABLE");
    EXPECT_STREQ(vsf::route_prompt(212, 13, 1).name, "ppt_CHINA_SORRY_ADDED");
    EXPECT_STREQ(vsf::route_prompt(212, 1, 1).name, "ppt_play_start");
    // A number far beyond the table falls back to the same single-prompt entry as 212 in English.
    EXPECT_STREQ(vsf::route_prompt(65535, 1, 1).name, "ppt_play_start");
}

}  // namespace
