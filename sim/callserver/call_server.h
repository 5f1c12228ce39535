// Call-server emulator: the far end of the board's link. It builds and checks link packets,
// answers reliable packets by script (ACK, NAK, drop, delay, repeat), records every datagram
// with its raw bytes, source and arrival time, sends well-formed and faulty packets, plays the
// management peer of the parameter sub-protocol and the data sink's client.
//
// It runs in the peer network namespace of the whole-board harness: its sockets are created
// there (by a helper thread that enters the namespace), so the test process itself may stay
// in the host's namespace.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "link/link_integrity.h"
#include "link/packet_codec.h"

namespace sim {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Dotted text -> host-order address; 0 for bad text.
std::uint32_t ipv4(const char* dotted);
std::string ipv4_text(std::uint32_t host_addr);
std::string hex(std::span<const std::uint8_t> b);
Bytes from_hex(const std::string& text);

// A socket created inside the named network namespace (/run/netns/NAME); "" = the caller's.
int socket_in_netns(const std::string& netns, int domain, int type);

// One datagram received by the emulator.
struct Datagram {
    Bytes bytes;
    std::uint32_t src_addr = 0;  // host order
    std::uint16_t src_port = 0;
    std::uint16_t local_port = 0;  // the emulator socket's port it arrived on
    bool on_multicast = false;     // arrived on the group socket
    bool valid = false;            // length, checksum and MAC check out
    Clock::time_point at;

    cslink::PtPktHeader header() const;
    std::span<const std::uint8_t> payload() const;
};

// What to do with the next reliable packet received.
enum class Answer { kAck, kNak, kDrop, kDelayedAck, kDoubleAck };
struct AnswerPlan {
    Answer answer = Answer::kAck;
    int delay_ms = 0;
};

// Faults and options for a packet the emulator sends.
struct SendOptions {
    std::uint8_t msg_type = 0x21;  // MPPP Cmd
    std::uint8_t flags = cslink::kPktFlagReliable;
    std::uint8_t sender_type = cslink::kPtSenderTypeCallServer;
    std::uint8_t version = cslink::kPtPktVersion;
    bool bad_checksum = false;
    bool bad_mac = false;
    int flip_payload_byte = -1;  // changed after checksum and MAC are computed
    int length_delta = 0;        // added to the header's payload length after the build
    int truncate_to = -1;        // send only this many bytes
    int pad_to = -1;             // send this many bytes (zero padded)
    bool to_group = false;       // to 239.20.19.50:6254 instead of the board
    bool from_mgmt = false;      // from the management address (second address)
    std::uint32_t discovery_key = 0;  // key of discovery messages; 0: the sending address
};

struct CallServerConfig {
    std::string netns;                     // peer namespace; "" = the caller's
    std::uint32_t own_addr = 0x0A010101;   // 10.1.1.1
    std::uint32_t mgmt_addr = 0x0A010102;  // 10.1.1.2; 0 = no management socket
    std::uint32_t board_addr = 0x0A010107; // 10.1.1.7
    std::uint16_t port = cslink::kLinkUnicastPort;
    std::uint16_t board_port = cslink::kLinkUnicastPort;
    bool join_group = true;
    cslink::LinkIntegrity keys = cslink::link_integrity();
};

class CallServer {
public:
    explicit CallServer(CallServerConfig cfg);
    ~CallServer();
    CallServer(const CallServer&) = delete;
    CallServer& operator=(const CallServer&) = delete;

    // Opens the sockets and starts the receiver; false with errno when a socket fails.
    bool start();
    void stop();

    // Answer plans: one is taken per reliable packet received; the default when none is queued.
    void set_default_answer(AnswerPlan p);
    void push_answer(AnswerPlan p);

    // Builds a packet with the next sequence number of the emulator.
    Bytes build(const SendOptions& opts, std::span<const std::uint8_t> payload);
    // Sends bytes as they are from the chosen socket; false when the send failed.
    bool send_raw(std::span<const std::uint8_t> bytes, bool to_group = false, bool from_mgmt = false);
    // Builds and sends; the sequence number used.
    std::uint16_t send(const SendOptions& opts, std::span<const std::uint8_t> payload);
    // An MPPP command carrying one ZolanMsg (reliable, unicast).
    std::uint16_t send_command(std::span<const std::uint8_t> zolan);

    // Everything received so far.
    std::vector<Datagram> received() const;
    void clear_received();
    // Waits until pred has matched n datagrams (counting from the start of the record);
    // returns the matches found by the deadline.
    std::vector<Datagram> wait_for(const std::function<bool(const Datagram&)>& pred, std::size_t n,
                                   std::chrono::milliseconds deadline) const;
    // The ACK or NAK the board sent for one of the emulator's sequence numbers.
    std::optional<Datagram> wait_answer(std::uint16_t seq, std::chrono::milliseconds deadline) const;
    // Number of ACKs/NAKs the emulator sent, by answered board sequence number.
    std::size_t answers_sent() const;

    const CallServerConfig& config() const { return cfg_; }

private:
    void receive_loop();
    void answer(const Datagram& d, int fd, bool nak);
    int socket_for(bool from_mgmt) const { return from_mgmt && mgmt_fd_ >= 0 ? mgmt_fd_ : main_fd_; }

    CallServerConfig cfg_;
    int main_fd_ = -1, group_fd_ = -1, mgmt_fd_ = -1;
    std::atomic<bool> running_{false};
    std::thread rx_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Datagram> log_;
    std::deque<AnswerPlan> plans_;
    AnswerPlan default_plan_;
    std::uint16_t seq_ = 0;
    std::size_t answers_ = 0;
};

// ZolanMsg helper: call id, slot 0, byte 2, code, elements.
Bytes zolan_msg(std::uint32_t call_id, std::uint8_t code, std::span<const std::uint8_t> elements);

// An application event of the board (an MPPP event packet carrying one ZolanMsg).
struct BoardEvent {
    std::uint32_t call_id = 0;
    std::uint8_t code = 0;
    Bytes payload;  // cut to what arrived
};
std::optional<BoardEvent> board_event(const Datagram& d);
// The registration answer (command 31) for a board's registration payload: the board's MAC
// from its element 01, eight call ids (first_call_id + channel) and the call server's address;
// with a slot, also the element 48 naming the board's slot (which the board then puts first in
// every message and into the names of its uploads).
Bytes registration_answer(std::span<const std::uint8_t> registration, std::uint32_t first_call_id,
                          std::uint32_t server_addr, std::uint16_t slot = 0);
// The board attributes (command 7, on the call server's own call id): the nation (element 12,
// big-endian) and the date and time (element 1D: day, month, two-digit year, weekday 0 Monday
// to 6 Sunday, hour, minute, second) of the given local time.
Bytes board_attributes(std::uint32_t call_id, std::uint16_t nation, const std::tm& local);

// Parameter sub-protocol request of the management peer.
struct ParamRequest {
    std::uint8_t type = 0x11;
    std::uint16_t session_id = 0;
    std::uint16_t dst_dev_type = 0;
    std::uint8_t dst_mac[6] = {};
    std::uint32_t dst_ip = 0;
    std::uint16_t src_dev_type = 0x0100;
    std::uint8_t src_mac[6] = {0x02, 0, 0, 0, 0, 0x02};
    std::uint32_t src_ip = 0x0A010102;
    int reply_mode = -1;  // -1: no reply-mode element
};
Bytes param_request(const ParamRequest& r);
// The result element of a sub-protocol reply (0 accepted, 1 refused); -1 when absent.
int param_reply_result(std::span<const std::uint8_t> payload);

// Data sink client: a TCP connection to the board's port 7176.
class DataSinkClient {
public:
    DataSinkClient(const std::string& netns, std::uint32_t board_addr, std::uint16_t port = 7176);
    ~DataSinkClient();
    bool connected() const { return fd_ >= 0; }
    bool send(std::span<const std::uint8_t> b);
    // One 12-byte answer, or nullopt when the connection closed or the deadline passed.
    std::optional<std::array<std::uint8_t, 12>> read_answer(std::chrono::milliseconds deadline);
    // True when the board closed the connection before the deadline.
    bool wait_closed(std::chrono::milliseconds deadline);
    void close();

private:
    int fd_ = -1;
};
std::array<std::uint8_t, 12> sink_ctl(std::uint8_t kind, std::uint8_t code, std::uint8_t op, std::uint32_t size);

}  // namespace sim
