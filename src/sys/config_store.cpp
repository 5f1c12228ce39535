#include "sys/config_store.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/restart.h"
#include "platform/root.h"
#include "sys/app_services.h"
#include "sys/logger.h"

namespace {

// ConfigImage: CRC (LE16) at 0, generation (LE16) at 2, entries from 4, each
// [name length + 1][value length + 1][0][0][name\0][value\0], ended by a header whose name
// length is 0; 0xFF fill up to 8191. The CRC covers offsets 2 to 8191.
constexpr std::size_t kBlock = 256;
constexpr std::size_t kFirstEntry = 4;
constexpr std::size_t kHeaderSize = 4;
constexpr std::uint16_t kGenFirst = 4;
constexpr std::uint16_t kGenLast = 0xFEFE;
constexpr std::uint16_t kErasedCrc = 0xFFFF;
static_assert(kConfigFileSize == 8192 && kConfigFileSize % kBlock == 0);

using CrcTable = std::array<std::uint16_t, 256>;

constexpr CrcTable make_crc_table() {
    CrcTable t{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t crc = static_cast<std::uint16_t>(i);
        for (int b = 0; b < 8; ++b)
            crc = static_cast<std::uint16_t>((crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1);
        t[i] = crc;
    }
    return t;
}
constexpr CrcTable awEccCrc16Table = make_crc_table();

// Eight bytes a step: table k gives a byte's effect on the CRC with k more bytes behind it, so
// the eight lookups of a step are independent of each other.
constexpr std::array<CrcTable, 8> make_slice_tables() {
    std::array<CrcTable, 8> t{};
    t[0] = awEccCrc16Table;
    for (std::size_t k = 1; k < t.size(); ++k)
        for (unsigned i = 0; i < 256; ++i)
            t[k][i] = static_cast<std::uint16_t>((t[k - 1][i] >> 8) ^ awEccCrc16Table[t[k - 1][i] & 0xFF]);
    return t;
}
constexpr std::array<CrcTable, 8> kCrcSlices = make_slice_tables();

const char* const kConfigPath[3] = {nullptr, "/home/config1", "/home/config2"};

std::mutex g_mtxConfig;
bool g_loaded = false;  // g_pcfConfig is "null" until the first load
std::vector<std::uint8_t> g_pcfConfig;
std::uint16_t g_wConfigBufferLength = 0;
bool g_bChanged = false;
int g_iWhichFpLoaded = 0;
std::atomic<sys::ConfigRestartHook> g_restart_hook{nullptr};

[[noreturn]] void restart_board(const char* cause) {
    // Whatever happens next, the image in memory no longer stands for the files.
    g_loaded = false;
    g_pcfConfig.clear();
    if (auto hook = g_restart_hook.load()) hook(cause);
    platform::restart(cause);
}

std::string host_path(int which) { return platform::map_path(kConfigPath[which]); }

bool read_at(int fd, std::uint8_t* p, std::size_t n, off_t at) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd, p + done, n - done, at + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

// 0 when all bytes were written and synced, else the error number.
int write_all_synced(int fd, const std::uint8_t* p, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = ::write(fd, p + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno ? errno : EIO;
        if (r == 0) return EIO;
        done += static_cast<std::size_t>(r);
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

enum class FileCondition { valid, blank, damaged, unusable };

// One configuration file, read whole once per load.
struct FileCheck {
    FileCondition condition = FileCondition::blank;
    std::uint16_t generation = 0;
    std::uint16_t computed_crc = 0;
    std::vector<std::uint8_t> bytes;
};

// A file that is missing or shorter than the store's size reads as blank: it holds no
// settings and is (re)written by a commit.
FileCheck check_file(int fd) {
    FileCheck c;
    if (fd < 0) return c;
    c.bytes.resize(kConfigFileSize);
    if (!read_at(fd, c.bytes.data(), c.bytes.size(), 0)) {
        c.bytes.clear();
        return c;
    }
    const std::uint16_t stored = bytes::get_le16(c.bytes, 0);
    c.generation = bytes::get_le16(c.bytes, 2);
    c.computed_crc = EccCrc16(0, c.bytes.data() + 2, c.bytes.size() - 2);
    if (c.computed_crc == stored) {
        c.condition = (c.generation >= kGenFirst && c.generation <= kGenLast) ? FileCondition::valid
                                                                               : FileCondition::unusable;
    } else {
        c.condition = stored == kErasedCrc ? FileCondition::blank : FileCondition::damaged;
    }
    return c;
}

// 0 when neither file is valid, else the file to load.
int choose_file(const FileCheck (&c)[3]) {
    const bool v1 = c[1].condition == FileCondition::valid;
    const bool v2 = c[2].condition == FileCondition::valid;
    if (!v1 && !v2) return 0;
    if (v1 != v2) return v1 ? 1 : 2;
    const std::uint16_t g1 = c[1].generation, g2 = c[2].generation;
    if (g1 == kGenLast && g2 == kGenFirst) return 2;
    if (g1 == kGenFirst && g2 == kGenLast) return 1;
    return g2 > g1 ? 2 : 1;
}

// Takes the chosen file's entries into the image: the smallest multiple of the block that
// holds every entry and the end header. False when the list does not end inside the file:
// the CRC then only proves the file was written that way, and walking it would leave the
// image, so the file is treated as unusable instead of ending the process at every start.
// An entry's value length is not checked: one of 0 holds an empty value.
bool read_image(const std::vector<std::uint8_t>& file) {
    std::size_t p = kFirstEntry;
    while (p + kHeaderSize <= file.size()) {
        const std::uint8_t name_len = file[p];
        if (name_len == 0) {
            const std::size_t len = (p + kHeaderSize + kBlock - 1) / kBlock * kBlock;
            g_pcfConfig.assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(len));
            g_wConfigBufferLength = static_cast<std::uint16_t>(len);
            return true;
        }
        p += kHeaderSize + name_len + file[p + 1];
    }
    return false;
}

void set_empty_image() {
    g_pcfConfig.assign(kBlock, 0xFF);
    bytes::put_le16(g_pcfConfig, 2, kGenFirst);
    g_pcfConfig[4] = 0;
    g_pcfConfig[5] = 0;
    g_wConfigBufferLength = kBlock;
}

// An erased file (all 0xFF) loads as blank. A damaged file is rewritten so, never as a valid
// empty image: that one could win the next load over the surviving file by its generation
// and wipe every setting.
const std::vector<std::uint8_t>& erased_file() {
    static const std::vector<std::uint8_t> erased(kConfigFileSize, 0xFF);
    return erased;
}

void clear_all_locked() {
    const auto& erased = erased_file();
    for (int which = 1; which <= 2; ++which) {
        int fd = ::open(host_path(which).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        write_all_synced(fd, erased.data(), erased.size());
        ::close(fd);
    }
    mt_printf("\r\nReset Clear All\r\n");
    msleep(100);
    restart_board("configuration store cleared");
}

void _ConfigLoadFile() {
    g_loaded = false;
    g_pcfConfig.clear();
    g_wConfigBufferLength = 0;

    FileCheck check[3];
    bool damaged_seen = false;
    for (int which = 1; which <= 2; ++which) {
        const int fd = ::open(host_path(which).c_str(), O_RDONLY | O_CLOEXEC);
        check[which] = check_file(fd);
        if (fd >= 0) ::close(fd);
        if (check[which].condition == FileCondition::damaged) {
            mt_printf(which == 1 ? "\r\n fp1 wEcc error : wEcc=%04x \r\n" : "\r\n fp2 wEcc error : wEcc=%04x \r\n",
                      check[which].computed_crc);
            damaged_seen = true;
        }
    }

    int chosen = 0;
    for (;;) {
        chosen = choose_file(check);
        if (chosen == 0 || read_image(check[chosen].bytes)) break;
        mt_printf("\r\n fp%d entry list has no end : file not used \r\n", chosen);
        check[chosen].condition = FileCondition::unusable;
    }

    if (chosen == 0) {
        if (damaged_seen) {
            clear_all_locked();
        }
        set_empty_image();
        g_iWhichFpLoaded = 2;  // so the first commit writes /home/config1
    } else {
        g_iWhichFpLoaded = chosen;
    }
    g_loaded = true;
    g_bChanged = false;

    if (chosen != 0 && damaged_seen) {
        const int damaged = chosen == 1 ? 2 : 1;
        const auto& erased = erased_file();
        int wfd = ::open(host_path(damaged).c_str(), O_WRONLY | O_CLOEXEC);
        // A repair that cannot be written is given up like one that cannot be opened:
        // restarting would only find the same damaged file again.
        int err = wfd < 0 ? errno : write_all_synced(wfd, erased.data(), erased.size());
        if (wfd >= 0) ::close(wfd);
        if (err != 0) {
            mt_printf("\r\nConfigCommit fp2 Open Error!!! \r\n");
            return;
        }
        mt_printf("\r\nClear Configfile fp%d, wConfLen=%04x, g_wConfigBufferLength=%04x \r\n", damaged,
                  static_cast<unsigned>(erased.size()), static_cast<unsigned>(g_wConfigBufferLength));
        msleep(100);
        restart_board("configuration file repaired");
    }
}

void ensure_loaded() {
    if (!g_loaded) _ConfigLoadFile();
}

std::size_t entry_size(std::size_t p) { return kHeaderSize + g_pcfConfig[p] + g_pcfConfig[p + 1]; }

// Offset of the end header.
std::size_t find_end() {
    std::size_t p = kFirstEntry;
    for (;;) {
        ASSERT(p + kHeaderSize <= g_pcfConfig.size());
        if (g_pcfConfig[p] == 0) return p;
        p += entry_size(p);
    }
}

bool name_matches(std::size_t p, const char* name, std::size_t name_len) {
    return g_pcfConfig[p] == name_len + 1 && std::memcmp(&g_pcfConfig[p + kHeaderSize], name, name_len) == 0;
}

// Offset of the entry named so, or 0.
std::size_t find_entry(const char* name) {
    const std::size_t name_len = std::strlen(name);
    std::size_t p = kFirstEntry;
    for (;;) {
        ASSERT(p + kHeaderSize <= g_pcfConfig.size());
        if (g_pcfConfig[p] == 0) return 0;
        if (name_matches(p, name, name_len)) return p;
        p += entry_size(p);
    }
}

// Copies `len` stored bytes (terminator included) as text: the terminator is written by the
// copy itself, so a stored text without one still comes out terminated.
void copy_text(char* buf, std::size_t at, std::size_t len) {
    std::memcpy(buf, &g_pcfConfig[at], len - 1);
    buf[len - 1] = '\0';
}

int _ConfigGetParam(const char* name, char* buf, std::uint16_t size) {
    const std::size_t p = find_entry(name);
    if (p == 0) return kConfigNotFound;
    // A stored value length of 0 (no terminator) is the empty value: one byte to copy.
    const std::size_t value_len = std::max<std::size_t>(g_pcfConfig[p + 1], 1);
    if (value_len >= size) return kConfigBufferTooSmall;
    copy_text(buf, p + kHeaderSize + g_pcfConfig[p], value_len);
    return kConfigOk;
}

int _ConfigDeleteParam(const char* name) {
    const std::size_t p = find_entry(name);
    if (p == 0) return kConfigNotFound;
    const std::size_t size = entry_size(p);
    const std::size_t len = g_pcfConfig.size();
    ASSERT(p + size <= len);
    std::memmove(&g_pcfConfig[p], &g_pcfConfig[p + size], len - (p + size));
    std::memset(&g_pcfConfig[len - size], 0xFF, size);
    g_bChanged = true;
    return kConfigOk;
}

// The bytes an appended entry and the end header behind it would end at.
std::size_t needed_after_append(std::size_t end, std::size_t name_len, std::size_t value_len) {
    return end + name_len + value_len + 10;
}

int _ConfigAddParam(const char* name, const char* value) {
    const std::size_t name_len = std::strlen(name);
    const std::size_t value_len = std::strlen(value);
    if (name_len > kConfigMaxText || value_len > kConfigMaxText) return kConfigTooLong;
    const std::size_t end = find_end();
    const std::size_t needed = needed_after_append(end, name_len, value_len);
    if (needed >= g_wConfigBufferLength) {
        const std::size_t new_len = (needed / kBlock + 1) * kBlock;
        if (new_len > kConfigFileSize) return kConfigFull;
        ASSERT(new_len > g_wConfigBufferLength && new_len > needed);
        g_pcfConfig.resize(new_len, 0xFF);
        g_wConfigBufferLength = static_cast<std::uint16_t>(new_len);
    }
    std::memset(&g_pcfConfig[end], 0, needed - end);
    g_pcfConfig[end] = static_cast<std::uint8_t>(name_len + 1);
    g_pcfConfig[end + 1] = static_cast<std::uint8_t>(value_len + 1);
    std::memcpy(&g_pcfConfig[end + kHeaderSize], name, name_len + 1);
    std::memcpy(&g_pcfConfig[end + kHeaderSize + name_len + 1], value, value_len + 1);
    g_bChanged = true;
    return kConfigOk;
}

int commit_locked() {
    ASSERT(g_iWhichFpLoaded == 1 || g_iWhichFpLoaded == 2);
    const int target = g_iWhichFpLoaded == 1 ? 2 : 1;

    std::vector<std::uint8_t> file(kConfigFileSize, 0xFF);
    std::memcpy(file.data(), g_pcfConfig.data(), g_pcfConfig.size());
    const std::uint16_t gen = bytes::get_le16(file, 2);
    bytes::put_le16(file, 2, gen >= kGenLast ? kGenFirst : static_cast<std::uint16_t>(gen + 1));
    bytes::put_le16(file, 0, EccCrc16(0, file.data() + 2, file.size() - 2));

    // A missing file is created; an existing one keeps its mode.
    int fd = ::open(host_path(target).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    int err = fd < 0 ? errno : write_all_synced(fd, file.data(), file.size());
    if (fd >= 0 && ::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        // Not a success: the image and its changed flag stay for the next commit, and the
        // files are not reloaded (that would throw the changes away). Reported on the
        // standard output, not through the logger.
        std::printf("-ConfigCommit: write error2=%d\n", -err);
        std::fflush(stdout);
        return -1;
    }
    _ConfigLoadFile();
    return kConfigOk;
}

// Switches the watchdog pulses back on however the commit ends.
struct WatchdogOnAtExit {
    ~WatchdogOnAtExit() { watchdog_enable(); }
};

}  // namespace

std::uint16_t EccCrc16(std::uint16_t crc, const std::uint8_t* data, std::size_t length) {
    const auto& t = kCrcSlices;
    for (; length >= 8; data += 8, length -= 8) {
        const unsigned lo = crc ^ (data[0] | (data[1] << 8));
        crc = static_cast<std::uint16_t>(t[7][lo & 0xFF] ^ t[6][lo >> 8] ^ t[5][data[2]] ^ t[4][data[3]] ^
                                         t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]]);
    }
    for (; length > 0; ++data, --length)
        crc = static_cast<std::uint16_t>((crc >> 8) ^ awEccCrc16Table[(crc ^ *data) & 0xFF]);
    return crc;
}

void ASSERT(int condition, unsigned line) {
    if ((condition & 0xFF) != 0) return;
    watchdog_enable();
    // The report the C library's assertion failure gives for the failed check, then its abort.
    std::fprintf(stderr, "%s: configparam:%u: ASSERT: Assertion `0' failed.\n", program_invocation_short_name, line);
    std::abort();
}

int ConfigGetParam(const char* name, char* buf, std::uint16_t size) {
    if (name == nullptr || buf == nullptr) return kConfigNotFound;
    std::lock_guard lock(g_mtxConfig);
    ensure_loaded();
    return _ConfigGetParam(name, buf, size);
}

int _ConfigSetParam(const char* name, const char* value) {
    if (name == nullptr) return kConfigTooLong;
    if (value == nullptr) value = "";
    const std::size_t name_len = std::strlen(name);
    const std::size_t value_len = std::strlen(value);
    if (name_len > kConfigMaxText || value_len > kConfigMaxText) return kConfigTooLong;
    ensure_loaded();
    if (const std::size_t p = find_entry(name)) {
        const std::size_t stored_len = g_pcfConfig[p + 1];
        const std::size_t at = p + kHeaderSize + g_pcfConfig[p];
        if (stored_len == value_len + 1 && std::memcmp(&g_pcfConfig[at], value, value_len) == 0) return kConfigOk;
        // Check that the new entry fits before the old one goes: a full store must keep the
        // old value rather than lose the key.
        if (value_len != 0 && needed_after_append(find_end() - entry_size(p), name_len, value_len) >= kConfigFileSize)
            return kConfigFull;
        _ConfigDeleteParam(name);
    }
    if (value_len == 0) return kConfigOk;
    return _ConfigAddParam(name, value);
}

int ConfigSetParam(const char* name, const char* value) {
    // Refused before the lock is taken, as the lock-free form refuses it too.
    if (name == nullptr) return kConfigTooLong;
    if (std::strlen(name) > kConfigMaxText || (value != nullptr && std::strlen(value) > kConfigMaxText))
        return kConfigTooLong;
    std::lock_guard lock(g_mtxConfig);
    return _ConfigSetParam(name, value);
}

int ConfigCommit() {
    watchdog_disable();
    WatchdogOnAtExit on_at_exit;
    std::lock_guard lock(g_mtxConfig);
    ensure_loaded();
    if (!g_bChanged) return kConfigOk;
    return commit_locked();
}

int ConfigGetParamName(int n, char* buf, std::uint16_t size) {
    if (buf == nullptr) return kConfigNotFound;
    std::lock_guard lock(g_mtxConfig);
    ensure_loaded();
    if (n <= 0) return kConfigNotFound;
    std::size_t p = kFirstEntry;
    for (int i = 1;; ++i) {
        ASSERT(p + kHeaderSize <= g_pcfConfig.size());
        if (g_pcfConfig[p] == 0) return kConfigNotFound;
        if (i == n) break;
        p += entry_size(p);
    }
    const std::size_t name_len = g_pcfConfig[p];
    if (name_len >= size) return kConfigBufferTooSmall;
    copy_text(buf, p + kHeaderSize, name_len);
    return kConfigOk;
}

void ConfigClearAll() {
    std::lock_guard lock(g_mtxConfig);
    clear_all_locked();
}

namespace sys {

void set_config_restart_hook(ConfigRestartHook hook) { g_restart_hook = hook; }

void config_store_forget() {
    std::lock_guard lock(g_mtxConfig);
    g_loaded = false;
    g_pcfConfig.clear();
    g_wConfigBufferLength = 0;
    g_bChanged = false;
}

}  // namespace sys
