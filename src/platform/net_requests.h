// The interface, route and ARP-table requests of the board's network utilities (the socket
// ioctls SIOCGIF*, SIOCSIF*, SIOCADDRT, SIOCDELRT, SIOCGARP on an IPv4 socket). Reading
// requests pass. Changing requests change the board's own interfaces: they are applied only
// inside a network namespace of the board's own, and journaled; outside one the host's
// network is never touched: refused with EPERM and journaled.
#pragma once

namespace platform {

// ioctl(fd, request, arg) under the rule above: its result, or -1 with errno.
int net_config_request(int fd, unsigned long request, void* arg);

}  // namespace platform
