// Firmware images in ARM Image Format built in memory for the boot tests: the 128-byte
// header (entry, read-only size, read-write size, zero-init size, image base, first FAT
// offset), the code from offset 128, the data after it, then the FAT chain.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "vapi/aif_image.h"

namespace test {

struct AifFat {
    std::uint32_t load = 0;
    std::vector<std::uint8_t> payload;
    std::string name = "SECTION";
};

struct AifSpec {
    std::uint32_t entry = 0;
    std::uint32_t base = 0;
    std::uint32_t zero_init = 0;
    std::vector<std::uint8_t> code;
    std::vector<std::uint8_t> data;
    std::vector<AifFat> fat;
};

// n bytes that differ from one position to the next and between seeds.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return out;
}

inline std::vector<std::uint8_t> build_aif(const AifSpec& s) {
    std::vector<std::uint8_t> img(vapi::kAifHeaderSize, 0);
    bytes::put_le32(img, vapi::kAifEntryOffset, s.entry);
    bytes::put_le32(img, vapi::kAifReadOnlySize, static_cast<std::uint32_t>(s.code.size()));
    bytes::put_le32(img, vapi::kAifReadWriteSize, static_cast<std::uint32_t>(s.data.size()));
    bytes::put_le32(img, vapi::kAifZeroInitSize, s.zero_init);
    bytes::put_le32(img, vapi::kAifImageBase, s.base);
    img.insert(img.end(), s.code.begin(), s.code.end());
    img.insert(img.end(), s.data.begin(), s.data.end());
    if (!s.fat.empty()) bytes::put_le32(img, vapi::kAifFirstFat, static_cast<std::uint32_t>(img.size()));
    for (std::size_t i = 0; i < s.fat.size(); ++i) {
        const AifFat& f = s.fat[i];
        const std::size_t at = img.size();
        img.resize(at + vapi::kFatHeaderSize, 0);
        const std::size_t next = i + 1 < s.fat.size() ? at + vapi::kFatHeaderSize + f.payload.size() : 0;
        bytes::put_le32(img, at, static_cast<std::uint32_t>(next));
        bytes::put_le32(img, at + 4, f.load);
        bytes::put_le32(img, at + 8, static_cast<std::uint32_t>(f.payload.size()));
        std::memcpy(img.data() + at + 12, f.name.data(), std::min(f.name.size(), vapi::kFatNameSize - 1));
        img.insert(img.end(), f.payload.begin(), f.payload.end());
    }
    return img;
}

// The offset of the n-th FAT entry of a built image.
inline std::size_t fat_offset(const std::vector<std::uint8_t>& img, std::size_t n) {
    std::size_t at = bytes::get_le32(img, vapi::kAifFirstFat);
    while (n-- > 0) at = bytes::get_le32(img, at);
    return at;
}

}  // namespace test
