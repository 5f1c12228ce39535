// The whole board's web server against slow peers: three connections that send a multipart head
// and then a byte every two seconds must not keep an ordinary GET out.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <thread>

#include "system/board_fixture.h"

namespace {

using namespace std::chrono_literals;
using system_test::BoardFixture;

// In the peer namespace: waits for the web server, opens the three slow connections, then asks
// for the home page as a browser would, and reports what it got and which slow ones the board
// closed.
constexpr char kPeer[] = R"(
import socket, threading, time
board = ("192.168.100.7", 80)
deadline = time.time() + 60
while True:
    try:
        socket.create_connection(board, timeout=2).close()
        break
    except OSError:
        if time.time() > deadline:
            print("no web server", flush=True)
            raise SystemExit(1)
        time.sleep(0.2)
head = (b"POST / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 100000\r\n\r\n"
        b"--b\r\nContent-Disposition: form-data; name=\"uploadfile\"; filename=\"15.wav\"\r\n\r\n")
closed = []
def slow(n):
    s = socket.create_connection(board, timeout=5)
    s.sendall(head)
    end = time.time() + 60
    try:
        while time.time() < end:
            s.sendall(b"d")
            s.settimeout(2)
            try:
                if s.recv(100) == b"":
                    closed.append(n)
                    return
            except socket.timeout:
                pass
    except OSError:
        closed.append(n)
threads = [threading.Thread(target=slow, args=(n,)) for n in range(3)]
for t in threads:
    t.start()
time.sleep(3)
s = socket.create_connection(board, timeout=40)
s.sendall(b"GET / HTTP/1.0\r\n\r\n")
got = b""
while True:
    b = s.recv(8192)
    if not b:
        break
    got += b
print("get=" + got.split(b"\r\n")[0].decode(), flush=True)
for t in threads:
    t.join()
print("closed=%d" % len(closed), flush=True)
)";

using WebSlowPeers = BoardFixture;

TEST_F(WebSlowPeers, ThreeSlowUploadsDoNotKeepAGetOut) {
    auto dsp = start_dsp_emulator();
    ASSERT_GT(dsp.pid, 0);
    auto cs = start_in_peer({std::string(VMBOARD_BINARY_DIR) + "/sim/callserver/callserver", "serve"});
    ASSERT_TRUE(wait_output(cs, "serving board", 5s)) << output_of(cs);
    auto board = start_board();
    ASSERT_TRUE(wait_output(cs, "registered the board", 30s)) << output_of(cs) << output_of(board);
    auto peer = start_in_peer({"timeout", "120", "/usr/bin/python3", "-c", kPeer});
    const auto status = wait_exit(peer, 130s);
    const std::string said = output_of(peer);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << said << output_of(board);
    EXPECT_NE(said.find("get=HTTP/1.0 200 OK\n"), std::string::npos) << said;
    EXPECT_NE(said.find("closed=3\n"), std::string::npos) << said;
    stop(board);
    stop(cs);
    stop(dsp);
}

}  // namespace
