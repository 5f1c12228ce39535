// dspsim --root DIR [options]: the DSP emulator of a board root, listening on DIR/sim/dsp.sock
// and printing every command it takes. Ends on SIGINT or SIGTERM.
//   --record-source CH=FILE   while DSP channel CH records, send FILE's bytes (raw G.711) as
//                             the caller's speech; repeatable
//   --record-frame BYTES      bytes per recorded frame (160)
//   --playout-rate BYTES      playout drain rate in bytes per second (8000; 0: no pacing)
//   --playout-buffer BYTES    playout buffer per channel (480)
//   --playout-wav-dir DIR     on exit, DIR/ch<N>.wav with what each channel played, in the law
//                             of its last play mode (A-law when none said); SIGUSR1 writes
//                             them at once and the emulator goes on
//   --playout-stats           on exit, one line of playout figures per channel that played
//   --silent-after RECORDS    answer the first RECORDS command records of each connection, then
//                             none (a DSP that stops answering)
//   --no-speech-log           print no speech frame commands (0x9402, 0x9403), which come
//                             fifty a second per playing channel
//   --realtime PRIORITY       run SCHED_FIFO at PRIORITY (1-99) where the host allows it: the
//                             DSP is hardware, which a busy host does not delay, and a late
//                             emulator counts playout gaps the board never made; refused, it
//                             says so and runs at its ordinary priority
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dsp/dsp_emulator.h"

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: dspsim --root DIR [--record-source CH=FILE]... [--record-frame BYTES]\n"
                 "              [--playout-rate BYTES] [--playout-buffer BYTES] [--playout-wav-dir DIR]\n"
                 "              [--playout-stats] [--silent-after RECORDS] [--no-speech-log]\n"
                 "              [--realtime PRIORITY]\n");
}

bool parse_size(const char* text, std::size_t* out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-') return false;
    *out = static_cast<std::size_t>(v);
    return true;
}

struct Source {
    std::uint16_t channel;
    std::vector<std::uint8_t> bytes;
};

bool read_source(const std::string& arg, Source* out) {
    const auto eq = arg.find('=');
    std::size_t channel = 0;
    if (eq == std::string::npos || !parse_size(arg.substr(0, eq).c_str(), &channel) || channel > 0xFFFF) return false;
    std::ifstream in(arg.substr(eq + 1), std::ios::binary);
    if (!in) return false;
    out->channel = static_cast<std::uint16_t>(channel);
    out->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root;
    std::string wav_dir;
    bool stats = false;
    bool speech_log = true;
    std::size_t rate = sim::kPlayoutRate;
    std::size_t buffer = sim::kPlayoutBuffer;
    std::size_t record_frame = sim::kRecordFrameBytes;
    std::vector<Source> sources;
    std::optional<std::size_t> silent_after;
    std::size_t realtime = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--root" && has_value) {
            root = argv[++i];
        } else if (arg == "--record-source" && has_value) {
            Source s;
            if (!read_source(argv[++i], &s)) {
                std::fprintf(stderr, "dspsim: cannot use record source %s\n", argv[i]);
                return 2;
            }
            sources.push_back(std::move(s));
        } else if ((arg == "--record-frame" || arg == "--playout-rate" || arg == "--playout-buffer") && has_value) {
            std::size_t* to = arg == "--record-frame" ? &record_frame : arg == "--playout-rate" ? &rate : &buffer;
            if (!parse_size(argv[++i], to) || (to == &record_frame && record_frame == 0)) {
                std::fprintf(stderr, "dspsim: bad value for %s: %s\n", arg.c_str(), argv[i]);
                return 2;
            }
        } else if (arg == "--silent-after" && has_value) {
            std::size_t n = 0;
            if (!parse_size(argv[++i], &n)) {
                std::fprintf(stderr, "dspsim: bad value for %s: %s\n", arg.c_str(), argv[i]);
                return 2;
            }
            silent_after = n;
        } else if (arg == "--realtime" && has_value) {
            if (!parse_size(argv[++i], &realtime) || realtime < 1 || realtime > 99) {
                std::fprintf(stderr, "dspsim: bad value for %s: %s\n", arg.c_str(), argv[i]);
                return 2;
            }
        } else if (arg == "--playout-wav-dir" && has_value) {
            wav_dir = argv[++i];
        } else if (arg == "--playout-stats") {
            stats = true;
        } else if (arg == "--no-speech-log") {
            speech_log = false;
        } else {
            usage();
            return 2;
        }
    }
    if (root.empty()) {
        usage();
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    const std::string path = root + "/sim/dsp.sock";
    sim::DspEmulator emu(path);
    // It prints what it takes and never reads it back: nothing grows over a long run, except
    // the speech a WAV file is asked for.
    emu.set_keep_log(false);
    emu.set_keep_played(!wav_dir.empty());
    emu.set_playout_rate(rate);
    emu.set_playout_buffer(buffer);
    emu.set_silent_after(silent_after);
    std::vector<std::uint16_t> recorders;
    for (auto& s : sources) {
        recorders.push_back(s.channel);
        emu.set_record_source(s.channel, std::move(s.bytes), record_frame);
    }
    emu.set_command_sink([speech_log](const sim::DspCommand& c) {
        if (!speech_log && c.cmd_class == 2 && (c.function_code == sim::kSpeechData || c.function_code == sim::kSpeechEnd))
            return;
        std::printf("%s\n", sim::DspEmulator::describe(c).c_str());
        std::fflush(stdout);
    });
    if (realtime != 0) {
        // The emulator's thread takes this thread's policy.
        sched_param p{};
        p.sched_priority = static_cast<int>(realtime);
        if (const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p); rc != 0)
            std::printf("dspsim: SCHED_FIFO refused (%s), ordinary priority\n", std::strerror(rc));
    }
    std::string error;
    if (!emu.start(&error)) {
        std::fprintf(stderr, "dspsim: %s\n", error.c_str());
        return 1;
    }
    std::printf("dspsim: listening on %s\n", path.c_str());
    std::fflush(stdout);
    int status = 0;
    // What each channel played so far, as WAV files.
    const auto write_wavs = [&] {
        if (wav_dir.empty()) return;
        for (const std::uint16_t ch : emu.played_channels()) {
            const std::string file = wav_dir + "/ch" + std::to_string(ch) + ".wav";
            if (emu.write_playout_wav(ch, file, emu.played_mu_law(ch).value_or(false))) {
                std::printf("dspsim: wrote %s\n", file.c_str());
            } else {
                std::fprintf(stderr, "dspsim: cannot write %s\n", file.c_str());
                status = 1;
            }
        }
        std::fflush(stdout);
    };
    int sig = 0;
    while (sigwait(&set, &sig) == 0 && sig == SIGUSR1) write_wavs();
    emu.stop();
    if (stats) {
        for (const std::uint16_t ch : emu.played_channels()) {
            const auto s = emu.playout_stats(ch);
            std::printf("dspsim: channel %u played frames %llu bytes %llu gaps %llu interval p50 %.1f ms p99 %.1f ms max %.1f ms\n",
                        ch, static_cast<unsigned long long>(s.frames), static_cast<unsigned long long>(s.bytes),
                        static_cast<unsigned long long>(s.gaps), s.interval_p50_ms, s.interval_p99_ms, s.interval_max_ms);
        }
    }
    write_wavs();
    if (stats)
        for (const std::uint16_t ch : recorders)
            std::printf("dspsim: channel %u recorded frames sent %llu\n", ch,
                        static_cast<unsigned long long>(emu.record_frames_sent(ch)));
    std::printf("dspsim: stopped\n");
    return status;
}
