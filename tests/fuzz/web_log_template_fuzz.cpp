// The fault-log page template, a file of the web root: only "%d" and three "%s" are filled.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/generated_pages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string tmpl(reinterpret_cast<const char*>(data), size);
    tmpl = tmpl.c_str();
    std::string out;
    if (format_log_template(tmpl.c_str(), -2147483647 - 1, "checked", "", "checked", &out)) {
        if (out.size() > tmpl.size() + 11 + 14) std::abort();
    } else if (!out.empty()) {
        std::abort();
    }
    return 0;
}
