/*
 * Prepares the directories of the three prompt sets and keeps the identity read from each set's
 * prompt.ver in globals. check_pptdir and check_pptdir_2nd create missing directories, the second
 * filling new ones from the factory copies. check_ppt_versions reads the version texts, looks each
 * up in the nation table and publishes text, id and code; until it has run, ids and codes read as
 * unknown. get_nation_id and get_language_type answer from those globals, while get_ppt_version
 * and get_prompt_version read the file on each call.
 */
#include "vsf/prompt_sets.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/root.h"
#include "platform/shell.h"
#include "sys/logger.h"
#include "sys/vm_file.h"
#include "vsf/message_store.h"
#include "vsf/nation_table.h"

char g_str_ppt1[vsf::kVersionTextSize];
char g_str_ppt2[vsf::kVersionTextSize];
char g_str_ppt3[vsf::kVersionTextSize];
std::mutex g_ppt_text_lock;
std::atomic<std::uint8_t> g_ppt_id1{vsf::kUnknownNation}, g_ppt_id2{vsf::kUnknownNation},
    g_ppt_id3{vsf::kUnknownNation};
std::atomic<std::uint16_t> g_ppt_ncode1{vsf::kUnknownDiallingCode}, g_ppt_ncode2{vsf::kUnknownDiallingCode},
    g_ppt_ncode3{vsf::kUnknownDiallingCode};

namespace vsf {
namespace {

// Index 0 of these three tables is set 1, so functions that take a set of 1..3 subtract one and
// those that take 0..2 index directly.
char* const kTexts[kPromptSets] = {g_str_ppt1, g_str_ppt2, g_str_ppt3};
std::atomic<std::uint8_t>* const kIds[kPromptSets] = {&g_ppt_id1, &g_ppt_id2, &g_ppt_id3};
std::atomic<std::uint16_t>* const kCodes[kPromptSets] = {&g_ppt_ncode1, &g_ppt_ncode2, &g_ppt_ncode3};

// False for whatever cannot be opened as a directory, not only for a missing one.
bool is_directory(const std::string& board_path) {
    DIR* d = ::opendir(platform::map_path(board_path).c_str());
    if (!d) return false;
    ::closedir(d);
    return true;
}

// Creates one level only, so the parent must exist; it also returns false when the directory is
// already there.
bool make_directory(const std::string& board_path) {
    return ::mkdir(platform::map_path(board_path).c_str(), 0775) == 0;
}

std::string set_dir(const char* root, int set) { return std::string(root) + "/" + std::to_string(set); }

// The version text of set + 1, or fallback when its file does not open or the set is not 0..2.
void read_version(int set, char* text, const char* fallback) {
    if (set < 0 || set >= kPromptSets) {
        std::snprintf(text, kVersionTextSize, "%s", fallback);
        return;
    }
    char path[64];
    std::snprintf(path, sizeof path, "%s/%d/prompt.ver", kPromptDir, set + 1);
    const int fd = VmFileOpen(path, O_RDONLY);
    if (fd < 0) {
        std::snprintf(text, kVersionTextSize, "%s", fallback);
        return;
    }
    std::uint8_t buf[kVersionBytes];
    // A short file is accepted: 4 bytes give a 4-character text, and an empty file gives an empty
    // text, not the fallback.
    const int n = VmFileRead(fd, static_cast<int>(sizeof buf), buf);
    VmFileClose(fd);
    // A file that opens but cannot be read (a directory, a failed read) counts as none.
    if (n < 0) {
        std::snprintf(text, kVersionTextSize, "%s", fallback);
        return;
    }
    const std::string v = version_text(std::span(buf, static_cast<std::size_t>(n)));
    std::snprintf(text, kVersionTextSize, "%s", v.c_str());
}

void list_directory(const char* board_dir) {
    struct dirent** names = nullptr;
    const int n = ::scandir(platform::map_path(board_dir).c_str(), &names, nullptr, alphasort);
    if (n < 0) {
        mt_printf("scandir: %s\r\n", std::strerror(errno));
        return;
    }
    // scandir sorts ascending, so walking from the end gives the reverse order. Each entry and
    // then the array were allocated by scandir and are freed here.
    for (int i = n - 1; i >= 0; --i) {
        mt_printf("%15s ", names[i]->d_name);
        std::free(names[i]);
    }
    std::free(names);
}

}  // namespace

std::string version_text(std::span<const std::uint8_t> first_bytes) {
    // The extra zeroed byte ends the text even when all ten characters are used. For example,
    // ABCDE1FGHI becomes ABCDE-FGHI, while ABCD is returned unchanged.
    char buf[kVersionBytes + 1] = {};
    const std::size_t n = std::min(first_bytes.size(), kVersionBytes);
    std::memcpy(buf, first_bytes.data(), n);
    // Only a text that reaches the sixth character has one to replace.
    if (n >= 6) buf[5] = '-';
    return std::string(buf);
}

void read_prompt_versions(app::PromptVersions* out) {
    // Must come before the lock below: it takes g_ppt_text_lock itself, and a std::mutex cannot be
    // locked twice by one thread. It also runs when out is null, so the globals are refreshed
    // either way.
    check_ppt_versions();
    if (!out) return;
    std::lock_guard lock(g_ppt_text_lock);
    for (int i = 0; i < kPromptSets; ++i) {
        std::snprintf(out->text[i], sizeof out->text[i], "%s", kTexts[i]);
        out->ncode[i] = kCodes[i]->load();
    }
}

void forget_prompt_nation(int set) {
    // Only the id is cleared; the text and dialling code stay until the next check_ppt_versions,
    // which sets the id again from the file.
    if (set >= 1 && set <= kPromptSets) kIds[set - 1]->store(kUnknownNation);
}

}  // namespace vsf

using namespace vsf;

void check_pptdir() {
    for (int n = 1; n <= kPromptSets; ++n) {
        const std::string dir = set_dir(kFactoryPromptDir, n);
        if (!is_directory(dir)) make_directory(dir);
    }
}

void check_pptdir_2nd() {
    mt_printf("\r\n\r\n");
    for (int n = 1; n <= kPromptSets; ++n) {
        const std::string dir = set_dir(kPromptDir, n);
        // Existence alone decides: a set whose directory is present is skipped whatever it holds.
        if (is_directory(dir)) continue;
        mt_printf(" make new /msg/%d directory ", n);
        // The copy fills a directory of its own that takes the set's name only when it is
        // complete: a restart in the middle (the watchdog, a power cut) would otherwise leave
        // a set that is never copied again. What an earlier interrupted copy left goes first.
        const std::string part = dir + ".copy";
        // With an error code remove_all does not throw, and a leftover that is not there is no
        // error.
        std::error_code ec;
        std::filesystem::remove_all(platform::map_path(part), ec);
        make_directory(part);
        mt_printf(" : copying from /ppt/%d prompts ... ", n);
        platform::shell_copy(set_dir(kFactoryPromptDir, n) + "/*.*", part);
        ::rename(platform::map_path(part).c_str(), platform::map_path(dir).c_str());
        mt_printf("done \r\n");
    }
    mt_printf("\r\n");
}

void check_ppt_versions() {
    char texts[kPromptSets][kVersionTextSize];
    for (int i = 0; i < kPromptSets; ++i) {
        // The files are read into local buffers first, so the lock is held only for the copy and
        // readers never wait on the drive.
        get_ppt_version(i, texts[i]);
        const NationRow* row = find_nation(texts[i]);
        // A text without a row in the nation table, such as the NOXXXX-PPT fallback would be if
        // unlisted, marks the set unknown. Ids and codes are stored one by one outside the lock;
        // only the three texts change together.
        kIds[i]->store(row ? row->id : kUnknownNation);
        kCodes[i]->store(row ? row->dialling_code : kUnknownDiallingCode);
    }
    {
        std::lock_guard lock(g_ppt_text_lock);
        for (int i = 0; i < kPromptSets; ++i) std::memcpy(kTexts[i], texts[i], kVersionTextSize);
    }
    mt_printf("======= prompt version =======\r\n");
    mt_printf("1] [%s]\r\n2] [%s]\r\n3] [%s]\r\n==============================\r\n\r\n", texts[0], texts[1], texts[2]);
}

void get_ppt_version(int set, char* text) { read_version(set, text, kNoVersion); }

void get_prompt_version(int set, char* text) { read_version(set, text, kNoPrompt); }

std::uint8_t get_nation_id(int set) {
    // Returns the id from the last check without reading the file. Sets count from 1 here but from
    // 0 in get_language_type: get_nation_id(1) and get_language_type(0) use the same entry.
    return set >= 1 && set <= kPromptSets ? kIds[set - 1]->load() : kUnknownNation;
}

void get_language_type(int set, char* text) {
    if (set < 0 || set >= kPromptSets) return;
    std::snprintf(text, kLanguageNameSize, "%s", language_name(kIds[set]->load()));
}

void search_flist() {
    list_directory(kPromptDir);
    list_directory("/mnt/nand2");
}
