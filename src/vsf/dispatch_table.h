// The prompt command's dispatch: which builder turns a prompt number into its phrase, by the
// nation of the command's set, and how many parameter bytes that builder reads at fixed
// positions (a command shorter than those is refused).
#pragma once

#include <cstdint>

#include "vsf/phrases.h"

namespace vsf {

struct PromptRoute {
    const char* name = nullptr;     // the builder's name
    PhraseBuilder build = nullptr;  // null for the scan of every prompt of the set
    std::uint8_t fixed_bytes = 0;   // parameter bytes read whatever the length says
    // Null: every nation's builder reads them; else only the nations it accepts do.
    bool (*reads_fixed_bytes)(int nation_id) = nullptr;

    // The parameter bytes the builder reads for this nation.
    std::uint8_t fixed_bytes_for(int nation_id) const {
        return reads_fixed_bytes == nullptr || reads_fixed_bytes(nation_id) ? fixed_bytes : 0;
    }
};

// The route of a prompt number for the nation id of the command's set and its parameter
// length (parameter bytes plus the set byte). A number the table does not list, or lists for
// other nations, plays that one prompt.
PromptRoute route_prompt(std::uint16_t prompt, int nation_id, std::uint16_t length);

// The grammar-free builders: the single prompt, and the PWD prompt (255 in a Swedish set,
// otherwise 10, reported as the requested number).
PhraseOutcome ppt_play_start(const PhraseArgs&);
PhraseOutcome ppt_PLAY_ENTER_PWD(const PhraseArgs&);

}  // namespace vsf
