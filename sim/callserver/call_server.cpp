/*
 * Plays the call server's end of the board link over UDP, and can spoil its own packets on
 * request. start() opens the sockets and then a receive thread, which checks each datagram,
 * answers it by a queued or default plan if it asks for an acknowledgement, logs it and wakes the
 * waiters. Callers send through build() and look for replies in the log. Sequence counter, plans,
 * answer count and log are shared between the threads under one mutex. Free functions build and
 * read message bodies, and a TCP client exchanges 12-byte control records with the board.
 */
#include "callserver/call_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/bytes.h"
#include "platform/egress.h"

namespace sim {

using namespace cslink;

std::uint32_t ipv4(const char* dotted) {
    in_addr a{};
    if (::inet_pton(AF_INET, dotted, &a) != 1) return 0;
    return ntohl(a.s_addr);
}

std::string ipv4_text(std::uint32_t host_addr) {
    in_addr a{};
    a.s_addr = htonl(host_addr);
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

std::string hex(std::span<const std::uint8_t> b) {
    std::string s;
    char t[4];
    for (std::uint8_t c : b) {
        std::snprintf(t, sizeof t, "%02x", c);
        s += t;
    }
    return s;
}

// Characters that are not hex digits are skipped, so "0a:1b" and "0A 1B" give the same two bytes.
// Digits pair up across such gaps, and an odd last digit is dropped. A "0x" prefix would add a
// digit, as its 0 counts.
Bytes from_hex(const std::string& text) {
    Bytes out;
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

int socket_in_netns(const std::string& netns, int domain, int type) {
    if (netns.empty()) return ::socket(domain, type | SOCK_CLOEXEC, 0);
    int fd = -1, err = 0;
    // setns moves only the calling thread: a helper thread enters the namespace, creates the
    // socket (which stays in that namespace) and ends.
    std::thread t([&] {
        const std::string path = "/run/netns/" + netns;
        const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
            // errno belongs to the thread, so the helper carries its error out in err and the
            // caller's errno is set from it after the join.
            err = errno;
            if (ns >= 0) ::close(ns);
            return;
        }
        ::close(ns);
        fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
        if (fd < 0) err = errno;
    });
    // The lambda holds references to fd and err, so both may be read only once the thread has
    // ended.
    t.join();
    if (fd < 0) errno = err;
    return fd;
}

namespace {

// Takes address and port in host byte order, as the rest of this class keeps them.
sockaddr_in sa(std::uint32_t addr, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(addr);
    return a;
}

int bound_udp(const std::string& ns, std::uint32_t addr, std::uint16_t port) {
    const int fd = socket_in_netns(ns, AF_INET, SOCK_DGRAM);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = sa(addr, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // close() may overwrite errno, and the caller should see why bind() failed.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace

// A datagram shorter than a header gives a default header, not an error; a caller that must tell
// the two apart has to check the size, as wait_answer() does.
PtPktHeader Datagram::header() const {
    if (bytes.size() < kPtPktHeaderSize) return PtPktHeader{};
    return decode_header(bytes);
}

// The span points into bytes, so it is valid only while the datagram lives and its bytes are not
// changed.
std::span<const std::uint8_t> Datagram::payload() const {
    if (bytes.size() <= kPtPktHeaderSize) return {};
    return std::span<const std::uint8_t>(bytes).subspan(kPtPktHeaderSize);
}

CallServer::CallServer(CallServerConfig cfg) : cfg_(std::move(cfg)) {}

CallServer::~CallServer() { stop(); }

// On failure returns false and leaves the sockets opened so far to stop() or the destructor.
bool CallServer::start() {
    // The emulator talks on the harness's internal plan (10.x, 172.31.x, the 239.x group):
    // only ever from a network namespace, never on the host's own network.
    if (cfg_.netns.empty() && !platform::in_private_netns()) {
        // Nothing has been opened yet here; EPERM tells this refusal from a socket error.
        errno = EPERM;
        return false;
    }
    main_fd_ = bound_udp(cfg_.netns, cfg_.own_addr, cfg_.port);
    if (main_fd_ < 0) return false;
    in_addr ifa{};
    // Picks the interface that multicast leaves by, named by its own address.
    ifa.s_addr = htonl(cfg_.own_addr);
    ::setsockopt(main_fd_, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
    // Its own multicast sends must not come back to the group socket as if the board sent them.
    const unsigned char no_loop = 0;
    ::setsockopt(main_fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &no_loop, sizeof no_loop);
    // Address 0 means there is no management side, and no socket is opened for it.
    if (cfg_.mgmt_addr != 0) {
        mgmt_fd_ = bound_udp(cfg_.netns, cfg_.mgmt_addr, cfg_.port);
        if (mgmt_fd_ < 0) return false;
        in_addr mfa{};
        mfa.s_addr = htonl(cfg_.mgmt_addr);
        ::setsockopt(mgmt_fd_, IPPROTO_IP, IP_MULTICAST_IF, &mfa, sizeof mfa);
        ::setsockopt(mgmt_fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &no_loop, sizeof no_loop);
    }
    if (cfg_.join_group) {
        // Binds to any address on the group port; the membership below, joined through the
        // interface of own_addr, is what brings the group's traffic in.
        group_fd_ = bound_udp(cfg_.netns, INADDR_ANY, kLinkMulticastPort);
        if (group_fd_ < 0) return false;
        ip_mreq m{};
        m.imr_multiaddr.s_addr = htonl(kLinkMulticastGroup);
        m.imr_interface.s_addr = htonl(cfg_.own_addr);
        if (::setsockopt(group_fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) return false;
    }
    // Must be set before the thread starts, or receive_loop() could see false and end at once.
    running_ = true;
    rx_ = std::thread([this] { receive_loop(); });
    return true;
}

// Joins before closing, so the loop does not poll a closed descriptor; its 5 ms poll timeout keeps
// the wait short. A repeated call does nothing, as the flag is already false and the descriptors
// are -1.
void CallServer::stop() {
    if (running_.exchange(false) && rx_.joinable()) rx_.join();
    for (int* fd : {&main_fd_, &group_fd_, &mgmt_fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

// Applies whenever no plan from push_answer() is queued.
void CallServer::set_default_answer(AnswerPlan p) {
    std::lock_guard l(mu_);
    default_plan_ = p;
}

// Each queued plan serves one datagram that wants an acknowledgement, in the order pushed.
void CallServer::push_answer(AnswerPlan p) {
    std::lock_guard l(mu_);
    plans_.push_back(p);
}

// Builds a correct packet first and spoils it afterwards. The checksum and MAC are not computed
// again, so the changes below reach the board as real mismatches.
Bytes CallServer::build(const SendOptions& opts, std::span<const std::uint8_t> payload) {
    PtPktHeader h;
    h.version = opts.version;
    h.sender_type = opts.sender_type;
    h.msg_type = opts.msg_type;
    h.flags = opts.flags;
    h.length = static_cast<std::uint16_t>(payload.size());
    {
        // The receive thread draws numbers from the same counter in answer(), hence the lock.
        std::lock_guard l(mu_);
        seq_ = next_sequence(seq_);
        h.seq = seq_;
    }
    h.ack_seq = kPtNoAckSeq;
    Bytes out(kPtPktHeaderSize + payload.size());
    // Without a configured management address, from_mgmt falls back to the own address.
    const std::uint32_t self = opts.from_mgmt && cfg_.mgmt_addr ? cfg_.mgmt_addr : cfg_.own_addr;
    // A non-zero discovery_key takes the place of the sender's address in the last address
    // argument.
    build_link_packet(out, h, payload, self, opts.discovery_key ? opts.discovery_key : self, cfg_.keys);
    // Bytes 10 and 11 hold the checksum and bytes 12 and 13 the MAC; one flipped bit is enough to
    // make either wrong.
    if (opts.bad_checksum) out[11] ^= 0x01;
    if (opts.bad_mac) out[13] ^= 0x01;
    // The index counts from the start of the payload. A negative one means no change, and one past
    // the end is ignored.
    if (opts.flip_payload_byte >= 0 && static_cast<std::size_t>(opts.flip_payload_byte) < payload.size())
        out[kPtPktHeaderSize + static_cast<std::size_t>(opts.flip_payload_byte)] ^= 0x5A;
    // Changes only the length field: 20 payload bytes with a delta of 4 are announced as 24.
    if (opts.length_delta != 0) bytes::put_be16(out, 4, static_cast<std::uint16_t>(h.length + opts.length_delta));
    // Truncation can only shorten and padding can only lengthen, with zeros. With both set, the
    // packet is cut first and then filled up.
    if (opts.truncate_to >= 0 && static_cast<std::size_t>(opts.truncate_to) < out.size())
        out.resize(static_cast<std::size_t>(opts.truncate_to));
    if (opts.pad_to >= 0 && static_cast<std::size_t>(opts.pad_to) > out.size())
        out.resize(static_cast<std::size_t>(opts.pad_to), 0);
    return out;
}

// True means that the kernel took the whole datagram, not that the board received it.
bool CallServer::send_raw(std::span<const std::uint8_t> b, bool to_group, bool from_mgmt) {
    sockaddr_in to = to_group ? sa(kLinkMulticastGroup, kLinkMulticastPort) : sa(cfg_.board_addr, cfg_.board_port);
    const ssize_t n = ::sendto(socket_for(from_mgmt), b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return n == static_cast<ssize_t>(b.size());
}

// Returns the sequence number read back from the packet, for use with wait_answer(). A packet
// truncated below 8 bytes no longer holds the field, so the result is 0.
std::uint16_t CallServer::send(const SendOptions& opts, std::span<const std::uint8_t> payload) {
    const Bytes pkt = build(opts, payload);
    send_raw(pkt, opts.to_group, opts.from_mgmt);
    return pkt.size() >= 8 ? bytes::get_be16(pkt, 6) : 0;
}

std::uint16_t CallServer::send_command(std::span<const std::uint8_t> zolan) { return send(SendOptions{}, zolan); }

// Sends a bare header without payload. The datagram must have at least 8 bytes, because its
// sequence field is copied from bytes 6 and 7.
void CallServer::answer(const Datagram& d, int fd, bool nak) {
    PtPktHeader h;
    h.version = kPtPktVersion;
    h.sender_type = kPtSenderTypeCallServer;
    h.msg_type = 0x12;
    const PtPktHeader in = d.header();
    // The short-MAC flag is taken over from the request, so the answer carries the same form of
    // MAC as the packet it answers.
    h.flags = static_cast<std::uint8_t>((nak ? kPktFlagNak : kPktFlagAck) | (in.flags & kPktFlagShortMac));
    h.length = 0;
    {
        std::lock_guard l(mu_);
        seq_ = next_sequence(seq_);
        h.seq = seq_;
        ++answers_;
    }
    std::array<std::uint8_t, kPtPktHeaderSize> pkt = encode_header(h);
    // The answered sequence is copied byte for byte: a board that writes its sequence field
    // in the wrong order is not mirrored by the answer.
    pkt[8] = d.bytes[6];
    pkt[9] = d.bytes[7];
    // Both fields must be zero while the checksum is computed. The checksum then goes in before
    // the MAC, which is computed over the packet as it stands.
    pkt[10] = pkt[11] = pkt[12] = pkt[13] = 0;
    // The key address has to match the socket the answer leaves from, since the two sides have
    // different addresses.
    const std::uint32_t self = fd == mgmt_fd_ ? cfg_.mgmt_addr : cfg_.own_addr;
    bytes::put_be16(pkt, 10, ptPktCmnBuildChecksum(pkt));
    const std::uint32_t key = mac_key_address(pkt, self, self, cfg_.keys);
    bytes::put_be16(pkt, 12, ptPktCmnBuildMAC(pkt, key, (h.flags & kPktFlagShortMac) ? 0 : 1, cfg_.keys));
    // Goes back to the address and port the datagram came from, not to the configured board
    // address.
    sockaddr_in to = sa(d.src_addr, d.src_port);
    ::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Each pass waits up to 5 ms, sends the delayed answers that are due and then reads one datagram
// from each ready socket.
void CallServer::receive_loop() {
    struct Delayed {
        Clock::time_point due;
        Datagram d;
        int fd;
    };
    // Used by this thread alone, so it needs no lock. Answers still waiting when the loop stops
    // are not sent.
    std::vector<Delayed> delayed;
    while (running_) {
        pollfd fds[3];
        int n = 0;
        for (int fd : {main_fd_, group_fd_, mgmt_fd_}) {
            // Sockets that are not open are left out, so n counts just the filled slots. revents
            // starts at 0, so a failed poll leads to no read.
            if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
        }
        ::poll(fds, static_cast<nfds_t>(n), 5);
        const auto now = Clock::now();
        // A delayed answer goes out on the first pass after its due time, so it can be a few
        // milliseconds late.
        for (auto it = delayed.begin(); it != delayed.end();) {
            if (it->due <= now) {
                answer(it->d, it->fd, false);
                it = delayed.erase(it);
            } else {
                ++it;
            }
        }
        for (int i = 0; i < n; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            std::uint8_t buf[2048];
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            const ssize_t r = ::recvfrom(fds[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
            // Only errors are skipped; an empty datagram is logged like the others.
            if (r < 0) continue;
            Datagram d;
            d.at = Clock::now();
            d.bytes.assign(buf, buf + r);
            d.src_addr = ntohl(from.sin_addr.s_addr);
            d.src_port = ntohs(from.sin_port);
            d.on_multicast = fds[i].fd == group_fd_;
            sockaddr_in local{};
            socklen_t llen = sizeof local;
            ::getsockname(fds[i].fd, reinterpret_cast<sockaddr*>(&local), &llen);
            d.local_port = ntohs(local.sin_port);
            d.valid = check_link_packet(d.bytes, d.src_addr, d.src_addr, cfg_.keys) == PacketCheck::kValid;
            const PtPktHeader h = d.header();
            // Answers are not answered in turn, or the two sides could acknowledge each other
            // without end.
            const bool wants_ack = d.valid && (h.flags & kPktFlagReliable) && !(h.flags & (kPktFlagAck | kPktFlagNak));
            AnswerPlan plan;
            if (wants_ack) {
                // A plan is taken only for a datagram that wants an acknowledgement, so other
                // traffic does not use up the queue.
                std::lock_guard l(mu_);
                if (!plans_.empty()) {
                    plan = plans_.front();
                    plans_.pop_front();
                } else {
                    plan = default_plan_;
                }
            }
            // Answers leave from the socket the packet reached (the group socket has no
            // address of its own: the main socket answers for it).
            const int reply_fd = fds[i].fd == group_fd_ ? main_fd_ : fds[i].fd;
            if (wants_ack) {
                switch (plan.answer) {
                    case Answer::kAck: answer(d, reply_fd, false); break;
                    case Answer::kNak: answer(d, reply_fd, true); break;
                    case Answer::kDrop: break;
                    case Answer::kDelayedAck:
                        // The delay counts from arrival. The entry keeps its own copy, because d
                        // is moved into the log below.
                        delayed.push_back({d.at + std::chrono::milliseconds(plan.delay_ms), d, reply_fd});
                        break;
                    case Answer::kDoubleAck:
                        answer(d, reply_fd, false);
                        answer(d, reply_fd, false);
                        break;
                }
            }
            {
                // Logging comes after the immediate answers, so once a waiter sees a datagram, its
                // answer has already been handed to the socket. The move must stay the last use of
                // d.
                std::lock_guard l(mu_);
                log_.push_back(std::move(d));
            }
            cv_.notify_all();
        }
    }
}

// Returns a copy, which the caller can read while the thread goes on appending.
std::vector<Datagram> CallServer::received() const {
    std::lock_guard l(mu_);
    return log_;
}

void CallServer::clear_received() {
    std::lock_guard l(mu_);
    log_.clear();
}

// Searches the whole log, so datagrams from before the call count too, and the result may hold
// more than n. On timeout it holds what matched, possibly nothing. The predicate runs under the
// lock and must not call methods that take it.
std::vector<Datagram> CallServer::wait_for(const std::function<bool(const Datagram&)>& pred, std::size_t n,
                                           std::chrono::milliseconds deadline) const {
    const auto until = Clock::now() + deadline;
    std::unique_lock l(mu_);
    for (;;) {
        std::vector<Datagram> hits;
        for (const auto& d : log_) {
            if (pred(d)) hits.push_back(d);
        }
        if (hits.size() >= n || cv_.wait_until(l, until) == std::cv_status::timeout) {
            // The lock is released during the wait, so datagrams may have arrived since the scan;
            // a last scan picks them up.
            if (hits.size() < n) {
                hits.clear();
                for (const auto& d : log_) {
                    if (pred(d)) hits.push_back(d);
                }
            }
            return hits;
        }
    }
}

// Accepts an ACK or a NAK. An older answer with the same sequence number also matches unless
// clear_received() was called in between.
std::optional<Datagram> CallServer::wait_answer(std::uint16_t seq, std::chrono::milliseconds deadline) const {
    const std::uint32_t board = cfg_.board_addr;
    auto hits = wait_for(
        [seq, board](const Datagram& d) {
            const PtPktHeader h = d.header();
            return d.src_addr == board && d.bytes.size() >= kPtPktHeaderSize && h.msg_type == 0x12 &&
                   (h.flags & (kPktFlagAck | kPktFlagNak)) && h.ack_seq == seq;
        },
        1, deadline);
    if (hits.empty()) return std::nullopt;
    return hits.front();
}

std::size_t CallServer::answers_sent() const {
    std::lock_guard l(mu_);
    return answers_;
}

// Puts a 9-byte head before the elements: call id, two fixed bytes, code and a big-endian length.
// The 13 element bytes of board_attributes() give a length field of 0x000D and 22 bytes in all.
Bytes zolan_msg(std::uint32_t call_id, std::uint8_t code, std::span<const std::uint8_t> elements) {
    Bytes m(9 + elements.size());
    bytes::put_be32(m, 0, call_id);
    m[4] = 0;
    m[5] = 2;
    m[6] = code;
    bytes::put_be16(m, 7, static_cast<std::uint16_t>(elements.size()));
    std::copy(elements.begin(), elements.end(), m.begin() + 9);
    return m;
}

// Gives nothing for invalid datagrams, other message types, acknowledgements and payloads shorter
// than the 9-byte head.
std::optional<BoardEvent> board_event(const Datagram& d) {
    const PtPktHeader h = d.header();
    if (!d.valid || h.msg_type != 0x22 || (h.flags & (kPktFlagAck | kPktFlagNak))) return std::nullopt;
    const auto p = d.payload();
    if (p.size() < 9) return std::nullopt;
    BoardEvent e;
    e.call_id = bytes::get_be32(p, 0);
    e.code = p[6];
    // The announced length is capped by what is present: a field of 20 with 5 bytes after the head
    // yields 5.
    const std::size_t len = std::min<std::size_t>(bytes::get_be16(p, 7), p.size() - 9);
    e.payload.assign(p.begin() + 9, p.begin() + 9 + static_cast<std::ptrdiff_t>(len));
    return e;
}

Bytes registration_answer(std::span<const std::uint8_t> reg, std::uint32_t first_call_id, std::uint32_t server_addr,
                          std::uint16_t slot) {
    Bytes el;
    // Repeats the board's first element, 2 bytes of head and 6 of value, only if it has exactly
    // that form; otherwise the answer starts with the next element.
    if (reg.size() >= 8 && reg[0] == 0x01 && reg[1] == 6) el.insert(el.end(), reg.begin(), reg.begin() + 8);
    el.push_back(0x03);
    // Eight channels of 5 bytes each, a channel number and a 4-byte call id. The ids run on from
    // first_call_id: from 0x100, channel 7 gets 0x107.
    el.push_back(40);
    for (std::uint8_t ch = 0; ch < 8; ++ch) {
        el.push_back(ch);
        std::uint8_t id[4];
        bytes::put_be32(id, 0, first_call_id + ch);
        el.insert(el.end(), id, id + 4);
    }
    el.push_back(0x24);
    el.push_back(4);
    std::uint8_t a[4];
    bytes::put_be32(a, 0, server_addr);
    el.insert(el.end(), a, a + 4);
    // Slot 0 stands for none, and the element is left out.
    if (slot != 0) {
        el.push_back(0x48);
        el.push_back(2);
        el.push_back(static_cast<std::uint8_t>(slot >> 8));
        el.push_back(static_cast<std::uint8_t>(slot));
    }
    return zolan_msg(0xFEFEFEFE, 31, el);
}

Bytes board_attributes(std::uint32_t call_id, std::uint16_t nation, const std::tm& local) {
    // struct tm counts months from 0 and years from 1900, so tm_mon 0 becomes 1 and tm_year 124
    // becomes 24. The weekday is shifted to start on Monday: Sunday goes from 0 to 6, Monday from
    // 1 to 0.
    const Bytes el = {0x12,
                      2,
                      static_cast<std::uint8_t>(nation >> 8),
                      static_cast<std::uint8_t>(nation),
                      0x1D,
                      7,
                      static_cast<std::uint8_t>(local.tm_mday),
                      static_cast<std::uint8_t>(local.tm_mon + 1),
                      static_cast<std::uint8_t>(local.tm_year % 100),
                      static_cast<std::uint8_t>((local.tm_wday + 6) % 7),
                      static_cast<std::uint8_t>(local.tm_hour),
                      static_cast<std::uint8_t>(local.tm_min),
                      static_cast<std::uint8_t>(local.tm_sec)};
    return zolan_msg(call_id, 7, el);
}

Bytes param_request(const ParamRequest& r) {
    Bytes b;
    b.push_back(2);
    b.push_back(r.type);
    // Appends type, length and value. The length is one byte, so a value may have at most 255
    // bytes; it is copied at once, which lets v2 and v4 be reused.
    auto el = [&b](std::uint8_t t, std::span<const std::uint8_t> v) {
        b.push_back(t);
        b.push_back(static_cast<std::uint8_t>(v.size()));
        b.insert(b.end(), v.begin(), v.end());
    };
    std::uint8_t v2[2], v4[4];
    bytes::put_be16(v2, 0, r.session_id);
    el(0x31, v2);
    bytes::put_be16(v2, 0, r.dst_dev_type);
    el(0x32, v2);
    el(0x33, r.dst_mac);
    bytes::put_be32(v4, 0, r.dst_ip);
    el(0x34, v4);
    bytes::put_be16(v2, 0, r.src_dev_type);
    el(0x35, v2);
    el(0x36, r.src_mac);
    bytes::put_be32(v4, 0, r.src_ip);
    el(0x37, v4);
    // A negative reply_mode leaves the element out, while 0 is sent as a value.
    if (r.reply_mode >= 0) {
        const std::uint8_t m = static_cast<std::uint8_t>(r.reply_mode);
        el(0x11, std::span<const std::uint8_t>(&m, 1));
    }
    return b;
}

// Skips the 2-byte head and walks the elements. For 02 00 31 02 00 05 21 01 00 it steps from
// offset 2 to 6 and returns 0, the byte at offset 8. It returns -1 if no such element exists or
// one runs past the end.
int param_reply_result(std::span<const std::uint8_t> p) {
    std::size_t at = 2;
    while (at + 2 <= p.size()) {
        const std::size_t len = p[at + 1];
        if (at + 2 + len > p.size()) return -1;
        if (p[at] == 0x21 && len == 1) return p[at + 2];
        at += 2 + len;
    }
    return -1;
}

// A failure does not throw but leaves fd_ at -1, after which send() returns false and
// read_answer() returns nothing.
DataSinkClient::DataSinkClient(const std::string& netns, std::uint32_t board_addr, std::uint16_t port) {
    fd_ = socket_in_netns(netns, AF_INET, SOCK_STREAM);
    if (fd_ < 0) return;
    sockaddr_in a = sa(board_addr, port);
    // From the caller's own namespace only where the board may be reached: loopback, or
    // inside a private namespace.
    const bool allowed = !netns.empty() || platform::egress_allowed(reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (!allowed || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
}

DataSinkClient::~DataSinkClient() { close(); }

void DataSinkClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// A partial send counts as failure. MSG_NOSIGNAL turns a closed peer into an error return instead
// of SIGPIPE.
bool DataSinkClient::send(std::span<const std::uint8_t> b) {
    return fd_ >= 0 && ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

// TCP may deliver the 12 bytes in pieces, so they are collected under one deadline for the whole
// record. Bytes of an incomplete record are lost to later calls.
std::optional<std::array<std::uint8_t, 12>> DataSinkClient::read_answer(std::chrono::milliseconds deadline) {
    std::array<std::uint8_t, 12> out{};
    std::size_t got = 0;
    const auto until = Clock::now() + deadline;
    while (fd_ >= 0 && got < out.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check at the top.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t r = ::recv(fd_, out.data() + got, out.size() - got, 0);
        if (r <= 0) return std::nullopt;
        got += static_cast<std::size_t>(r);
    }
    if (got < out.size()) return std::nullopt;
    return out;
}

// Discards incoming data until the peer closes. A receive error also counts as closed, and so does
// a client that has no connection.
bool DataSinkClient::wait_closed(std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    while (fd_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        std::uint8_t b[64];
        const ssize_t r = ::recv(fd_, b, sizeof b, 0);
        if (r <= 0) return true;
    }
    return true;
}

std::array<std::uint8_t, 12> sink_ctl(std::uint8_t kind, std::uint8_t code, std::uint8_t op, std::uint32_t size) {
    std::array<std::uint8_t, 12> b{};
    bytes::put_be16(b, 0, 0xC0DE);
    b[2] = 0x10;
    // Kind goes into the high four bits and code into the low four: kind 2 with code 5 gives 0x25.
    // A code above 15 would spill into the kind.
    b[3] = static_cast<std::uint8_t>(kind << 4 | code);
    b[6] = op;
    bytes::put_be32(b, 8, size);
    return b;
}

}  // namespace sim
