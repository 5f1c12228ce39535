// What the benchmarks against the in-process DSP emulator share: a scratch board root, and the
// emulator started on that root's socket.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "dsp/dsp_emulator.h"
#include "platform/root.h"

namespace bench {

// A fresh board root under /tmp with its sim/ folder, made the board's root; empty on failure.
inline std::filesystem::path scratch_board_root() {
    char tmpl[] = "/tmp/vmboard-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return {};
    const std::filesystem::path dir = tmpl;
    std::filesystem::create_directories(dir / "sim");
    platform::set_root(dir);
    return dir;
}

// Starts the emulator; false, with the reason on standard error, when it cannot listen.
inline bool start_emulator(sim::DspEmulator& emu) {
    std::string error;
    if (emu.start(&error)) return true;
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
}

}  // namespace bench
