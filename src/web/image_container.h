// The merged-file container (the board's software image) and its installer. A 32-byte header
// (magic, entry count, payload length and CRC-32), then entries of a 36-byte header and their
// data, each installed by its type: into flash, an application image slot, the file system or
// the web root. All fields big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace web {

inline constexpr std::size_t kMergedHeaderSize = 32;
inline constexpr std::size_t kEntryHeaderSize = 36;
inline constexpr std::size_t kEntryNameSize = 20;
// Where the uncompressed length (compression 1) or the device numbers (type 7) overlay the
// name, which is then at most this many bytes.
inline constexpr std::size_t kEntryNameOverlay = 16;
inline constexpr char kMergedMagic[] = "QuarnROM";
inline constexpr char kEntryTag[] = "KVRD";
inline constexpr std::uint16_t kCompressionGzip = 1;

enum EntryType : std::uint16_t {
    kEntryBootLoader = 0,
    kEntryBootApp = 1,
    kEntryMsp = 2,
    kEntryCsp = 3,
    kEntryWebPack = 4,
    kEntryAppImage = 5,
    kEntrySystemFile = 6,
    kEntryModule = 7,
    kEntryKernel = 8,
    kEntryShellScript = 9,
    kEntryArchive = 10,
};

struct MergedFileHeader {
    std::array<std::uint8_t, 8> magic{};
    std::uint16_t count = 0;
    std::uint32_t payload_length = 0;
    std::uint32_t payload_crc = 0;
};

struct MergedEntryHeader {
    std::array<std::uint8_t, 4> tag{};
    std::uint16_t type = 0;
    std::uint16_t compression = 0;
    std::array<std::uint8_t, 4> version{};
    std::array<std::uint8_t, kEntryNameSize> name{};
    std::uint32_t stored_length = 0;
};

std::array<std::uint8_t, kMergedHeaderSize> encode_merged_header(const MergedFileHeader& h);
MergedFileHeader decode_merged_header(std::span<const std::uint8_t, kMergedHeaderSize> b);
std::array<std::uint8_t, kEntryHeaderSize> encode_entry_header(const MergedEntryHeader& e);
MergedEntryHeader decode_entry_header(std::span<const std::uint8_t, kEntryHeaderSize> b);

// True when the name field's last bytes hold a length or device numbers.
bool entry_name_overlaid(const MergedEntryHeader& e);
// The entry's name: the field up to its first NUL, at most kEntryNameOverlay bytes when the
// field is overlaid, else at most kEntryNameSize.
std::string entry_name(const MergedEntryHeader& e);
// Name bytes 16 to 19 as a big-endian length.
std::uint32_t entry_uncompressed_length(std::span<const std::uint8_t, kEntryNameSize> name);

// Fixed flash layout of the boot-loader update.
inline constexpr std::uint32_t kFlashBootEnvSector = 0x3F2000;
inline constexpr std::uint32_t kFlashMacSector = 0x3F0000;
inline constexpr std::uint32_t kFlashEnvBackup1 = 0x3F4000;
inline constexpr std::uint32_t kFlashEnvBackup2 = 0x3F6000;
inline constexpr std::uint32_t kFlashEnvPiece = 8192;
inline constexpr std::uint32_t kFlashKernelAddress = 0x80000;

// The flash and boot-environment calls of the installer. The defaults are the system
// services' calls; tests install a flash of their own layout. A null member keeps the default.
struct FlashCalls {
    int (*sector_env)();
    int (*sector_size)(std::uint32_t address);
    int (*read)(std::uint32_t address, std::uint32_t length, void* buffer);
    int (*write)(std::uint32_t address, std::uint32_t length, const void* buffer);
    int (*set_env)(const char* name, const char* value);
};
void install_flash_calls(const FlashCalls& calls);

// Image slots.
inline constexpr char kSlot1Path[] = "/home/_main_app1.rom";
inline constexpr char kSlot1Dir[] = "/home";
inline constexpr char kSlot2Path[] = "/home/http/_main_app2.rom";
inline constexpr char kSlot2Dir[] = "/home/http";
inline constexpr char kAutoloadPath[] = "/etc/autoload";

// The next GetActiveWorkingRomDir reads /etc/autoload again (a new board root).
void forget_active_working_rom_dir();

}  // namespace web

// Installs the container at containerPath entry by entry; dir takes types 1 and 4. With
// removeAfter nonzero the container goes at the end (not when it cannot be opened).
// 1 when every entry was processed, else 0.
int DeMergeFile(const char* dir, const char* containerPath, int removeAfter);
// Copies the current entry's data from *fd to outPath, inflating it for compression 1 (the
// uncompressed length in name bytes 16 to 19 of entryName, a 20-byte name field). *fd ends
// positioned after the entry's data. 1 when the whole entry was written, else 0 (outPath
// removed).
int ExtractFromMergedFile(int* fd, const char* outPath, std::uint32_t storedLength, int compression,
                          const char* containerPath, const std::uint8_t* entryName);
// CRC-32 (zlib's, from 0) of the bytes from offset to the end; *length (optional) the bytes
// covered, -1 after a read failure. The file position is 0 on return.
std::uint32_t GetFileCRC32(int fd, long offset, long* length);
// The slot /etc/autoload names: 1 when it reads exactly "/home/_main_app1.rom", else 2.
int GetWorkingRomDir();
// The slot the process first read.
int GetActiveWorkingRomDir();
