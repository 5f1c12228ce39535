// ftpd: the scripted FTP server of the call server as a program, for whole-board runs.
//   ftpd --dir DIR [--port N] [--address A] [--no-size]
// Serves the files of DIR (no subdirectories), prints every command line it receives, runs
// until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ftpd/ftp_server.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage() {
    std::fprintf(stderr, "usage: ftpd --dir DIR [--port N] [--address A] [--no-size]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    sim::FtpScript script;
    int port = 21;
    std::string address = "127.0.0.1";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--no-size") {
            script.announce_size = false;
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
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    try {
        sim::FtpServer server(script, static_cast<std::uint16_t>(port), address.c_str());
        server.set_printer([](const std::string& line) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        });
        std::printf("ftpd: listening on %s:%u, serving %s\n", address.c_str(), server.port(), script.dir.c_str());
        std::fflush(stdout);
        while (!g_stop) pause();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
