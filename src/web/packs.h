// The simple pack: a big-endian u16 count, then entries of a u16 header length (4 + name
// length), a u32 data length, the name without terminator and the data. Web pages, prompt
// sets and greeting sets travel in it. A reader stops at its end marker, of which it always
// takes exactly kPackMarkerCopy bytes.
#pragma once

#include <cstdint>
#include <string>

namespace web {

inline constexpr char kWebRoot[] = "/home/http";
inline constexpr char kWebPackMarker[] = "zHtmlEnd.dat";
inline constexpr char kPromptPackMarker[] = "prompt.ver";
inline constexpr std::uint32_t kPackMarkerCopy = 200;
inline constexpr std::size_t kPackEntryFixed = 6;
// Header lengths a pack entry may have: a name of 1 to 255 bytes.
inline constexpr std::uint16_t kPackHeaderMin = 5;
inline constexpr std::uint16_t kPackHeaderMax = 259;
// The marker the writer appends when its directory holds none.
inline constexpr std::uint32_t kPackMarkerWritten = 100;

enum PackKind { kWebPack = 0, kPromptPack = 1 };

// The writer on host paths, for the host tool: every file of dir (not its subdirectories),
// sorted by name with the marker last, into a pack at target. 1 or 0; logs as MakeHtmlMergeFile does.
int write_pack(const std::string& host_dir, const std::string& host_target, PackKind kind);

}  // namespace web

// Unpacks a web pack into /home/http. 1 when every entry up to the count or the marker was
// written, else 0 (the failing entry's file removed). The pack itself is left in place.
int _HttpCommonHtmlProcess(const char* packPath);
// Packs the files of dir into targetPath (board paths); kind 0 web pack, 1 prompt pack. 1 or 0.
int MakeHtmlMergeFile(const char* dir, const char* targetPath, int reserved, int kind);
