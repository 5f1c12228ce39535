// A telnet-like operator on the LAN router for the whole-board console tests: a Python prelude
// that connects to the board's remote console and defines until(text), which reads up to and
// past the text. Tests append their own steps.
#pragma once

#include <string>

namespace system_test {

inline const std::string kConsoleClientPrelude = R"(
import socket
s = socket.create_connection(("192.168.100.7", 5003), timeout=60)  # only against a hang
buf = b""
def until(text):
    global buf
    while text not in buf:
        d = s.recv(4096)
        if not d:
            raise SystemExit("closed before " + text.decode())
        buf += d
    buf = buf[buf.index(text) + len(text):]
)";

}  // namespace system_test
