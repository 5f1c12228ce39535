// Page-variable substitution over any page text: the output stays within its buffer, the
// input it claims to have used is within the input, and a page fed in chunks (reading again
// what was not used) always makes progress.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "web/page_subst.h"

namespace {

// Values that grow, shrink, name other variables and name themselves.
int lookup(SubstRecord* r, void*) {
    const std::size_t n = std::strlen(r->name);
    if (n == 0) return -1;
    switch (r->name[0] % 5) {
    case 0: return -1;
    case 1: r->value[0] = '\0'; return 0;
    case 2: std::snprintf(r->value, sizeof r->value, "$$%s$$", r->name); return 0;
    case 3: std::snprintf(r->value, sizeof r->value, "%.*s", static_cast<int>(n % 200), std::string(199, 'x').c_str()); return 0;
    default: std::snprintf(r->value, sizeof r->value, "<$$%c$$$%s>", r->name[0] + 1, r->name); return 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t chunk = 1 + data[0] % 64;
    const std::string page(reinterpret_cast<const char*>(data + 1), size - 1);
    std::size_t pos = 0;
    while (pos < page.size()) {
        const std::string piece = page.substr(pos, chunk);
        const int max_length = static_cast<int>(piece.size()) + 512;
        std::vector<char> buf(static_cast<std::size_t>(max_length) + 1, '\0');
        std::memcpy(buf.data(), piece.data(), piece.size());
        int used = -1;
        const bool last = pos + piece.size() >= page.size();
        const int out = subst_variables(buf.data(), static_cast<int>(piece.size()), max_length, &used,
                                        SubstOptions{lookup, nullptr, last});
        if (out < 0 || out >= max_length || used < 0 || used > static_cast<int>(piece.size())) std::abort();
        if (buf[static_cast<std::size_t>(out)] != '\0') std::abort();
        pos += used > 0 ? static_cast<std::size_t>(used) : piece.size();
    }
    return 0;
}
