/*
 * Exercises message queue seeds, the board queue and the data socket calls against real kernel
 * objects, with System V queues and loopback sockets. Tests of a connected stream share Loopback,
 * whose constructor binds, listens, connects and accepts on one thread. Data, a close or a reset
 * may reach the other end with a delay, so those tests poll through eventually instead of checking
 * once. The seed test pins exact counter values and therefore has to be the first user of the
 * generators in its process.
 */
#include "sys/data_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/ipc_keys.h"

namespace {

TEST(QueueSeeds, KeysCarryTheBoardPrefixAndWrapInTheLowerHalf) {
    EXPECT_EQ(seed_genMsgKey(), 0x33550001u);
    EXPECT_EQ(seed_genMsgKey(), 0x33550002u);
    EXPECT_EQ(seed_genMsgKey(), 0x33550003u);
    // Three keys are already drawn, so these 65,532 calls bring the count to 65,535 and the next
    // key is the one whose low half wraps to 0.
    for (int i = 4; i < 65536; ++i) seed_genMsgKey();
    EXPECT_EQ(seed_genMsgKey(), 0x33550000u) << "the 65536th key";
    EXPECT_EQ(seed_genMsgKey(), 0x33550001u);

    EXPECT_EQ(seed_genMsgType(), 1u) << "types count on their own";
    EXPECT_EQ(seed_genMsgType(), 2u);
}

TEST(BoardQueue, StaleQueueOfAnEarlierRunIsReplaced) {
    // Mixing in the pid gives test processes running at the same time different key bases.
    platform::set_ipc_key_base(0x5D000000u ^ static_cast<unsigned>(getpid()));
    const std::uint32_t board_key = 0x33550004u;
    const key_t host_key = platform::ipc_key(board_key);

    int stale = msgget(host_key, IPC_CREAT | 0666);
    ASSERT_GE(stale, 0);
    struct {
        long type;
        char text[4];
    } m{4, {'o', 'l', 'd', 0}};
    // The size counts the text alone, without the leading long, so the closing zero is not sent.
    ASSERT_EQ(msgsnd(stale, &m, 3, IPC_NOWAIT), 0);

    const int id = sys::create_board_queue(board_key, 1024);
    ASSERT_GE(id, 0);
    msqid_ds ds{};
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_qnum, 0u) << "no text of the earlier run";
    EXPECT_EQ(ds.msg_qbytes, 1024u);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);
    EXPECT_EQ(msgctl(stale, IPC_STAT, &ds), -1) << "the stale queue is gone";
    // A System V queue outlives its process, so it has to be removed by hand.
    msgctl(id, IPC_RMID, nullptr);
}

// A connected loopback pair: client and the accepted, non-blocking server end.
struct Loopback {
    int listener, client, server;
    // Port 0 lets the kernel pick a free port, which getsockname then reads back for connect. The
    // connect succeeds before the accept because the kernel completes the handshake for a
    // listening socket. EXPECT is used since ASSERT cannot return from a constructor.
    Loopback() {
        listener = vm_DataSocket();
        DataBindAddress a{AF_INET, 0, INADDR_LOOPBACK};
        EXPECT_EQ(vm_DataBind(listener, &a), listener);
        EXPECT_EQ(vm_DataListen(listener, 5), 0);
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
        client = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        server = vm_DataAccept(listener, nullptr, nullptr);
        vm_DataFcntl(server, F_SETFL, O_NONBLOCK);
    }
    ~Loopback() {
        vm_DataCloseSocket(server);
        // Tests that close the client early set it to -1, otherwise the same descriptor number
        // would be closed twice.
        if (client >= 0) close(client);
        vm_DataCloseSocket(listener);
    }
};

// Runs the condition at least once, then about every millisecond for up to 5 seconds. A condition
// with side effects, such as a send, repeats them on each round.
bool eventually(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(DataSocket, BindTakesHostOrderAndReturnsTheSocket) {
    int s = vm_DataSocket();
    DataBindAddress a{AF_INET, 0, INADDR_LOOPBACK};
    ASSERT_EQ(vm_DataBind(s, &a), s);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    EXPECT_EQ(ntohl(sa.sin_addr.s_addr), INADDR_LOOPBACK);

    int t = vm_DataSocket();
    // The kernel reports the port in network order while the bind call takes host order, hence
    // ntohs.
    DataBindAddress same{AF_INET, ntohs(sa.sin_port), INADDR_LOOPBACK};
    EXPECT_EQ(vm_DataBind(t, &same), -1) << "a port in use";
    vm_DataCloseSocket(t);
    vm_DataCloseSocket(s);
}

TEST(DataSocket, ReceiveTellsNoDataFromPeerClosed) {
    Loopback l;
    char buf[8];
    EXPECT_EQ(vm_DataRecv(l.server, buf, sizeof buf, 0), 0) << "would block";
    EXPECT_EQ(vm_DataIsConnected(l.server), 1);

    ASSERT_EQ(send(l.client, "abc", 3, 0), 3);
    int n = 0;
    // Polling ends on the first nonzero result, be it data or an error, so n still has to be
    // checked afterwards.
    ASSERT_TRUE(eventually([&] { return (n = vm_DataRecv(l.server, buf, sizeof buf, 0)) != 0; }));
    EXPECT_EQ(n, 3);

    close(l.client);
    l.client = -1;
    ASSERT_TRUE(eventually([&] { return (n = vm_DataRecv(l.server, buf, sizeof buf, 0)) != 0; }));
    EXPECT_EQ(n, kDataPeerClosed);
    EXPECT_EQ(vm_DataIsConnected(l.server), 0);
}

TEST(DataSocket, NotConnectedWithoutAPeer) {
    int s = vm_DataSocket();
    EXPECT_EQ(vm_DataIsConnected(s), 0);
    vm_DataCloseSocket(s);
}

TEST(DataSocket, SendToAGonePeerFailsWithoutSignal) {
    Loopback l;
    close(l.client);
    l.client = -1;
    int r = 0;
    // The first send may still be taken; the peer's reset makes a later one fail.
    ASSERT_TRUE(eventually([&] { return (r = vm_DataSend(l.server, "x", 1, 0)) < 0; }));
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
}

TEST(DataSocket, KeepAliveIsOneForAnyNonzero) {
    int s = vm_DataSocket();
    for (int on : {7, 0, 1}) {
        SCOPED_TRACE(on);
        ASSERT_EQ(vm_DataSetkeepalive(s, on), 0);
        // Starting from -1 makes a failed getsockopt show up, as neither expected value matches
        // it.
        int v = -1;
        socklen_t len = sizeof v;
        getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
        EXPECT_EQ(v, on ? 1 : 0);
    }
    vm_DataCloseSocket(s);
}

TEST(DataSocket, SelectPollsWithZeroTimeout) {
    Loopback l;
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(l.server, &rd);
    EXPECT_EQ(vm_DataSelect(l.server + 1, &rd, nullptr, nullptr, 0), 0);
    ASSERT_EQ(send(l.client, "a", 1, 0), 1);
    ASSERT_TRUE(eventually([&] {
        // Select overwrites the set with the ready descriptors, so it must be refilled before each
        // call.
        FD_ZERO(&rd);
        FD_SET(l.server, &rd);
        return vm_DataSelect(l.server + 1, &rd, nullptr, nullptr, 0) == 1;
    }));
}

TEST(DataSocket, DatagramsToLoopback) {
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);

    sockaddr_in copy{};
    EXPECT_EQ(vm_DataAddrCopy(reinterpret_cast<sockaddr*>(&copy), reinterpret_cast<sockaddr*>(&a)), 16);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(vm_DataSendTo(tx, "ping", 4, 0, reinterpret_cast<sockaddr*>(&copy)), 4);
    char buf[8] = {};
    EXPECT_EQ(vm_DataRecvFrom(rx, buf, sizeof buf, 0), 4);
    EXPECT_STREQ(buf, "ping");
    close(tx);
    close(rx);
}

}  // namespace
