// Voice uploads as the web server and the download threads take them: the browser's file
// name (its base name, the name each upload number accepts, the masks), then the uploaded
// file imported as a prompt or greeting set pack or as a single prompt or greeting, on a
// scratch board. Input: importer selector, name length, name, then the file's bytes.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/provision.h"
#include "platform/root.h"
#include "web/upload_names.h"
#include "web/voice_import.h"
#include "tests/fuzz/fuzz_board.h"

namespace {

constexpr char kUpload[] = "/home/http/upload.rom";

bool setup() {
    fuzz_board::scratch_root();
    return true;
}

// The stores an import writes, emptied before each run so names from earlier runs do not pile up.
void empty_stores() {
    for (const char* d : {"/mnt/nand1/msg/3", "/mnt/nand1/stg"}) {
        const std::filesystem::path p = platform::map_path(d);
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
        std::filesystem::create_directories(p, ec);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool once = setup();
    (void)once;
    if (size < 2) return 0;
    const int which = data[0] % 4;
    const std::size_t name_len = std::min<std::size_t>(data[1], size - 2);
    const std::string value(reinterpret_cast<const char*>(data + 2), name_len);  // as a header value
    const std::uint8_t* file = data + 2 + name_len;
    const std::size_t file_size = size - 2 - name_len;

    std::string name;
    _HttpGetFileName(value.c_str(), &name);
    for (int number : {1, 3, 11, 13, 31, 33, 41, 43}) _HttpCheckVsfFileName(name.c_str(), number);
    _HttpFileNameCompare(name.c_str(), value.c_str());

    empty_stores();
    fuzz_board::write_file(kUpload, file, file_size);
    switch (which) {
        case 0:
            web::voice_pack_sound(kUpload, web::VoicePack::kPromptSet);
            VSFPromptProcess(3, kUpload);
            break;
        case 1:
            web::voice_pack_sound(kUpload, web::VoicePack::kGreetingSet);
            VSF_SystemGreetingUpProcess(33, kUpload);
            break;
        case 2:
            if (_HttpCheckVsfFileName(name.c_str(), 13)) VSF_IndPptMsgProcess(13, name.c_str(), kUpload);
            break;
        default:
            if (_HttpCheckVsfFileName(name.c_str(), 43)) VSF_IndSgMsgProcess(43, name.c_str(), kUpload);
            break;
    }
    return 0;
}
