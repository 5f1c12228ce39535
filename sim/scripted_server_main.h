// The body the scripted servers' programs share: "--dir DIR [--port N] [--address A]" and one
// switch of the server's own, then serve until SIGINT or SIGTERM, printing every line the
// server reports.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace sim {

// What a program names: its name, its port, its switch (and what the switch sets in the
// script), and the tail of the listening line for a script.
template <class Script>
struct ServerProgram {
    const char* name;
    int default_port;
    const char* switch_name;  // "--no-size"
    void (*apply_switch)(Script&);
    const char* (*listening_note)(const Script&);
};

namespace detail {
inline volatile sig_atomic_t g_server_stop = 0;
inline void on_server_signal(int) { g_server_stop = 1; }
}  // namespace detail

template <class Server, class Script>
int run_scripted_server(const ServerProgram<Script>& program, int argc, char** argv) {
    const auto usage = [&] {
        std::fprintf(stderr, "usage: %s --dir DIR [--port N] [--address A] [%s]\n", program.name, program.switch_name);
        return 2;
    };
    Script script;
    int port = program.default_port;
    std::string address = "127.0.0.1";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == program.switch_name) {
            program.apply_switch(script);
        } else if (i + 1 < argc && a == "--dir") {
            script.dir = argv[++i];
        } else if (i + 1 < argc && a == "--port") {
            port = std::atoi(argv[++i]);
        } else if (i + 1 < argc && a == "--address") {
            address = argv[++i];
        } else {
            return usage();
        }
    }
    if (script.dir.empty() || port < 0 || port > 65535) return usage();
    struct sigaction sa{};
    sa.sa_handler = detail::on_server_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    try {
        Server server(script, static_cast<std::uint16_t>(port), address.c_str());
        server.set_printer([](const std::string& line) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        });
        std::printf("%s: listening on %s:%u, serving %s%s\n", program.name, address.c_str(), server.port(),
                    script.dir.c_str(), program.listening_note(script));
        std::fflush(stdout);
        while (!detail::g_server_stop) pause();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace sim
