#include "delivery/usb_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <mutex>
#include <set>

#include "app/app_state.h"
#include "app/voice_channel.h"
#include "delivery/mail_slots.h"
#include "platform/owned_thread.h"
#include "platform/root.h"
#include "platform/shell.h"
#include "sys/boot_env.h"
#include "sys/logger.h"
#include "sys/vm_file.h"
#include "sys/wav_header.h"
#include "vsf/channel_record.h"
#include "vsf/free_space.h"
#include "vsf/message_store.h"

namespace delivery {
namespace {

// The process's directory as a board path: "/" and what lies below it inside the root, "/"
// for a directory outside the root.
std::string board_working_directory() {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec || !platform::has_root()) return "/";
    const std::filesystem::path rel = cwd.lexically_relative(platform::root());
    if (rel.empty() || *rel.begin() == "..") return "/";
    return rel == "." ? "/" : "/" + rel.generic_string();
}

// The one backup thread: its owner joins it before the next one starts, and at the end.
std::mutex g_usb_lock;
std::atomic<bool> g_usb_running{false};
std::atomic<bool> g_usb_stop{false};
std::mutex g_usb_wait_lock;  // the thread's pause only
std::condition_variable g_usb_cv;
constexpr std::size_t kUsbThreadStack = 0x10000;
constexpr int kUsbThreadPriority = 20;
platform::OwnedThread g_USBThread;  // started and joined under g_usb_lock

void wake_backup() {
    {
        std::lock_guard w(g_usb_wait_lock);
        g_usb_stop = true;
    }
    g_usb_cv.notify_all();
}

// FAT refuses these in names, and the control characters.
char fat_safe(char c) {
    if (static_cast<unsigned char>(c) < 0x20 || std::strchr("\"*/:<>?\\|", c) != nullptr) return '-';
    return c;
}
std::string fat_name(std::string s) {
    for (char& c : s) c = fat_safe(c);
    return s;
}

std::string logical(std::uint32_t packed) {
    char t[9] = {};
    change_logical_to_string(packed, t);
    return t;
}

void send_end(std::uint8_t result) { send_mail_event(0, kEvtUsbBackup, std::span<const std::uint8_t>(&result, 1)); }

// Nothing outside the root: a link on the stick or in the store that leads out of it is not
// followed, for a read as for a write.
int open_in_root(const char* path, int flags) {
    if (!platform::inside_root(platform::map_path(path))) return -1;
    return VmFileOpen(path, flags);
}

// The first of these directories that holds <n>.<extension>, opened; -1 when none does.
int open_first(std::span<const char* const> dirs, int n, const char* extension, char* path, std::size_t size) {
    for (const char* dir : dirs) {
        std::snprintf(path, size, "%s/%d.%s", dir, n, extension);
        const int fd = open_in_root(path, O_RDONLY);
        if (fd >= 0) return fd;
    }
    return -1;
}

// FAT folds case in names: "Alice" and "ALICE" would be one file on the stick.
std::string fat_key(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

long file_size(int fd) {
    const long size = VmFileSeek(fd, 0, SEEK_END);
    VmFileSeek(fd, 0, SEEK_SET);
    return size;
}

void backup() {
    setthreadname("UsbBackupThread");
    mt_printf("\r\n\r\nStart voice message backup to USB memory\r\n");
    platform::shell_mount_usb();
    if (!check_usb_mount()) {
        mt_printf("\n\nUSB mount fail :: insert USB memory to the USB port or check USB memory with FAT filesystem\r\n");
        send_end(1);
        delthreadname(0);
        return;
    }
    // Logged as the board sees it; the copy works on full paths and never changes directory.
    mt_printf("\n\n1. current Directory : %s\r\n", board_working_directory().c_str());
    // Preambles may also lie in the older message store, searched first.
    static const char* const kPreambleDirs[] = {"/mnt/nand1/msg", vsf::kUserDriveDirs[0], vsf::kUserDriveDirs[1],
                                                vsf::kUserDriveDirs[2], vsf::kUserDriveDirs[3]};
    int copied = 0;
    std::set<std::string> names_taken;
    for (int n = 0; n < kUsbBackupNumbers && g_oboard_type == 1 && !g_usb_stop; ++n) {
        char msg_path[64], pre_path[64];
        const int msg = open_first(vsf::kUserDriveDirs, n, "usr", msg_path, sizeof msg_path);
        if (msg < 0) continue;
        if (vsf::file_in_use(msg_path)) mt_printf("notice!!! %s is now being recorded\n", msg_path);
        std::string path;
        if (!make_DirnFile(msg, &path)) {
            VmFileClose(msg);
            continue;
        }
        // Two messages of one header would share a name: the later one gets its own, so that
        // every message is kept. Only names of this run count, so a new backup still replaces
        // the files of an earlier one.
        path = usb_backup_unique_path(path, &names_taken);
        const long audio = file_size(msg) - static_cast<long>(vsf::kMsgHeaderSize);
        long data = audio < 0 ? 0 : audio;
        const int pre = open_first(kPreambleDirs, n, "pre", pre_path, sizeof pre_path);
        const long pre_size = pre >= 0 ? file_size(pre) : 0;
        if (pre >= 0) {
            data += pre_size;
            mt_printf("%d.usr message has %d.pre wave size(%lx).... !!\r\n", n, n, static_cast<unsigned long>(data));
        }
        auto close_sources = [&] {
            VmFileClose(msg);
            if (pre >= 0) VmFileClose(pre);
        };
        // A name the stick refuses skips this message only.
        if (kolb_make_usbwav_header(path.c_str(), static_cast<std::uint32_t>(data)) != 0) {
            close_sources();
            continue;
        }
        // Opened without O_CREAT: the header just written stays.
        const int out = open_in_root(path.c_str(), O_WRONLY);
        if (out < 0) {
            mt_printf("file open error on %s  %d!!!\r\n", path.c_str(), out);
            close_sources();
            continue;
        }
        int rc = 1;
        long at = static_cast<long>(kVoiceWavHeaderSize);
        if (pre >= 0) {
            rc = copy_data(pre, out, at, 1);
            at += pre_size;
        }
        if (rc == 1) rc = copy_data(msg, out, at, 0);
        ::fsync(out);
        VmFileClose(out);
        close_sources();
        if (rc != 1) break;
        ++copied;
    }
    ::sync();
    ::sync();
    mt_printf("%d files were copyed to USB memory\r\n\r\n", copied);
    mt_printf("umount start !!!\r\n");
    platform::shell_umount_usb();
    {
        std::unique_lock l(g_usb_wait_lock);
        g_usb_cv.wait_for(l, std::chrono::seconds(1), [] { return g_usb_stop.load(); });
    }
    check_usb_mount();
    mt_printf("\n\nFinished voice message backup to USB memory\r\n\r\n\r\n");
    send_end(0);
    delthreadname(0);
}

}  // namespace

std::string usb_backup_path(const vsf::UsrMsgHeader& h) {
    const std::string owner = fat_name(logical(h.callee));
    const std::string name = h.cli_info[0] != 0 ? std::string(h.cli_info, strnlen(h.cli_info, sizeof h.cli_info))
                                                : logical(h.caller);
    const int year = h.year < 90 ? h.year + 2000 : h.year + 1900;
    char path[128];
    std::snprintf(path, sizeof path, "/mnt/usb/%s/%4d%02d%02d_%02d%02d%02d_%s.wav", owner.c_str(), year, h.month, h.day,
                  h.hour, h.min, h.sec, fat_name(name).c_str());
    return path;
}

std::string usb_backup_unique_path(const std::string& path, std::set<std::string>* taken) {
    const std::string stem = path.substr(0, path.size() - (path.ends_with(".wav") ? 4 : 0));
    std::string candidate = path;
    for (int counter = 2; !taken->insert(fat_key(candidate)).second; ++counter)
        candidate = stem + "_" + std::to_string(counter) + ".wav";
    return candidate;
}

void usb_backup_startup() {
    if (check_usb_mount()) platform::shell_umount_usb();
}

void usb_backup_stop() {
    std::lock_guard l(g_usb_lock);
    g_USBThread.stop();
    g_usb_stop = false;
}

}  // namespace delivery

using namespace delivery;

int kolb_usb_backup() {
    if (g_usb_running.exchange(true)) {
        mt_printf("USB backup already running: order refused\r\n");
        return 0;
    }
    std::unique_lock l(g_usb_lock);
    g_USBThread.join();
    const platform::ThreadSettings settings{.name = "UsbBackupThread", .stack = kUsbThreadStack,
                                        .priority = kUsbThreadPriority};
    if (g_USBThread.start(settings, [] {
            backup();
            g_usb_running = false;
        }, wake_backup) != 0) {
        g_usb_running = false;
        return 0;
    }
    return 1;
}

void kolb_usb_backup_command(const app::Command&) { kolb_usb_backup(); }

int kolb_make_usbwav_header(const char* path, std::uint32_t data_length) {
    const int fd = open_in_root(path, O_RDWR | O_CREAT);
    if (fd < 0) {
        mt_printf("kolb_make_usbwav_header :: file creation error(%d) on %s\r\n", fd, path);
        return -1;
    }
    std::uint8_t h[kVoiceWavHeaderSize];
    make_voice_wav_header(h, data_length, g_nation);
    const int rc = VmFileWrite(fd, static_cast<int>(sizeof h), h);
    ::fsync(fd);
    VmFileClose(fd);
    if (rc != static_cast<int>(sizeof h)) return -1;
    mt_printf("File backup to USB :: %s\r\n", path);
    return 0;
}

int copy_data(int source, int destination, long offset, int from_start) {
    VmFileSeek(source, from_start ? 0 : static_cast<long>(vsf::kMsgHeaderSize), SEEK_SET);
    VmFileSeek(destination, offset, SEEK_SET);
    std::uint8_t block[kUsbCopyBlock];
    for (;;) {
        const int n = VmFileRead(source, kUsbCopyBlock, block);
        if (n <= 0) return 1;
        const int w = VmFileWrite(destination, n, block);
        if (w != n) return w > 0 ? 0 : w;
        if (n < kUsbCopyBlock) return 1;
    }
}

bool make_DirnFile(int message_fd, std::string* path) {
    std::uint8_t head[vsf::kMsgHeaderSize];
    vsf::UsrMsgHeader h;
    VmFileSeek(message_fd, 0, SEEK_SET);
    if (VmFileRead(message_fd, static_cast<int>(sizeof head), head) != static_cast<int>(sizeof head) ||
        !vsf::decode_msg_header(head, &h))
        return false;
    *path = usb_backup_path(h);
    const std::string dir = platform::map_path(path->substr(0, path->rfind('/')));
    if (platform::inside_root(dir)) ::mkdir(dir.c_str(), 0777);
    return true;
}
