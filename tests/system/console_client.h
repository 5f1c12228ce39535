// A telnet-like operator on the LAN router for the whole-board console tests: a Python prelude
// that connects to the board's remote console and defines until(text), which reads up to and
// past the text, and login(), which connects afresh and logs in to the maintenance console,
// each line sent in one segment with its CR LF. Tests append their own steps.
#pragma once

#include <string>

namespace system_test {

inline const std::string kConsoleClientPrelude = R"(
import socket, time
s = None
buf = b""
fresh = False  # s has not been used for a login yet
def connect():
    global s, buf, fresh
    s = socket.create_connection(("192.168.100.7", 5003), timeout=60)  # only against a hang
    buf = b""
    fresh = True
def until(text):
    global buf
    while text not in buf:
        d = s.recv(4096)
        if not d:
            raise SystemExit("closed before " + text.decode())
        buf += d
    buf = buf[buf.index(text) + len(text):]
def login(password=b"rvomelk", console=b"ZULMO"):
    global fresh
    # A session that has just ended may still hold the line for a moment: the board then
    # closes a new connection at once, and the operator calls again.
    for attempt in range(100):
        if not fresh:
            connect()
        fresh = False
        try:
            until(b"TCP_PASS : ")
            break
        except SystemExit:
            s.close()
            time.sleep(0.1)
    else:
        raise SystemExit("the remote console never asked for its password")
    s.sendall(password + b"\r\n")
    until(b"OK! You are accepted!")
    until(b"Enter Password: ")
    s.sendall(console + b"\r\n")
    until(b"main> ")
connect()
)";

}  // namespace system_test
