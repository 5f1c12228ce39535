// The board's three prompt sets (language slots 1..3): the factory copies in /mnt/nand1/ppt/N,
// the working directories /mnt/nand1/msg/N the board plays from, each with its prompt.ver, and
// the identity of each set read from that file: its version text, nation id and dialling code.
//
// The identity is written by the main thread (start-up, the status message) and read by the
// main thread (phrase builders), the web thread and the console: the ids and codes are atomics,
// the texts are read and written under g_ppt_text_lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "app/extensions.h"

namespace vsf {

inline constexpr int kPromptSets = 3;
inline constexpr char kFactoryPromptDir[] = "/mnt/nand1/ppt";  // beside the working kPromptDir
inline constexpr std::size_t kVersionBytes = 10;       // the version text's length in prompt.ver
inline constexpr std::size_t kVersionTextSize = 12;    // a version text and its NUL, with room to spare
inline constexpr const char* kNoVersion = "NOXXXX-PPT";
inline constexpr const char* kNoPrompt = "NO PROMPT";

// The version text of a prompt.ver from its first bytes as read (at most kVersionBytes are
// used): the sixth character becomes '-' when at least six bytes were read, and the text ends
// at the first NUL or after the tenth character.
std::string version_text(std::span<const std::uint8_t> first_bytes);

// check_ppt_versions, then the three texts and dialling codes (the status message's source).
void read_prompt_versions(app::PromptVersions* out);

// The set's nation id is unknown from now on (its prompts were removed); sets 1..3.
void forget_prompt_nation(int set);

}  // namespace vsf

extern char g_str_ppt1[vsf::kVersionTextSize];
extern char g_str_ppt2[vsf::kVersionTextSize];
extern char g_str_ppt3[vsf::kVersionTextSize];
extern std::mutex g_ppt_text_lock;  // guards g_str_ppt1..3
extern std::atomic<std::uint8_t> g_ppt_id1, g_ppt_id2, g_ppt_id3;
extern std::atomic<std::uint16_t> g_ppt_ncode1, g_ppt_ncode2, g_ppt_ncode3;

// Creates /mnt/nand1/ppt/1..3 where they are missing.
void check_pptdir();
// Creates /mnt/nand1/msg/1..3 where they are missing and fills each new one from its factory
// copy; an existing directory is never touched.
void check_pptdir_2nd();
// Reads the three versions into the identity globals and logs them.
void check_ppt_versions();
// The version text of set + 1 (set 0..2), or "NOXXXX-PPT"; text holds kVersionTextSize bytes.
void get_ppt_version(int set, char* text);
// As get_ppt_version, but "NO PROMPT" when there is none.
void get_prompt_version(int set, char* text);
// The nation id of set 1..3; 255 for any other set.
std::uint8_t get_nation_id(int set);
// The language name of set + 1 (set 0..2) into text (vsf::kLanguageNameSize bytes); for
// another set text is not written.
void get_language_type(int set, char* text);
// Lists /mnt/nand1/msg and /mnt/nand2, each in reverse alphabetical order.
void search_flist();
