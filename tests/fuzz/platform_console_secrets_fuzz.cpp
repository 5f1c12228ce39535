// Fuzzes the console secrets file: the input becomes the file, it is loaded, and when it loads
// every secret is matched against a few words (a malformed file must load as nothing).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/console_secrets.h"

namespace {

std::string g_dir;

void remove_dir() { std::filesystem::remove_all(g_dir); }

const std::string& file_path() {
    if (g_dir.empty()) {
        char tmpl[] = "/tmp/secretsfuzz.XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) std::abort();
        g_dir = tmpl;
        std::atexit(remove_dir);
    }
    static const std::string path = g_dir + "/consoleauth";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = file_path();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);

    platform::ConsoleSecrets s;
    std::string error;
    const bool loaded = platform::load_console_secrets_file(path, &s, &error);
    if (!loaded && error.empty()) std::abort();
    for (int id = 0; id < platform::kConsoleSecretCount; ++id) {
        // Each match of a loaded file is a slow hash: two words, a short and a long one.
        for (const char* word : {"a", "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"}) {
            platform::console_secret_matches(s, static_cast<platform::ConsoleSecretId>(id), word);
        }
    }
    return 0;
}
