#include "platform/egress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/journal.h"

namespace platform {
namespace {

std::string ns_link(const char* path) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path, buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string describe(const sockaddr* addr, socklen_t len) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in in{};
        std::memcpy(&in, addr, sizeof in);
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
    }
    if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, addr, sizeof in6);
        inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
    }
    return "family " + std::to_string(addr->sa_family);
}

// The parent pid from /proc/<pid>/stat ("pid (comm) state ppid ..."); 0 when unknown.
pid_t parent_of(const std::string& proc_dir) {
    std::FILE* f = std::fopen((proc_dir + "/stat").c_str(), "re");
    if (f == nullptr) return 0;
    char buf[1024];
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char* close_paren = std::strrchr(buf, ')');
    if (close_paren == nullptr) return 0;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(close_paren + 1, " %c %d", &state, &ppid) != 2) return 0;
    return ppid;
}

// True when our network namespace is one that "ip netns add" named (bind-mounted under
// /run/netns): such a namespace was made for the board, whatever became of our parent.
bool in_named_netns() {
    struct stat self{};
    if (::stat("/proc/self/ns/net", &self) != 0) return false;
    DIR* dir = ::opendir("/run/netns");
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        struct stat st{};
        const std::string path = std::string("/run/netns/") + e->d_name;
        if (::stat(path.c_str(), &st) == 0 && st.st_dev == self.st_dev && st.st_ino == self.st_ino) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

bool is_loopback(const sockaddr* addr, socklen_t len) {
    if (addr->sa_family == AF_INET) {
        if (len < static_cast<socklen_t>(sizeof(sockaddr_in))) return false;
        sockaddr_in in{};
        std::memcpy(&in, addr, sizeof in);
        return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
    }
    if (addr->sa_family == AF_INET6) {
        if (len < static_cast<socklen_t>(sizeof(sockaddr_in6))) return false;
        sockaddr_in6 in6{};
        std::memcpy(&in6, addr, sizeof in6);
        if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) return true;
        return IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && in6.sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

}  // namespace

bool in_private_netns() {
    // Private when some ancestor lives in another network namespace: a process only leaves
    // its parent's namespace by unshare/setns. Pid 1 is often unreadable, so the walk goes
    // up the parent chain and skips what it may not read. Nothing readable: the host's.
    static std::mutex mutex;
    static std::string cached_for;
    static bool cached = false;
    const std::string self = ns_link("/proc/self/ns/net");
    if (self.empty()) return false;
    std::lock_guard lock(mutex);
    const std::string key = std::to_string(::getpid()) + self;
    if (key == cached_for) return cached;
    // An orphan (its parent gone, re-parented to an unreadable pid 1) cannot see the host
    // through its ancestors, so a named namespace counts on its own.
    bool differs = in_named_netns();
    // The parent as /proc numbers it, not getppid(): in a pid namespace of its own (the
    // whole-board tests run in one) getppid() counts in another numbering than the /proc the
    // walk reads, and is 0 for a parent outside it.
    pid_t pid = parent_of("/proc/self");
    for (int depth = 0; pid > 0 && depth < 64 && !differs; ++depth) {
        const std::string dir = "/proc/" + std::to_string(pid);
        const std::string other = ns_link((dir + "/ns/net").c_str());
        differs = !other.empty() && other != self;
        pid = parent_of(dir);
    }
    cached_for = key;
    cached = differs;
    return differs;
}

bool egress_allowed(const sockaddr* addr, socklen_t len) {
    if (addr == nullptr) return true;  // a send on a connected socket: its connect was checked
    if (addr->sa_family == AF_UNIX || addr->sa_family == AF_UNSPEC) return true;  // never leaves the host
    if (in_private_netns()) return true;
    if (is_loopback(addr, len)) return true;
    journal("egress_refused", {{"to", describe(addr, len)}});
    return false;
}

ssize_t guarded_sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen) {
    if (!egress_allowed(to, tolen)) {
        errno = EPERM;
        return -1;
    }
    return ::sendto(fd, buf, len, flags, to, tolen);
}

int guarded_connect(int fd, const sockaddr* to, socklen_t tolen) {
    if (to == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (!egress_allowed(to, tolen)) {
        errno = EPERM;
        return -1;
    }
    return ::connect(fd, to, tolen);
}

}  // namespace platform
