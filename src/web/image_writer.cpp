/*
 * Builds a container in two stages: the sources are appended one after another to a temporary
 * file, which is then read once for its CRC-32 and again to be copied behind the header in the
 * target. The header holds the payload's length and checksum, so it can only be made once all
 * entries are in place. write_container owns both of those descriptors, while append_entry opens
 * and closes just its source. MergeFile and AddToMergeFile map board paths to host paths and then
 * hand over to these two.
 */
#include "web/image_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "platform/root.h"
#include "web/merge_file_io.h"

namespace web {
namespace {

// Copies the whole of in to out from in's current position; the bytes copied, or -1.
long copy_fd(int in, int out, uLong* crc) {
    std::vector<std::uint8_t> block(kMergeBlock);
    long total = 0;
    for (;;) {
        const ssize_t n = ::read(in, block.data(), block.size());
        if (n < 0) return -1;
        if (n == 0) return total;
        if (!write_all(out, block.data(), static_cast<std::size_t>(n))) return -1;
        if (crc != nullptr) *crc = crc32(*crc, block.data(), static_cast<uInt>(n));
        total += n;
    }
}

}  // namespace

long append_entry(int out, const MergeFileSource& s) {
    if (s.path.empty()) return -1;
    const int in = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    struct stat st{};
    // The entry header stores the length in 32 bits, so a larger source is refused before the cast
    // below could cut it.
    if (::fstat(in, &st) != 0 || st.st_size > 0xFFFFFFFFLL) {
        ::close(in);
        return -1;
    }
    MergedEntryHeader e;
    std::memcpy(e.tag.data(), kEntryTag, 4);
    e.type = s.type;
    e.compression = s.compression;
    e.version = s.version;
    e.name = s.name;
    e.stored_length = static_cast<std::uint32_t>(st.st_size);
    if (s.type == kEntrySystemFile || s.type == kEntryModule) {
        // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is
        // the name. A path ending in a slash gives an empty name, refused below.
        const std::string last = s.path.substr(s.path.find_last_of('/') + 1);
        // The name's own bytes only: a length or device numbers behind it stay.
        const std::size_t room = entry_name_overlaid(e) ? kEntryNameOverlay - 1 : kEntryNameSize;
        // With an overlay 15 characters fit, which keeps byte 15 as the closing NUL. Without one a
        // name may fill all 20 bytes and then has no NUL.
        if (last.empty() || last.size() > room) {
            ::close(in);
            return -1;
        }
        const std::size_t clear = entry_name_overlaid(e) ? kEntryNameOverlay : kEntryNameSize;
        std::fill(e.name.begin(), e.name.begin() + static_cast<long>(clear), 0);
        std::memcpy(e.name.data(), last.data(), last.size());
    }
    const auto header = encode_entry_header(e);
    long copied = write_all(out, header.data(), header.size()) ? copy_fd(in, out, nullptr) : -1;
    ::close(in);
    // The header is already written with the length fstat gave, so a source that grew or shrank
    // during the copy makes the entry fail.
    if (copied != static_cast<long>(e.stored_length)) return -1;
    return copied;
}

int write_container(std::span<const MergeFileSource> sources, const std::string& target, const std::string& temp_dir) {
    if (sources.size() > static_cast<std::size_t>(kMergeSourcesMax) || target.empty()) return 0;
    const std::string temp = (temp_dir.empty() ? std::string(".") : temp_dir) + "/" + kMergeTempName;
    int tmp = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (tmp < 0) return 0;
    bool ok = true;
    // After the first failure the && skips the remaining sources.
    for (const auto& s : sources) ok = ok && append_entry(tmp, s) >= 0;
    int out = -1;
    if (ok) {
        // The payload is entry headers plus data: sources of 100 and 50 bytes give 2 * 36 + 150 =
        // 222, and a target of 254 bytes with the 32-byte header.
        const off_t length = ::lseek(tmp, 0, SEEK_END);
        ::lseek(tmp, 0, SEEK_SET);
        uLong crc = crc32(0L, Z_NULL, 0);
        std::vector<std::uint8_t> block(kMergeBlock);
        for (off_t left = length; ok && left > 0;) {
            const ssize_t n = ::read(tmp, block.data(), block.size());
            // An end of file counts as a failure here, because bytes are still due while left is
            // above 0.
            ok = n > 0;
            if (ok) {
                crc = crc32(crc, block.data(), static_cast<uInt>(n));
                left -= n;
            }
        }
        MergedFileHeader h;
        std::memcpy(h.magic.data(), kMergedMagic, h.magic.size());
        h.count = static_cast<std::uint16_t>(sources.size());
        h.payload_length = static_cast<std::uint32_t>(length);
        h.payload_crc = static_cast<std::uint32_t>(crc);
        ok = ok && length >= 0 && length <= 0xFFFFFFFFLL;
        ::unlink(target.c_str());
        out = ok ? ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
        const auto hb = encode_merged_header(h);
        ok = out >= 0 && write_all(out, hb.data(), hb.size()) && ::lseek(tmp, 0, SEEK_SET) == 0 &&
             copy_fd(tmp, out, nullptr) == length && ::fsync(out) == 0;
    }
    if (out >= 0) ::close(out);
    ::close(tmp);
    ::unlink(temp.c_str());
    // This also runs when a source could not be appended, so a target from an earlier run is gone
    // then too.
    if (!ok) ::unlink(target.c_str());
    return ok ? 1 : 0;
}

}  // namespace web

int MergeFile(const web::MergeFileSource* list, int count, const char* target, const char* tempDir) {
    if (list == nullptr || target == nullptr || count < 0 || count > web::kMergeSourcesMax) return 0;
    // Works on a copy, so the caller's list keeps its board paths.
    std::vector<web::MergeFileSource> mapped(list, list + count);
    for (auto& s : mapped) {
        // The limit applies to the board path, before mapping changes its length.
        if (s.path.size() > web::kMergeSourcePathMax) return 0;
        s.path = platform::map_path(s.path);
    }
    return web::write_container(mapped, platform::map_path(target), tempDir ? platform::map_path(tempDir) : std::string());
}

long AddToMergeFile(int out, const char* sourcePath, int type, int compression, const char* versionChars,
                    int /*reserved*/, const char* name) {
    if (sourcePath == nullptr || std::strlen(sourcePath) > web::kMergeSourcePathMax) return -1;
    web::MergeFileSource s;
    s.path = platform::map_path(sourcePath);
    s.type = static_cast<std::uint16_t>(type);
    s.compression = static_cast<std::uint16_t>(compression);
    if (versionChars != nullptr) std::memcpy(s.version.data(), versionChars, std::min<std::size_t>(4, std::strlen(versionChars)));
    // Copies the whole field, including what lies behind a NUL, so name must point to 20 readable
    // bytes.
    if (name != nullptr) std::memcpy(s.name.data(), name, web::kEntryNameSize);
    return web::append_entry(out, s);
}
