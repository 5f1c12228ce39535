// ftpd: the scripted FTP server of the call server as a program, for whole-board runs.
//   ftpd --dir DIR [--port N] [--address A] [--no-size]
// Serves the files of DIR (no subdirectories), prints every command line it receives, runs
// until SIGINT or SIGTERM.
#include "ftpd/ftp_server.h"
#include "scripted_server_main.h"

int main(int argc, char** argv) {
    const sim::ServerProgram<sim::FtpScript> program{
        "ftpd", 21, "--no-size", [](sim::FtpScript& s) { s.announce_size = false; },
        [](const sim::FtpScript&) { return ""; }};
    return sim::run_scripted_server<sim::FtpServer>(program, argc, argv);
}
