/*
 * Uploads stored voice messages over FTP from one thread that serves the slots of gsFTPCliSock in
 * turn. A cycle first opens control connections for ordered slots, then lets SpBackup_CmdProcess
 * answer at most one server reply per connected slot, then has SpBackup_DataControl send one piece
 * for each slot whose dstate is FTPCLI_D_SEND. The slot's step names the reply it waits for.
 * SpBackupFtpClientStart sets gbFtpCliWorking and resets the slots before the thread runs;
 * clearing that flag ends the passes, and the connect and send waits are handed it too.
 */
#include "delivery/ftp_upload.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "app/app_state.h"
#include "delivery/mail_slots.h"
#include "delivery/socket_io.h"
#include "delivery/upload_slots.h"
#include "platform/owned_thread.h"
#include "sys/app_services.h"
#include "sys/boot_env.h"
#include "sys/config_store.h"
#include "sys/g711.h"
#include "sys/logger.h"
#include "sys/vm_file.h"
#include "vsf/channel_record.h"
#include "vsf/free_space.h"
#include "vsf/message_header.h"

std::atomic<std::uint8_t> gbFtpCliWorking{1};
std::atomic<std::uint8_t> g_bSpBackupFtpClientRunning{0};

namespace delivery {

// Each row pairs a step with the reply code awaited in it and the command that answers it: in
// kStepPass a 331 is answered with PASS.
const FtpCliCmd FtpCli_Cmds[8] = {
    {kStepUser, 220, "USER"}, {kStepPass, 331, "PASS"}, {kStepType, 230, "TYPE"}, {kStepPasv, 200, "PASV"},
    {kStepStor, 227, "STOR"}, {kStepData, 150, ""},     {kStepQuit, 226, "QUIT"}, {kStepAfterQuit, 220, ""},
};

namespace {

constexpr std::size_t kThreadStack = 0x30000;
constexpr int kThreadPriority = 8;
constexpr std::size_t kDataSendBuffer = 1024;
constexpr std::uint16_t kMuLawNation = 0x1FFF;

std::atomic<unsigned> g_cycle_ms{kUploadCycleMs};
std::mutex g_pause_lock;
std::condition_variable g_pause_cv;
platform::OwnedThread g_SpBackupFtpClientThread;
int g_tos = 0;

void trace(int slot, const char* what) {
    if (tr2_Flag) mt_printf("\r\n%06ld %d] %s\r\n", static_cast<long>(vm_timer_ticks.load()), slot, what);
}

// The wait ends early when stop_working clears the flag, so a stop need not sit out the pause.
void pause(unsigned ms) {
    if (ms == 0) return;
    std::unique_lock l(g_pause_lock);
    g_pause_cv.wait_for(l, std::chrono::milliseconds(ms), [] { return gbFtpCliWorking.load() == 0; });
}

std::string upload_password() {
    char pw[64] = {};
    if (ConfigGetParam(kUploadPasswordKey, pw, sizeof pw) != kConfigOk) return kUploadPasswordDefault;
    return pw;
}

// The text passes through control_buf, whose size cuts a longer one. reply_time restarts here, so
// the reply time-out runs from the latest command. When shown is given it is traced in place of
// the text, for commands that must not appear in the log.
bool send_control(int slot, const char* text, const char* shown = nullptr) {
    FtpCliSock& s = gsFTPCliSock[slot];
    std::snprintf(s.control_buf, sizeof s.control_buf, "%s", text);
    trace(slot, shown ? shown : text);
    set_current_time(&s.reply_time);
    return send_whole(s.control_socket, s.control_buf, std::strlen(s.control_buf), kUploadSendStall, gbFtpCliWorking);
}

// QUIT with the outcome, then the slot is free again.
void quit(int slot) {
    FtpCliSock& s = gsFTPCliSock[slot];
    // Judged before Clear_SpBackup_FtpCli frees the slot. file_index grows only on a 226, so with
    // two files ordered index 2 gives TRUE and index 1 gives FALSE; an order without files gives
    // FALSE.
    const bool complete = s.file_index >= s.file_count && s.file_count > 0;
    s.step = kStepQuit;
    send_control(slot, complete ? "QUIT TRUE\r\n" : "QUIT FALSE\r\n");
    s.step = kStepAfterQuit;
    Clear_SpBackup_FtpCli(slot);
}

// Both descriptors become -1, so a second call closes nothing twice. The idle dstate takes the
// slot out of the data pass and puts the reply time-out back in force.
void close_data(FtpCliSock& s) {
    if (s.data_socket >= 0) ::close(s.data_socket);
    if (s.fd >= 0) VmFileClose(s.fd);
    s.data_socket = s.fd = -1;
    s.dstate = FTPCLI_D_IDLE;
}

// Makes one attempt per ordered slot and cycle. connect_tries counts failures, a failed socket
// call included: with a limit of 2, the pass after the second failure frees the slot instead of
// trying again.
void connect_pass() {
    for (int i = 0; i < kUploadSlots && gbFtpCliWorking.load(); ++i) {
        FtpCliSock& s = gsFTPCliSock[i];
        if (s.cstate.load(std::memory_order_acquire) != FTPCLI_C_CONNECT) continue;
        if (s.connect_tries >= kUploadConnectTries) {
            trace(i, "FTP CLI Fail!!");
            Clear_SpBackup_FtpCli(i);
            continue;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            ++s.connect_tries;
            continue;
        }
        // Without this the bind to a fixed port could fail while an earlier connection from that
        // port is still in TIME_WAIT.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        s.local_control = sockaddr_in{};
        s.local_control.sin_family = AF_INET;
        // Each slot has its own source port: slot 2 asks for 6780 + 2 = 6782.
        s.local_control.sin_port = htons(static_cast<std::uint16_t>(kUploadLocalPortBase + i));
        s.local_control.sin_addr.s_addr = g_local_ip;
        // A failed bind leaves the port to the system.
        (void)::bind(fd, reinterpret_cast<sockaddr*>(&s.local_control), sizeof s.local_control);
        ::setsockopt(fd, IPPROTO_IP, IP_TOS, &g_tos, sizeof g_tos);
        set_current_time(&s.step_time);
        if (connect_within(fd, s.server_control, kUploadConnectTimeout, gbFtpCliWorking) == ConnectResult::connected) {
            s.control_socket = fd;
            s.step = kStepUser;
            s.reply.clear();
            set_current_time(&s.reply_time);
            // Stored last and with release, so a thread that loads FTPCLI_C_CONTROL with acquire
            // also sees the socket, the step and the emptied reply.
            s.cstate.store(FTPCLI_C_CONTROL, std::memory_order_release);
            trace(i, "set cState to FTPCLI_C_CONTROL");
            continue;
        }
        ::close(fd);
        ++s.connect_tries;
        trace(i, "retry control socket connect");
    }
}

// Fills the data buffer with the next piece of the open file (mu-law); the bytes read.
int FtpCliDataRead(FtpCliSock& s) {
    const int n = VmFileRead(s.fd, static_cast<int>(kUploadDataBuffer), s.data_buf);
    // The conversion works in place, one byte for one, so n stays right as the length to send.
    // Only audio passes through here; the message header is read by FTPHeaderDataRead and goes out
    // unchanged. When g_nation equals kMuLawNation the audio is sent as stored.
    if (n > 0 && g_nation != kMuLawNation)
        for (int i = 0; i < n; ++i) s.data_buf[i] = static_cast<std::uint8_t>(ConvertAtoUlaw(s.data_buf[i]));
    return n;
}

// The message's header as stored into the data buffer, and the first file to stream opened.
int FTPHeaderDataRead(int slot) {
    FtpCliSock& s = gsFTPCliSock[slot];
    const int fd = VmFileOpen(s.message_path, O_RDONLY);
    if (fd < 0) return -1;
    const int n = VmFileRead(fd, static_cast<int>(vsf::kMsgHeaderSize), s.data_buf);
    VmFileClose(fd);
    if (tr2_Flag) mt_printf("\r\n%06ld %d] Header Read [%s]\r\n", static_cast<long>(vm_timer_ticks.load()), slot, s.message_path);
    // A preamble is streamed from its first byte, a message from behind its header, which was read
    // above. The file stays open in s.fd, where FtpCliDataRead continues from the position left
    // here.
    if (s.preamble_active) {
        s.fd = VmFileOpen(s.preamble_path, O_RDONLY);
    } else {
        s.fd = VmFileOpen(s.message_path, O_RDONLY);
        if (s.fd >= 0) VmFileSeek(s.fd, vsf::kMsgHeaderSize, SEEK_SET);
    }
    return s.fd < 0 ? -1 : n;
}

}  // namespace

void set_upload_cycle_ms(unsigned ms) { g_cycle_ms = ms; }

// The order of the passes saves cycles: a slot connected just now can already have its greeting
// read, and one whose 150 arrives in the control pass sends its header in the same cycle. The flag
// is tested before each slot, so a stop is noticed between slots.
void upload_cycle() {
    connect_pass();
    for (int i = 0; i < kUploadSlots && gbFtpCliWorking.load(); ++i)
        if (gsFTPCliSock[i].cstate.load(std::memory_order_acquire) == FTPCLI_C_CONTROL) SpBackup_CmdProcess(i);
    for (int i = 0; i < kUploadSlots && gbFtpCliWorking.load(); ++i)
        if (gsFTPCliSock[i].cstate.load(std::memory_order_acquire) == FTPCLI_C_CONTROL &&
            gsFTPCliSock[i].dstate == FTPCLI_D_SEND)
            SpBackup_DataControl(i);
}

}  // namespace delivery

using namespace delivery;

// The first four numbers are checked but play no part in the result. The last two form the port:
// 19 and 137 give 19 * 256 + 137 = 5001.
int SpBackup_GetPasvDataPort(const char* text) {
    const char* p = std::strchr(text, '(');
    if (p == nullptr) return -1;
    ++p;
    unsigned v[6];
    for (int i = 0; i < 6; ++i) {
        unsigned n = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9' && digits < 4) n = n * 10 + static_cast<unsigned>(*p++ - '0'), ++digits;
        // The loop above reads up to four digits so that a number with too many is refused here,
        // whatever its value.
        if (digits == 0 || digits > 3 || n > 255) return -1;
        v[i] = n;
        if (i < 5 && *p++ != ',') return -1;
    }
    return static_cast<int>(v[4] * 256 + v[5]);
}

// Resets the per-file flags and looks for the current file, first in /mnt/nand1/msg and then on
// each of kUserDrives; the first place whose header can be read wins. message_path keeps that
// path, and the later opens of the message rely on it. Returns 1 when found, the opposite sense of
// SpBackup_InitDataSocket, where 0 is success.
int DataFileCheck(int slot) {
    FtpCliSock& s = gsFTPCliSock[slot];
    s.header_sent = 0;
    s.preamble_active = 0;
    char name[kUploadNameSize];
    std::memcpy(name, s.file_list[s.file_index], sizeof name);
    vsf::UsrMsgHeader h;
    bool found = false;
    std::snprintf(s.message_path, sizeof s.message_path, "/mnt/nand1/msg/%s.usr", name);
    found = vsf::read_msg_header(s.message_path, &h);
    for (int drive : vsf::kUserDrives) {
        if (found) break;
        std::snprintf(s.message_path, sizeof s.message_path, "/mnt/nand%d/%s.usr", drive, name);
        found = vsf::read_msg_header(s.message_path, &h);
    }
    if (!found) {
        trace(slot, "No File Exists");
        return 0;
    }
    static_assert(sizeof s.preamble_path == sizeof h.preamble);
    std::memcpy(s.preamble_path, h.preamble, sizeof s.preamble_path);
    // The message has no preamble when the path field starts with the kNoPreamble bytes.
    s.preamble_active = std::memcmp(s.preamble_path, vsf::kNoPreamble, sizeof vsf::kNoPreamble) != 0 ? 1 : 0;
    return 1;
}

int SpBackup_InitDataSocket(int slot, std::uint16_t port) {
    FtpCliSock& s = gsFTPCliSock[slot];
    // The order's server, whatever address the passive-mode reply names.
    s.server_data = s.server_control;
    s.server_data.sin_port = htons(port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        const int size = static_cast<int>(kDataSendBuffer);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(fd, IPPROTO_IP, IP_TOS, &g_tos, sizeof g_tos);
        if (connect_within(fd, s.server_data, kUploadConnectTimeout, gbFtpCliWorking) == ConnectResult::connected) {
            // dstate is not changed here. SpBackup_CmdProcess moves it to FTPCLI_D_SEND once the
            // server has answered STOR.
            s.data_socket = fd;
            trace(slot, "Set dState == FTPCLI_D_SEND");
            return 0;
        }
        ::close(fd);
    }
    s.dstate = FTPCLI_D_IDLE;
    trace(slot, "Fail to data connection");
    return 1;
}

// Collects what has arrived without waiting, takes at most one reply and sends the command it
// calls for. A code that doesn't fit the current step breaks out of the switch to the end of the
// function, where the data side is closed and the upload ends with QUIT.
void SpBackup_CmdProcess(int slot) {
    FtpCliSock& s = gsFTPCliSock[slot];
    bool closed = false;
    char buf[512];
    // At most eight reads of 511 bytes a pass, so a server that keeps sending can't hold up the
    // other slots.
    for (int reads = 0; reads < 8; ++reads) {
        const ssize_t n = ::recv(s.control_socket, buf, sizeof buf - 1, MSG_DONTWAIT);
        if (n > 0) {
            s.reply.feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n)));
            continue;
        }
        // A read of 0 means the server closed the connection; the three errno values only mean
        // that nothing could be read now.
        closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        break;
    }
    // A reply already received is handled before a close is acted on. While dstate is
    // FTPCLI_D_SEND no reply is due, so the time-out is not applied then.
    if (!s.reply.has_reply()) {
        if (closed) {
            trace(slot, "No Received Control Msg, Not Connected, Clear_SpBackup_FtpCli");
            Clear_SpBackup_FtpCli(slot);
        } else if (s.dstate != FTPCLI_D_SEND && check_timeout(s.reply_time, kUploadReplyTimeout)) {
            trace(slot, "reply time-out");
            quit(slot);
        }
        return;
    }
    const int code = s.reply.take();
    const std::string reply_text = s.reply.text();
    std::snprintf(s.control_buf, sizeof s.control_buf, "%s", reply_text.c_str());
    char line[128];
    // The step moves on only after a successful send. On a failure the return keeps next from
    // being written into a slot that quit has already freed.
    auto command = [&](const char* fmt, const char* a, const char* b, std::int32_t next) {
        std::snprintf(line, sizeof line, fmt, a, b);
        if (!send_control(slot, line)) {
            trace(slot, "Error: Send Control Message, Clear_SpBackup_FtpCli");
            quit(slot);
            return;
        }
        s.step = next;
    };
    switch (s.step) {
        case kStepUser:
            if (code != 220) break;
            {
                char mac[13];
                std::snprintf(mac, sizeof mac, "%02x%02x%02x%02x%02x%02x", g_macaddr[0], g_macaddr[1], g_macaddr[2],
                              g_macaddr[3], g_macaddr[4], g_macaddr[5]);
                char user[32];
                std::snprintf(user, sizeof user, "user %s", mac);
                command("USER %s%s\r\n", user, "", kStepPass);
            }
            return;
        case kStepPass:
            if (code != 331) break;
            {
                const std::string pw = upload_password();
                std::snprintf(line, sizeof line, "PASS %s\r\n", pw.c_str());
                // The password is never traced.
                if (!send_control(slot, line, "PASS")) {
                    trace(slot, "Error: Send Control Message, Clear_SpBackup_FtpCli");
                    quit(slot);
                    return;
                }
                s.step = kStepType;
            }
            return;
        case kStepType:
            if (code != 230) break;
            command("TYPE %s%s\r\n", "I", "", kStepPasv);
            return;
        case kStepPasv:
            if (code != 200) break;
            command("%s%s\r\n", "PASV", "", kStepStor);
            return;
        case kStepStor: {
            if (code != 227) break;
            const int port = SpBackup_GetPasvDataPort(s.reply.text());
            if (port <= 0) break;
            s.port = static_cast<std::uint16_t>(port);
            // A message that can't be found ends the whole order with QUIT FALSE; the files after
            // it are not tried. The check comes first, so no data connection is opened for it.
            if (!DataFileCheck(slot)) {
                trace(slot, "DataFileCheck == FALSE");
                quit(slot);
                return;
            }
            trace(slot, "DataFileCheck == TRUE");
            // The data connection opens before STOR: servers answer 150 only once it stands.
            const int r = SpBackup_InitDataSocket(slot, s.port);
            if (tr2_Flag) mt_printf("\r\n%06ld %d] SpBackup_InitDataSocket %d\r\n", static_cast<long>(vm_timer_ticks.load()), slot, r);
            if (r != 0) {
                // The acknowledgement byte is the data connection's result.
                if (tr2_Flag)
                    mt_printf("\r\n%06ld %d] bAckMsg %02X, Clear_SpBackup_FtpCli\r\n", static_cast<long>(vm_timer_ticks.load()), slot,
                              static_cast<unsigned>(r & 0xFF));
                Clear_SpBackup_FtpCli(slot);
                return;
            }
            std::uint16_t wslot = 0;
            {
                // The number is copied out so that the lock is not held while the command is sent.
                std::lock_guard l(g_link_state_lock);
                wslot = g_wslot;
            }
            char name[32];
            // A list entry "000123" with g_wslot 2 is stored on the server as "000123_2.pcm".
            std::snprintf(name, sizeof name, "%s_%d%s", s.file_list[s.file_index], wslot, ".pcm");
            command("STOR %s%s\r\n", name, "", kStepData);
            return;
        }
        case kStepData:
            // 125 stands for a data connection that is already open and is as good as 150. The
            // step stays kStepData while the file streams, so a further reply before its end finds
            // dstate at FTPCLI_D_SEND and ends the upload.
            if ((code != 150 && code != 125) || s.dstate == FTPCLI_D_SEND) break;
            s.dstate = FTPCLI_D_SEND;
            return;
        case kStepQuit:
            // The server took the file.
            if (code != 226) break;
            // The next file starts again at PASV: login and TYPE hold for the whole control
            // connection, but each file needs a data connection of its own.
            ++s.file_index;
            if (s.file_index < s.file_count) {
                command("%s%s\r\n", "PASV", "", kStepStor);
            } else {
                quit(slot);
            }
            return;
        default:
            break;
    }
    if (tr2_Flag) mt_printf("\r\n%06ld %d] Not Match, Clear_SpBackup_FtpCli, %s\r\n", static_cast<long>(vm_timer_ticks.load()), slot, s.control_buf);
    close_data(s);
    quit(slot);
}

// Sends one piece per call, so the slots share the thread: the header in the first call after the
// server's go-ahead, then one buffer of audio in each later call.
void SpBackup_DataControl(int slot) {
    FtpCliSock& s = gsFTPCliSock[slot];
    // Renewed with every piece, so the wait for the closing 226 is timed from the last call here
    // and not from STOR.
    set_current_time(&s.reply_time);
    if (!s.header_sent) {
        const int n = FTPHeaderDataRead(slot);
        if (n != static_cast<int>(vsf::kMsgHeaderSize) ||
            !send_whole(s.data_socket, s.data_buf, static_cast<std::size_t>(n), kUploadSendStall, gbFtpCliWorking)) {
            trace(slot, "Header Sent Error, Clear_SpBackup_FtpCli");
            close_data(s);
            quit(slot);
            return;
        }
        s.header_sent = 1;
        return;
    }
    int n = FtpCliDataRead(s);
    // The end of the preamble is not the end of the upload; the message's audio follows on the
    // same data connection. Its first piece is read at once, so a zero below can only mean the end
    // of the message.
    if (n == 0 && s.preamble_active) {
        VmFileClose(s.fd);
        s.preamble_active = 0;
        s.fd = VmFileOpen(s.message_path, O_RDONLY);
        if (s.fd >= 0) VmFileSeek(s.fd, vsf::kMsgHeaderSize, SEEK_SET);
        trace(slot, "Get Next Usr File");
        n = s.fd >= 0 ? FtpCliDataRead(s) : -1;
    }
    if (n > 0) {
        if (!send_whole(s.data_socket, s.data_buf, static_cast<std::size_t>(n), kUploadSendStall, gbFtpCliWorking)) {
            trace(slot, "Fail Data Send, Clear_SpBackup_FtpCli");
            close_data(s);
            quit(slot);
        }
        return;
    }
    if (n < 0) {
        trace(slot, "Data Read Fail or End of FTP, Clear_SpBackup_FtpCli");
        close_data(s);
        quit(slot);
        return;
    }
    // The end of the file: the closed data connection ends the server's STOR; its 226 follows.
    close_data(s);
    if (tr2_Flag)
        mt_printf("\r\n%06ld %d] Get Next File Sent[%d], Total[%d]\r\n", static_cast<long>(vm_timer_ticks.load()), slot,
                  s.file_index + 1, s.file_count);
    // file_index is left alone here. It advances when the 226 arrives, as QUIT TRUE must rest on
    // the server's confirmation.
    s.step = kStepQuit;
}

namespace {

void SpBackupFtpClientThread() {
    setthreadname("_SpBackupFtpClientThread");
    while (gbFtpCliWorking.load()) {
        upload_cycle();
        pause(g_cycle_ms);
    }
    // The thread closes the files and data sockets itself after its last pass, when no pass can
    // still be using them.
    for (int i = 0; i < kUploadSlots; ++i) close_data(gsFTPCliSock[i]);
    delthreadname(0);
}

void stop_working() {
    {
        // Clearing the flag under the lock keeps pause from testing it just before the change and
        // then sleeping through the notify.
        std::lock_guard l(g_pause_lock);
        gbFtpCliWorking = 0;
    }
    g_pause_cv.notify_all();
}

}  // namespace

int SpBackupFtpClientStart() {
    if (g_bSpBackupFtpClientRunning.load()) return 1;
    // Must be 1 before the thread starts, or its loop would end at once.
    gbFtpCliWorking = 1;
    // The DSCP is the upper six bits of the TOS byte: 46 becomes 184.
    g_tos = g_ucDSCP * 4;
    Initialize_SpBackup_FtpCli();
    const bool ok = g_SpBackupFtpClientThread.start({.name = "_SpBackupFtpClientThread", .stack = kThreadStack,
                                                     .priority = kThreadPriority},
                                                    SpBackupFtpClientThread, stop_working) == 0;
    g_bSpBackupFtpClientRunning = ok ? 1 : 0;
    return g_bSpBackupFtpClientRunning;
}

void SpBackupFtpClientStop() {
    if (!g_bSpBackupFtpClientRunning.load()) return;
    g_SpBackupFtpClientThread.stop();
    g_bSpBackupFtpClientRunning = 0;
}
