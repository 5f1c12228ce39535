// dspsim --root DIR: the DSP emulator of a board root, listening on DIR/sim/dsp.sock and
// printing every command it takes. Ends on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "dsp/dsp_emulator.h"

int main(int argc, char** argv) {
    std::string root;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) root = argv[++i];
    }
    if (root.empty()) {
        std::fprintf(stderr, "usage: dspsim --root DIR\n");
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    const std::string path = root + "/sim/dsp.sock";
    sim::DspEmulator emu(path);
    emu.set_command_sink([](const sim::DspCommand& c) {
        std::printf("%s\n", sim::DspEmulator::describe(c).c_str());
        std::fflush(stdout);
    });
    std::string error;
    if (!emu.start(&error)) {
        std::fprintf(stderr, "dspsim: %s\n", error.c_str());
        return 1;
    }
    std::printf("dspsim: listening on %s\n", path.c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    emu.stop();
    std::printf("dspsim: stopped\n");
    return 0;
}
