/*
 * Reads and checks a firmware image held in memory without copying it. The header is converted in
 * place first, then check_aif_image reads it through read_aif_header and walks the FAT chain
 * through read_fat_entry; both report a header that does not fit as nullopt.
 */
#include "vapi/aif_image.h"

#include <bit>
#include <cstring>

#include "platform/bytes.h"
#include "vapi/ut_log.h"

namespace vapi {
namespace {

constexpr int kBadImage = -68010;
constexpr char kChecksumName[] = "CHECKSUM";  // compared with its terminating zero

std::uint32_t word_at(std::span<const std::uint8_t> image, std::size_t offset) {
    return bytes::get_le32(image, offset);
}

}  // namespace

// The 17 words take 68 of the header's 128 bytes, so the size test covers the loop. A second call
// puts the old byte order back.
void swap_aif_header(std::span<std::uint8_t> image) {
    if (image.size() < kAifHeaderSize) return;
    for (std::size_t i = 0; i < kAifConvertedWords; ++i)
        bytes::put_be32(image, 4 * i, bytes::get_le32(image, 4 * i));
}

std::optional<AifHeader> read_aif_header(std::span<const std::uint8_t> image) {
    if (image.size() < kAifHeaderSize) return std::nullopt;
    AifHeader h{};
    h.entry_offset = bytes::get_host32(image, kAifEntryOffset);
    h.read_only_size = bytes::get_host32(image, kAifReadOnlySize);
    h.read_write_size = bytes::get_host32(image, kAifReadWriteSize);
    h.zero_init_size = bytes::get_host32(image, kAifZeroInitSize);
    h.image_base = bytes::get_host32(image, kAifImageBase);
    h.first_fat = bytes::get_host32(image, kAifFirstFat);
    return h;
}

std::optional<FatEntry> read_fat_entry(std::span<const std::uint8_t> image, std::size_t offset) {
    // The whole 44-byte header must fit, which also covers the name compared below, at bytes 12 to
    // 20.
    if (static_cast<std::uint64_t>(offset) + kFatHeaderSize > image.size()) return std::nullopt;
    FatEntry e{};
    e.offset = offset;
    e.next = word_at(image, offset);
    e.load = word_at(image, offset + 4);
    e.size = word_at(image, offset + 8);
    e.payload = offset + kFatHeaderSize;
    e.checksum = std::memcmp(image.data() + offset + 12, kChecksumName, sizeof kChecksumName) == 0;
    return e;
}

int check_aif_image(std::span<const std::uint8_t> image, std::uint32_t* checksum_address) {
    *checksum_address = 0;
    const auto h = read_aif_header(image);
    if (!h) return kBadImage;
    // In 32 bits a read_only_size of 0xFFFFFFFF plus 128 would wrap to 127 and pass.
    const std::uint64_t code_end = kAifHeaderSize + static_cast<std::uint64_t>(h->read_only_size);
    if (code_end > image.size() || code_end + h->read_write_size > image.size()) return kBadImage;
    if (h->first_fat == 0) return 0;
    auto entry = read_fat_entry(image, h->first_fat);
    if (!entry) return kBadImage;
    for (;;) {
        if (static_cast<std::uint64_t>(entry->payload) + entry->size > image.size()) return kBadImage;
        if (entry->checksum) {
            // With the payload inside the image and at least 4 bytes long, the address word can be
            // read; a later CHECKSUM entry replaces an earlier address.
            if (entry->size < 4) return kBadImage;
            *checksum_address = word_at(image, entry->payload);
        }
        if (entry->next == 0) return 0;
        // A chain that does not move forward would never end.
        if (entry->next <= entry->offset) return kBadImage;
        entry = read_fat_entry(image, entry->next);
        if (!entry) return 0;  // a header past the end finishes the chain
    }
}

}  // namespace vapi

// Must run once per image copy and before read_aif_header, which takes the words in host order.
void VCORE_ProcessAifHeader(std::uint8_t* image, std::size_t size) {
    if constexpr (std::endian::native == std::endian::big) {
        vapi::trace(vapi::kModCore, 1, "Swaping AXF Header\r\n");
        vapi::swap_aif_header(std::span<std::uint8_t>(image, size));
    } else {
        (void)image;
        (void)size;
    }
}
