#include "mnt/console_hooks.h"

#include <fcntl.h>

#include <cstdio>

#include "app/pass_through.h"
#include "sys/vm_file.h"
#include "mnt/store_commands.h"
#include "sys/logger.h"
#include "vapi/ut_log.h"
#include "vsf/free_space.h"
#include "vsf/message_store.h"

std::atomic<std::uint8_t> g_MultiCmd{0};

namespace mnt {
namespace {

std::atomic<std::uint8_t> g_console_upload_trace{0};

ConsoleBoardHooks with_defaults(ConsoleBoardHooks h) {
    if (!h.set_dbgmode) h.set_dbgmode = UT_SetDebugLevel;
    if (!h.tx_gain) h.tx_gain = &g_usTxGain;
    if (!h.rx_gain) h.rx_gain = &g_usRxGain;
    if (!h.upload_trace) h.upload_trace = &g_console_upload_trace;
    return h;
}

ConsoleBoardHooks g_hooks = with_defaults({});

int plain_remove_file(const char* path) {
    const int fd = VmFileOpen(path, O_RDONLY);
    if (fd < 0) return 0;
    VmFileClose(fd);
    return VmFileRemove(path) == 0 ? 1 : 0;
}

void plain_rm_sg_msgs(int set) {
    for (int n = 1; n <= 100; ++n) {
        char path[vsf::kStorePath];
        vsf::greeting_path(path, set, n);
        if (plain_remove_file(path)) mt_printf("remove -> %s\r\n", path);
    }
}

void plain_delete_all_usr_msg();
void plain_delete_all_sg();
void no_report(int) {}

ConsoleStoreHooks store_defaults(ConsoleStoreHooks h) {
    if (!h.remove_file) h.remove_file = plain_remove_file;
    if (!h.delete_all_usr_msg) h.delete_all_usr_msg = plain_delete_all_usr_msg;
    if (!h.kolb_rm_sg_msgs) h.kolb_rm_sg_msgs = plain_rm_sg_msgs;
    if (!h.kolb_delete_all_sg) h.kolb_delete_all_sg = plain_delete_all_sg;
    if (!h.web_check_system_greeting) h.web_check_system_greeting = no_report;
    return h;
}

ConsoleStoreHooks g_store = store_defaults({});

void plain_delete_all_usr_msg() {
    for (int drive : vsf::kUserDrives) {
        char dir[24];
        std::snprintf(dir, sizeof dir, "%s/", vsf::drive_directory(drive));
        remove_all_messages(dir);
    }
    turnoff_memfull_led();
}

void plain_delete_all_sg() {
    for (int set = 1; set <= 3; ++set) g_store.kolb_rm_sg_msgs(set);
    turnoff_memfull_led();
    for (int set = 1; set <= 3; ++set) g_store.web_check_system_greeting(set);
}

}  // namespace

void install_console_store_hooks(const ConsoleStoreHooks& hooks) { g_store = store_defaults(hooks); }
const ConsoleStoreHooks& console_store_hooks() { return g_store; }

void install_console_board_hooks(const ConsoleBoardHooks& hooks) { g_hooks = with_defaults(hooks); }
const ConsoleBoardHooks& console_board_hooks() { return g_hooks; }

}  // namespace mnt
