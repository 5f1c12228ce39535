/*
 * Brings prompts and greetings into the voice store, as single WAV files or as packs of entries,
 * and builds a greeting pack for download. A single WAV must pass a fixed header check and is then
 * copied in blocks, converted between A-law and mu-law where needed. A pack is walked once to
 * check its entries and again to write them out, then deleted. The export writes the layout the
 * import reads: a big-endian 16-bit count, then header, name and data of each entry.
 */
#include "web/voice_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "platform/bytes.h"
#include "platform/shell.h"
#include "sys/g711.h"
#include "vsf/message_store.h"
#include "web/greeting_store.h"
#include "web/merge_file_io.h"
#include "web/web_trace.h"

namespace web {
namespace {

constexpr char kWebRoot[] = "/home/http";
constexpr char kPromptVersionName[] = "prompt.ver";
// The g_nation value for which greetings are stored in mu-law; with any other value they are
// stored in A-law.
constexpr std::uint16_t kMuLawNation = 0x1FFF;
// Two bytes of header value plus four bytes of data length, both big-endian, in front of each
// entry's name.
constexpr std::size_t kPackEntryHead = 6;

bool tag_at(std::span<const std::uint8_t> h, std::size_t at, const char* tag) {
    return std::memcmp(h.data() + at, tag, 4) == 0;
}

// Entry names become file names in the store. A "/" or ".." would lead the target path out of its
// directory, and an embedded zero byte would cut the path short once it is passed as a C string,
// so the file opened would not be the one checked.
bool plain_entry_name(const std::string& name, std::size_t limit) {
    return !name.empty() && name.size() <= limit && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name != "." && name != "..";
}

// Gives -1 when fstat fails. In voice_pack_sound that makes the remaining space negative, so the
// pack is refused.
long file_size(int fd) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// One pack entry's fixed fields and name, read at the current position.
struct PackEntry {
    std::uint32_t data_length = 0;
    std::string name;
};
// On success the file position is at the first data byte of the entry. The name is not tested for
// unsuitable characters here; voice_pack_sound does that.
bool read_entry(int fd, std::size_t name_max, PackEntry* e) {
    std::array<std::uint8_t, kPackEntryHead> head{};
    if (MergeFileRead(fd, static_cast<int>(head.size()), head.data()) != static_cast<int>(head.size())) return false;
    const std::uint16_t header = bytes::get_be16(head, 0);
    e->data_length = bytes::get_be32(head, 2);
    // The header value counts the name plus the four length bytes: 9 means a name of 5 characters,
    // such as "7.sys". Below 5 there would be no name. The limit is tested before the string is
    // sized and filled.
    if (header < 5 || static_cast<std::size_t>(header - 4) > name_max) return false;
    e->name.assign(static_cast<std::size_t>(header - 4), '\0');
    return MergeFileRead(fd, header - 4, e->name.data()) == header - 4;
}

// kNotCreated means no target was opened; kShort means one was opened but not completely written,
// so the caller has a file to remove.
enum class Copy { kDone, kNotCreated, kShort };

// Copies length bytes from in to a new file at target (an older one replaced).
Copy copy_entry(int in, const std::string& target, std::uint32_t length) {
    const int out = MergeFileOpen(target.c_str(), O_RDWR | O_CREAT);
    if (out < 0) return Copy::kNotCreated;
    std::vector<std::uint8_t> block(kVoiceCopyBlock);
    bool ok = true;
    while (ok && length > 0) {
        const int want = static_cast<int>(std::min<std::uint32_t>(length, kVoiceCopyBlock));
        ok = MergeFileRead(in, want, block.data()) == want && MergeFileWrite(out, want, block.data()) == want;
        length -= static_cast<std::uint32_t>(want);
    }
    // The fsync and close calls stand left of "&& ok" so that both run even after a failed copy.
    // Their own failures also turn the result into kShort, as data may not have reached the disk.
    ok = ::fsync(out) == 0 && ok;
    ok = MergeFileClose(out) == 0 && ok;
    return ok ? Copy::kDone : Copy::kShort;
}

// The number of an uploaded greeting name: "2_15.wav" and "15.wav" both give "15".
std::string greeting_number(const char* name) {
    const std::string s = name;
    // The set prefix is skipped because the set comes from the upload number, not from the name.
    // The search for the dot starts behind the prefix.
    const std::size_t from = s.size() > 1 && s[1] == '_' ? 2 : 0;
    const std::size_t dot = s.find('.', from);
    return s.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
}

enum class Convert { kNone, kToALaw, kToMuLaw };

// The single-file import shared by prompts and greetings.
int import_single(int number, const char* name, const char* path, const std::string& target, bool greeting) {
    web_trace("iTypeValue[%d], pcFileName[%s], pcUpgradeFileName[%s]\r\n", number, name, path);
    const int in = MergeFileOpen(path, O_RDONLY);
    if (in < 0) {
        web_trace("FileOpenError[%s]\r\n", path);
        return 0;
    }
    std::uint32_t length = 0;
    std::uint16_t format = 0;
    if (GetDataPoint(in, &length, &format) < 0) {
        MergeFileClose(in);
        return 4;
    }
    web_trace("FileOpenSuccess[%s]\r\n", path);
    const int out = MergeFileOpen(target.c_str(), O_RDWR | O_CREAT);
    if (out < 0) {
        web_trace("dstFileOpenError[%s]\r\n", target.c_str());
        MergeFileClose(in);
        return 0;
    }
    web_trace("dstFileOpenSuccess[%s]\r\n", target.c_str());
    web_trace("iFileSize : %d, ulCkSize : %d \r\n", static_cast<int>(file_size(in)), static_cast<int>(length));
    Convert conv = Convert::kNone;
    if (!greeting) {
        // Prompts are kept in A-law whatever the nation.
        if (format == kWavFormatMuLaw) conv = Convert::kToALaw;
    } else if (g_nation.load() == kMuLawNation) {
        if (format == kWavFormatALaw) conv = Convert::kToMuLaw;
    } else if (format == kWavFormatMuLaw) {
        conv = Convert::kToALaw;
    }
    MergeFileSeek(in, kWavDataOffset, SEEK_SET);
    std::vector<std::uint8_t> block(kVoiceCopyBlock);
    std::uint32_t left = length;
    // The header's data length bounds the copy, so chunks behind the audio are not stored. left
    // falls only after a complete write and therefore tells at the end whether everything arrived.
    // With a length of 100 and only 60 bytes in the file, 60 are written, left stays 40 and the
    // result is 0.
    while (left > 0) {
        const int want = static_cast<int>(std::min<std::uint32_t>(left, kVoiceCopyBlock));
        const int got = MergeFileRead(in, want, block.data());
        if (got <= 0) break;
        const auto n = static_cast<std::size_t>(got);
        // Conversion is in place, one byte to one byte, so the number of bytes to write stays got.
        if (conv == Convert::kToALaw) sys::convert_ulaw_to_alaw(block.data(), block.data(), n);
        if (conv == Convert::kToMuLaw) sys::convert_alaw_to_ulaw(block.data(), block.data(), n);
        if (MergeFileWrite(out, got, block.data()) != got) break;
        left -= static_cast<std::uint32_t>(got);
        if (got < want) break;
        pause_us(10);
    }
    MergeFileClose(out);
    MergeFileClose(in);
    return left == 0 ? 1 : 0;
}

// Log lines for one kind of pack. success takes no argument; the others take one path, that of the
// pack for count_error and that of the target file for the rest.
struct PackTexts {
    const char* count_error;
    const char* open_error;
    const char* extracted;
    const char* not_extracted;  // null: no line
    const char* success;
};
constexpr PackTexts kPromptTexts{" VSF Prompt File %s V File Num Read error!\r\n",
                                 " VSF Prompt %s open error from merge file \r\n",
                                 " VSF Prompt %s is extracted from merge file \r\n", nullptr,
                                 " VSF Prompt File Extract Success!\r\n"};
constexpr PackTexts kGreetingTexts{" VSF System Greeting File %s V File Num Read error!\r\n",
                                   " VSF SG  %s open error from merge file \r\n",
                                   " VSF SG %s is extracted from merge file \r\n",
                                   " VSF SG %s is not extracted from merge file \r\n",
                                   " VSF System Greeting  File Extract Success!\r\n"};

// The pack import shared by prompt and greeting sets; target_of gives the store path of an entry.
template <typename Target>
int import_pack(const char* pack_path, VoicePack kind, const PackTexts& t, Target target_of) {
    if (pack_path == nullptr) return 0;
    const int pack = MergeFileOpen(pack_path, O_RDONLY);
    if (pack < 0) return 0;
    auto finish = [&](int result) {
        MergeFileClose(pack);
        MergeFileRemove(pack_path);
        return result;
    };
    std::array<std::uint8_t, 2> cb{};
    if (MergeFileRead(pack, 2, cb.data()) != 2) {
        MergeFile_printf(t.count_error, pack_path);
        return finish(0);
    }
    // The names and lengths are the pack's own: refused before anything is written.
    if (!voice_pack_sound(pack_path, kind)) {
        MergeFile_printf(" VSF pack %s refused: an entry is unsound\r\n", pack_path);
        return finish(0);
    }
    const bool prompts = kind == VoicePack::kPromptSet;
    const std::size_t name_max = prompts ? kPromptPackNameMax : kGreetingPackNameMax;
    int result = 1;
    bool marker_done = false;
    unsigned left = bytes::get_be16(cb, 0);
    for (; left > 0; --left) {
        PackEntry e;
        if (!read_entry(pack, name_max, &e)) {
            result = 0;
            break;
        }
        // In a prompt set the entry "prompt.ver" ends the import whatever the count says. It is
        // copied with the fixed length kPromptVersionCopy, not with the length in its header;
        // voice_pack_sound must treat it the same way.
        const bool marker = prompts && e.name == kPromptVersionName;
        const std::string target = target_of(e.name);
        const Copy copied = copy_entry(pack, target, marker ? kPromptVersionCopy : e.data_length);
        if (copied == Copy::kNotCreated) MergeFile_printf(t.open_error, target.c_str());
        if (copied == Copy::kShort) {
            // Removes the incomplete file, so that a cut-off recording is not taken for a stored
            // one.
            MergeFileRemove(target.c_str());
            if (t.not_extracted != nullptr) MergeFile_printf(t.not_extracted, target.c_str());
        }
        if (copied != Copy::kDone) {
            result = 0;
            break;
        }
        MergeFile_printf(t.extracted, target.c_str());
        if (marker) {
            marker_done = true;
            break;
        }
        pause_us(2);
    }
    // Leaving the loop at the marker skips the decrement, so left is still at least 1 there and
    // marker_done has to stand in for left == 0.
    if (result == 1 && (left == 0 || marker_done)) MergeFile_printf("%s", t.success);
    return finish(result);
}

// The greetings of a set the export takes: the store's, else the older store's.
struct ExportEntry {
    std::string path;
    std::string name;
};
// Opening a file serves as the test that it exists. Numbers without a file in either directory are
// skipped, so the list can have gaps, for example 1.sys, 2.sys and 5.sys.
std::vector<ExportEntry> export_list(int set) {
    std::vector<ExportEntry> list;
    for (int m = 1; m <= kExportGreetingsMax; ++m) {
        const std::string file = std::to_string(m) + ".sys";
        for (const char* dir : {vsf::kGreetingDir, vsf::kOldGreetingDir}) {
            const std::string path = vsf::greeting_file_path(set, file, dir);
            const int fd = MergeFileOpen(path.c_str(), O_RDONLY);
            if (fd < 0) continue;
            MergeFileClose(fd);
            MergeFile_printf(" VSF SG Dnld  Add file [%s] \r\n", path.c_str());
            try {
                list.push_back({path, file});
            } catch (const std::bad_alloc&) {
                MergeFile_printf(" VSF SG Dnld Fist list alloc error !\r\n");
                throw;
            }
            // The first directory that has the number wins; without this break a greeting present
            // in both stores would be exported twice.
            break;
        }
    }
    return list;
}

// One export entry: header fields, name and the whole file. false after logging the failure.
bool write_export_entry(int out, const ExportEntry& e) {
    const int in = MergeFileOpen(e.path.c_str(), O_RDONLY);
    if (in < 0) {
        MergeFile_printf(" VSF SG Dnld  open file [%s] error \r\n", e.path.c_str());
        return false;
    }
    const long size = file_size(in);
    std::array<std::uint8_t, kPackEntryHead> head{};
    // For "12.sys" the name has 6 characters and the header value is 10, which read_entry turns
    // back into 6.
    bytes::put_be16(head, 0, static_cast<std::uint16_t>(e.name.size() + 4));
    bytes::put_be32(head, 2, static_cast<std::uint32_t>(std::max(size, 0L)));
    // Number of the failed part for the log: 1 header value, 2 data length, 3 name, 5 file data,
    // whether reading or writing it failed. 0 means no failure so far.
    int step = 0;
    if (MergeFileWrite(out, 2, head.data()) != 2) step = 1;
    else if (MergeFileWrite(out, 4, head.data() + 2) != 4) step = 2;
    else if (MergeFileWrite(out, static_cast<int>(e.name.size()), e.name.data()) != static_cast<int>(e.name.size())) step = 3;
    std::vector<std::uint8_t> block;
    if (step == 0) {
        block.resize(kVoiceCopyBlock);
        long left = size;
        while (left > 0 && step == 0) {
            const int want = static_cast<int>(std::min<long>(left, kVoiceCopyBlock));
            if (MergeFileRead(in, want, block.data()) != want) step = 5;
            else if (MergeFileWrite(out, want, block.data()) != want) step = 5;
            left -= want;
        }
    }
    MergeFileClose(in);
    if (step != 0) {
        MergeFile_printf(" VSF SG Dnld  merge file [%s] error - %d \r\n", e.path.c_str(), step);
        return false;
    }
    MergeFile_printf(" VSF SG Dnld  merge file [%s], write-%d success \r\n", e.path.c_str(), static_cast<int>(size));
    return true;
}

}  // namespace

// Accepts one layout only, with chunks at fixed offsets: an 18-byte fmt body from 20 to 37, fact
// at 38, data at 50 and its length at 54. A file with another chunk in between is refused. The
// size test must come first, as the later reads rely on it.
std::optional<WavFormat> read_wav_header(std::span<const std::uint8_t> h) {
    if (h.size() < static_cast<std::size_t>(kWavDataOffset)) return std::nullopt;
    const std::uint16_t format = bytes::get_le16(h, 20);
    if (!tag_at(h, 0, "RIFF") || !tag_at(h, 8, "WAVE") || !tag_at(h, 12, "fmt ")) return std::nullopt;
    if (format != kWavFormatALaw && format != kWavFormatMuLaw) return std::nullopt;
    // 8000 samples and 8000 bytes per second with 8 bits per sample leave room for one channel
    // only, so stereo files fail here.
    if (bytes::get_le32(h, 24) != 8000 || bytes::get_le32(h, 28) != 8000) return std::nullopt;
    if (bytes::get_le16(h, 34) != 8 || bytes::get_le16(h, 36) != 0) return std::nullopt;
    if (!tag_at(h, 38, "fact") || !tag_at(h, 50, "data")) return std::nullopt;
    return WavFormat{format, bytes::get_le32(h, 54)};
}

// Walks the pack without writing anything, so import_pack can refuse a bad one before the store is
// touched. It must follow the same entry layout, name limits and marker rule as the import loop.
bool voice_pack_sound(const char* path, VoicePack kind) {
    const int fd = MergeFileOpen(path, O_RDONLY);
    if (fd < 0) return false;
    const long size = file_size(fd);
    const bool prompts = kind == VoicePack::kPromptSet;
    const std::size_t name_max = prompts ? kPromptPackNameMax : kGreetingPackNameMax;
    std::array<std::uint8_t, 2> cb{};
    bool sound = MergeFileRead(fd, 2, cb.data()) == 2;
    long at = 2;
    for (unsigned left = sound ? bytes::get_be16(cb, 0) : 0; sound && left > 0; --left) {
        PackEntry e;
        sound = read_entry(fd, name_max, &e) && plain_entry_name(e.name, name_max);
        if (!sound) break;
        at += static_cast<long>(kPackEntryHead + e.name.size());
        const bool marker = prompts && e.name == kPromptVersionName;
        const long data = marker ? kPromptVersionCopy : static_cast<long>(e.data_length);
        // at is now the first data byte. In a pack of 100 bytes whose first entry is named
        // "7.sys", at is 2 + 6 + 5 = 13, so up to 87 data bytes are accepted.
        sound = data <= size - at;
        // The import stops at the marker as well, so entries counted behind it are not examined.
        if (marker) break;
        at += data;
        sound = sound && MergeFileSeek(fd, at, SEEK_SET) == at;
    }
    MergeFileClose(fd);
    return sound;
}

}  // namespace web

using namespace web;

// Reads from the start of the file whatever the current position, and returns the offset of the
// audio data, or -1. The outputs may be null and are left untouched on failure.
int GetDataPoint(int fd, std::uint32_t* dataLength, std::uint16_t* format) {
    std::array<std::uint8_t, kWavDataOffset> h{};
    if (MergeFileSeek(fd, 0, SEEK_SET) != 0 ||
        MergeFileRead(fd, static_cast<int>(h.size()), h.data()) != static_cast<int>(h.size()))
        return -1;
    const auto c = [&](std::size_t at, std::size_t i) { return static_cast<char>(h[at + i]); };
    // The fields are traced before the check, so the log also shows the header of a refused file.
    web_trace("RckID[%c%c%c%c]\r\n", c(0, 0), c(0, 1), c(0, 2), c(0, 3));
    web_trace("WckID[%c%c%c%c]\r\n", c(8, 0), c(8, 1), c(8, 2), c(8, 3));
    web_trace("FmtckID[%c%c%c%c]\r\n", c(12, 0), c(12, 1), c(12, 2), c(12, 3));
    web_trace("wFormatTag[%x]\r\n", bytes::get_le16(h, 20));
    web_trace("nSamplesPerSec[%08x]\r\n", bytes::get_le32(h, 24));
    web_trace("nAvgBytesPerSec[%08x]\r\n", bytes::get_le32(h, 28));
    web_trace("wBitsPerSample[%04x]\r\n", bytes::get_le16(h, 34));
    web_trace("cbSize[%04x]\r\n", bytes::get_le16(h, 36));
    web_trace("FactckID[%c%c%c%c]\r\n", c(38, 0), c(38, 1), c(38, 2), c(38, 3));
    web_trace("datackID[%c%c%c%c]\r\n", c(50, 0), c(50, 1), c(50, 2), c(50, 3));
    const std::optional<WavFormat> w = read_wav_header(h);
    if (!w) return -1;
    web_trace("file_size[%d]\r\n", static_cast<int>(w->data_length));
    if (dataLength != nullptr) *dataLength = w->data_length;
    if (format != nullptr) *format = w->format;
    return kWavDataOffset;
}

int VSF_IndPptMsgProcess(int number, const char* name, const char* path) {
    if (number < 11 || number > 13 || name == nullptr || path == nullptr) return 0;
    const std::string s = name;
    // Number 12 with "5.wav" gives set 2 and the file "5.ppt". The stored extension is the same
    // whichever one was uploaded.
    const std::string target = vsf::prompt_file_path(number - 10, s.substr(0, s.find('.')) + ".ppt");
    return import_single(number, name, path, target, false);
}

int VSF_IndSgMsgProcess(int number, const char* name, const char* path) {
    if (number < 41 || number > 43 || name == nullptr || path == nullptr) return 0;
    const std::string target = vsf::greeting_file_path(number - 40, greeting_number(name) + ".sys");
    const int result = import_single(number, name, path, target, true);
    // Called after a failed import too, as the target may already have been opened for writing by
    // then.
    check_sg_lang_type(number - 40);
    return result;
}

int VSFPromptProcess(int set, const char* packPath) {
    return import_pack(packPath, VoicePack::kPromptSet, kPromptTexts, [set](const std::string& name) {
        return vsf::prompt_file_path(set, name);
    });
}

// Upload number 32 means set 2. The language check runs whatever the result, because entries
// written before a failure stay in the set.
int VSF_SystemGreetingUpProcess(int number, const char* packPath) {
    const int set = number - 30;
    const int result = import_pack(packPath, VoicePack::kGreetingSet, kGreetingTexts, [set](const std::string& name) {
        return vsf::greeting_file_path(set, name);
    });
    check_sg_lang_type(set);
    return result;
}

// Returns 1 when the pack is ready under the web root, 2 when the set has no greetings, 3 when
// space is short and 0 for an unknown name or a failure. The name must match exactly, case
// included: "SGTYPE2.rom" selects set 2.
int VSF_SystemGreetingDlProcess(const char* name) {
    int set = 0;
    for (int n = 1; n <= 3 && name != nullptr; ++n)
        if (std::strcmp(name, ("SGTYPE" + std::to_string(n) + ".rom").c_str()) == 0) set = n;
    if (set == 0) return 0;
    MergeFile_printf("pchFilename : %s, langType : %d \r\n", name, set);
    if (kolb_count_sg_msgs(set) == 0) return 2;
    const long total = kolb_calculate_sg_total_filesize(set);
    const std::uint64_t free_bytes = platform::drive_free_kb(kWebRoot) * 1024;
    MergeFile_printf("iTotalSgSize [%d], H[%d]\r\n", static_cast<int>(total), static_cast<int>(free_bytes));
    // A total equal to the free space is refused too. The test comes before the target is created.
    if (static_cast<std::uint64_t>(total) >= free_bytes) return 3;
    std::vector<ExportEntry> list;
    try {
        // The list is complete before the target is opened: the count is the first thing written,
        // and running out of memory here leaves no file behind.
        list = export_list(set);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    const std::string target = std::string(kWebRoot) + "/" + name;
    const int out = MergeFileOpen(target.c_str(), O_RDWR | O_CREAT);
    if (out < 0) {
        MergeFile_printf(" VSF SG Dnld  open Target file [%s] error \r\n", target.c_str());
        return 0;
    }
    // The count of the entries written: greetings of the older store count too.
    std::array<std::uint8_t, 2> cb{};
    bytes::put_be16(cb, 0, static_cast<std::uint16_t>(list.size()));
    bool ok = MergeFileWrite(out, 2, cb.data()) == 2;
    if (!ok) MergeFile_printf(" VSF SG Dnld write Target file [%s] error - 1 \r\n", target.c_str());
    for (std::size_t i = 0; ok && i < list.size(); ++i) {
        ok = write_export_entry(out, list[i]);
        pause_us(2);
    }
    // Flushed and closed on failure as well; a failed fsync counts as a failed export, and the
    // target is then removed instead of being left incomplete for download.
    ok = ::fsync(out) == 0 && ok;
    MergeFileClose(out);
    if (!ok) {
        MergeFile_printf("VSF System Greeting Dnld write Target file [%s] filenum [%d fail !\r\n", target.c_str(),
                         static_cast<int>(list.size()));
        MergeFileRemove(target.c_str());
        return 0;
    }
    MergeFile_printf("VSF Sytem Greeting Dnld write Target file [%s] filenum [%d] success !\r\n", target.c_str(),
                     static_cast<int>(list.size()));
    return 1;
}

int PrcoessThirdparty(const char* path, int length) {
    if (path == nullptr) return 0;
    const int fd = MergeFileOpen(path, O_RDONLY);
    if (fd < 0) return 0;
    char piece[100];
    for (int left = length; left > 0;) {
        const int n = MergeFileRead(fd, std::min(left, static_cast<int>(sizeof piece)), piece);
        if (n <= 0) break;
        left -= n;
    }
    MergeFileClose(fd);
    return 0;
}
