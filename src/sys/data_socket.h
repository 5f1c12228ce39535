// Thin socket layer of the console's remote lines (vm_Data...), and the process-wide seeds
// from which the console queues draw their System V keys and message types.
#pragma once

#include <sys/select.h>
#include <sys/socket.h>

#include <cstdint>

// Queue-key seeds, both guarded by one mutex. A key is 0x3355 in its upper half and a counter
// from 1 in its lower half; a type counts from 1. Each queue takes one key and one type, in
// that order. The key is the board's own: the host key is platform::ipc_key(key).
std::uint32_t seed_genMsgKey();
std::uint32_t seed_genMsgType();

namespace sys {

// Creates the System V queue of a board key afresh: a queue an earlier run left under the same
// key is removed first, so no stale text is read. Mode 0600; its byte capacity is set when
// nonzero. The queue id, or -1.
int create_board_queue(std::uint32_t board_key, std::uint32_t capacity);

}  // namespace sys

// Binding address of vm_DataBind: port and address in host order.
struct DataBindAddress {
    std::uint16_t family;
    std::uint16_t port;
    std::uint32_t address;
};

// vm_DataRecv's result for a peer that has closed its side (an orderly zero-byte receive);
// 0 stays "no data waiting".
inline constexpr int kDataPeerClosed = -2;

int vm_DataSocket();
// The socket itself on success, -1 on failure.
int vm_DataBind(int s, const DataBindAddress* addr);
int vm_DataListen(int s, int backlog);
int vm_DataFcntl(int s, int cmd, long arg);
int vm_DataAccept(int s, sockaddr* addr, socklen_t* len);
int vm_DataCloseSocket(int s);
// 1 while the socket has a live peer, else 0.
int vm_DataIsConnected(int s);
// select with a time-out in 10 ms units; a negative time-out waits without limit.
int vm_DataSelect(int n, fd_set* rd, fd_set* wr, fd_set* ex, int timeout_10ms);
// Bytes received; 0 when nothing is waiting (would block); kDataPeerClosed when the peer has
// closed; -1 on any other error.
int vm_DataRecv(int s, void* buf, int len, int flags);
// Never raises SIGPIPE: a send to a closed peer fails with EPIPE.
int vm_DataSend(int s, const void* buf, int len, int flags);
void vm_DataSleep(int ms);
int vm_DataRecvFrom(int s, void* buf, int len, int flags);
int vm_DataSendTo(int s, const void* buf, int len, int flags, const sockaddr* to);
int vm_DataGetpeername(int s, sockaddr* addr, socklen_t* len);
// Copies a 16-byte IPv4 socket address; 16.
int vm_DataAddrCopy(sockaddr* dst, const sockaddr* src);
int vm_DataSetkeepalive(int s, int on);
