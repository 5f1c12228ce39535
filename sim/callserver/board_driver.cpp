// Board-side driver of the link stack for whole-stack tests and for a person at a terminal:
// starts the link stack as the application would (link address and MAC of wan0, flags 0) and
// offers APP_MAIN and PROT_TX over an AF_UNIX control socket.
//
//   link_board_driver --root DIR --control PATH [--addr 10.1.1.7] [--mac 02:00:00:00:00:07]
//                     [--server 10.1.1.1] [--open-app-main] [--drain] [--print] [--flags N]
//                     [--server-mac MAC]
//
// --server-mac: the call server's direct-send MAC, as the application core answers it for the
// call server's address; the link then sends straight to that MAC on eth0.
// --print (for a person): opens APP_MAIN, drains it and prints every message taken.
//
// Control records (SOCK_SEQPACKET), first byte the request:
//   'O'            open APP_MAIN for receiving            -> 'K' + handle (4 bytes, host order)
//   'D' on         drain APP_MAIN every millisecond (1) or stop draining (0)   -> 'K'
//   'R'            next drained message                   -> 'M' + time (8 bytes ns) + bytes | 'E'
//   'G'            one message taken from APP_MAIN now    -> 'M' + time + bytes | 'E'
//   'S' zolan      queue an MPPP event for the call server on PROT_TX        -> 'K' + result
//   'T' message    queue a raw message on PROT_TX                            -> 'K' + result
//   'X'            stop the stack and exit
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/link_stack.h"
#include "link/message_queue.h"
#include "link/packet_codec.h"
#include "link/packet_dispatch.h"
#include "link/typed_queue.h"
#include "platform/egress.h"
#include "platform/root.h"
#include "sys/app_services.h"

using namespace cslink;

namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_drain{false};
bool g_print = false;
int g_app_main = -1;
int g_prot_tx = -1;
std::uint32_t g_server = 0x0A010101;
bool g_direct_send = false;
std::uint8_t g_server_mac[6] = {};
std::mutex g_mu;
std::deque<std::vector<std::uint8_t>> g_drained;

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// One message from APP_MAIN with its time, as a control answer; empty when none.
std::vector<std::uint8_t> take_one() {
    std::uint8_t buf[kMsgQMaxMsgSize];
    const int n = ptMsgQReceive(g_app_main, buf);
    if (n <= 0) return {};
    std::vector<std::uint8_t> out(1 + 8 + static_cast<std::size_t>(n));
    out[0] = 'M';
    const std::uint64_t t = now_ns();
    std::memcpy(out.data() + 1, &t, 8);
    std::memcpy(out.data() + 9, buf, static_cast<std::size_t>(n));
    return out;
}

// "APP_MAIN <- sender 5 code 4 sub 2: <ZolanMsg hex>"
void print_message(const std::vector<std::uint8_t>& m) {
    const MsgView msg(m.data() + 9, m.size() - 9);
    std::uint32_t sub = 0;
    MsgView d1, d2;
    const bool t3 = ptMsgQGetParamType3(msg, &sub, &d1, &d2) == 0;
    std::printf("APP_MAIN <- sender %u code %u sub %u:", msg[0], msg[1], t3 ? sub : 0);
    for (std::uint8_t b : (t3 ? d2 : msg)) std::printf(" %02x", b);
    std::printf("\n");
    std::fflush(stdout);
}

void drain_loop() {
    while (!g_stop) {
        if (g_drain && g_app_main >= 0) {
            for (;;) {
                auto m = take_one();
                if (m.empty()) break;
                if (g_print) {
                    print_message(m);
                    continue;
                }
                std::lock_guard l(g_mu);
                g_drained.push_back(std::move(m));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void open_app_main() {
    if (g_app_main < 0) g_app_main = ptMsgQOpen(APP_MAIN, kMsgQModeRecvNoWait, 0);
}

std::vector<std::uint8_t> handle(const std::uint8_t* req, std::size_t n) {
    std::vector<std::uint8_t> ok = {'K', 0, 0, 0, 0};
    auto result = [&ok](int v) {
        std::memcpy(ok.data() + 1, &v, 4);
        return ok;
    };
    if (n == 0) return {'E'};
    switch (req[0]) {
        case 'O':
            open_app_main();
            return result(g_app_main);
        case 'D':
            g_drain = n > 1 && req[1] != 0;
            return result(0);
        case 'R': {
            std::lock_guard l(g_mu);
            if (g_drained.empty()) return {'E'};
            auto m = std::move(g_drained.front());
            g_drained.pop_front();
            return m;
        }
        case 'G': {
            auto m = take_one();
            if (m.empty()) return {'E'};
            return m;
        }
        case 'S': {
            std::uint8_t addr[kPtAddrInfoSize];
            ptPktCmnMakeAddrInfo(addr, g_server, kLinkUnicastPort);
            return result(ptMsgQSendType3Msg(g_prot_tx, 0, MPPPEvt, 1, addr, MsgView(req + 1, n - 1)));
        }
        case 'T':
            return result(ptMsgQSend(g_prot_tx, MsgView(req + 1, n - 1)));
        case 'X':
            g_stop = true;
            return result(0);
        default:
            return {'E'};
    }
}

bool parse_mac(const char* text, std::uint8_t mac[6]) {
    unsigned v[6];
    if (std::sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<std::uint8_t>(v[i]);
    return true;
}

std::uint32_t server_mac_search(const std::uint32_t* ip, std::uint8_t* mac) {
    if (!g_direct_send || ip == nullptr || *ip != g_server) return 0;
    std::memcpy(mac, g_server_mac, sizeof g_server_mac);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root, control, addr = "10.1.1.7", mac = "02:00:00:00:00:07", server = "10.1.1.1";
    bool open_main = false, drain = false;
    std::uint32_t flags = 0;  // start flags: bit 0 enables address discovery
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--root") root = next();
        else if (a == "--control") control = next();
        else if (a == "--addr") addr = next();
        else if (a == "--mac") mac = next();
        else if (a == "--server") server = next();
        else if (a == "--server-mac") {
            if (!parse_mac(next().c_str(), g_server_mac)) {
                std::fprintf(stderr, "bad server MAC\n");
                return 2;
            }
            g_direct_send = true;
        }
        else if (a == "--open-app-main") open_main = true;
        else if (a == "--drain") drain = true;
        else if (a == "--print") open_main = drain = g_print = true;
        else if (a == "--flags") flags = static_cast<std::uint32_t>(std::strtoul(next().c_str(), nullptr, 0));
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    // The stack binds the link address and joins the link's multicast group: only inside a
    // network namespace (the harness's board namespace), never on the host's network.
    if (!platform::in_private_netns()) {
        std::fprintf(stderr, "run inside the board's network namespace (ip netns exec NAME-board ...)\n");
        return 2;
    }
    if (root.empty() || !platform::set_root(root)) {
        std::fprintf(stderr, "a board root is needed (--root DIR)\n");
        return 2;
    }
    in_addr a{}, s{};
    if (::inet_pton(AF_INET, addr.c_str(), &a) != 1 || ::inet_pton(AF_INET, server.c_str(), &s) != 1 ||
        !parse_mac(mac.c_str(), g_o2ndMacAddress)) {
        std::fprintf(stderr, "bad address or MAC\n");
        return 2;
    }
    g_dw2ndLocalIpAddr = a.s_addr;
    g_server = ntohl(s.s_addr);
    ptKTSProtSetPELXAddr(g_server, 0xFFFFFF00u);
    AppServices services{};
    services.GetPelx_MacSearch = server_mac_search;
    install_app_services(services);
    std::signal(SIGPIPE, SIG_IGN);
    // SIGTERM and SIGINT end the driver cleanly: the stack stops and its queues are removed.
    struct sigaction sa {};
    sa.sa_handler = [](int) { g_stop = true; };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a blocked accept returns
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    const int rc = ptKTSProtInitialize(flags);
    std::printf("link start: %d\n", rc);
    std::fflush(stdout);
    if (rc != 0) return 1;
    g_prot_tx = ptMsgQOpen(PROT_TX, kMsgQModeSend, 0);
    if (open_main) open_app_main();
    g_drain = drain;
    std::thread drainer(drain_loop);

    int srv = -1;
    if (!control.empty()) {
        srv = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un u{};
        u.sun_family = AF_UNIX;
        std::strncpy(u.sun_path, control.c_str(), sizeof u.sun_path - 1);
        ::unlink(control.c_str());
        if (srv < 0 || ::bind(srv, reinterpret_cast<sockaddr*>(&u), sizeof u) != 0 || ::listen(srv, 1) != 0) {
            std::fprintf(stderr, "control socket %s: %s\n", control.c_str(), std::strerror(errno));
            g_stop = true;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (!g_stop) {
        if (srv < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        const int c = ::accept4(srv, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::uint8_t req[2048];
        for (;;) {
            const ssize_t n = ::recv(c, req, sizeof req, 0);
            if (n <= 0) break;
            const auto ans = handle(req, static_cast<std::size_t>(n));
            ::send(c, ans.data(), ans.size(), MSG_NOSIGNAL);
            if (g_stop) break;
        }
        ::close(c);
    }
    drainer.join();
    ptKTSProtTerminate();
    remove_link_queues();
    if (srv >= 0) ::close(srv);
    return 0;
}
