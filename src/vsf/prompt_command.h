// Command 160, the prompt command: one prompt number, an optional parameter part and the
// prompt set to speak in. The dispatch table picks the phrase builder; the common finish
// writes the phrase into the channel's prompt list, checks that every prompt exists and starts
// the play, or resets the channel and reports events 166 and 164. Main thread only (and the
// console, with a command it builds itself).
//
// Command layout, from its code byte: 0 code, 1-2 length L of the rest (big-endian), 3-4 the
// prompt number, 5 .. L+1 the parameter part, L+2 the set (language slot 1..3).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vsf/phrases.h"

namespace vsf {

inline constexpr std::uint8_t kPromptCommand = 160;
inline constexpr std::size_t kPromptCommandHead = 3;  // code and length
// The prompt number; with nothing after it the set byte is the prompt number's low byte.
inline constexpr std::uint16_t kMinPromptLength = 2;
inline constexpr int kLastScannedPrompt = 314;        // the play-all scan, 1..314

struct PromptCommand {
    std::uint16_t length = 0;  // L
    std::uint16_t prompt = 0;  // read where the command holds it, also when refused
    std::uint8_t set = 0;
    // Parameter byte 0 to the set byte: L - 2 bytes, the parameter length of the builders.
    std::span<const std::uint8_t> params;
};
// Reads the command; false when L < 2 or the command holds fewer than L + 3 bytes.
bool read_prompt_command(std::span<const std::uint8_t> command, PromptCommand* out);

// What a command 160 asks for.
struct PromptPlan {
    bool play_all = false;     // scan the set's prompts instead of a phrase
    std::uint8_t set = 0;      // the set the prompts play from
    const char* builder = nullptr;
    PhraseOutcome phrase;      // the phrase; for play_all only its number
};
// nation_of gives the nation id of a set (get_nation_id on the board).
PromptPlan plan_prompt_command(std::span<const std::uint8_t> command, std::uint8_t (*nation_of)(int set));

// The common finish of a phrase on a channel: prompt list, existence check, play or the
// failure events {17, number}.
void finish_phrase(int channel, std::uint8_t set, const PhraseOutcome& phrase);

}  // namespace vsf

void process_ppt_msg(int channel, std::span<const std::uint8_t> command);
// Every existing prompt 1..314 of the set, at most 255, in ascending order.
void ppt_PLAY_ALL(int channel, std::uint8_t set, std::uint16_t prompt);
