// The delivery threads' socket waits: a non-blocking connect and a whole send, each bounded in
// 10 ms units of the time base (set_current_time) and ended early by the thread's stop flag.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace delivery {

enum class ConnectResult { connected, failed, timed_out };

// Connects the non-blocking socket (through the platform's egress guard).
ConnectResult connect_within(int fd, const sockaddr_in& to, std::uint32_t limit, const std::atomic<std::uint8_t>& working);
// Sends all bytes; false when the connection is lost, or limit units pass without progress.
bool send_whole(int fd, const void* data, std::size_t length, std::uint32_t limit, const std::atomic<std::uint8_t>& working);
// 0 only when the socket has no peer (ENOTCONN), else 1.
int socket_connected(int fd);

}  // namespace delivery
