// Every phrase builder over any nation, prompt number, length and parameter bytes: no read
// past the command (the bytes sit in a buffer of their exact size), at most 255 entries, and
// an outcome that either plays a non-empty list or refuses with none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vsf/phrases.h"

namespace {

using namespace vsf;

constexpr PhraseBuilder kBuilders[] = {
    ppt_YOU_HAVE, ppt_YOUR_CALL_IS_NUMBER, ppt_QUEUED_CO, ppt_CLASS_OF_SERVICE,
    ppt_TIME_IS, ppt_WAKEUP_TIME, ppt_PPT_PRESELECTED_02_04_09, ppt_DATE_IS,
    ppt_PPT_PRESELECTED_03_05, ppt_RECEIVED_TIME_IS, ppt_EXTENSION_IS, ppt_FWD_STN,
    ppt_FWD_SPEED, ppt_EXTEND_FWD, ppt_CALL_FROM_XXXX, ppt_CALL_TO_XXXX, ppt_IP_ADDRESS,
    ppt_MAC_ADDRESS, ppt_CHINA_PRESELECTED_9_233, ppt_CHINA_SORRY_ADDED, ppt_FWD_TO_ICR,
    ppt_USER_ISNOT_AVAILABLE, ppt_USER_OOF_AT_HOME_BRANCH, ppt_PPT_PRESELECTED_07_08_211,
    ppt_PRESS_X, ppt_VERTICAL_NEW_269, ppt_VERTICAL_NEW_297, ppt_VERTICAL_NEW_309,
    ppt_VERTICAL_NEW_263,
};

// The nations with rules of their own, so that most inputs reach a grammar.
constexpr int kNations[] = {
    nation::kEnglishUs, nation::kAustralian, nation::kChinese, nation::kDanish, nation::kHebrew,
    nation::kItalian, nation::kKorean, nation::kNewZealand, nation::kNorwegian, nation::kSpanish,
    nation::kSwedish, nation::kTurkish, nation::kEnglishUk, nation::kRussian, nation::kUnknown,
};
constexpr std::size_t kHeader = 4;  // nation selector, prompt number (2), length mode

}  // namespace

// Input: nation selector (below 128 picks a grammar nation, else the byte itself), prompt
// number big-endian, length mode (odd: the parameter part as it is; even: mode / 2), then the
// command's bytes from parameter byte 0 on, set byte last.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kHeader) return 0;
    const int nation_id = data[0] < 128 ? kNations[data[0] % std::size(kNations)] : data[0];
    const auto prompt = static_cast<std::uint16_t>((data[1] << 8) | data[2]);
    const std::vector<std::uint8_t> command(data + kHeader, data + size);
    const auto length = static_cast<std::uint16_t>(data[3] & 1 ? command.size() : data[3] >> 1);
    for (PhraseBuilder build : kBuilders) {
        const PhraseOutcome out = build(PhraseArgs{nation_id, prompt, command, length});
        if (out.prompts.size() > kMaxPhraseEntries) std::abort();
        if (out.number != prompt) std::abort();
        if ((out.kind == PhraseOutcome::Kind::kPlay) == out.prompts.empty()) std::abort();
    }
    return 0;
}
