/*
 * Checks a merged upgrade container and installs its entries in file order. DeMergeFile compares
 * length and CRC with the header, lets entries_within check the bounds, and only then walks the
 * entries, with install_entry sending each by its type to flash, a file, a device node or a script
 * run. One descriptor is shared by the whole walk, so an installer that succeeds must leave it
 * right behind the stored bytes it was given, where the next header is read. Files go through
 * ExtractFromMergedFile, which copies or inflates. The flash driver is reached through replaceable
 * pointers, and the active image slot is remembered after its first reading.
 */
#include "web/image_container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/installer_calls.h"
#include "platform/root.h"
#include "sys/boot_env.h"
#include "web/merge_file_io.h"
#include "web/packs.h"

namespace web {

// Numbers are big-endian: count at byte 16, payload length at 24, CRC at 28. Bytes that no field
// covers stay zero from the initializer.
std::array<std::uint8_t, kMergedHeaderSize> encode_merged_header(const MergedFileHeader& h) {
    std::array<std::uint8_t, kMergedHeaderSize> b{};
    std::copy(h.magic.begin(), h.magic.end(), b.begin());
    bytes::put_be16(b, 16, h.count);
    bytes::put_be32(b, 24, h.payload_length);
    bytes::put_be32(b, 28, h.payload_crc);
    return b;
}

// Checks nothing itself; DeMergeFile compares the decoded length and CRC with what it measures in
// the file.
MergedFileHeader decode_merged_header(std::span<const std::uint8_t, kMergedHeaderSize> b) {
    MergedFileHeader h;
    std::copy(b.begin(), b.begin() + 8, h.magic.begin());
    h.count = bytes::get_be16(b, 16);
    h.payload_length = bytes::get_be32(b, 24);
    h.payload_crc = bytes::get_be32(b, 28);
    return h;
}

// Layout: tag at 0, type at 4, compression at 6, version at 8, the 20 name bytes at 12 and the
// stored length at 32. decode_entry_header must keep the same offsets.
std::array<std::uint8_t, kEntryHeaderSize> encode_entry_header(const MergedEntryHeader& e) {
    std::array<std::uint8_t, kEntryHeaderSize> b{};
    std::copy(e.tag.begin(), e.tag.end(), b.begin());
    bytes::put_be16(b, 4, e.type);
    bytes::put_be16(b, 6, e.compression);
    std::copy(e.version.begin(), e.version.end(), b.begin() + 8);
    std::copy(e.name.begin(), e.name.end(), b.begin() + 12);
    bytes::put_be32(b, 32, e.stored_length);
    return b;
}

MergedEntryHeader decode_entry_header(std::span<const std::uint8_t, kEntryHeaderSize> b) {
    MergedEntryHeader e;
    std::copy(b.begin(), b.begin() + 4, e.tag.begin());
    e.type = bytes::get_be16(b, 4);
    e.compression = bytes::get_be16(b, 6);
    std::copy(b.begin() + 8, b.begin() + 12, e.version.begin());
    std::copy(b.begin() + 12, b.begin() + 32, e.name.begin());
    e.stored_length = bytes::get_be32(b, 32);
    return e;
}

// Such entries use the tail of the name field for data: the uncompressed length of a gzip entry,
// or the device numbers of a module. The name proper must then end before kEntryNameOverlay.
bool entry_name_overlaid(const MergedEntryHeader& e) {
    return e.compression == kCompressionGzip || e.type == kEntryModule;
}

// A name that fills its field has no terminator, so the limit ends it; stopping at the overlay
// keeps length or device bytes out of the file name.
std::string entry_name(const MergedEntryHeader& e) {
    const std::size_t limit = entry_name_overlaid(e) ? kEntryNameOverlay : kEntryNameSize;
    std::size_t n = 0;
    while (n < limit && e.name[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(e.name.data()), n);
}

// Only meaningful for a gzip entry. Tail bytes 00 01 00 00, for example, mean 65536 bytes to
// write.
std::uint32_t entry_uncompressed_length(std::span<const std::uint8_t, kEntryNameSize> name) {
    return bytes::get_be32(name, kEntryNameOverlay);
}

namespace {

// The pointers are loaded anew for each call, so a replacement by install_flash_calls takes effect
// from the next call on.
std::atomic<int (*)()> g_sector_env{getflashsectorenv};
std::atomic<int (*)(std::uint32_t)> g_sector_size{getflashsectorsize};
std::atomic<int (*)(std::uint32_t, std::uint32_t, void*)> g_flash_read{getflashsectordata};
std::atomic<int (*)(std::uint32_t, std::uint32_t, const void*)> g_flash_write{setflashsectordata};
std::atomic<int (*)(const char*, const char*)> g_set_env{setbootenv};

// -1 not read yet.
int giActiveWorkingRomDir = -1;

// Failed reads in a row that copy_entry tolerates; the next one ends the copy.
constexpr int kStoredRetries = 300;
// The output is synced once the round count exceeds this, so on every 201st round.
constexpr int kSyncRounds = 200;
constexpr int kCrcFailures = 50;
constexpr int kCrcSyncReads = 201;
// Must hold two environment pieces, since move_boot_env reads both backups with one call.
constexpr std::uint32_t kEnvMoveBuffer = 16384;
constexpr int kEraseBytes = 16;

bool exists(const std::string& board_path) {
    struct stat st{};
    return ::stat(platform::map_path(board_path).c_str(), &st) == 0;
}

void set_mode(const std::string& board_path, mode_t mode) { ::chmod(platform::map_path(board_path).c_str(), mode); }

// A name for /etc or /home must stay in that directory.
bool plain_file_name(const std::string& name) {
    return name.find('/') == std::string::npos && name != "." && name != "..";
}

// Every entry the walk will read lies within the file: refused before anything is installed,
// since the lengths come from the file itself.
bool entries_within(int fd, std::uint16_t count, std::uint64_t file_size) {
    // Kept in 64 bits so that adding a 32-bit stored length cannot wrap and slip under file_size.
    std::uint64_t at = kMergedHeaderSize;
    for (unsigned i = 0; i < count; ++i) {
        std::array<std::uint8_t, kEntryHeaderSize> b{};
        // pread leaves the descriptor's position alone; the bound is tested first, so a count
        // larger than the file can hold ends here.
        if (at + kEntryHeaderSize > file_size ||
            ::pread(fd, b.data(), b.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(b.size())) {
            MergeFile_printf("DeMerge:: Merged File [%u] entry header beyond the end \r\n", i);
            return false;
        }
        const MergedEntryHeader e = decode_entry_header(b);
        at += kEntryHeaderSize;
        // The walk reads nothing of the data of an entry with a wrong tag or an unknown type.
        if (std::memcmp(e.tag.data(), kEntryTag, 4) != 0 || e.type > kEntryArchive) continue;
        if (at + e.stored_length > file_size) {
            MergeFile_printf("DeMerge:: Merged File [%u] entry size error [%u > %llu] \r\n", i, e.stored_length,
                             static_cast<unsigned long long>(file_size - at));
            return false;
        }
        at += e.stored_length;
    }
    return true;
}

// Writes stored bytes of the container to flash from address, one sector at a time.
std::uint32_t write_flash(int fd, std::uint32_t address, std::uint32_t length, const char* what) {
    // Counts only bytes the driver took. Each early break therefore shows up as a shortfall, which
    // the callers find by comparing the result with the stored length.
    std::uint32_t written = 0;
    while (written < length) {
        // Asked again for each address, so sectors of different sizes work. With 65536-byte
        // sectors, 150000 bytes go out as 65536, 65536 and 18928.
        const int sector = g_sector_size.load()(address);
        if (sector < 1) break;
        std::vector<std::uint8_t> buf;
        try {
            buf.resize(static_cast<std::size_t>(sector));
        } catch (const std::bad_alloc&) {
            break;
        }
        const int want = static_cast<int>(std::min<std::uint32_t>(length - written, static_cast<std::uint32_t>(sector)));
        // A short read stops before the driver is called, so no partly filled buffer reaches
        // flash.
        if (MergeFileRead(fd, want, buf.data()) != want) break;
        const int put = g_flash_write.load()(address, static_cast<std::uint32_t>(want), buf.data());
        MergeFile_printf("DeMerge:: %s [0x%08x] size %ld \r\n", what, address, static_cast<long>(want));
        if (put != want) break;  // a sector the driver did not take is not written
        pause_us(50);
        address += static_cast<std::uint32_t>(want);
        written += static_cast<std::uint32_t>(want);
    }
    return written;
}

// Copies the sector before env, env itself and the two backup pieces behind it to the fixed places
// that the new boot loader uses. Once good turns false the later steps are skipped, though each
// still logs its failure, and the caller then leaves the boot loader alone.
bool move_boot_env(std::uint32_t env) {
    std::vector<std::uint8_t> buf(kEnvMoveBuffer);
    // env - 1 lies in the preceding sector, so its size leads back to that sector's start. With
    // env at 0x20000 and 64 KB sectors, prev is 0x10000 and next is 0x30000.
    const int before = g_sector_size.load()(env - 1);
    const int own = g_sector_size.load()(env);
    const std::uint32_t prev = env - static_cast<std::uint32_t>(before);
    const std::uint32_t next = env + static_cast<std::uint32_t>(own);
    const auto piece = static_cast<int>(kFlashEnvPiece);
    // A size of zero or less makes prev or next meaningless; good then keeps both from being used.
    bool good = before > 0 && own > 0;

    // A write the driver did not take fails the move: the boot loader must not be replaced
    // while the environment is not where it will look for it.
    int rc = -1;
    // The operand order matters: the write runs only after a full piece was read, so it cannot
    // store what an earlier step left in buf.
    if (good && g_flash_read.load()(prev, kFlashEnvPiece, buf.data()) == piece &&
        (rc = g_flash_write.load()(kFlashMacSector, kFlashEnvPiece, buf.data())) == piece) {
        MergeFile_printf("DeMerge:: Armboot Update MAC Write success [%d]!! \r\n", rc);
    } else {
        MergeFile_printf("DeMerge:: Armboot Update MAC Write Fail!! \r\n");
        good = false;
    }
    if (good && g_flash_read.load()(env, kFlashEnvPiece, buf.data()) == piece &&
        (rc = g_flash_write.load()(kFlashBootEnvSector, kFlashEnvPiece, buf.data())) == piece) {
        MergeFile_printf("DeMerge:: Armboot Update Config Write success [%d]!! \r\n", rc);
    } else {
        MergeFile_printf("DeMerge:: Armboot Update Config Write Fail!! \r\n");
        good = false;
    }
    // One read brings both backups; the second piece starts kFlashEnvPiece bytes into buf and goes
    // to its own sector.
    if (good && g_flash_read.load()(next, 2 * kFlashEnvPiece, buf.data()) == 2 * piece &&
        g_flash_write.load()(kFlashEnvBackup1, kFlashEnvPiece, buf.data()) == piece &&
        (rc = g_flash_write.load()(kFlashEnvBackup2, kFlashEnvPiece, buf.data() + kFlashEnvPiece)) == piece) {
        MergeFile_printf("DeMerge:: Armboot Update Config backup Write success [%d]!! \r\n", rc);
    } else {
        MergeFile_printf("DeMerge:: Armboot Update Config backup Write Fail!! \r\n");
        good = false;
    }
    if (good) {
        // Reached only when all copies were taken, so the boot command is not changed after a
        // failed move.
        g_set_env.load()("bootcmd", "bootmsp i");
        std::vector<std::uint8_t> erased(kEraseBytes, 0xFF);
        // Overwrites the start of the old backup with 0xFF. It comes last because next was the
        // source of the copies above, and its result is logged without changing the outcome.
        rc = g_flash_write.load()(next, kEraseBytes, erased.data());
        MergeFile_printf("DeMerge:: Erase old env backup sector [0x%08x:%d]!! \r\n", next, rc);
    }
    return good;
}

// The environment is moved before the first byte at flash address 0 is replaced; when the move
// fails, the old loader is still untouched. The entry's bytes are written as stored, so its
// compression field plays no part.
bool install_boot_loader(int fd, const MergedEntryHeader& e) {
    const int env = g_sector_env.load()();
    MergeFile_printf("DeMerge:: Armboot Get Env Addr [0x%08x] \r\n", static_cast<unsigned>(env));
    if (static_cast<std::uint32_t>(env) != kFlashBootEnvSector && !move_boot_env(static_cast<std::uint32_t>(env))) {
        return false;
    }
    const std::uint32_t written = write_flash(fd, 0, e.stored_length, "ARM Boot write");
    if (written != e.stored_length) {
        MergeFile_printf("DeMerge:: ARM Boot Update Fail!! [%ld <==> %ld] \r\n", static_cast<long>(written),
                         static_cast<long>(e.stored_length));
        return false;
    }
    MergeFile_printf("DeMerge:: ARM Boot Update Success!! \r\n");
    return true;
}

// Written as stored, like the boot loader, but without touching the environment. A shortfall
// returns false, which ends the walk; sectors written up to then keep their new content.
bool install_kernel(int fd, const MergedEntryHeader& e) {
    const std::uint32_t written = write_flash(fd, kFlashKernelAddress, e.stored_length, "Kernel Flash write");
    if (written != e.stored_length) {
        MergeFile_printf("DeMerge::Kernel Flash Update Fail!! [%ld <==> %ld] \r\n", static_cast<long>(written),
                         static_cast<long>(e.stored_length));
        return false;
    }
    MergeFile_printf("DeMerge:: Kernel Flash Update Success!! \r\n");
    return true;
}

// /etc/autoload holds the slot's path as bare bytes; it is replaced whole, so a failure at
// any point leaves the old file.
bool write_autoload(const std::string& slot_path) {
    const std::string temp = std::string(kAutoloadPath) + ".new";
    const int fd = MergeFileOpen(temp.c_str(), O_RDWR | O_CREAT);
    if (fd < 0) return false;
    // No newline or terminator is added: GetWorkingRomDir compares the whole content with the slot
    // path, and one extra character would make slot 1 read as slot 2.
    const int n = static_cast<int>(slot_path.size());
    // The data is synced before the rename, so that the final name is not given to content still
    // waiting to reach the disk.
    const bool ok = MergeFileWrite(fd, n, slot_path.data()) == n && ::fsync(fd) == 0;
    MergeFileClose(fd);
    if (!ok || MergeFileRename(temp.c_str(), kAutoloadPath) != 0) {
        ::unlink(platform::map_path(temp).c_str());
        return false;
    }
    return true;
}

// Installs into the slot that is not active: slot 2 while slot 1 is active, else slot 1. The
// active image's file is thus left alone whatever happens here.
bool install_app_image(int& fd, const MergedEntryHeader& e, const char* container) {
    const bool slot1_active = GetActiveWorkingRomDir() == 1;
    const std::string target = slot1_active ? kSlot2Path : kSlot1Path;
    const char* target_dir = slot1_active ? kSlot2Dir : kSlot1Dir;
    // Space is checked only for a slot without an image; an existing one is removed below before
    // the new one is written.
    if (!exists(target)) {
        const std::uint32_t free_bytes = MergeGetDirFreeSize(target_dir);
        // Strictly more room than the stored length is required: 1000 free bytes do not admit an
        // entry of 1000.
        if (free_bytes <= e.stored_length) {
            MergeFile_printf("DeMerge:: [APPROM] Not enought free size [%ld <==> %ld] \r\n",
                             static_cast<long>(e.stored_length), static_cast<long>(free_bytes));
            return false;
        }
    }
    pause_us(10);
    if (exists(target)) MergeFileRemove(target.c_str());
    if (ExtractFromMergedFile(&fd, target.c_str(), e.stored_length, e.compression, container, e.name.data()) == 0) {
        MergeFile_printf("DeMerge:: Merged File [%s] extract error \r\n", target.c_str());
        return false;
    }
    MergeFile_printf("DeMerge:: Merged File [%s] extract success \r\n", target.c_str());
    set_mode(target, 0755);  // the platform starts it
    // Comes after extraction and mode change, so a failure up to here leaves autoload naming what
    // it named before. A failure of the switch itself is logged only.
    if (write_autoload(target)) {
        MergeFile_printf("DeMerge:: new executable rom is the %s \r\n", target.c_str());
    } else {
        MergeFile_printf("DeMerge:: Autoload Config file open error! \r\n");
    }
    return true;
}

bool extract_logged(int& fd, const std::string& path, const MergedEntryHeader& e, const char* container) {
    if (ExtractFromMergedFile(&fd, path.c_str(), e.stored_length, e.compression, container, e.name.data()) == 0) {
        MergeFile_printf("DeMerge:: Merged File [%s] extract error \r\n", path.c_str());
        return false;
    }
    MergeFile_printf("DeMerge:: Merged File [%s] extract success \r\n", path.c_str());
    return true;
}

// An old node is removed first, so the new device numbers replace it. Major 240 and minor 3 give
// 240 * 256 + 3 = 61443. Failure is logged and not passed back.
void make_node(const std::string& base, char suffix, platform::DeviceNodeKind kind, std::uint8_t major,
               std::uint8_t minor) {
    const std::string node = "/dev/" + base + suffix;
    const char* what = kind == platform::DeviceNodeKind::block ? "Block" : "Character";
    if (exists(node)) MergeFileRemove(node.c_str());
    const unsigned device = static_cast<unsigned>(major) * 256U + minor;
    if (platform::make_device_node(node, kind, 0777, device) == 0) {
        MergeFile_printf("DeMerge:: Make %s Device [%s] success\r\n", what, node.c_str());
    } else {
        MergeFile_printf("DeMerge:: Make %s Device [%s] error \r\n", what, node.c_str());
    }
}

// path is an output: it replaces the caller's directory prefix, and DeMergeFile may name it in a
// later message.
bool install_file(int& fd, const MergedEntryHeader& e, const char* container, const char* base_dir,
                  std::string& path) {
    const std::string name = entry_name(e);
    // Must come before path is built, since an existing file of that path is removed and
    // rewritten.
    if (!plain_file_name(name)) return false;
    path = std::string(base_dir) + "/" + name;
    if (exists(path)) MergeFileRemove(path.c_str());
    if (!extract_logged(fd, path, e, container)) return false;
    if (e.type != kEntryModule) return true;
    std::string base = name;
    // Cut at the first ".ko": a module "abc.ko" yields "/dev/abcb" for its block node and
    // "/dev/abcc" for its character node.
    if (const auto ko = base.find(".ko"); ko != std::string::npos) base.resize(ko);
    // Bytes 16 and 17 of the name field are the block major and minor, 18 and 19 the character
    // ones. A zero major means that no such node is wanted.
    if (e.name[16] != 0) make_node(base, 'b', platform::DeviceNodeKind::block, e.name[16], e.name[17]);
    if (e.name[18] != 0) make_node(base, 'c', platform::DeviceNodeKind::character, e.name[18], e.name[19]);
    return true;
}

// path comes in as the target directory with a slash; some types append to it, others replace it.
// Returning false ends the walk and fails the whole container, while entries installed earlier
// stay in place.
bool install_entry(int& fd, const MergedEntryHeader& e, const char* container, std::string& path) {
    switch (e.type) {
        case kEntryBootLoader:
            return install_boot_loader(fd, e);
        case kEntryBootApp:
            path += "bootapp.rom";
            return extract_logged(fd, path, e, container);
        // Both refused types end the walk, so entries behind them are not installed either.
        case kEntryMsp:
            MergeFile_printf("DeMerge:: Currently doesnot support MSP upgrade \r\n");
            return false;
        case kEntryCsp:
            MergeFile_printf("DeMerge:: Currently doesnot support CSP upgrade \r\n");
            return false;
        case kEntryWebPack: {
            // Room enough: the name takes 13 characters and a terminator, as in "QJ62T0123.rom"
            // for version bytes "0123".
            char pack[16];
            std::snprintf(pack, sizeof pack, "QJ62T%c%c%c%c.rom", e.version[0], e.version[1], e.version[2],
                          e.version[3]);
            path += pack;
            if (ExtractFromMergedFile(&fd, path.c_str(), e.stored_length, e.compression, container, e.name.data()) == 0) {
                return false;
            }
            // The pack is only a carrier: it is removed after processing either way, and a
            // processing failure is logged while the walk goes on.
            if (_HttpCommonHtmlProcess(path.c_str()) != 0) {
                MergeFile_printf("DeMerge:: Merged File [%s] extract success \r\n", path.c_str());
            } else {
                MergeFile_printf("DeMerge:: Merged File [%s] extract fail \r\n", path.c_str());
            }
            MergeFileRemove(path.c_str());
            return true;
        }
        case kEntryAppImage:
            return install_app_image(fd, e, container);
        case kEntrySystemFile:
            return install_file(fd, e, container, "/etc", path);
        case kEntryModule:
            return install_file(fd, e, container, "/home", path);
        case kEntryKernel:
            return install_kernel(fd, e);
        // The script is extracted to a fixed path, made executable, run and then removed. Only a
        // failed extraction fails the entry; the run's outcome is not looked at.
        case kEntryShellScript: {
            path = "/home/http/execute.sh";
            if (ExtractFromMergedFile(&fd, path.c_str(), e.stored_length, e.compression, container, e.name.data()) == 0) {
                MergeFile_printf("DeMerge:: Shell Script [%s] Write Fail!!!!  \r\n", path.c_str());
                return false;
            }
            set_mode(path, 0755);
            platform::run_shell_script(path);
            MergeFileRemove(path.c_str());
            MergeFile_printf("DeMerge:: Shell Script [%s] Write success  \r\n", path.c_str());
            return true;
        }
        // Only places the archive at a fixed path; it is neither unpacked nor removed here.
        case kEntryArchive:
            path = "/execute.tar";
            if (ExtractFromMergedFile(&fd, path.c_str(), e.stored_length, e.compression, container, e.name.data()) == 0) {
                MergeFile_printf("DeMerge:: TAR [%s] Write Fail!!!!  \r\n", path.c_str());
                return false;
            }
            MergeFile_printf("DeMerge:: TAR [%s] Write success  \r\n", path.c_str());
            return true;
        // Succeeds without reading any data, matching entries_within, which adds no stored length
        // for an unknown type.
        default:
            return true;
    }
}

// Inflates a gzip entry reading at most its stored bytes, so the container's descriptor is
// kept and stays right after the entry. The bytes still to write when it stopped.
std::uint32_t inflate_entry(int fd, int out, std::uint32_t stored, std::uint32_t remaining, const char* out_path) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer. If this fails
    // nothing has been read, and the full count tells the caller so.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return remaining;
    std::vector<std::uint8_t> in(kMergeBlock), buf(kMergeBlock);
    std::uint32_t in_left = stored;
    int rounds = 0;
    while (remaining > 0) {
        // New input is fetched only when zlib has used up the last block, because the read
        // overwrites in from its start.
        if (zs.avail_in == 0 && in_left > 0) {
            const int n = MergeFileRead(fd, static_cast<int>(std::min<std::uint32_t>(in_left, kMergeBlock)), in.data());
            if (n <= 0) break;
            in_left -= static_cast<std::uint32_t>(n);
            zs.next_in = in.data();
            zs.avail_in = static_cast<uInt>(n);
        }
        // Output is capped by what is still wanted, so the file cannot grow past the announced
        // length even if the stream holds more.
        const auto want = static_cast<uInt>(std::min<std::uint32_t>(remaining, kMergeBlock));
        zs.next_out = buf.data();
        zs.avail_out = want;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const int produced = static_cast<int>(want - zs.avail_out);
        if (produced > 0) {
            const int w = MergeFileWrite(out, produced, buf.data());
            if (w != produced) {
                MergeFile_printf("DeMerge:: ExtractFromMergedFile - [%s] file write error [%d=%d] \r\n", out_path,
                                 produced, w);
                break;
            }
            remaining -= static_cast<std::uint32_t>(produced);
        }
        if (rc == Z_STREAM_END) {
            // gzip allows members back to back; the length says how much is wanted.
            if (remaining == 0 || (zs.avail_in == 0 && in_left == 0) || inflateReset(&zs) != Z_OK) break;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            break;
        } else if (produced == 0 && zs.avail_in == 0 && in_left == 0) {
            break;  // the stream ends before the length it promised
        }
        if (++rounds > kSyncRounds) {
            ::fsync(out);
            rounds = 0;
        }
        pause_us(10);
    }
    inflateEnd(&zs);
    return remaining;
}

// Copies exactly remaining bytes when all goes well, which leaves the descriptor at the next entry
// header. Short reads are normal and just take more rounds; a result above zero means the copy
// stopped early.
std::uint32_t copy_entry(int fd, int out, std::uint32_t remaining, const char* out_path) {
    std::vector<std::uint8_t> buf(kMergeBlock);
    int rounds = 0;
    int failed_reads = 0;
    while (remaining > 0) {
        const int want = static_cast<int>(std::min<std::uint32_t>(remaining, kMergeBlock));
        const int n = MergeFileRead(fd, want, buf.data());
        if (n > 0) {
            // Only failures in a row count towards the limit, so one good read restores the full
            // number of retries.
            failed_reads = 0;
            const int w = MergeFileWrite(out, n, buf.data());
            if (w != n) {
                MergeFile_printf("DeMerge:: ExtractFromMergedFile - [%s] file write error [%d=%d] \r\n", out_path, n, w);
                break;
            }
            remaining -= static_cast<std::uint32_t>(n);
        } else {
            // Counted apart from the sync rounds, which restart and would never reach the limit.
            if (++failed_reads > kStoredRetries) break;
            pause_us(10);
        }
        if (++rounds > kSyncRounds) {
            ::fsync(out);
            rounds = 0;
        }
    }
    return remaining;
}

}  // namespace

// A null member puts the platform's own call back, so no pointer is left empty and the callers
// need no check.
void install_flash_calls(const FlashCalls& c) {
    g_sector_env = c.sector_env ? c.sector_env : getflashsectorenv;
    g_sector_size = c.sector_size ? c.sector_size : getflashsectorsize;
    g_flash_read = c.read ? c.read : getflashsectordata;
    g_flash_write = c.write ? c.write : setflashsectordata;
    g_set_env = c.set_env ? c.set_env : setbootenv;
}

// Makes the next GetActiveWorkingRomDir read autoload again; otherwise the first answer holds for
// the life of the process.
void forget_active_working_rom_dir() { giActiveWorkingRomDir = -1; }

}  // namespace web

using namespace web;

// Returns 1 with the whole output written, or 0 after removing a partial one. The descriptor must
// stand at the entry's first data byte. For a stored entry the length gives the bytes to copy; for
// gzip it only bounds the input, and the output length comes from the name field.
int ExtractFromMergedFile(int* fd, const char* outPath, std::uint32_t storedLength, int compression,
                          const char* containerPath, const std::uint8_t* entryName) {
    if (outPath == nullptr || fd == nullptr) {
        MergeFile_printf("DeMerge:: ExtractFromMergedFile - Invalid file name \r\n");
        return 0;
    }
    const int out = MergeFileOpen(outPath, O_RDWR | O_CREAT);
    if (out < 0) {
        MergeFile_printf("DeMerge:: ExtractFromMergedFile - [%s] file open error \r\n", outPath);
        return 0;
    }
    std::uint32_t remaining = storedLength;
    std::uint32_t reported = storedLength;
    bool ok = true;
    if (compression == kCompressionGzip) {
        // entryName is needed for the uncompressed length, containerPath only for the message
        // below. The output is already open here, so it has to be closed and removed.
        if (containerPath == nullptr || entryName == nullptr) {
            MergeFileClose(out);
            MergeFileRemove(outPath);
            MergeFile_printf("DeMerge:: ExtractFromMergedFile - [%s] Zip Info is not included \r\n", outPath);
            return 0;
        }
        MergeFile_printf("DeMerge:: Uncompress File [%s] \r\n", outPath);
        remaining = reported = entry_uncompressed_length(std::span<const std::uint8_t, kEntryNameSize>(entryName, kEntryNameSize));
        // Taken before inflating, because the inflater may stop before it has read all stored
        // bytes. With data at 1000 and 500 bytes stored, the seek below goes to 1500 wherever the
        // inflater stopped.
        const long start = MergeFileSeek(*fd, 0, SEEK_CUR);
        const long end = start + static_cast<long>(storedLength);
        remaining = inflate_entry(*fd, out, storedLength, remaining, outPath);
        if (start < 0 || MergeFileSeek(*fd, end, SEEK_SET) != end) {
            MergeFile_printf("DeMerge:: After Unzip, File seek Fail - [%s] \r\n", containerPath);
            // Without the right position the next header would be read from the wrong place, so
            // the entry fails even when its output is complete.
            ok = false;
        }
    } else {
        remaining = copy_entry(*fd, out, remaining, outPath);
    }
    ::fsync(out);
    MergeFileClose(out);
    if (remaining == 0 && ok) {
        MergeFile_printf("DeMerge:: ExtractFromMergedFile - [%s] [%d]file extraction success \r\n", outPath,
                         static_cast<int>(reported));
        return 1;
    }
    MergeFile_printf("DeMerge:: ExtractFromMergedFile - [%s] file extraction fail \r\n", outPath);
    MergeFileRemove(outPath);
    return 0;
}

// Computes the CRC from offset to the end of the file and reports the number of bytes covered, or
// -1 when reading failed for good. A 1000-byte file with offset 100 covers 900. It moves the
// descriptor and leaves it at the start, so callers must seek again.
std::uint32_t GetFileCRC32(int fd, long offset, long* length) {
    const long end = MergeFileSeek(fd, 0, SEEK_END);
    long covered = end - offset;
    MergeFileSeek(fd, offset, SEEK_SET);
    uLong crc = crc32(0L, Z_NULL, 0);
    std::vector<std::uint8_t> buf(kMergeBlock);
    int failures = 0;
    int good_reads = 0;
    long left = covered;
    while (left > 0) {
        const int n = MergeFileRead(fd, static_cast<int>(std::min<long>(left, kMergeBlock)), buf.data());
        if (n <= 0) {
            ::fsync(fd);
            // The 51st failure in a row gives up. The -1 then makes DeMergeFile's length
            // comparison fail whatever the partial CRC is.
            if (++failures > kCrcFailures) {
                covered = -1;
                break;
            }
            pause_us(10);
            continue;
        }
        failures = 0;
        crc = crc32(crc, buf.data(), static_cast<uInt>(n));
        left -= n;
        if (++good_reads % kCrcSyncReads == 0) ::fsync(fd);
    }
    if (length != nullptr) *length = covered;
    MergeFileSeek(fd, 0, SEEK_SET);
    return static_cast<std::uint32_t>(crc);
}

// Anything but exactly kSlot1Path counts as slot 2, so the result is always 1 or 2 and -1 stays
// free to mark an unread cache.
int GetWorkingRomDir() {
    char text[1024] = {};
    const int fd = MergeFileOpen(kAutoloadPath, O_RDONLY);
    if (fd >= 0) {
        // One byte is held back for the terminator that strcmp needs.
        const int n = MergeFileRead(fd, static_cast<int>(sizeof text) - 1, text);
        if (n > 0) text[n] = 0;
        MergeFileClose(fd);
    }
    MergeFile_printf("Current Working Image is %s\r\n", text);
    return std::strcmp(text, kSlot1Path) == 0 ? 1 : 2;
}

// The cached answer outlasts a rewritten autoload. After an image went to slot 2 this still
// returns 1, so another image in the same process goes to slot 2 again and not over slot 1.
int GetActiveWorkingRomDir() {
    if (giActiveWorkingRomDir == -1) giActiveWorkingRomDir = GetWorkingRomDir();
    return giActiveWorkingRomDir;
}

// Returns 1 only when the walk got through every entry. Nothing is installed until the CRC, the
// length and the bounds of all entries have been checked; after that a failing entry stops the
// walk without undoing earlier ones.
int DeMergeFile(const char* dir, const char* containerPath, int removeAfter) {
    if (dir == nullptr || containerPath == nullptr) {
        MergeFile_printf("DeMerge:: DeMergeFile() Arg error \r\n");
        return 0;
    }
    int fd = MergeFileOpen(containerPath, O_RDONLY);
    if (fd < 0) {
        MergeFile_printf("DeMerge:: Merged File open error \r\n");
        return 0;
    }
    // Each exit after the open must pass through here: it closes the descriptor and, when asked,
    // removes the container on failure as well as on success.
    auto finish = [&](int result) {
        MergeFileClose(fd);
        if (removeAfter) MergeFileRemove(containerPath);
        return result;
    };
    std::array<std::uint8_t, kMergedHeaderSize> hb{};
    if (MergeFileRead(fd, static_cast<int>(hb.size()), hb.data()) != static_cast<int>(hb.size())) {
        MergeFile_printf("DeMerge:: Merged File read error \r\n");
        return finish(0);
    }
    const MergedFileHeader h = decode_merged_header(hb);
    long length = 0;
    const std::uint32_t crc = GetFileCRC32(fd, kMergedHeaderSize, &length);
    // The CRC covers all bytes behind the file header, entry headers included, so damaged lengths
    // or types are caught before they are used.
    if (crc != h.payload_crc || length != static_cast<long>(h.payload_length)) {
        MergeFile_printf("DeMerge:: Merged File CRC error CRC [%08x <> %08x] size [%d <> %d] \r\n", crc, h.payload_crc,
                         static_cast<int>(h.payload_length), static_cast<int>(length));
        return finish(0);
    }
    if (!entries_within(fd, h.count, kMergedHeaderSize + static_cast<std::uint64_t>(length))) return finish(0);
    // Needed because GetFileCRC32 left the descriptor at the start of the file.
    MergeFileSeek(fd, kMergedHeaderSize, SEEK_SET);
    // Lives outside the loop so that a failed header read can name the entry handled before it.
    std::string path;
    unsigned index = 0;
    for (; index < h.count; ++index) {
        std::array<std::uint8_t, kEntryHeaderSize> eb{};
        if (MergeFileRead(fd, static_cast<int>(eb.size()), eb.data()) != static_cast<int>(eb.size())) {
            MergeFile_printf("DeMerge:: Merged File [%s] Header read error \r\n", path.c_str());
            break;
        }
        const MergedEntryHeader e = decode_entry_header(eb);
        // Rebuilt for every entry, since install_entry appends to it or replaces it.
        path = std::string(dir) + "/";
        if (std::memcmp(e.tag.data(), kEntryTag, 4) != 0) {
            MergeFile_printf("DeMerge:: Merged File [%d] MAGIC mismatch error \r\n", e.type);
            // Counts as handled; the next header is read directly behind this one, the same step
            // entries_within took.
            continue;
        }
        if (!install_entry(fd, e, containerPath, path)) break;
        pause_us(10);
    }
    // A break leaves index short of the count: with three entries and a failure in the second,
    // index is 1 and the result 0. A container with no entries gives 1.
    return finish(index == h.count ? 1 : 0);
}
