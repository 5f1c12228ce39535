// /etc/linkauth as the link loads it: any text; values it takes are sound and write back to a
// file that loads the same.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "link/link_integrity.h"

namespace {
// Outlives the initializer because each run builds its paths from it and the exit handler, a
// lambda without captures, can reach only a global.
std::string g_dir;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string dir = "/tmp/vmboard-fuzz-XXXXXX";
    // Replaces the X's in place, so the name is copied to g_dir only afterwards.
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    g_dir = dir;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = g_dir + "/linkauth";
    // The temporary stream closes at the end of this statement, so the whole input is written
    // before the load opens the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                  static_cast<std::streamsize>(size));
    cslink::LinkIntegrity k;
    std::string error;
    if (!cslink::load_link_integrity_file(path, &k, &error)) {
        // Refusing the text is a normal outcome, but it must come with a reason.
        if (error.empty()) std::abort();
        return 0;
    }
    if (!cslink::link_integrity_is_sound(k)) std::abort();
    const std::string again_path = g_dir + "/linkauth.again";
    cslink::LinkIntegrity again;
    if (!cslink::write_link_integrity_file(again_path, k, &error)) std::abort();
    // Compares values, not text, so the rewritten file may differ from the input.
    if (!cslink::load_link_integrity_file(again_path, &again, &error) || !(again == k)) std::abort();
    return 0;
}
