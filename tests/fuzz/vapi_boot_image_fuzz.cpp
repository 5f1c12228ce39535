// The boot's readers of outside bytes: a firmware image (header, sections and FAT chain) as
// the boot checks and walks it, and a memory-read answer of the boot ROM as the dump copies
// it. A checked image must keep every walk inside it; a copy must never read past the answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vapi/aif_image.h"
#include "vapi/boot_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::span<const std::uint8_t> rest(data + 3, size - 3);
    if (data[0] & 1) {
        const std::size_t n = static_cast<std::size_t>(data[1] | (data[2] << 8)) % 1500;
        std::vector<std::uint8_t> copy(rest.begin(), rest.end());  // the answer's own bytes only
        GtlMsg m{};
        m.flags = 2;
        m.fifo = copy.empty() ? nullptr : copy.data();
        m.data_length = static_cast<std::uint32_t>(copy.size());
        std::vector<std::uint8_t> out(n);
        const bool ok = vapi::copy_dump_answer(m, n, out, (data[0] & 2) != 0);  // exchanged on CSME only
        if (ok && copy.size() < 6 + n) std::abort();
        return 0;
    }
    std::uint32_t checksum = 0;
    if (vapi::check_aif_image(rest, &checksum) != 0) return 0;
    const auto h = vapi::read_aif_header(rest);
    if (!h) std::abort();
    if (h->first_fat == 0) return 0;
    auto e = vapi::read_fat_entry(rest, h->first_fat);
    for (unsigned steps = 0; e; ++steps) {
        if (e->payload + e->size > rest.size() || steps > rest.size()) std::abort();
        if (e->next == 0) break;
        e = vapi::read_fat_entry(rest, e->next);
    }
    return 0;
}
