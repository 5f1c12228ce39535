/*
 * Turns a prompt number into the builder that forms its phrase. route_prompt settles prompt 241 by
 * its length, then searches kRows by prompt and nation, and falls back to playing the single
 * prompt. The caller gets the route by value and runs its builder itself, after checking that the
 * command holds the fixed bytes the route asks for. The table is constant, so lookups share no
 * changing state.
 */
#include "vsf/dispatch_table.h"

namespace vsf {
namespace {

constexpr int kAnyNation = 0;
// Kept out of kRows because its route depends on the parameter length, which a row cannot express.
constexpr std::uint16_t kPlayAllOrCallFrom = 241;

struct Row {
    // Slots not listed are zero-filled by the initializer and end the search. A row with all eight
    // in use needs no 0, since the loop stops at the array's end.
    std::uint16_t prompts[8];  // ends at the first 0
    int nation;  // kAnyNation, or the one nation id the row serves
    PromptRoute route;
};

// In the order the rows are tried: the first row listing the prompt for the nation wins.
const Row kRows[] = {
    {{9}, nation::kChinese, {"ppt_CHINA_PRESELECTED_9_233", ppt_CHINA_PRESELECTED_9_233, 0}},
    {{14, 15, 35, 44, 46, 147, 175}, nation::kChinese, {"ppt_CHINA_SORRY_ADDED", ppt_CHINA_SORRY_ADDED, 0}},
    {{19}, kAnyNation, {"ppt_YOU_HAVE", ppt_YOU_HAVE, 4}},
    {{27}, kAnyNation, {"ppt_WAKEUP_TIME", ppt_WAKEUP_TIME, 0}},
    {{29}, kAnyNation, {"ppt_FWD_STN", ppt_FWD_STN, 0}},
    {{30}, kAnyNation, {"ppt_FWD_SPEED", ppt_FWD_SPEED, 0}},
    {{31}, kAnyNation, {"ppt_QUEUED_CO", ppt_QUEUED_CO, 2}},
    {{33}, kAnyNation, {"ppt_CLASS_OF_SERVICE", ppt_CLASS_OF_SERVICE, 1}},
    {{62}, kAnyNation, {"ppt_IP_ADDRESS", ppt_IP_ADDRESS, 4}},
    {{63}, kAnyNation, {"ppt_MAC_ADDRESS", ppt_MAC_ADDRESS, 6}},
    {{131}, kAnyNation, {"ppt_TIME_IS", ppt_TIME_IS, 0}},
    {{132}, kAnyNation, {"ppt_DATE_IS", ppt_DATE_IS, 2}},
    {{133}, kAnyNation, {"ppt_EXTENSION_IS", ppt_EXTENSION_IS, 0}},
    {{177}, kAnyNation, {"ppt_YOUR_CALL_IS_NUMBER", ppt_YOUR_CALL_IS_NUMBER, 1, has_position_phrase}},
    {{209}, kAnyNation, {"ppt_EXTEND_FWD", ppt_EXTEND_FWD, 0}},
    {{210}, nation::kKorean, {"ppt_FWD_TO_ICR", ppt_FWD_TO_ICR, 0}},
    {{211, 218, 219}, kAnyNation, {"ppt_PPT_PRESELECTED_07_08_211", ppt_PPT_PRESELECTED_07_08_211, 0}},
    {{212}, nation::kKorean, {"ppt_USER_ISNOT_AVAILABLE", ppt_USER_ISNOT_AVAILABLE, 0}},
    {{212}, nation::kChinese, {"ppt_CHINA_SORRY_ADDED", ppt_CHINA_SORRY_ADDED, 0}},
    {{213, 215, 220}, kAnyNation, {"ppt_PPT_PRESELECTED_02_04_09", ppt_PPT_PRESELECTED_02_04_09, 0}},
    {{214, 216}, kAnyNation, {"ppt_PPT_PRESELECTED_03_05", ppt_PPT_PRESELECTED_03_05, 2}},
    {{217, 221, 222}, nation::kKorean, {"ppt_USER_OOF_AT_HOME_BRANCH", ppt_USER_OOF_AT_HOME_BRANCH, 0}},
    {{217, 221, 222}, nation::kChinese, {"ppt_CHINA_SORRY_ADDED", ppt_CHINA_SORRY_ADDED, 0}},
    {{236}, kAnyNation, {"ppt_RECEIVED_TIME_IS", ppt_RECEIVED_TIME_IS, 4, speaks_received_time}},
    {{242}, kAnyNation, {"ppt_CALL_TO_XXXX", ppt_CALL_TO_XXXX, 0}},
    {{255}, kAnyNation, {"ppt_PLAY_ENTER_PWD", ppt_PLAY_ENTER_PWD, 0}},
    {{264}, kAnyNation, {"ppt_PRESS_X", ppt_PRESS_X, 1}},
    {{269, 271, 292}, kAnyNation, {"ppt_VERTICAL_NEW_269", ppt_VERTICAL_NEW_269, 0}},
    {{297}, kAnyNation, {"ppt_VERTICAL_NEW_297", ppt_VERTICAL_NEW_297, 4}},
    {{309}, kAnyNation, {"ppt_VERTICAL_NEW_309", ppt_VERTICAL_NEW_309, 0}},
};

constexpr PromptRoute kSinglePrompt = {"ppt_play_start", ppt_play_start, 0};
// The builder is null, so a caller has to test build before calling it.
constexpr PromptRoute kPlayAll = {"ppt_PLAY_ALL", nullptr, 0};
constexpr PromptRoute kCallFrom = {"ppt_CALL_FROM_XXXX", ppt_CALL_FROM_XXXX, 0};

}  // namespace

PromptRoute route_prompt(std::uint16_t prompt, int nation_id, std::uint16_t length) {
    // Length also counts the set byte, so 0 means that not even a set was sent.
    if (prompt == kPlayAllOrCallFrom) return length == 0 ? kPlayAll : kCallFrom;
    for (const Row& row : kRows) {
        // Prompt 212 has two rows: a Korean set takes ppt_USER_ISNOT_AVAILABLE, a Chinese set
        // skips that row and takes ppt_CHINA_SORRY_ADDED, and another nation skips both and ends
        // at kSinglePrompt.
        if (row.nation != kAnyNation && row.nation != nation_id) continue;
        for (std::uint16_t p : row.prompts) {
            if (p == 0) break;
            if (p == prompt) return row.route;
        }
    }
    return kSinglePrompt;
}

PhraseOutcome ppt_play_start(const PhraseArgs& a) { return PhraseOutcome{PhraseOutcome::Kind::kPlay, {a.prompt}, a.prompt}; }

PhraseOutcome ppt_PLAY_ENTER_PWD(const PhraseArgs& a) {
    constexpr std::uint16_t kSwedishPwd = 255, kPwd = 10;
    return PhraseOutcome{PhraseOutcome::Kind::kPlay, {a.nation_id == nation::kSwedish ? kSwedishPwd : kPwd}, a.prompt};
}

}  // namespace vsf
