// The data sink: a TCP server on port 7176 serving one client at a time. The client announces
// a transfer of media or table data with 12-byte control messages (magic 0xC0DE), sends the
// bytes and gets a completion answer. The board counts the bytes and keeps none.
//
// Each client is served by a session thread that the receive thread starts on an accept; the
// next accept and the stop join it. A client that sends nothing, or takes none of the board's
// answers, for longer than the time-out is closed, so the next client gets its turn.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace cslink {

inline constexpr std::uint16_t kDataSinkPort = 7176;
inline constexpr std::uint16_t kDataSinkMagic = 0xC0DE;
inline constexpr std::size_t kCtlMsgSize = 12;
inline constexpr std::size_t kDataBlock = 512;

// Kinds (high nibble of byte 3) and codes (low nibble).
enum : std::uint8_t { kKindCommand = 1, kKindCommandAnswer = 2, kKindRequest = 3, kKindRequestAnswer = 4 };

// One control message, decoded.
struct VsfRecCtlMsg {
    std::uint16_t magic = kDataSinkMagic;
    std::uint8_t version = 0x10;
    std::uint8_t kind = 0;
    std::uint8_t code = 0;
    std::uint16_t reserved = 0;
    std::uint8_t op_type = 0;
    std::uint8_t result = 0;
    std::uint32_t size = 0;
};

std::array<std::uint8_t, kCtlMsgSize> encode_ctl_msg(const VsfRecCtlMsg& m);
VsfRecCtlMsg decode_ctl_msg(std::span<const std::uint8_t, kCtlMsgSize> b);

// Port the listener binds (tests on loopback use 0 and read the bound port back).
void set_data_sink_port(std::uint16_t port);
// Local port of the listener, 0 when closed.
std::uint16_t data_sink_bound_port();
// True while the listener should be in the receive thread's select set: open and no client
// being served (a waiting client would make select return at once on every round).
bool data_sink_wants_poll();

// How long a client may stay silent, or leave an answer untaken, before it is closed.
inline constexpr std::chrono::milliseconds kDataSinkDefaultTimeout{30000};
void set_data_sink_timeout(std::chrono::milliseconds t);

// Session record.
struct VsfRecOpInfo {
    std::uint32_t state = 0;     // 0 idle, 1 control, 2 data
    std::uint8_t armed = 0;      // 2 once a transfer request was accepted
    std::uint8_t op_type = 0;    // 1 media, 2 table
    std::uint32_t expected = 0;  // bytes announced
    std::uint32_t received = 0;  // bytes counted
};

extern std::atomic<int> g_siVSFRecServerSocket;
extern std::atomic<int> g_siVSFRecClientSocket;
extern std::atomic<std::uint8_t> g_blVSFRecRcvThreadActive;
// A copy of the session record (the record itself is the session's, under its lock).
VsfRecOpInfo data_sink_op_info();

// What the session does after one read, decided on the session record alone (which it
// updates); the session thread carries it out on the client's socket.
struct DataSinkStep {
    unsigned pause_ms = 0;                // first: the completion's second
    int next_state = -1;                  // then the state, when not -1
    std::optional<VsfRecCtlMsg> answer;   // then the answer
    unsigned linger_ms = 0;               // then a stop's 5 ms
    bool end = false;                     // and the session ends
};
// One control message (the 12 bytes of one read in the control state).
DataSinkStep ptVSFRecRcvProcessControlState(std::span<const std::uint8_t, kCtlMsgSize> msg);
// One block of count data bytes in the data state.
DataSinkStep ptVSFRecRcvProcessDataState(std::size_t count);

int ptVSFRecInitialize();
// Closes the listener, ends a running session (stop flag and shutdown of its socket) and
// joins its thread.
int ptVSFRecTerminate();
// Called by the receive thread when the listener is readable.
int ptVSFRecServerProcess(int listen_socket);
int ptVSFRecSetState(std::uint32_t state);
std::uint32_t ptVSFRecGetState();
int ptVSFRecMakeDefaultCtlMsg(std::uint8_t kind, std::uint8_t code, std::uint8_t op_type, std::uint8_t result,
                              std::uint32_t size);
// Sends the send buffer whole, waiting at most the time-out for the client to take it: the
// bytes sent, or -1.
int ptVSFRecSendPkt();

}  // namespace cslink
