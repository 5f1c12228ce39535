#include "platform/egress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/temp_board_root.h"

namespace {

using testing_support::TempBoardRoot;

sockaddr_in v4(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

sockaddr_in6 v6(const char* ip) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip, &a.sin6_addr);
    return a;
}

bool allowed(const sockaddr_in& a) {
    return platform::egress_allowed(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}
bool allowed(const sockaddr_in6& a) {
    return platform::egress_allowed(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

TEST(Egress, OutsideANamespaceOnlyLoopbackLeaves) {
    if (platform::in_private_netns()) GTEST_SKIP() << "runs inside a private network namespace";
    TempBoardRoot root;
    struct Case { const char* ip; bool want; };
    const Case kV4[] = {
        {"127.0.0.1", true}, {"127.200.3.4", true}, {"10.1.1.1", false},
        {"239.20.19.50", false}, {"0.0.0.0", false}, {"128.0.0.1", false},
    };
    for (const auto& c : kV4) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(allowed(v4(c.ip, 5588)), c.want);
    }
    const Case kV6[] = {{"::1", true}, {"::ffff:127.0.0.1", true}, {"::ffff:10.1.1.1", false}, {"fe80::1", false}};
    for (const auto& c : kV6) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(allowed(v6(c.ip)), c.want);
    }
    // A short address is no loopback address.
    auto lo = v4("127.0.0.1", 1);
    EXPECT_FALSE(platform::egress_allowed(reinterpret_cast<const sockaddr*>(&lo), 4));
    EXPECT_EQ(root.journal_matching({"\"event\":\"egress_refused\"", "\"to\":\"10.1.1.1:5588\""}).size(), 1u);
}

TEST(Egress, GuardedCallsRefuseWithEpermAndPassLoopback) {
    if (platform::in_private_netns()) GTEST_SKIP() << "runs inside a private network namespace";
    TempBoardRoot root;
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    auto lo = v4("127.0.0.1", 0);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&lo), sizeof lo), 0);
    socklen_t len = sizeof lo;
    getsockname(rx, reinterpret_cast<sockaddr*>(&lo), &len);

    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    auto far = v4("10.1.1.1", 5588);
    errno = 0;
    EXPECT_EQ(platform::guarded_sendto(tx, "x", 1, 0, reinterpret_cast<sockaddr*>(&far), sizeof far), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(platform::guarded_connect(tx, reinterpret_cast<sockaddr*>(&far), sizeof far), -1);
    EXPECT_EQ(errno, EPERM);

    EXPECT_EQ(platform::guarded_sendto(tx, "y", 1, 0, reinterpret_cast<sockaddr*>(&lo), sizeof lo), 1);
    char got = 0;
    EXPECT_EQ(recv(rx, &got, 1, 0), 1);
    EXPECT_EQ(got, 'y');
    close(tx);
    close(rx);
}

TEST(Egress, InsideItsOwnNamespaceTheBoardMaySendAnywhere) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
    TempBoardRoot root;
    int status = testing_support::run_in_child([] {
        if (unshare(CLONE_NEWNET) != 0) return 2;
        return platform::in_private_netns() && allowed(v4("10.1.1.1", 5588)) ? 0 : 1;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

constexpr int kRefused = 77;
constexpr int kThreaded = 78;  // a user namespace takes a process with one thread

// Namespaces as a whole-board run makes them, in a child: a network namespace and a pid
// namespace of their own, whose first process asks for the verdict (its parent is outside, so
// getppid() is 0 there). As root the network namespace is unnamed; as uid 65534 it sits in a
// user namespace of its own and is named in that user's private /run/netns, which is all such a
// process can see: ancestors outside a user namespace are unreadable from inside it.
// 0 when the first process may send to 10.1.1.1, 1 when not, kRefused when the kernel refuses.
int verdict_in_namespaces_of_a_run(bool as_user) {
    return WEXITSTATUS(testing_support::run_in_child([as_user] {
        if (as_user && geteuid() == 0) {
            if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                return 2;
            prctl(PR_SET_DUMPABLE, 1);  // a changed uid leaves /proc/self (uid_map) to root
        }
        // The unsharing process is a child: its parent stays in the host's namespace.
        return WEXITSTATUS(testing_support::run_in_child([as_user] {
            const uid_t uid = getuid();
            const gid_t gid = getgid();
            if (as_user) {
                if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return errno == EINVAL ? kThreaded : kRefused;
                std::ofstream("/proc/self/setgroups") << "deny";
                std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
                std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
                if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("egress-test", "/run", "tmpfs", 0, nullptr) != 0 || mkdir("/run/netns", 0755) != 0)
                    return kRefused;
                std::ofstream("/run/netns/board");
            }
            if (unshare(CLONE_NEWNET | CLONE_NEWPID) != 0) return as_user ? kRefused : 2;
            if (as_user && mount("/proc/self/ns/net", "/run/netns/board", nullptr, MS_BIND, nullptr) != 0) return 2;
            return WEXITSTATUS(testing_support::run_in_child([] {
                if (getppid() != 0) return 3;  // not the case this is about
                return platform::in_private_netns() && allowed(v4("10.1.1.1", 5588)) ? 0 : 1;
            }));
        }));
    }));
}

TEST(Egress, NamespacesOfARunInsideItsOwnUserOrPidNamespaceArePrivate) {
    TempBoardRoot root;
    struct Case { const char* name; bool as_user; };
    const Case kCases[] = {{"root, pid namespace of its own", false}, {"uid 65534, user namespace of its own", true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        if (!c.as_user && geteuid() != 0) continue;  // only root makes a network namespace without a user namespace
        const int verdict = verdict_in_namespaces_of_a_run(c.as_user);
        if (c.as_user && verdict == kRefused) GTEST_SKIP() << "the kernel refuses unprivileged user namespaces";
        // ThreadSanitizer gives every forked child a thread of its own.
        if (c.as_user && verdict == kThreaded) GTEST_SKIP() << "a child of this process has more than one thread";
        EXPECT_EQ(verdict, 0);
    }
}

TEST(Egress, AnOrphanInANamedNamespaceStillCountsAsPrivate) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
    TempBoardRoot root;
    const std::string name = "vmbt-egress-" + std::to_string(getpid());
    ASSERT_EQ(std::system(("ip netns add " + name).c_str()), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
        // The grandchild outlives its parent, as a board started in the background by a
        // shell that has exited: it has no ancestor in the host's namespace left to compare.
        const pid_t parent = getpid();
        if (fork() == 0) {
            while (getppid() == parent) usleep(1000);
            const int ns = open(("/run/netns/" + name).c_str(), O_RDONLY);
            char verdict = 'x';
            if (ns >= 0 && setns(ns, CLONE_NEWNET) == 0)
                verdict = platform::in_private_netns() && allowed(v4("10.1.1.1", 5588)) ? 'y' : 'n';
            ssize_t w = write(fds[1], &verdict, 1);
            _exit(w == 1 ? 0 : 1);
        }
        _exit(0);
    }
    close(fds[1]);
    waitpid(child, nullptr, 0);
    char verdict = 0;
    EXPECT_EQ(read(fds[0], &verdict, 1), 1);
    close(fds[0]);
    std::system(("ip netns delete " + name).c_str());
    EXPECT_EQ(verdict, 'y');
}

}  // namespace
