// The network rule: outside a network namespace of its own the board may send only to
// loopback. Every send or connect of board code to an outside address goes through here.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

namespace platform {

// True when this process runs in a network namespace of its own rather than the host's.
bool in_private_netns();
// True when a packet to addr may leave: always inside a private namespace, else loopback only.
// A refusal is journaled.
bool egress_allowed(const sockaddr* addr, socklen_t len);

// sendto/connect that refuse with EPERM (and journal) where egress_allowed says no.
ssize_t guarded_sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen);
int guarded_connect(int fd, const sockaddr* to, socklen_t tolen);

}  // namespace platform
