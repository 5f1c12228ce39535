/*
 * Bundles the files of a directory into one pack file, and spreads a web pack out again under the
 * web root. Packing runs from MakeHtmlMergeFile into write_pack, which lists and sorts the names
 * and writes their count; write_entries then appends the files, and write_marker adds an end
 * marker when the directory had none. Unpacking in _HttpCommonHtmlProcess reads one descriptor
 * strictly forward: fixed fields, name, then data through copy_out. Each step must consume exactly
 * its own bytes, or the next entry is misread.
 */
#include "web/packs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/root.h"
#include "web/merge_file_io.h"

namespace web {
namespace {

// The unpacker appends the name to the web root, so a slash or a dot directory would lead the
// target elsewhere. Only the whole names "." and ".." are refused; "a..b" passes.
bool plain_file_name(const std::string& name) {
    return name.find('/') == std::string::npos && name != "." && name != "..";
}

// Copies length bytes of the pack to a new file at target. false on a short read or write.
bool copy_out(int pack, const std::string& target, std::uint32_t length) {
    const int out = MergeFileOpen(target.c_str(), O_RDWR | O_CREAT);
    if (out < 0) return false;
    std::vector<std::uint8_t> block(kMergeBlock);
    bool ok = true;
    while (length > 0 && ok) {
        // For a length of kMergeBlock + 10 the rounds move kMergeBlock and then 10 bytes, which
        // leaves the pack at the next entry. A length of 0 skips the loop and counts as success.
        const int want = static_cast<int>(std::min<std::uint32_t>(length, kMergeBlock));
        // Refuse a pack that ends inside an entry: the count and lengths are the pack's own.
        ok = MergeFileRead(pack, want, block.data()) == want && MergeFileWrite(out, want, block.data()) == want;
        length -= static_cast<std::uint32_t>(want);
    }
    MergeFileClose(out);
    // A half-written page must not stay in the web root. The pack descriptor remains the caller's
    // to close.
    if (!ok) MergeFileRemove(target.c_str());
    return ok;
}

bool write_be16(int fd, std::uint16_t v) {
    std::array<std::uint8_t, 2> b{};
    bytes::put_be16(b, 0, v);
    return write_all(fd, b.data(), b.size());
}

bool write_be32(int fd, std::uint32_t v) {
    std::array<std::uint8_t, 4> b{};
    bytes::put_be32(b, 0, v);
    return write_all(fd, b.data(), b.size());
}

// Loads the file in one go, sized by fstat. opened separates a file that could not be opened from
// one that failed while being read, because write_entries logs the two differently.
bool read_whole(const std::string& path, std::vector<std::uint8_t>& out, bool& opened) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    opened = fd >= 0;
    if (fd < 0) return false;
    struct stat st{};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok) {
        out.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (ok && got < out.size()) {
            const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
            // A return of 0 here means the file ended before its fstat size, and that is a failure
            // like a read error. An empty file does not enter the loop and succeeds with no
            // content.
            ok = n > 0;
            if (ok) got += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    return ok;
}

// Appends an end marker in the same layout as an ordinary entry: the header length is 4 + 12 = 16
// for zHtmlEnd.dat and 4 + 10 = 14 for prompt.ver.
bool write_marker(int fd, PackKind kind) {
    const bool web = kind == kWebPack;
    const std::string name = web ? kWebPackMarker : kPromptPackMarker;
    // Zero-filled first, so the bytes behind the short text are written as zeros and the data
    // matches the kPackMarkerWritten length announced in the entry.
    std::array<char, kPackMarkerWritten> data{};
    std::snprintf(data.data(), data.size(), "%s %s", web ? "QJ62T" : "QJ48J", "____");
    if (!write_be16(fd, static_cast<std::uint16_t>(4 + name.size()))) {
        MergeFile_printf(" MakeHtmlMergeFile merge final file error - 6 !\r\n");
        return false;
    }
    if (!write_be32(fd, kPackMarkerWritten)) {
        MergeFile_printf(" MakeHtmlMergeFile merge final file error - 7 !\r\n");
        return false;
    }
    if (!write_all(fd, name.data(), name.size())) {
        MergeFile_printf(web ? " MakeHtmlMergeFile merge final file error - 9 !\r\n"
                             : " MakeHtmlMergeFile merge final file error - 8 !\r\n");
        return false;
    }
    if (!write_all(fd, data.data(), data.size())) {
        MergeFile_printf(" MakeHtmlMergeFile merge final file error - 10 !\r\n");
        return false;
    }
    return true;
}

bool write_entries(int fd, const std::string& host_dir, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        const std::string path = host_dir + "/" + name;
        std::vector<std::uint8_t> content;
        bool opened = false;
        const bool read = read_whole(path, content, opened);
        if (!opened) {
            MergeFile_printf(" MakeHtmlMergeFile open file [%s] error !\r\n", path.c_str());
            return false;
        }
        const char* step = nullptr;
        // The order of this chain is the file format: header length, data length, name, data. For
        // "index.htm" the header length is 4 + 9 = 13. A failed read is reported as step 4, after
        // the name has gone out; write_pack then removes the incomplete pack.
        if (!write_be16(fd, static_cast<std::uint16_t>(4 + name.size()))) step = "1";
        else if (!write_be32(fd, static_cast<std::uint32_t>(content.size()))) step = "2";
        else if (!write_all(fd, name.data(), name.size())) step = "3";
        else if (!read) step = "4";
        else if (!write_all(fd, content.data(), content.size())) step = "5";
        if (step != nullptr) {
            MergeFile_printf(" MakeHtmlMergeFile merge file [%s] error - %s !\r\n", path.c_str(), step);
            return false;
        }
        MergeFile_printf(" MakeHtmlMergeFile merge file [%s], write-%d success !\r\n", path.c_str(),
                         static_cast<int>(content.size()));
    }
    return true;
}

}  // namespace

int write_pack(const std::string& host_dir, const std::string& host_target, PackKind kind) {
    MergeFile_printf(" MakeHtmlMergeFile [D:%s F:%s] !\r\n", host_dir.c_str(), host_target.c_str());
    DIR* d = ::opendir(host_dir.c_str());
    if (d == nullptr) {
        MergeFile_printf(" MakeHtmlMergeFile open dir [%s] error !\r\n", host_dir.c_str());
        return 0;
    }
    const std::string marker = kind == kWebPack ? kWebPackMarker : kPromptPackMarker;
    std::vector<std::string> names;
    bool has_marker = false;
    while (const dirent* ent = ::readdir(d)) {
        const std::string name = ent->d_name;
        struct stat st{};
        // stat follows symbolic links, so a link to a file is packed with the file's content. The
        // directory test also drops "." and "..", and an entry that cannot be examined is left out
        // without failing the pack.
        if (::stat((host_dir + "/" + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        MergeFile_printf(" MakeHtmlMergeFile Add file [%s] !\r\n", name.c_str());
        has_marker = has_marker || name == marker;
        try {
            names.push_back(name);
        } catch (const std::bad_alloc&) {
            MergeFile_printf(" MakeHtmlMergeFile Fist list alloc error !\r\n");
            ::closedir(d);
            return 0;
        }
    }
    ::closedir(d);
    // Sorted, the marker last: in directory order a page could land behind the marker,
    // where no reader takes it.
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        // When exactly one side is the marker, a goes first only if b is the marker; otherwise
        // plain name order holds. With the marker prompt.ver, the names prompt.ver, z.wav and
        // a.wav become a.wav, z.wav, prompt.ver.
        return (a == marker) != (b == marker) ? b == marker : a < b;
    });
    ::unlink(host_target.c_str());
    const int fd = ::open(host_target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        MergeFile_printf(" MakeHtmlMergeFile open Target file [%s] error !\r\n", host_target.c_str());
        return 0;
    }
    // Counts the files found in the directory, including a marker among them. A marker added by
    // write_marker is not counted, so the loop in _HttpCommonHtmlProcess ends on the count before
    // reaching it.
    if (!write_be16(fd, static_cast<std::uint16_t>(names.size()))) {
        MergeFile_printf(" MakeHtmlMergeFile write Target file [%s] error - 1 !\r\n", host_target.c_str());
    }
    bool ok = write_entries(fd, host_dir, names);
    if (ok && !has_marker) ok = write_marker(fd, kind);
    // fsync stands first so that it runs whatever ok holds, and its failure also makes the pack a
    // failed one.
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (!ok) {
        ::unlink(host_target.c_str());
        return 0;
    }
    MergeFile_printf(" MakeHtmlMergeFile write Target file [%s] success !\r\n", host_target.c_str());
    return 1;
}

}  // namespace web

using namespace web;

int _HttpCommonHtmlProcess(const char* packPath) {
    if (packPath == nullptr) return 0;
    const int pack = MergeFileOpen(packPath, O_RDONLY);
    if (pack < 0) return 0;
    std::array<std::uint8_t, 2> cb{};
    if (MergeFileRead(pack, 2, cb.data()) != 2) {
        MergeFileClose(pack);
        return 0;
    }
    // Stays 1 for a count of 0. On a failure the files of earlier entries remain in the web root,
    // since only the failing entry's file is removed.
    int result = 1;
    for (unsigned left = bytes::get_be16(cb, 0); left > 0; --left) {
        std::array<std::uint8_t, kPackEntryFixed> fixed{};
        if (MergeFileRead(pack, static_cast<int>(fixed.size()), fixed.data()) != static_cast<int>(fixed.size())) {
            result = 0;
            break;
        }
        const std::uint16_t header = bytes::get_be16(fixed, 0);
        const std::uint32_t data_length = bytes::get_be32(fixed, 2);
        // This check has to come before the name is read: it keeps name_length within 1 to 255,
        // which is what raw can hold.
        if (header < kPackHeaderMin || header > kPackHeaderMax) {
            result = 0;
            break;
        }
        // One byte more than the longest name, zero-filled, so a name of 255 bytes is still
        // terminated when the string is built from it.
        std::array<char, kPackHeaderMax - 4 + 1> raw{};
        const int name_length = header - 4;
        if (MergeFileRead(pack, name_length, raw.data()) != name_length) {
            result = 0;
            break;
        }
        const std::string name(raw.data());  // stops at a NUL inside the name, as a C name would
        if (!plain_file_name(name)) {
            result = 0;
            break;
        }
        const bool marker = name == kWebPackMarker;
        const std::string target = std::string(kWebRoot) + "/" + name;
        // For the marker the entry's own data length is ignored and kPackMarkerCopy bytes are
        // taken, so a marker followed by fewer bytes than that fails the unpacking.
        if (!copy_out(pack, target, marker ? kPackMarkerCopy : data_length)) {
            result = 0;
            break;
        }
        // The marker ends the run even if the count promises more entries; after the fixed-size
        // copy the position need not match an entry start.
        if (marker) break;
        pause_us(2);
    }
    MergeFileClose(pack);
    return result;
}

int MakeHtmlMergeFile(const char* dir, const char* targetPath, int /*reserved*/, int kind) {
    if (dir == nullptr || targetPath == nullptr) {
        MergeFile_printf(" MakeHtmlMergeFile [D:%lx F:%lx] Pointer error !\r\n", reinterpret_cast<unsigned long>(dir),
                         reinterpret_cast<unsigned long>(targetPath));
        return 0;
    }
    // Every kind other than 1 is packed as a web pack. Mapping happens here because write_pack
    // takes host paths.
    return write_pack(platform::map_path(dir), platform::map_path(targetPath), kind == 1 ? kPromptPack : kWebPack);
}
