// tftpd: the scripted TFTP server as a program, for whole-board runs.
//   tftpd --dir DIR [--port N] [--address A] [--crc]
// Serves the files of DIR (no subdirectories), prints every packet it receives, runs until
// SIGINT or SIGTERM.
#include "scripted_server_main.h"
#include "tftpd/tftp_server.h"

int main(int argc, char** argv) {
    const sim::ServerProgram<sim::TftpScript> program{
        "tftpd", 69, "--crc", [](sim::TftpScript& s) { s.crc = true; },
        [](const sim::TftpScript& s) { return s.crc ? " (CRC per block)" : ""; }};
    return sim::run_scripted_server<sim::TftpServer>(program, argc, argv);
}
