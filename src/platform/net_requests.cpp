/*
 * Forwards a fixed set of network ioctls to the kernel and keeps the changing ones away from the
 * host. net_config_request looks the number up in kRequests: an absent one fails with EINVAL, a
 * reading one goes straight to ioctl. A changing one first has its interface name read from the
 * argument, then needs in_private_netns() to be true, and is journaled whether it is refused,
 * fails or succeeds.
 */
#include "platform/net_requests.h"

#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/egress.h"
#include "platform/journal.h"

namespace platform {
namespace {

struct Known {
    unsigned long request;
    const char* name;
    bool changes;
};

const Known kRequests[] = {
    {SIOCGIFCONF, "SIOCGIFCONF", false},     {SIOCGIFFLAGS, "SIOCGIFFLAGS", false},
    {SIOCGIFADDR, "SIOCGIFADDR", false},     {SIOCGIFNETMASK, "SIOCGIFNETMASK", false},
    {SIOCGIFHWADDR, "SIOCGIFHWADDR", false}, {SIOCGIFINDEX, "SIOCGIFINDEX", false},
    {SIOCGARP, "SIOCGARP", false},           {SIOCSIFFLAGS, "SIOCSIFFLAGS", true},
    {SIOCSIFADDR, "SIOCSIFADDR", true},      {SIOCSIFNETMASK, "SIOCSIFNETMASK", true},
    {SIOCSIFBRDADDR, "SIOCSIFBRDADDR", true}, {SIOCSIFHWADDR, "SIOCSIFHWADDR", true},
    {SIOCADDRT, "SIOCADDRT", true},          {SIOCDELRT, "SIOCDELRT", true},
};

// Only changing requests get here, so SIOCGARP, whose argument is neither of these structures,
// does not.
std::string interface_of(unsigned long request, const void* arg) {
    if (request == SIOCADDRT || request == SIOCDELRT) {
        rtentry rt{};
        std::memcpy(&rt, arg, sizeof rt);
        return rt.rt_dev != nullptr ? std::string(rt.rt_dev) : std::string();
    }
    ifreq ifr{};
    std::memcpy(&ifr, arg, sizeof ifr);
    // A name that fills all IFNAMSIZ bytes has no terminating NUL, so the length is bounded.
    return std::string(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
}

}  // namespace

int net_config_request(int fd, unsigned long request, void* arg) {
    const Known* known = nullptr;
    for (const auto& k : kRequests) {
        if (k.request == request) known = &k;
    }
    if (known == nullptr || arg == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (!known->changes) return ::ioctl(fd, request, arg);
    const std::string iface = interface_of(request, arg);
    if (!in_private_netns()) {
        journal("net_config_refused", {{"request", known->name}, {"interface", iface}});
        errno = EPERM;
        return -1;
    }
    int rc = ::ioctl(fd, request, arg);
    // Journaling may overwrite errno, which the caller must see as ioctl left it.
    int saved = errno;
    journal("net_config", {{"request", known->name}, {"interface", iface}, {"result", rc == 0 ? 0 : saved}});
    errno = saved;
    return rc;
}

}  // namespace platform
