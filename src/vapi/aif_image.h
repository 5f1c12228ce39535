// The firmware images the boot reads, in ARM Image Format: a 128-byte header, the code, the
// data, then a chain of FAT entries (a 44-byte header and a payload each). Positions are
// offsets into the image; every bound is worked out in 64 bits. The file's words are
// little-endian: the boot converts the header's words to host order in place once
// (VCORE_ProcessAifHeader) and reads them so; FAT entry words are converted as read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vapi {

inline constexpr std::size_t kAifHeaderSize = 128;
inline constexpr std::size_t kFatHeaderSize = 44;
inline constexpr std::size_t kFatNameSize = 32;
inline constexpr std::size_t kAifEntryOffset = 0x0C;
inline constexpr std::size_t kAifReadOnlySize = 0x14;
inline constexpr std::size_t kAifReadWriteSize = 0x18;
inline constexpr std::size_t kAifZeroInitSize = 0x20;
inline constexpr std::size_t kAifImageBase = 0x28;
inline constexpr std::size_t kAifFirstFat = 0x38;
inline constexpr std::size_t kAifConvertedWords = 17;  // offsets 0x00 to 0x40

struct AifHeader {
    std::uint32_t entry_offset;
    std::uint32_t read_only_size;
    std::uint32_t read_write_size;
    std::uint32_t zero_init_size;
    std::uint32_t image_base;
    std::uint32_t first_fat;  // 0: no chain
};

struct FatEntry {
    std::size_t offset;   // of its header in the image
    std::uint32_t next;   // offset of the next entry, 0 at the end
    std::uint32_t load;
    std::uint32_t size;
    std::size_t payload;  // offset of its payload
    bool checksum;        // named "CHECKSUM"
};

// Exchanges the bytes of each of the header's first 17 words, in place; nothing for an image
// under 128 bytes.
void swap_aif_header(std::span<std::uint8_t> image);

// The header (words in host order) of an image of at least 128 bytes.
std::optional<AifHeader> read_aif_header(std::span<const std::uint8_t> image);
// The entry whose header starts at offset, when the header lies within the image.
std::optional<FatEntry> read_fat_entry(std::span<const std::uint8_t> image, std::size_t offset);
// Checks what the boot sends: code, data and each FAT payload within the image, a chain that
// strictly advances, a CHECKSUM payload that holds its address. 0, or -68010 for a bad image;
// *checksum_address gets the CHECKSUM entry's address word (0 without one).
int check_aif_image(std::span<const std::uint8_t> image, std::uint32_t* checksum_address);

}  // namespace vapi

// The header words of the library's image copy into host order: converted on a big-endian
// host ("Swaping AXF Header"), left as they are on a little-endian one.
void VCORE_ProcessAifHeader(std::uint8_t* image, std::size_t size);
