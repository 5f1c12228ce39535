// A prompt set's prompt.ver as the board reads it at start-up and for every status message:
// any bytes. The version text stays within its ten characters, and the nation id and
// dialling code are a row of the nation table or the unknown pair.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/root.h"
#include "vsf/nation_table.h"
#include "vsf/prompt_sets.h"

namespace {

const std::string& board_root() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/vmboard-fuzz-pptver-XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        std::string d = tmpl;
        platform::set_root(d);
        std::filesystem::create_directories(d + "/mnt/nand1/msg/1");
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(platform::root(), ec);
        });
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = vsf::version_text(std::span(data, size));
    if (text.size() > vsf::kVersionBytes) std::abort();
    if (size >= 6 && text.size() >= 6 && text[5] != '-') std::abort();

    {
        std::ofstream(board_root() + "/mnt/nand1/msg/1/prompt.ver", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    check_ppt_versions();
    {
        std::lock_guard lock(g_ppt_text_lock);
        if (std::strlen(g_str_ppt1) > vsf::kVersionBytes || text != g_str_ppt1) std::abort();
    }
    const std::uint8_t id = get_nation_id(1);
    const vsf::NationRow* row = vsf::find_nation(text);
    if (row ? (id != row->id || g_ppt_ncode1.load() != row->dialling_code)
            : (id != vsf::kUnknownNation || g_ppt_ncode1.load() != vsf::kUnknownDiallingCode))
        std::abort();
    char language[vsf::kLanguageNameSize];
    get_language_type(0, language);
    if (std::strcmp(language, vsf::language_name(id)) != 0) std::abort();
    return 0;
}
