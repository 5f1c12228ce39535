// Phrase builders of the prompt command: each turns the command's parameter bytes into the
// list of prompt numbers a channel plays, by the grammar of the prompt set's nation.
// They are pure: the prompt command looks up the nation, calls one of them, and then runs the
// common finish (existence check, play, or the failure events) on the outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vsf {

// A channel's prompt list holds at most this many entries; builders stop adding there.
inline constexpr std::size_t kMaxPhraseEntries = 255;

// Message type of a prompt play, first byte of the events 166 and 164 of a phrase.
inline constexpr std::uint8_t kPromptMessageType = 17;

// Nation ids (of the nation table) that have grammar rules of their own; every other id,
// the unknown nation 255 included, takes the default grammar unless a builder says otherwise.
namespace nation {
inline constexpr int kEnglishUs = 1;
inline constexpr int kAustralian = 3;
inline constexpr int kChinese = 13;
inline constexpr int kDanish = 19;
inline constexpr int kHebrew = 42;
inline constexpr int kItalian = 43;
inline constexpr int kKorean = 47;
inline constexpr int kNewZealand = 58;
inline constexpr int kNorwegian = 60;
inline constexpr int kSpanish = 76;
inline constexpr int kSwedish = 79;
inline constexpr int kTurkish = 83;
inline constexpr int kEnglishUk = 85;
inline constexpr int kRussian = 89;
inline constexpr int kUnknown = 255;
}  // namespace nation

struct PhraseArgs {
    int nation_id = nation::kUnknown;  // nation id of the command's set
    std::uint16_t prompt = 0;          // the requested prompt number
    // The command's bytes from parameter byte 0 to its end, the set byte included. A builder
    // that reads a fixed position beyond these reads 0; it never reads past the span.
    std::span<const std::uint8_t> params;
    // Parameter bytes plus the set byte (the command's length field minus 2, as 16 bits).
    // Strings and value lists take length - 1 bytes (none when length is 0), never more
    // than the span holds.
    std::uint16_t length = 0;
};

struct PhraseOutcome {
    enum class Kind {
        kPlay,     // play `prompts` once all of them exist; else events 166 then 164
        kReject,   // nothing played: events 166 then 164, whatever prompts exist
        kEndOnly,  // nothing played: event 164 alone
    };
    Kind kind = Kind::kPlay;
    std::vector<std::uint16_t> prompts;  // playing order, at most kMaxPhraseEntries
    // The requested prompt number: the channel's `num` while it plays, and with
    // kPromptMessageType the payload {17, high byte, low byte} of the events.
    std::uint16_t number = 0;
};

using PhraseBuilder = PhraseOutcome (*)(const PhraseArgs&);

// Counts and numbers.
PhraseOutcome ppt_YOU_HAVE(const PhraseArgs&);            // 19: up to three message counts
PhraseOutcome ppt_YOUR_CALL_IS_NUMBER(const PhraseArgs&); // 177: position in a queue
PhraseOutcome ppt_QUEUED_CO(const PhraseArgs&);           // 31: queue count (byte 1)
PhraseOutcome ppt_CLASS_OF_SERVICE(const PhraseArgs&);    // 33: class of service

// Times and dates.
PhraseOutcome ppt_TIME_IS(const PhraseArgs&);                   // 131
PhraseOutcome ppt_WAKEUP_TIME(const PhraseArgs&);               // 27
PhraseOutcome ppt_PPT_PRESELECTED_02_04_09(const PhraseArgs&);  // 213, 215, 220
PhraseOutcome ppt_DATE_IS(const PhraseArgs&);                   // 132
PhraseOutcome ppt_PPT_PRESELECTED_03_05(const PhraseArgs&);     // 214, 216
PhraseOutcome ppt_RECEIVED_TIME_IS(const PhraseArgs&);          // 236

// Whether a nation's builder reads its fixed parameter bytes at all: only nations with the
// position phrase (177) read the position, only a Korean set reads the received time (236).
bool has_position_phrase(int nation_id);
bool speaks_received_time(int nation_id);

// Dial strings and addresses.
PhraseOutcome ppt_EXTENSION_IS(const PhraseArgs&);  // 133
PhraseOutcome ppt_FWD_STN(const PhraseArgs&);       // 29
PhraseOutcome ppt_FWD_SPEED(const PhraseArgs&);     // 30
PhraseOutcome ppt_EXTEND_FWD(const PhraseArgs&);    // 209
PhraseOutcome ppt_CALL_FROM_XXXX(const PhraseArgs&);  // 241 with parameters
PhraseOutcome ppt_CALL_TO_XXXX(const PhraseArgs&);    // 242
PhraseOutcome ppt_IP_ADDRESS(const PhraseArgs&);    // 62
PhraseOutcome ppt_MAC_ADDRESS(const PhraseArgs&);   // 63

// Nation-specific and vertical sentences.
PhraseOutcome ppt_CHINA_PRESELECTED_9_233(const PhraseArgs&);    // 9, Chinese
PhraseOutcome ppt_CHINA_SORRY_ADDED(const PhraseArgs&);          // Chinese sentences
PhraseOutcome ppt_FWD_TO_ICR(const PhraseArgs&);                 // 210, Korean
PhraseOutcome ppt_USER_ISNOT_AVAILABLE(const PhraseArgs&);       // 212, Korean
PhraseOutcome ppt_USER_OOF_AT_HOME_BRANCH(const PhraseArgs&);    // 217, 221, 222, Korean
PhraseOutcome ppt_PPT_PRESELECTED_07_08_211(const PhraseArgs&);  // 211, 218, 219
PhraseOutcome ppt_PRESS_X(const PhraseArgs&);                    // 264
PhraseOutcome ppt_VERTICAL_NEW_269(const PhraseArgs&);           // 269, 271, 292
PhraseOutcome ppt_VERTICAL_NEW_297(const PhraseArgs&);           // 297
PhraseOutcome ppt_VERTICAL_NEW_309(const PhraseArgs&);           // 309
PhraseOutcome ppt_VERTICAL_NEW_263(const PhraseArgs&);           // no prompt number leads here

}  // namespace vsf
