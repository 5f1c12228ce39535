// The simulated IP-filter driver.
#include "platform/ip_filter.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "platform/bytes.h"
#include "platform/journal.h"
#include "platform/sim_files.h"

namespace platform {
namespace {

// All state of the driver, shared by every open descriptor. The public functions take mu, and the
// handlers they call expect it to be held already. A descriptor counts as open when its key is in
// the map.
struct Driver {
    std::mutex mu;
    std::map<int, bool> open;  // descriptors
    std::vector<IpFilterRange> ranges;
    std::vector<IpFilterRelay> relays;
    std::vector<IpFilterMulticast> multicast;
    std::vector<IpFilterPeer> peers;
    std::vector<IpFilterIpsec> ipsec;
};
Driver& driver() {
    static Driver d;
    return d;
}

// The top byte comes first: 0x7F000001 becomes 127.0.0.1.
std::string dotted(std::uint32_t host_order) {
    return std::to_string(host_order >> 24) + "." + std::to_string((host_order >> 16) & 0xFF) + "." +
           std::to_string((host_order >> 8) & 0xFF) + "." + std::to_string(host_order & 0xFF);
}

// Like the other handlers, returns 0 or an errno value, which ip_filter_request journals and turns
// into -1. The block is a count followed by 12-byte entries, and an accepted declaration replaces
// the previous one instead of adding to it.
int declare_ranges(Driver& d, std::span<const std::uint8_t> b) {
    if (b.size() < 4) return EINVAL;
    const std::uint32_t count = bytes::get_le32(b, 0);
    // Checked before an entry is read: two ranges need 4 + 24 = 28 bytes.
    if (count > kIpFilterMaxRanges || b.size() < 4 + 12 * std::size_t{count}) return EINVAL;
    d.ranges.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = 4 + 12 * std::size_t{i};
        // The first four bytes of an entry are skipped; address, first and last port follow at
        // offsets 4, 8 and 10.
        IpFilterRange r{bytes::get_le32(b, at + 4), bytes::get_le16(b, at + 8), bytes::get_le16(b, at + 10)};
        if (r.last < r.first) return EINVAL;
        d.ranges.push_back(r);
        journal("ip_filter_range", {{"address", dotted(r.address)}, {"first", r.first}, {"last", r.last}});
    }
    return 0;
}

// Ranges must be declared before a relay can be allocated, as the port has to lie in one of them.
// Relays stay in the table until ip_filter_reset.
int alloc_relay(Driver& d, std::span<const std::uint8_t> b) {
    if (b.size() < kIpFilterRelayBlockSize) return EINVAL;
    IpFilterRelay r;
    r.socket = static_cast<int>(bytes::get_le32(b, 0));
    r.rtcp = bytes::get_le32(b, 4) == 16;
    r.address = bytes::get_le32(b, 8);
    r.port = bytes::get_le16(b, 12);
    // Byte 16 states the length of the hardware address that starts at byte 17, and only the exact
    // size is accepted.
    if (b[16] != r.mac.size()) return EINVAL;
    for (std::size_t i = 0; i < r.mac.size(); ++i) r.mac[i] = b[17 + i];
    // A port outside every declared range is one the driver was never given.
    bool in_range = false;
    // Address and port must match within the same range, and both ends count: with 5000-5010
    // declared for an address, 5000 and 5010 pass and 5011 does not.
    for (const auto& g : d.ranges) in_range = in_range || (g.address == r.address && r.port >= g.first && r.port <= g.last);
    if (!in_range) return EINVAL;
    d.relays.push_back(r);
    journal("ip_filter_relay", {{"socket", r.socket}, {"rtcp", r.rtcp}, {"address", dotted(r.address)}, {"port", r.port}});
    return 0;
}

bool is_multicast(std::uint32_t host_order) { return (host_order >> 28) == 0xE; }

// Reads one end of a peer relay: address at the given offset, port 4 bytes on, hardware address 8
// bytes on. The caller must have checked the block size.
IpFilterEnd decode_end(std::span<const std::uint8_t> b, std::size_t at) {
    IpFilterEnd e;
    e.address = bytes::get_le32(b, at);
    e.port = bytes::get_le16(b, at + 4);
    for (std::size_t i = 0; i < e.mac.size(); ++i) e.mac[i] = b[at + 8 + i];
    return e;
}

// Adds or removes one forwarding of a multicast group to a board address. Both requests share the
// block layout and all the field checks, so a removal must be as well formed as an addition.
int multicast_relay(Driver& d, int request, std::span<const std::uint8_t> b) {
    if (b.size() < kIpFilterMulticastBlockSize) return EINVAL;
    IpFilterMulticast m;
    m.socket = static_cast<int>(bytes::get_le32(b, 0));
    const std::uint32_t element = bytes::get_le32(b, 4);
    m.group = bytes::get_le32(b, 8);
    m.group_port = bytes::get_le16(b, 12);
    m.board.address = bytes::get_le32(b, 16);
    m.board.port = bytes::get_le16(b, 20);
    if (b[22] != m.board.mac.size()) return EINVAL;
    for (std::size_t i = 0; i < m.board.mac.size(); ++i) m.board.mac[i] = b[23 + i];
    const bool add = request == kIpFilterAddMulticast;
    // The element word has to agree with the request: the multicast element when adding, 0 when
    // removing.
    if (element != (add ? kIpFilterMulticastElement : 0)) return EINVAL;
    // The socket arrives as an unsigned word, so a value with its top bit set turns negative in
    // the cast and is refused here.
    if (m.socket < 0 || !is_multicast(m.group) || m.group_port == 0 || m.board.port == 0) return EINVAL;
    // Identity is socket, group and board end with their ports. The hardware address is left out,
    // so a second entry differing only in that is a duplicate, and a removal need not match it.
    const auto same = [&](const IpFilterMulticast& o) {
        return o.socket == m.socket && o.group == m.group && o.group_port == m.group_port &&
               o.board.address == m.board.address && o.board.port == m.board.port;
    };
    const auto it = std::find_if(d.multicast.begin(), d.multicast.end(), same);
    if (add) {
        if (it != d.multicast.end()) return EEXIST;
        d.multicast.push_back(m);
    } else {
        if (it == d.multicast.end()) return ENOENT;
        d.multicast.erase(it);
    }
    journal(add ? "ip_filter_multicast_add" : "ip_filter_multicast_remove",
            {{"socket", m.socket}, {"group", dotted(m.group)}, {"group_port", m.group_port},
             {"address", dotted(m.board.address)}, {"port", m.board.port}});
    return 0;
}

// Adds or deletes the peer of a relay socket. The relay must have been allocated first, or the
// answer is ENOENT. The near end starts at byte 8, the far end at byte 24 and the direction at
// byte 40.
int peer_relay(Driver& d, int request, std::span<const std::uint8_t> b) {
    if (b.size() < kIpFilterPeerBlockSize) return EINVAL;
    IpFilterPeer p;
    p.socket = static_cast<int>(bytes::get_le32(b, 0));
    p.rtcp = bytes::get_le32(b, 4) == 16;
    p.near = decode_end(b, 8);
    p.far = decode_end(b, 24);
    p.direction = bytes::get_le32(b, 40);
    if (p.direction != kIpFilterDirectionDsp && p.direction != kIpFilterDirectionRemote) return EINVAL;
    // A peer belongs to a relay the driver allocated on that socket.
    if (std::none_of(d.relays.begin(), d.relays.end(), [&](const IpFilterRelay& r) { return r.socket == p.socket; }))
        return ENOENT;
    // Socket and direction are the key, so a socket holds at most one peer for each of the two
    // directions. Replacing a peer takes a delete and then an add, as adding over an existing one
    // gives EEXIST.
    const auto it = std::find_if(d.peers.begin(), d.peers.end(), [&](const IpFilterPeer& o) {
        return o.socket == p.socket && o.direction == p.direction;
    });
    const bool add = request == kIpFilterAddPeer;
    if (add) {
        if (p.far.address == 0 || p.far.port == 0) return EINVAL;
        if (it != d.peers.end()) return EEXIST;
        d.peers.push_back(p);
    } else {
        if (it == d.peers.end()) return ENOENT;
        // A delete needs no far end in its block, so the stored peer is copied for the journal.
        // The copy must come before the erase, which invalidates the iterator.
        p = *it;
        d.peers.erase(it);
    }
    journal(add ? "ip_filter_peer_add" : "ip_filter_peer_delete",
            {{"socket", p.socket}, {"rtcp", p.rtcp}, {"direction", p.direction}, {"address", dotted(p.far.address)},
             {"port", p.far.port}});
    return 0;
}

// Stores the security association of a channel. All checks come before the table is touched, so a
// refused block leaves the channel's earlier association in place.
int security_association(Driver& d, std::span<const std::uint8_t> b) {
    if (b.size() < kIpFilterIpsecBlockSize) return EINVAL;
    IpFilterIpsec a{bytes::get_le32(b, 0), bytes::get_le32(b, 4), bytes::get_le32(b, 8), bytes::get_le32(b, 12),
                    bytes::get_le32(b, 16)};
    if (a.channel >= kIpFilterIpsecChannels || a.spi_rx < kIpFilterMinSpi || a.spi_tx < kIpFilterMinSpi ||
        a.remote == 0)
        return EINVAL;
    // Setting a channel again replaces its association, which keeps at most one entry per channel.
    std::erase_if(d.ipsec, [&](const IpFilterIpsec& o) { return o.channel == a.channel; });
    d.ipsec.push_back(a);
    journal("ip_filter_ipsec", {{"channel", a.channel}, {"spi_rx", a.spi_rx}, {"spi_tx", a.spi_tx},
                                {"remote", dotted(a.remote)}});
    return 0;
}

// The cipher of a kind over data in place; false when OpenSSL refuses.
bool run_cipher(std::uint32_t kind, bool encrypt, const std::uint8_t* key, const std::uint8_t* iv8,
                std::span<std::uint8_t> data) {
    // Kind 1 is DES and kind 2 triple DES, both in CBC mode; the AES kinds are handled below. The
    // caller has already checked the kind and that the data is a whole number of blocks.
    if (kind == 1 || kind == 2) {
        DES_cblock ivec;
        // OpenSSL advances the vector as it works, so it gets a copy and the caller's block keeps
        // the one it supplied.
        std::memcpy(ivec, iv8, 8);
        DES_key_schedule ks[3];
        // Triple DES takes three 8-byte keys in a row, at key offsets 0, 8 and 16. The unchecked
        // call tests neither parity nor weak keys, so no key is refused here.
        for (int i = 0; i < (kind == 1 ? 1 : 3); ++i) {
            DES_cblock k;
            std::memcpy(k, key + 8 * i, 8);
            DES_set_key_unchecked(&k, &ks[i]);
            OPENSSL_cleanse(k, sizeof k);
        }
        const int enc = encrypt ? DES_ENCRYPT : DES_DECRYPT;
        if (kind == 1) DES_ncbc_encrypt(data.data(), data.data(), static_cast<long>(data.size()), &ks[0], &ivec, enc);
        else DES_ede3_cbc_encrypt(data.data(), data.data(), static_cast<long>(data.size()), &ks[0], &ks[1], &ks[2], &ivec, enc);
        // The key schedules are as secret as the key, and OPENSSL_cleanse is a wipe the compiler
        // does not drop.
        OPENSSL_cleanse(ks, sizeof ks);
        return true;
    }
    const EVP_CIPHER* c = kind == 3 ? EVP_aes_128_cbc() : kind == 4 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    // AES takes a 16-byte vector but the block supplies 8, so the second half stays zero.
    std::uint8_t iv[16] = {};
    std::memcpy(iv, iv8, 8);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    int out = 0, tail = 0;
    // The result goes to a buffer of its own, with a spare block as room for OpenSSL. The caller's
    // data is overwritten only once every step has succeeded.
    std::vector<std::uint8_t> result(data.size() + 16);
    // Without padding the output is as long as the input, which working in place depends on: 32
    // bytes stay 32, where padding would make them 48 on encryption.
    const bool ok = EVP_CipherInit_ex(ctx, c, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_CipherUpdate(ctx, result.data(), &out, data.data(), static_cast<int>(data.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx, result.data() + out, &tail) == 1 &&
                    static_cast<std::size_t>(out + tail) == data.size();
    EVP_CIPHER_CTX_free(ctx);
    if (ok) std::copy_n(result.begin(), data.size(), data.begin());
    OPENSSL_cleanse(result.data(), result.size());
    return ok;
}

// Checks the header and runs the cipher over the data behind it. The three outputs are set before
// the checks, so they mean something to the caller only when 0 comes back. Each request starts
// from the vector in its own block, which is not updated.
int cipher(std::span<std::uint8_t> b, std::uint32_t* direction, std::uint32_t* kind, std::uint32_t* length) {
    if (b.size() < kIpFilterCipherHeader) return EINVAL;
    *direction = bytes::get_le32(b, 0);
    *kind = bytes::get_le32(b, 4);
    *length = bytes::get_le32(b, 8);
    // An unknown kind has key length 0 and is refused below, so the block size guessed for it on
    // the next line is never used.
    const std::size_t key_length = ip_filter_cipher_key_length(*kind);
    const std::size_t block = *kind <= 2 ? 8 : 16;
    if ((*direction != kIpFilterEncrypt && *direction != kIpFilterDecrypt) || key_length == 0) return EINVAL;
    // The data must be whole blocks: 24 bytes suit kind 2 (three of 8) but not kind 3 (blocks of
    // 16). The subtraction cannot wrap, as the block was found to hold the header.
    if (*length == 0 || *length % block != 0 || *length > kIpFilterCipherMaxData ||
        b.size() - kIpFilterCipherHeader < *length)
        return EINVAL;
    const auto data = b.subspan(kIpFilterCipherHeader, *length);
    // The key area runs from byte 12 to 43, enough for the longest key of 32 bytes, and the vector
    // follows at byte 44. EIO means that OpenSSL refused.
    return run_cipher(*kind, *direction == kIpFilterEncrypt, &b[12], &b[44], data) ? 0 : EIO;
}

}  // namespace

// Indexed by kind, with 0 for kind 0 and for anything past the table; cipher relies on that to
// refuse an unknown kind.
std::size_t ip_filter_cipher_key_length(std::uint32_t kind) {
    static constexpr std::size_t kKeys[] = {0, 8, 24, 16, 24, 32};
    return kind < std::size(kKeys) ? kKeys[kind] : 0;
}

int ip_filter_open() {
    const int fd = sim_descriptor_open();
    if (fd < 0) return -1;
    auto& d = driver();
    std::lock_guard<std::mutex> hold(d.mu);
    d.open[fd] = true;
    return fd;
}

// Runs one request under the driver's lock and turns the handler's errno value into -1 with errno
// set. A descriptor that is not open gives EBADF and is not journaled.
int ip_filter_request(int fd, int request, std::span<const std::uint8_t> block) {
    auto& d = driver();
    std::lock_guard<std::mutex> hold(d.mu);
    if (!d.open.contains(fd)) {
        errno = EBADF;
        return -1;
    }
    // The answer for a request number none of the branches takes. The cipher request is among
    // those, as it needs a writable block and has its own function.
    int err = ENOTTY;
    if (request == kIpFilterDeclareRanges) err = declare_ranges(d, block);
    else if (request == kIpFilterAllocRelay) err = alloc_relay(d, block);
    else if (request == kIpFilterAddMulticast || request == kIpFilterRemoveMulticast) err = multicast_relay(d, request, block);
    else if (request == kIpFilterAddPeer || request == kIpFilterDeletePeer) err = peer_relay(d, request, block);
    else if (request == kIpFilterIpsec) err = security_association(d, block);
    if (err != 0) {
        journal("ip_filter_refused", {{"request", request}, {"errno", err}});
        // Set after journaling, so that nothing done there can replace it.
        errno = err;
        return -1;
    }
    return 0;
}

int ip_filter_cipher(int fd, std::span<std::uint8_t> block) {
    auto& d = driver();
    std::lock_guard<std::mutex> hold(d.mu);
    if (!d.open.contains(fd)) {
        errno = EBADF;
        return -1;
    }
    std::uint32_t direction = 0, kind = 0, length = 0;
    const int err = cipher(block, &direction, &kind, &length);
    if (err != 0) {
        journal("ip_filter_refused", {{"request", kIpFilterCipher}, {"errno", err}});
        errno = err;
        return -1;
    }
    journal("ip_filter_cipher", {{"direction", direction}, {"kind", kind}, {"bytes", length}});
    return 0;
}

// Writes the driver's tables as text into the caller's block. The block begins with the trace
// number, of which only 0 is known, and the room for text; the text goes in from byte 8.
int ip_filter_trace(int fd, std::span<std::uint8_t> block) {
    auto& d = driver();
    std::lock_guard<std::mutex> hold(d.mu);
    if (!d.open.contains(fd)) {
        errno = EBADF;
        return -1;
    }
    int err = 0;
    std::uint32_t trace = 0;
    if (block.size() < 8) {
        err = EINVAL;
    } else {
        trace = bytes::get_host32(block, 0);
        // The room the caller states is capped by the block itself: 4096 stated in a 108-byte
        // block leaves 100.
        const std::size_t room = std::min<std::size_t>(bytes::get_host32(block, 4), block.size() - 8);
        if (trace != 0) {
            err = EINVAL;
        } else {
            // Ranges and relays are listed even when empty, giving "ranges 0" and "relays 0" on
            // two lines, 18 bytes in all. The later sections appear only when they have entries.
            std::string text = "ranges " + std::to_string(d.ranges.size()) + "\n";
            for (const auto& r : d.ranges)
                text += "  " + dotted(r.address) + " " + std::to_string(r.first) + "-" + std::to_string(r.last) + "\n";
            text += "relays " + std::to_string(d.relays.size()) + "\n";
            for (const auto& r : d.relays)
                text += "  socket " + std::to_string(r.socket) + (r.rtcp ? " rtcp " : " rtp ") + dotted(r.address) +
                        ":" + std::to_string(r.port) + "\n";
            if (!d.multicast.empty()) text += "multicast " + std::to_string(d.multicast.size()) + "\n";
            for (const auto& m : d.multicast)
                text += "  socket " + std::to_string(m.socket) + " " + dotted(m.group) + ":" +
                        std::to_string(m.group_port) + " to " + dotted(m.board.address) + ":" +
                        std::to_string(m.board.port) + "\n";
            if (!d.peers.empty()) text += "peers " + std::to_string(d.peers.size()) + "\n";
            for (const auto& p : d.peers)
                text += "  socket " + std::to_string(p.socket) + (p.rtcp ? " rtcp " : " rtp ") +
                        (p.direction == kIpFilterDirectionDsp ? "dsp " : "remote ") + dotted(p.far.address) + ":" +
                        std::to_string(p.far.port) + "\n";
            if (!d.ipsec.empty()) text += "ipsec " + std::to_string(d.ipsec.size()) + "\n";
            for (const auto& a : d.ipsec)
                text += "  channel " + std::to_string(a.channel) + " spi " + std::to_string(a.spi_rx) + "/" +
                        std::to_string(a.spi_tx) + " " + dotted(a.remote) + "\n";
            // Text beyond the room is cut off without an error. No terminator is written, so the
            // reader must go by the length put back at byte 4.
            const std::size_t n = std::min(room, text.size());
            std::copy_n(text.begin(), n, block.begin() + 8);
            bytes::put_host32(block, 4, static_cast<std::uint32_t>(n));
        }
    }
    journal("ip_filter_trace", {{"trace", trace}, {"errno", err}});
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

int ip_filter_close(int fd) {
    auto& d = driver();
    {
        std::lock_guard<std::mutex> hold(d.mu);
        // Closing takes away only the descriptor: ranges, relays and the other tables outlive it,
        // and a second close gives EBADF.
        if (d.open.erase(fd) == 0) {
            errno = EBADF;
            return -1;
        }
    }
    sim_descriptor_close(fd);
    return 0;
}

// This and the getters below return copies made under the lock, so a caller may keep one while
// requests go on.
std::vector<IpFilterRange> ip_filter_ranges() {
    auto& d = driver();
    std::lock_guard<std::mutex> hold(d.mu);
    return d.ranges;
}

std::vector<IpFilterRelay> ip_filter_relays() {
    auto& d = driver();
    std::lock_guard<std::mutex> hold(d.mu);
    return d.relays;
}

std::vector<IpFilterMulticast> ip_filter_multicast() {
    auto& d = driver();
    std::lock_guard<std::mutex> hold(d.mu);
    return d.multicast;
}

std::vector<IpFilterPeer> ip_filter_peers() {
    auto& d = driver();
    std::lock_guard<std::mutex> hold(d.mu);
    return d.peers;
}

std::vector<IpFilterIpsec> ip_filter_ipsec() {
    auto& d = driver();
    std::lock_guard<std::mutex> hold(d.mu);
    return d.ipsec;
}

// Empties the tables but leaves descriptors open. Ranges have to be declared again before a relay
// can be allocated.
void ip_filter_reset() {
    auto& d = driver();
    std::lock_guard<std::mutex> hold(d.mu);
    d.ranges.clear();
    d.relays.clear();
    d.multicast.clear();
    d.peers.clear();
    d.ipsec.clear();
}

}  // namespace platform
