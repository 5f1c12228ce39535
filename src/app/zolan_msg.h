// Call-server application messages (ZolanMsg): the start of the link for the application, the
// receive side from APP_MAIN to the dispatcher, and the send side every subsystem reports by.
//
// ZolanMsg: 0-3 call id, 4 slot byte, 5 the byte 2, 6 code, 7-8 payload length (big-endian),
// 9.. payload (information elements: tags below 128 carry a length byte and a value, tags of
// 128 and above are one byte).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace app {

inline constexpr std::size_t kZolanHeader = 9;
inline constexpr std::size_t kZolanMax = 1024;
// The most a ZolanMsg may hold to travel in one queue message beside its address elements.
inline constexpr std::size_t kZolanQueueMax = 998;
// How long a send retries a full transmit queue before it drops the message.
inline constexpr unsigned kTxQueueRetryMs = 100;

// Event codes the board sends.
inline constexpr std::uint8_t kEvtStatus = 0;
inline constexpr std::uint8_t kEvtPromptVersions = 1;
inline constexpr std::uint8_t kEvtPolling = 29;
inline constexpr std::uint8_t kEvtRegistration = 31;
inline constexpr std::uint8_t kEvtPlayEnded = 164;

// One element of a walk: its tag and value bytes.
struct Element {
    std::uint8_t tag = 0;
    std::span<const std::uint8_t> value;
};

// Walks {tag, length, value} elements, stepping by length + 2 for every tag, as the
// registration answer, the restart command and extended elements are read. Stops at an
// element that runs past the bytes given.
class ElementWalk {
public:
    explicit ElementWalk(std::span<const std::uint8_t> b) : b_(b) {}
    bool next(Element* e);

private:
    std::span<const std::uint8_t> b_;
    std::size_t at_ = 0;
};

// The first element with the tag in a walk; false when none.
bool find_element(std::span<const std::uint8_t> b, std::uint8_t tag, Element* e);

// A text element as the board keeps it: up to its first NUL, without control bytes (the texts
// end up in mail commands and headers and in file names), at most max characters.
std::string element_text(std::span<const std::uint8_t> value, std::size_t max);

// The usable payload of a received ZolanMsg: the declared length cut to what arrived.
std::span<const std::uint8_t> zolan_payload(std::span<const std::uint8_t> msg);

}  // namespace app

int init_zolanprot();
// One queue message taken from APP_MAIN (exactly the bytes received).
void process_zolan_msg(std::span<const std::uint8_t> queue_msg);
int send_zolan_msg(const std::uint8_t* call_id, std::uint8_t code, std::uint16_t length,
                   const std::uint8_t* payload, const char* destination);
void send_event_to_pelx(int channel, std::uint8_t code, std::uint16_t length, const std::uint8_t* payload);
int MakeAddInfo_M(std::uint8_t* out, const char* address, std::uint16_t port);
// Pointer to the tag byte of the first element with the tag, null when none. A one-byte
// element (tag 128 or above) is found too; an element that runs past length ends the search.
const std::uint8_t* search_ie(const std::uint8_t* elements, std::uint8_t tag, int length);
int search_ie_len(const std::uint8_t* elements, std::uint8_t tag, int length);
