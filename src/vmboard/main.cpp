// vmboard: the board process. Parses its options, checks the board root, records a boot in
// the journal, installs the application's services and the upper folders' handlers, and runs
// the application: start-up, then the main loop on this thread.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/board_control.h"
#include "app/dsp_bringup.h"
#include "app/extensions.h"
#include "app/main_loop.h"
#include "app/network_identity.h"
#include "app/pass_through.h"
#include "app/playback_feeder.h"
#include "app/record_writer.h"
#include "app/voice_channel.h"
#include "app/voice_connect.h"
#include "app/system_commands.h"
#include "app/app_state.h"
#include "app/zolan_msg.h"
#include "delivery/ftp_upload.h"
#include "delivery/mail_slots.h"
#include "delivery/smtp_sender.h"
#include "delivery/upload_slots.h"
#include "delivery/usb_backup.h"
#include "platform/egress.h"
#include "platform/ipc_keys.h"
#include "platform/journal.h"
#include "platform/owned_thread.h"
#include "link/link_integrity.h"
#include "mnt/command_loop.h"
#include "mnt/console_hooks.h"
#include "mnt/maint_task.h"
#include "platform/provision.h"
#include "platform/restart.h"
#include "platform/root.h"
#include "platform/watchdog.h"
#include "sys/app_services.h"
#include "sys/line/console_startup.h"
#include "sys/line/line_driver.h"
#include "vapi/app_hooks.h"
#include "web/download_manager.h"
#include "web/ftp_download.h"
#include "vsf/free_space.h"
#include "vsf/greeting_commands.h"
#include "vsf/prompt_command.h"
#include "vsf/prompt_sets.h"
#include "web/greeting_store.h"
#include "web/http_server.h"
#include "vsf/message_store.h"
#include "vsf/play_record.h"
#include "vsf/voice_engine.h"

namespace {

// Exit status for a command line that cannot be used: an unknown option, or an option whose value
// is missing.
constexpr int kUsage = 2;

// The call-server commands of the voice path: voice connect (application core) and the
// voice-mail engine's play, record, delete and memory commands.
void install_voice_commands() {
    using app::Command;
    // Each lambda fits the common Command to the parameters its handler takes. Handlers 66, 67 and
    // 39 get only the channel, so they cannot read the command's bytes; 73 and 97 also get the
    // length.
    app::install_command_handler(66, [](const Command& c) { jw_connect_voice(c.channel); });
    app::install_command_handler(67, [](const Command& c) { jw_disconnect_voice(c.channel); });
    app::install_command_handler(73, [](const Command& c) { cmd_dev_rtp_band(c.channel, c.command, c.length); });
    app::install_command_handler(97, [](const Command& c) { FXS_Cmd_Ptt_Attrubute_process(c.channel, c.command, c.length); });
    app::install_command_handler(39, [](const Command& c) { check_current_memory(c.channel); });
    app::install_command_handler(161, [](const Command& c) { record_start(c.channel, c.command); });
    app::install_command_handler(162, [](const Command& c) { record_stop(c.channel, c.command); });
    app::install_command_handler(163, [](const Command& c) { play_start(c.channel, c.command); });
    app::install_command_handler(164, [](const Command& c) { play_stop(c.channel, c.command); });
    app::install_command_handler(165, [](const Command& c) { delete_msg(c.channel, c.command); });
    app::install_command_handler(167, [](const Command& c) { moh_play_start(c.channel, c.command); });
    app::install_command_handler(168, [](const Command& c) { preamble_record_start(c.channel, c.command); });
    app::install_command_handler(169, [](const Command& c) { preamble_record_stop(c.channel, c.command); });
    app::install_command_handler(172, [](const Command& c) { kolb_change_msg_info(c.channel, c.command); });
}
// Exit status for a root that is not given, refused, not a directory or not provisioned, and for
// provisioning that fails.
constexpr int kBadRoot = 3;

// The caller picks the stream: --help prints to stdout and exits 0, while an unknown option prints
// to stderr and exits with kUsage.
void usage(std::FILE* out) {
    std::fputs(
        "usage: vmboard [--root DIR] [--provision | --purge-ipc] [--idle] [--console DEV]\n"
        "               [--restart-after-boot CAUSE]\n"
        "  --root DIR     the board root (else VMBOARD_ROOT); never /\n"
        "  --provision    lay out the board's tree, the factory prompt sets and sim/ defaults under\n"
        "                 the root, then exit\n"
        "  --purge-ipc    remove the board's System V queues (the supervisor, between runs), then exit\n"
        "  --idle         after the boot, run the console and keep running until SIGINT or SIGTERM\n"
        "  --console DEV  the serial console's device (else VMBOARD_CONSOLE, else this terminal)\n"
        "  --restart-after-boot CAUSE\n"
        "                 test aid: on the root's first boot, restart the board (exit status 75)\n"
        "                 right after the boot; later boots run normally\n",
        out);
}

// The console start-up of the system services (lines, line pump, remote lines), which starts
// the maintenance console.
void start_console() {
    // The hooks and the commands are in place before UartInit, the last step, so the console finds
    // them complete when it starts. The upload_trace hook holds the address of tr2_Flag, not a
    // copy of its value.
    mnt::ConsoleBoardHooks board;
    board.upload_trace = &tr2_Flag;
    mnt::install_console_board_hooks(board);
    mnt::install_console();
    // The console's views and actions of the voice-mail engine and delivery.
    mnt::install_console_command("backup", [](ParArgs*) { kolb_usb_backup(); });
    mnt::install_console_command("dispnd", [](ParArgs*) {
        display_current_memory();
        find_highestfreenand();
    });
    mnt::install_console_command("discid", [](ParArgs*) { display_vsfchaninfo(); });
    mnt::install_console_command("ums", [](ParArgs*) { ShowUmsChanStatus(); });
    UartInit();
}

// Ends the process the way the board's stop does: the terminal back to its settings, then
// _exit, since static destructors would run under live threads.
[[noreturn]] void end_process(int status) {
    // _exit does not flush stdio buffers, so output still waiting in stdout would be lost without
    // this.
    std::fflush(stdout);
    // The console start-up is joined before the lines are shut down, so that the two do not
    // overlap.
    line::join_console_startup();
    line::comm_shutdown();
    ::_exit(status);
}

// Both signals must already be blocked in every thread, as main does; otherwise their default
// action could end the process before sigwait sees them. A signal that arrived earlier stays
// pending and is returned at once.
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

// Works in stages, each of which may end the process: options, root, --provision, --purge-ipc,
// then the boot. The two one-shot modes return before record_boot, so they do not count as boots.
// After the boot, either the idle console or the whole application runs.
int main(int argc, char** argv) {
    std::string root_arg;
    std::string restart_cause;
    std::string console;
    bool provision = false, purge = false, idle = false, restart_after_boot = false, console_given = false;
    // Options are only stored here and acted on after the loop, so their order does not matter;
    // when one is repeated, the last value wins. Only --help and errors end the process from
    // inside the loop.
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // Captures i by reference and advances it, so the loop does not take the value for an
        // option. With "--root DIR --idle", i goes from 1 to 2 here and the loop moves on to 3.
        // The next argument is taken even if it starts with dashes. Calling std::exit is fine at
        // this point, as main has not yet started a thread.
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
            // Kept apart from the string, so that a --console option overrides VMBOARD_CONSOLE
            // whatever its value is.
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

    // Exactly one source is tried. When --root gives a non-empty value the environment is not
    // consulted, even if set_root refuses that value.
    if (!root_arg.empty() ? !platform::set_root(root_arg) : !platform::root_from_env()) {
        std::fprintf(stderr, "vmboard: give the board root with --root DIR or VMBOARD_ROOT (never /)\n");
        return kBadRoot;
    }
    namespace fs = std::filesystem;
    // The error_code overloads keep file system failures from throwing. A failed
    // create_directories needs no test of its own: the directory check that follows refuses the
    // root.
    std::error_code ec;
    // Only provisioning may create the root; for the other modes a mistyped path has to fail
    // rather than become a new empty directory.
    if (provision) fs::create_directories(platform::root(), ec);
    // A link that leads to the host's "/" is refused like "/" itself.
    if (!fs::is_directory(platform::root(), ec) || fs::canonical(platform::root(), ec) == "/") {
        std::fprintf(stderr, "vmboard: board root %s is not a usable directory\n", platform::root().c_str());
        return kBadRoot;
    }

    if (provision) {
        std::string error;
        // The steps run from left to right and stop at the first failure, so the later ones are
        // skipped and the text printed is what the failing step left in error.
        if (!platform::provision_root(&error) || !platform::provision_prompt_sets(&error) ||
            !cslink::provision_link_integrity(&error)) {
            std::fprintf(stderr, "vmboard: provisioning failed: %s\n", error.c_str());
            return kBadRoot;
        }
        std::printf("vmboard: provisioned board root %s\n", platform::root().c_str());
        return 0;
    }
    // Comes after the --provision branch, since a new root would fail here, and before
    // --purge-ipc, which therefore needs a provisioned root too.
    if (!platform::root_is_provisioned()) {
        std::fprintf(stderr, "vmboard: %s is not a provisioned board root (run vmboard --root DIR --provision)\n",
                     platform::root().c_str());
        return kBadRoot;
    }
    // When both one-shot options are given, --provision has already returned and the queues are
    // left alone.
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
    // Has to stay ahead of whatever starts a thread. A single thread with these signals unblocked
    // could receive SIGTERM with its default action, which ends the process without a journal
    // entry or the console's shutdown.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::uint32_t boot = platform::record_boot();
    platform::journal("board_start", {{"private_netns", platform::in_private_netns()}});
    std::printf("vmboard: boot %u, root %s, journal %s\n", boot, platform::root().c_str(),
                platform::sim_path("journal.jsonl").c_str());
    // Shows the boot line at once even when stdout is a pipe or a file, and before a restart can
    // end the process.
    std::fflush(stdout);
    // Limited to boot 1, because the restarted board may get the same arguments: it then records
    // boot 2 and carries on instead of restarting forever.
    if (restart_after_boot && boot == 1) platform::restart(restart_cause);

    // Idle mode stops in the reverse of its start order: the console first, then the watchdog
    // monitor that was started before it.
    if (idle) {
        platform::watchdog_start_monitor();
        // No application: the console alone, so that its lines can be used and tested.
        if (console_given) line::set_console_device(console);
        start_console();
        int sig = wait_for_stop_signal();
        platform::journal("shutdown", {{"signal", sig}});
        line::console_shutdown();
        platform::watchdog_stop_monitor();
        return 0;
    }

    // The braces give each service not assigned below its default or zero value instead of an
    // undefined one. The table is installed before the console setup and app_main, so they can
    // rely on it.
    AppServices services{};
    services.watchdog_disable = app::app_watchdog_disable;
    services.watchdog_enable = app::app_watchdog_enable;
    services.msleep = app::app_msleep;
    services.GetPelx_MacSearch = app::app_mac_search;
    install_app_services(services);
    platform::watchdog_start_monitor();

    // The main thread runs the loop: one thread of its own owns the stop signals. SIGUSR1
    // (blocked too) is how main ends it after the loop.
    sigaddset(&stop, SIGUSR1);
    // SIGUSR1 has to be blocked before the signal thread starts and inherits the mask. Unblocked,
    // its default action would end the whole process instead of waking sigwait.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    platform::OwnedThread signal_owner;
    // The thread works on its own copy of the signal set. The second lambda is the wake-up for
    // stop(): it sends SIGUSR1 to this thread, which would otherwise wait in sigwait for good. It
    // refers to signal_owner, which stays alive in main's frame.
    signal_owner.start({}, [stop] {
        int sig = 0;
        sigwait(&stop, &sig);
        // SIGUSR1 means that main is already ending the process, so the thread just leaves. SIGINT
        // or SIGTERM ends the process from here, and control does not return to the main loop or
        // to the stop calls after it.
        if (sig == SIGUSR1) return;
        platform::journal("shutdown", {{"signal", sig}});
        end_process(0);
    }, [&signal_owner] { pthread_kill(signal_owner.native_handle(), SIGUSR1); });

    if (console_given) {
        line::set_console_device(console);
    } else if (const char* env = std::getenv("VMBOARD_CONSOLE"); env && *env) {
        line::set_console_device(env);
    } else {
        line::set_console_device("");
    }
    VapiAppHooks hooks{};
    hooks.check_link_status = app::app_check_link_status;
    hooks.mm_fcdRxHandle = app_mm_fcdRxHandle;
    hooks.mm_fcdHandleAck = app_mm_fcdHandleAck;
    hooks.mm_fcdMemFull = app_mm_fcdMemFull;
    install_vapi_app_hooks(hooks);
    vsf::install_voice_engine();
    // This and the other command handlers are registered before app_main, so the main loop does
    // not meet a command whose handler is still to be installed.
    install_voice_commands();
    // The assignments only store functions for the application core to call; none of them runs
    // here. install_extensions comes after the last one, so the core receives the complete set.
    app::Extensions ext;
    ext.console_start = start_console;
    ext.mem_full_led = flash_mem_full_check;
    ext.web_start = [] {
        _UpgradeInit();
        // The listen address is set before the server starts. A server that does not start is only
        // journaled, so the board goes on without it.
        web::set_listen(web::default_listen());
        if (HttpWebserverStart() == 0) platform::journal("web_server_not_started");
    };
    ext.ftp_app_download = [] { FTPClientStart(); };
    ext.ftp_prompt_download = [] { FTPClientPromptStart(); };
    ext.tftp_download = web::start_tftp_download;
    ext.prompt_dirs = [] {
        check_pptdir();
        check_pptdir_2nd();
    };
    ext.read_prompt_versions = vsf::read_prompt_versions;
    ext.reset_upper_state = [] {
        vsf::reset_channel_records();
        SUms_Reset_All();
        Initialize_SpBackup_FtpCli();
    };
    ext.delivery_start = [] {
        delivery::usb_backup_startup();
        SpBackupFtpClientStart();
        SUmsThreadStart();
    };
    ext.mail_slot_state = ums_slot_state;
    ext.upload_slot_state = upload_slot_state;
    app::install_extensions(ext);
    // These four already have the handler's signature and need no lambda.
    app::install_command_handler(48, kolb_usb_backup_command);
    app::install_command_handler(170, kolb_send_msg_to_vp);
    app::install_command_handler(173, kolb_ums_send_msg);
    app::install_command_handler(174, kolb_ums_change_sender_addr);
    // The voice-mail engine's prompt, store and channel-state commands.
    app::install_command_handler(160, [](const app::Command& c) { process_ppt_msg(c.channel, c.command); });
    // Passes the payload without the command's leading bytes. The callee gets a bare pointer, so
    // c.length is its only measure of where the data ends.
    app::install_command_handler(2, [](const app::Command& c) { process_channel_state(c.length, c.payload.data()); });
    app::install_command_handler(33, [](const app::Command& c) {
        check_2277_compatibility(c.command);
        // Runs after the compatibility check, which is given the whole command. The memory check
        // that comes last sends its event whether or not the memory is full.
        check_system_greeting(c.channel);
        mem_full_check(c.channel);
    });
    app::install_command_handler(34, [](const app::Command& c) { check_message_exist(c.channel, c.command); });
    // Ignores the command's channel and bytes: the deletion is not limited to the channel that
    // asked for it.
    app::install_command_handler(36, [](const app::Command&) { delete_all_usr_msg(); });
    app::install_command_handler(46, [](const app::Command& c) { kolb_jw_specific(c.payload, c.length); });
    app::install_command_handler(171, [](const app::Command& c) { kolb_delete_vp_msg(c.channel, c.command, c.length); });
    app::install_command_handler(175, [](const app::Command& c) { kolb_delete_all_sg(c.channel); });
    app::install_command_handler(176, [](const app::Command& c) { kolb_delete_all_usr(c.channel, c.command); });
    app::install_command_handler(177, [](const app::Command& c) { del_msg_of_station(c.channel, c.command); });

    // Runs on this thread and returns only when the main loop has ended, so whatever the
    // application needs must be installed above.
    app_main();
    platform::journal("main_loop_ended");
    // The delivery threads stop in the reverse of the order in which delivery_start starts them.
    SUmsThreadStop();
    SpBackupFtpClientStop();
    delivery::usb_backup_stop();
    // Ends the signal thread before the final shutdown; otherwise a late SIGTERM could make it
    // enter end_process at the same time as main. The signals stay blocked, so one that arrives
    // now is merely left pending.
    signal_owner.stop();
    end_process(0);
}
