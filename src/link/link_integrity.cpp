/*
 * Keeps the link's integrity constants in one process-wide record, filled on first use and handed
 * out by copy. Loading picks one of three sources: the built-in set, the parsed file, or random
 * values when the file cannot be used. One field table drives both the reader and the writer, so a
 * file that is written names just the fields the reader demands. A file's values reach the caller
 * only after they have been parsed, found complete and checked for soundness.
 */
#include "link/link_integrity.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/root.h"

namespace cslink {
namespace {

// One of the two member pointers is set and the other is null; the reader and the writer both test
// u16 to choose the field's width.
struct Field {
    const char* name;
    std::uint32_t LinkIntegrity::*u32;
    std::uint16_t LinkIntegrity::*u16;
};
// A row's position is also its bit in the reader's mask of fields seen, and the order here is the
// order of lines in a written file.
const Field kFields[] = {
    {"mask_a", nullptr, &LinkIntegrity::mask_a},     {"mask_b", nullptr, &LinkIntegrity::mask_b},
    {"mask_c", nullptr, &LinkIntegrity::mask_c},     {"mask_d", nullptr, &LinkIntegrity::mask_d},
    {"key_pppp", &LinkIntegrity::key_pppp, nullptr}, {"key_mpmp", &LinkIntegrity::key_mpmp, nullptr},
    {"key_ack", &LinkIntegrity::key_ack, nullptr},   {"stop_guard1", &LinkIntegrity::stop_guard1, nullptr},
    {"stop_guard2", &LinkIntegrity::stop_guard2, nullptr},
};

// Compares the outer byte pair and the inner pair; both must differ. For 0x0A01010B the outer
// bytes 0A and 0B differ but the inner ones are 01 and 01, so the result is false.
bool key_bytes_differ(std::uint32_t key) {
    return ((key >> 24) & 0xFF) != (key & 0xFF) && ((key >> 16) & 0xFF) != ((key >> 8) & 0xFF);
}

// Guards g_current, which stays empty until the first link_integrity(), reload or set.
std::mutex g_lock;
std::optional<LinkIntegrity> g_current;

// Values nobody else holds: a link running on them authenticates nothing, so it stays
// closed rather than falling back to the built-in secret.
LinkIntegrity unshared_link_integrity() {
    std::uint32_t w[9] = {};
    std::size_t got = 0;
    while (got < sizeof w) {
        ssize_t n = ::getrandom(reinterpret_cast<char*>(w) + got, sizeof w - got, 0);
        // An error or an empty result ends the loop early; the words filled so far are kept and
        // the fallback below mixes into them.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof w) {  // no random source: still not the built-in values
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        std::uint32_t x = static_cast<std::uint32_t>(ts.tv_nsec) ^ static_cast<std::uint32_t>(::getpid() << 16);
        for (auto& v : w) v ^= (x = x * 1664525u + 1013904223u);
    }
    LinkIntegrity k;
    for (std::uint32_t salt = 0;; ++salt) {
        // Setting the lowest bit keeps A and B non-zero whatever the random words hold.
        k.mask_a = static_cast<std::uint16_t>(w[0] ^ salt) | 0x0001;
        k.mask_b = static_cast<std::uint16_t>(w[1] ^ salt) | 0x0001;
        // OR-ing A into C and B into D gives the bit coverage the soundness check asks for,
        // without a retry.
        k.mask_c = static_cast<std::uint16_t>(w[2]) | k.mask_a;
        k.mask_d = static_cast<std::uint16_t>(w[3]) | k.mask_b;
        k.key_pppp = w[4] ^ (salt * 0x01000001u);
        k.key_mpmp = w[5] ^ (salt * 0x00010100u);
        k.key_ack = w[6] ^ (salt * 0x01010000u);
        k.stop_guard1 = w[7];
        k.stop_guard2 = w[8];
        if (link_integrity_is_sound(k) && !(k == default_link_integrity())) return k;
    }
}

// The built-in defaults stand in only for a file that is absent. A file that is there but
// cannot be used (unreadable, malformed, unsound) is reported once, without its values,
// and the link runs on unshared values.
LinkIntegrity load_from_root() {
    if (!platform::has_root()) return default_link_integrity();
    const std::string path = platform::map_path(kLinkIntegrityBoardPath);
    struct stat st {};
    // Only a file that does not exist leads to the defaults. Another stat failure, such as denied
    // access on the path, goes on to the loader, so trouble in reaching the file is not taken for
    // its absence.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return default_link_integrity();
    LinkIntegrity k;
    std::string error;
    if (load_link_integrity_file(path, &k, &error)) return k;
    std::printf("%s: link not authenticated\n", error.c_str());
    std::fflush(stdout);
    return unshared_link_integrity();
}

}  // namespace

LinkIntegrity default_link_integrity() {
    LinkIntegrity k;
    k.mask_a = 0x2041;
    k.mask_b = 0x0812;
    // The OR keeps C covering A, and the next line D covering B, even if one of the literals is
    // changed.
    k.mask_c = 0xBFEF | k.mask_a;
    k.mask_d = 0x7DFE | k.mask_b;
    k.key_pppp = 0x5A3C96E1;
    k.key_mpmp = 0xC3A5178E;
    k.key_ack = 0x6B2DF419;
    k.stop_guard1 = 0x51A7C0DE;
    k.stop_guard2 = 0xE7D00A5B;
    return k;
}

bool link_integrity_is_sound(const LinkIntegrity& k) {
    return k.mask_a != 0 && k.mask_b != 0 && (k.mask_c & k.mask_a) == k.mask_a &&
           (k.mask_d & k.mask_b) == k.mask_b && key_bytes_differ(k.key_pppp) &&
           key_bytes_differ(k.key_mpmp) && key_bytes_differ(k.key_ack);
}

// The result is built in a local record and *out is written only at the end, so a failed load
// leaves the caller's values as they were. Each reason is a fixed text, and error may be null.
bool load_link_integrity_file(const std::string& host_path, LinkIntegrity* out, std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    std::ifstream in(host_path);
    if (!in) return fail("link integrity file missing or unreadable");
    LinkIntegrity k;
    unsigned seen = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        std::string name, value;
        // Only the first two words of a line are read. A line with a single word, or with nothing
        // but spaces, is malformed.
        if (!(ls >> name >> value)) return fail("link integrity file malformed");
        char* end = nullptr;
        errno = 0;
        // Base 0 accepts 0x for hexadecimal and a leading 0 for octal, so 010 reads as 8. errno is
        // cleared beforehand because strtoul sets it on overflow but does not reset it on success.
        unsigned long v = std::strtoul(value.c_str(), &end, 0);
        if (errno != 0 || end == value.c_str() || *end != '\0' || v > 0xFFFFFFFFul) {
            return fail("link integrity file malformed");
        }
        bool known = false;
        for (std::size_t i = 0; i < std::size(kFields); ++i) {
            if (name != kFields[i].name) continue;
            known = true;
            if (kFields[i].u16 != nullptr) {
                if (v > 0xFFFF) return fail("link integrity file malformed");
                k.*kFields[i].u16 = static_cast<std::uint16_t>(v);
            } else {
                k.*kFields[i].u32 = static_cast<std::uint32_t>(v);
            }
            // A repeated name sets the same bit again, so the later line's value wins.
            seen |= 1u << i;
        }
        if (!known) return fail("link integrity file malformed");
    }
    // With nine rows the full mask is (1 << 9) - 1 = 0x1FF; one absent field leaves its bit clear
    // and the load fails.
    if (seen != (1u << std::size(kFields)) - 1) return fail("link integrity file incomplete");
    if (!link_integrity_is_sound(k)) return fail("link integrity values unsound");
    *out = k;
    return true;
}

bool write_link_integrity_file(const std::string& host_path, const LinkIntegrity& k, std::string* error) {
    std::filesystem::path target(host_path);
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    // The temporary file sits beside the target, so the rename stays on one file system and swaps
    // in the whole file at once. A leftover of this name is truncated and its mode set again,
    // since open applies a mode only to a file it creates.
    std::string tmp = host_path + ".tmp";
    // Owner-only from creation on: the values are a shared secret of the link.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error) *error = std::string("cannot create link integrity file: ") + std::strerror(errno);
        return false;
    }
    ::fchmod(fd, 0600);
    std::string text;
    char line[64];
    for (const auto& f : kFields) {
        unsigned long v = f.u16 ? k.*f.u16 : k.*f.u32;
        // Both widths are printed as eight hex digits; a 16-bit 0x0001 becomes 0x00000001, which
        // the reader accepts because it checks the value and not its length.
        std::snprintf(line, sizeof line, "%s 0x%08lx\n", f.name, v);
        text += line;
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The call stands before && ok so that fsync and close run even after a failed write. Syncing
    // before the rename keeps the final name from pointing at data not yet written out.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), host_path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        if (error) *error = "cannot write link integrity file";
        return false;
    }
    return true;
}

bool provision_link_integrity(std::string* error) {
    std::string path = platform::map_path(kLinkIntegrityBoardPath);
    std::error_code ec;
    // A file already there counts as provisioned; its contents are judged only when they are
    // loaded.
    if (std::filesystem::exists(path, ec)) return true;
    return write_link_integrity_file(path, default_link_integrity(), error);
}

LinkIntegrity link_integrity() {
    std::lock_guard lock(g_lock);
    // Loading under the lock makes simultaneous first callers share one read and one set of
    // values, which matters when the values are random.
    if (!g_current) g_current = load_from_root();
    return *g_current;
}

void reload_link_integrity() {
    // The file is read before the lock is taken, so other threads go on getting the old values
    // meanwhile. An unusable file still replaces them.
    LinkIntegrity k = load_from_root();
    std::lock_guard lock(g_lock);
    g_current = k;
}

// Called before the first link_integrity(), this also keeps the file from being read at all.
void set_link_integrity(const LinkIntegrity& k) {
    std::lock_guard lock(g_lock);
    g_current = k;
}

}  // namespace cslink
