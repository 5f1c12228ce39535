// vmboard: the board process. Parses its options, checks the board root, records a boot in
// the journal and runs the board (for now: idles until told to stop).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/egress.h"
#include "platform/ipc_keys.h"
#include "platform/journal.h"
#include "link/link_integrity.h"
#include "platform/provision.h"
#include "platform/restart.h"
#include "platform/root.h"
#include "platform/watchdog.h"
#include "sys/line/console_startup.h"
#include "sys/line/line_driver.h"

namespace {

constexpr int kUsage = 2;
constexpr int kBadRoot = 3;

void usage(std::FILE* out) {
    std::fputs(
        "usage: vmboard [--root DIR] [--provision | --purge-ipc] [--idle] [--console DEV]\n"
        "               [--restart-after-boot CAUSE]\n"
        "  --root DIR     the board root (else VMBOARD_ROOT); never /\n"
        "  --provision    lay out the board's tree and sim/ defaults under the root, then exit\n"
        "  --purge-ipc    remove the board's System V queues (the supervisor, between runs), then exit\n"
        "  --idle         after the boot, run the console and keep running until SIGINT or SIGTERM\n"
        "  --console DEV  the serial console's device (else VMBOARD_CONSOLE, else this terminal)\n"
        "  --restart-after-boot CAUSE\n"
        "                 test aid: on the root's first boot, restart the board (exit status 75)\n"
        "                 right after the boot; later boots run normally\n",
        out);
}

int wait_for_stop_signal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    sigwait(&set, &sig);
    return sig;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root_arg;
    std::string restart_cause;
    std::string console;
    bool console_given = false;
    bool provision = false, purge = false, idle = false, restart_after_boot = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "vmboard: %s needs a value\n", name);
                std::exit(kUsage);
            }
            return argv[++i];
        };
        if (a == "--root") {
            root_arg = value("--root");
        } else if (a == "--provision") {
            provision = true;
        } else if (a == "--purge-ipc") {
            purge = true;
        } else if (a == "--idle") {
            idle = true;
        } else if (a == "--console") {
            console = value("--console");
            console_given = true;
        } else if (a == "--restart-after-boot") {
            restart_after_boot = true;
            restart_cause = value("--restart-after-boot");
        } else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "vmboard: unknown option %s\n", argv[i]);
            usage(stderr);
            return kUsage;
        }
    }

    if (!root_arg.empty() ? !platform::set_root(root_arg) : !platform::root_from_env()) {
        std::fprintf(stderr, "vmboard: give the board root with --root DIR or VMBOARD_ROOT (never /)\n");
        return kBadRoot;
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    if (provision) fs::create_directories(platform::root(), ec);
    // A link that leads to the host's "/" is refused like "/" itself.
    if (!fs::is_directory(platform::root(), ec) || fs::canonical(platform::root(), ec) == "/") {
        std::fprintf(stderr, "vmboard: board root %s is not a usable directory\n", platform::root().c_str());
        return kBadRoot;
    }

    if (provision) {
        std::string error;
        if (!platform::provision_root(&error) || !cslink::provision_link_integrity(&error)) {
            std::fprintf(stderr, "vmboard: provisioning failed: %s\n", error.c_str());
            return kBadRoot;
        }
        std::printf("vmboard: provisioned board root %s\n", platform::root().c_str());
        return 0;
    }
    if (!platform::root_is_provisioned()) {
        std::fprintf(stderr, "vmboard: %s is not a provisioned board root (run vmboard --root DIR --provision)\n",
                     platform::root().c_str());
        return kBadRoot;
    }
    if (purge) {
        int n = platform::purge_board_queues();
        std::printf("vmboard: removed %d board queue(s)\n", n);
        return 0;
    }

    // Stop signals are taken by sigwait only; every thread started below inherits the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::uint32_t boot = platform::record_boot();
    platform::journal("board_start", {{"private_netns", platform::in_private_netns()}});
    std::printf("vmboard: boot %u, root %s, journal %s\n", boot, platform::root().c_str(),
                platform::sim_path("journal.jsonl").c_str());
    std::fflush(stdout);
    if (restart_after_boot && boot == 1) platform::restart(restart_cause);

    if (idle) {
        platform::watchdog_start_monitor();
        // Until the application core's start-up runs it, the console comes up here.
        if (console_given) line::set_console_device(console);
        UartInit();
        int sig = wait_for_stop_signal();
        platform::journal("shutdown", {{"signal", sig}});
        line::console_shutdown();
        platform::watchdog_stop_monitor();
    }
    return 0;
}
