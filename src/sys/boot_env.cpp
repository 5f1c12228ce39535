/*
 * Turns calls for boot variables, flash sectors and driver thread names into fixed-layout byte
 * records, hands each to a platform device call and decodes the reply from the same storage. Boot
 * variables and flash requests share one long-lived descriptor, obtained through env_getEnvFd,
 * while an Ethernet request opens its own socket and closes it before returning. Boot device
 * records carry numbers in host order; the Ethernet interface request carries them big-endian,
 * though the ids in its separate data block are in host order. The descriptor is the only state
 * kept between calls, and its mutex covers the opening, not the requests that follow.
 */
#include "sys/boot_env.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/bootenv.h"
#include "platform/bootenv_record.h"
#include "platform/bytes.h"
#include "platform/eth_driver.h"

namespace {

namespace layout = platform::bootenv_record;

// The driver's 32-byte interface request.
constexpr std::size_t kIfreqSize = 32;
constexpr std::size_t kIfrCommand = 16;
constexpr std::size_t kIfrDataAddress = 17;
constexpr std::size_t kIfrDataLength = 21;
constexpr std::uint8_t kCmdSetName = 0;
constexpr std::uint8_t kCmdDeleteName = 1;
constexpr std::uint8_t kCmdGetName = 2;
constexpr std::uint8_t kCmdRevision = 3;
constexpr std::size_t kNameMax = 255;
// Process id and thread id at 4 bytes each, the longest name and its terminator: 264 bytes,
// exactly what getthreadname needs when it asks for the full 256 name bytes.
constexpr std::size_t kThreadBlock = 8 + kNameMax + 1;

std::mutex g_env_fd_mutex;
int g_fdEnvMan = -1;

// Copies a record area out as a zero-terminated text of at most kBootEnvText bytes.
void get_text(std::span<const std::uint8_t> rec, std::size_t at, char* out) {
    // Stops one byte short of the area, so a text that fills it without a zero still leaves room
    // for the terminator.
    std::size_t n = 0;
    while (n < kBootEnvText - 1 && rec[at + n] != 0) ++n;
    std::memcpy(out, rec.data() + at, n);
    out[n] = 0;
}

using Ifreq = std::array<std::uint8_t, kIfreqSize>;

Ifreq make_ifreq(std::uint8_t command, std::uint32_t length) {
    Ifreq r{};
    // The rest of the request is already zero, which also terminates the interface name.
    std::memcpy(r.data(), "eth0", 4);
    r[kIfrCommand] = command;
    // The data block's address cannot be a host pointer in 32 bits: the block goes apart.
    bytes::put_be32(r, kIfrDataAddress, 0);
    // The length starts at the odd offset 21, right behind the 4-byte address, so both fields are
    // written bytewise rather than through a struct.
    bytes::put_be32(r, kIfrDataLength, length);
    return r;
}

// One request on a socket of its own: 0, -1 no socket, -2 request failed.
int eth_request(unsigned long request, Ifreq& ifreq, std::span<std::uint8_t> data) {
    const int fd = platform::eth_request_socket();
    if (fd < 0) return -1;
    const int rc = platform::eth_private_request(fd, request, ifreq, data);
    platform::eth_request_socket_close(fd);
    return rc == 0 ? 0 : -2;
}

using FlashRecord = std::array<std::uint8_t, layout::kFlashSize>;

int flash_request(unsigned long request, FlashRecord& rec,
                  std::span<std::uint8_t> buffer = {}) {
    const int fd = env_getEnvFd();
    if (fd < 0) return -1;
    // Folds every nonzero device result into -2; setflashsectordata does not come through here
    // because it passes that result on.
    return platform::bootenv_request(fd, request, rec, buffer) == 0 ? 0 : -2;
}

}  // namespace

int env_getEnvFd() {
    // Held across the open, so two threads making the first call cannot each open a descriptor and
    // lose one.
    std::lock_guard g(g_env_fd_mutex);
    if (g_fdEnvMan < 0) g_fdEnvMan = platform::bootenv_open();
    return g_fdEnvMan;
}

int getbootenv(char* name, char* value, int index) {
    if (name == nullptr || value == nullptr) return -1;
    // Emptied before the later checks, so a failed lookup leaves an empty string rather than old
    // text.
    value[0] = 0;
    std::array<std::uint8_t, layout::kSize> rec{};
    bytes::put_host32(rec, layout::kIndex, static_cast<std::uint32_t>(index));
    // A name that cannot fit the record would be looked up cut short: refuse it.
    if (index == -1 && !layout::put_text(rec, layout::kName, name)) return -1;
    rec[layout::kValue] = 0;
    const int fd = env_getEnvFd();
    if (fd < 0) return -2;
    if (platform::bootenv_request(fd, layout::kGetVariable, rec) != 0) return -3;
    get_text(rec, layout::kValue, value);
    // In a lookup by index the name is output only: whatever it held going in is never put in the
    // record.
    if (index >= 0) get_text(rec, layout::kName, name);
    return 0;
}

int setbootenv(const char* name, const char* value) {
    if (name == nullptr || value == nullptr || name[0] == 0) return -1;
    std::array<std::uint8_t, layout::kSize> rec{};
    // Cutting a name or value would store something other than what was asked for.
    if (!layout::put_text(rec, layout::kName, name) || !layout::put_text(rec, layout::kValue, value)) return -1;
    const int fd = env_getEnvFd();
    if (fd < 0) return -2;
    return platform::bootenv_request(fd, layout::kSetVariable, rec) == 0 ? 0 : -3;
}

int getflashsectorsize(std::uint32_t flash_address) {
    FlashRecord rec{};
    bytes::put_host32(rec, layout::kFlashAddress, flash_address);
    bytes::put_host32(rec, layout::kFlashLength, 0);
    const int rc = flash_request(layout::kSectorSize, rec);
    // The length field is sent as 0 and carries the sector size back.
    return rc != 0 ? rc : static_cast<int>(bytes::get_host32(rec, layout::kFlashLength));
}

int getflashsectorenv() {
    FlashRecord rec{};
    const int rc = flash_request(layout::kEnvSector, rec);
    // Here the answer comes back in the address field, not in the length field as for the other
    // flash calls.
    return rc != 0 ? rc : static_cast<int>(bytes::get_host32(rec, layout::kFlashAddress));
}

int getflashsectordata(std::uint32_t flash_address, std::uint32_t length, void* buffer) {
    if (buffer == nullptr && length > 0) return -2;
    FlashRecord rec{};
    bytes::put_host32(rec, layout::kFlashAddress, flash_address);
    bytes::put_host32(rec, layout::kFlashLength, length);
    const int rc = flash_request(layout::kReadFlash, rec, {static_cast<std::uint8_t*>(buffer), length});
    return rc != 0 ? rc : static_cast<int>(bytes::get_host32(rec, layout::kFlashLength));
}

int setflashsectordata(std::uint32_t flash_address, std::uint32_t length, const void* buffer) {
    if (buffer == nullptr && length > 0) return -2;
    const int fd = env_getEnvFd();
    if (fd < 0) return -1;
    FlashRecord rec{};
    bytes::put_host32(rec, layout::kFlashAddress, flash_address);
    bytes::put_host32(rec, layout::kFlashLength, length);
    // The device reads the buffer only; the span is not const because the call serves reads too.
    std::span<std::uint8_t> data{const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(buffer)), length};
    const int rc = platform::bootenv_request(fd, layout::kWriteFlash, rec, data);
    return rc != 0 ? rc : static_cast<int>(bytes::get_host32(rec, layout::kFlashLength));
}

namespace sys {

std::uint32_t current_thread_id() { return static_cast<std::uint32_t>(::gettid()); }

}  // namespace sys

int setthreadname(const char* name) {
    if (name == nullptr) return -2;
    const std::size_t n = std::min(std::strlen(name), kNameMax);
    // The host's own name for the thread: 15 characters at most.
    char host_name[16];
    const std::size_t h = std::min<std::size_t>(n, 15);
    std::memcpy(host_name, name, h);
    host_name[h] = 0;
    // The result is ignored: the host's name is a side effect, and the return value reports only
    // the driver request.
    pthread_setname_np(pthread_self(), host_name);

    std::vector<std::uint8_t> block(8 + n + 1, 0);
    bytes::put_host32(block, 0, static_cast<std::uint32_t>(::getpid()));
    bytes::put_host32(block, 4, sys::current_thread_id());
    std::memcpy(block.data() + 8, name, n);
    // The length counts the two ids and the name but not the terminator: "main" makes a 13-byte
    // block announced as 12.
    Ifreq ifreq = make_ifreq(kCmdSetName, static_cast<std::uint32_t>(n + 8));
    return eth_request(platform::kEthPrivThreadNames, ifreq, block);
}

int delthreadname(std::uint32_t thread_id) {
    std::array<std::uint8_t, 8> block{};
    if (thread_id != 0) {
        // A thread given by id is sent with process id 0; only the calling thread's own entry is
        // named by both ids.
        bytes::put_host32(block, 0, 0);
        bytes::put_host32(block, 4, thread_id);
    } else {
        bytes::put_host32(block, 0, static_cast<std::uint32_t>(::getpid()));
        bytes::put_host32(block, 4, sys::current_thread_id());
    }
    Ifreq ifreq = make_ifreq(kCmdDeleteName, 8);
    return eth_request(platform::kEthPrivThreadNames, ifreq, block);
}

int getthreadname(std::int32_t* id, char* name, int* length) {
    if (name == nullptr || id == nullptr || length == nullptr) return -1;
    // Clamps the caller's size to 0..256, the most the block can take behind its ids: 300 becomes
    // 256, -5 becomes 0.
    const int asked = *length > 255 ? 256 : (*length < 0 ? 0 : *length);
    std::array<std::uint8_t, kThreadBlock> block{};
    bytes::put_host32(block, 0, static_cast<std::uint32_t>(*id));
    bytes::put_host32(block, 4, 0xFFFFFFFFu);
    Ifreq ifreq = make_ifreq(kCmdGetName, static_cast<std::uint32_t>(asked + 8));
    // Makes the request without eth_request because -1 already means a null argument here, which
    // moves the socket and request failures to -2 and -3.
    const int fd = platform::eth_request_socket();
    if (fd < 0) return -2;
    const int rc = platform::eth_private_request(fd, platform::kEthPrivThreadNames, ifreq,
                                                 std::span(block.data(), static_cast<std::size_t>(asked) + 8));
    platform::eth_request_socket_close(fd);
    if (rc != 0) return -3;
    const std::uint32_t returned = bytes::get_be32(ifreq, kIfrDataLength);
    // The returned length includes the 8 id bytes; anything shorter counts as an empty name. With
    // a 16-byte buffer and 28 returned, the name is 20 long and is then cut to 15, leaving the
    // last byte for the terminator.
    int name_len = returned >= 8 ? static_cast<int>(returned - 8) : 0;
    // Never more than the caller's buffer holds, terminator included.
    if (name_len > asked - 1) name_len = asked > 0 ? asked - 1 : 0;
    *id = static_cast<std::int32_t>(bytes::get_host32(block, 0));
    // With a size of 0 not even a terminator is written to name, but the process id and a length
    // of 0 are still reported.
    if (asked > 0) {
        std::memcpy(name, block.data() + 8, static_cast<std::size_t>(name_len));
        name[name_len] = 0;
    }
    *length = name_len;
    return 0;
}

int setrevision(const char* text) {
    if (text == nullptr) return -2;
    const std::size_t n = std::min(std::strlen(text), kNameMax);
    std::vector<std::uint8_t> block(n + 1, 0);
    std::memcpy(block.data(), text, n);
    // Unlike the thread-name commands, the text starts at offset 0 with no ids before it, and its
    // terminator is again left out of the length.
    Ifreq ifreq = make_ifreq(kCmdRevision, static_cast<std::uint32_t>(n));
    return eth_request(platform::kEthPrivThreadNames, ifreq, block);
}

int settimedifference(std::int32_t value) {
    Ifreq ifreq{};
    std::memcpy(ifreq.data(), "eth0", 4);
    // The value itself fills offsets 16 to 19, where make_ifreq would put a command and part of
    // the address, so this request is built by hand. A negative value travels as its two's
    // complement: -1 is four 0xFF bytes.
    bytes::put_be32(ifreq, 16, static_cast<std::uint32_t>(value));
    return eth_request(platform::kEthPrivTimeDifference, ifreq, {});
}
