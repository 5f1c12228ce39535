// Builds merged-file containers. The board itself never calls the writer; the host tool
// (tools/mkimage) does, on host paths.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "web/image_container.h"

namespace web {

inline constexpr int kMergeSourcesMax = 50;
inline constexpr std::size_t kMergeSourcePathMax = 255;
inline constexpr char kMergeTempName[] = "MergeTemp.dat";

struct MergeFileSource {
    std::string path;
    std::uint16_t type = 0;
    // 1: the source is already a gzip stream, its uncompressed length in name bytes 16 to 19.
    std::uint16_t compression = 0;
    std::array<std::uint8_t, 4> version{};
    std::array<std::uint8_t, kEntryNameSize> name{};
};

// Appends one entry (header and the source's bytes, unchanged) to out. For types 6 and 7 the
// name becomes the source path's last component (at most 20 characters, 15 where bytes 16 to
// 19 carry a length or device numbers, which are kept). The bytes copied, or -1.
long append_entry(int out, const MergeFileSource& source);
// Writes the container: entries to MergeTemp.dat in temp_dir (or the current directory when
// empty), then the header and those bytes to target. The temporary file is removed, the
// target too unless complete. 1 or 0.
int write_container(std::span<const MergeFileSource> sources, const std::string& target, const std::string& temp_dir);

}  // namespace web

// The board's names of the writer, on board paths. tempDir may be null.
int MergeFile(const web::MergeFileSource* list, int count, const char* target, const char* tempDir);
long AddToMergeFile(int out, const char* sourcePath, int type, int compression, const char* versionChars,
                    int reserved, const char* name);
